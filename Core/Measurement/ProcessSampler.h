#pragma once
// Every process over an interval: cores, counter rates, who started and who ended, the kernel's own row and
// CPU that a coalition used but none of its listed members accounts for.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Core/Measurement/DarwinProc.h"
#include "Core/Measurement/ProcRecord.h"
#include "Core/Support/Date.h"
#include "Platform/Platform.h"

namespace kestrovane {

// One process over one interval.
struct ProcActivity {
    ProcRecord record;                // the row in the later snapshot
    double cores = 0;                 // CPU seconds per second of the interval
    double lifetimeCores = 0;         // average cores since the process started
    bool isNew = false;               // not in the earlier snapshot, or its pid runs another executable now
    std::optional<double> wakeupsPerSec;
    std::optional<double> diskBytesPerSec;
    std::optional<double> watts;
    std::optional<double> contextSwitchesPerSec;
    std::optional<int64_t> threads;
    std::optional<double> gpu;                    // set by the monitor, never here
    std::optional<double> networkBytesPerSec;     // set by the monitor, never here
    std::optional<double> networkUpBytesPerSec;   // set by the monitor, never here
    std::optional<uint64_t> footprintBytes;
    double unseenCores = 0;           // unseen coalition CPU credited to this process

    int32_t id() const { return record.pid; }
    int32_t pid() const { return record.pid; }
    std::string name() const { return record.name(); }
    uint64_t memoryBytes() const { return footprintBytes ? *footprintBytes : record.residentBytes; }

    bool operator==(const ProcActivity&) const = default;
};

// All processes over one interval.
struct ProcessSample {
    std::map<int32_t, ProcActivity> processes;   // every process of the later snapshot, plus the kernel row
    double interval = 0;                         // seconds, never below 0.05
    Date takenAt;
    std::map<std::string, int64_t> spawned;      // per executable name, processes that appeared
    std::map<std::string, int64_t> exited;       // per executable name, processes that disappeared

    bool operator==(const ProcessSample&) const = default;
};

class ProcessSampler {
public:
    // One reading of the process table.
    struct Snap {
        std::map<int32_t, ProcRecord> procs;
        std::map<int32_t, DarwinProc::Usage> usage;
        std::map<int32_t, uint64_t> coalitionOf;
        std::map<uint64_t, double> coalitionCPU;
        double at = 0;   // the platform's uptime (time awake) when the table had been read
    };

    explicit ProcessSampler(Platform& platform);

    // The activity since the previous call; the first call only records its snapshot and returns nothing.
    std::optional<ProcessSample> sample();
    // Blocks for about `over` seconds plus two snapshots and returns the activity over that window.
    ProcessSample sample(double over);

    // The process-status tool's table ("pid ppid uid state rss time etime comm", no heading) by pid.
    static std::map<int32_t, ProcRecord> parsePS(std::string_view text);
    // A duration such as "2-03:04:05", "12:34.56" or "0:00.05" in seconds; unreadable parts count as 0.
    static double parseDuration(std::string_view text);

    // The tool and arguments of the process-status road, for platforms without a native table.
    static constexpr const char* psPath = "/bin/ps";
    static constexpr const char* psColumns = "pid=,ppid=,uid=,state=,rss=,time=,etime=,comm=";

private:
    Snap snapshot();
    ProcessSample delta(const Snap& a, const Snap& b);

    Platform& platform_;
    std::optional<Snap> last_;
    std::mutex lock_;
};

}  // namespace kestrovane
