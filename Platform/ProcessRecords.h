#pragma once
// Plain records the process area of the platform layer speaks in: a row of the process table, the kernel's
// counters of one process, and one thread.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Core/Support/Text.h"

namespace kestrovane {

// One row of the process table.
struct ProcRecord {
    int32_t pid = 0;
    int32_t ppid = 0;
    uint32_t uid = 0;
    // The state as the table prints it (a letter such as R, S or Z, with any flag letters).
    std::string state;
    uint64_t residentBytes = 0;
    // CPU time used since the process started.
    double cpuSeconds = 0;
    // Seconds since the process started.
    double ageSeconds = 0;
    // Normally the full path of the executable.
    std::string path;
    // One of the kernel's own threads, as the kernel flags them (not merely a name in brackets, which any
    // program may take).
    bool kernelThread = false;

    int32_t id() const { return pid; }
    // The executable name: the last component of `path`.
    std::string name() const { return lastPathComponent(path); }

    // A pid that now runs another executable is another process, so identity is pid and path.
    friend bool operator==(const ProcRecord& a, const ProcRecord& b) { return a.pid == b.pid && a.path == b.path; }
};

// The kernel's counters of one process. Counters an OS does not keep per process (wakeups, energy, time by
// quality-of-service class on Linux) are absent, so the rates built from them are absent too.
struct ProcessUsage {
    double cpuSeconds = 0;                       // user + system CPU time
    std::optional<uint64_t> wakeups;             // idle and interrupt wakeups since start
    std::optional<uint64_t> diskRead;            // bytes read from storage since start
    std::optional<uint64_t> diskWritten;         // bytes written to storage since start
    std::optional<uint64_t> energyNJ;            // nanojoules since start
    uint64_t footprint = 0;                      // physical footprint now, bytes
    uint64_t peakFootprint = 0;                  // highest footprint, bytes
    std::optional<uint64_t> contextSwitches;     // since start
    std::optional<int64_t> threads;              // threads now
    std::optional<double> backgroundSeconds;     // CPU seconds at maintenance and background classes
    // CPU seconds by class: "User interactive", "User initiated", "Default", "Utility", "Background",
    // "Maintenance".
    std::optional<std::map<std::string, double>> qosSeconds;

    bool operator==(const ProcessUsage&) const = default;
};

// One thread as the platform reports it. `cpuUsage` is recent CPU use in thousandths of a core, absent where
// the OS keeps no such figure per thread.
struct ProcessThreadInfo {
    bool running = false;
    std::optional<int64_t> cpuUsage;
    bool operator==(const ProcessThreadInfo&) const = default;
};

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::ProcRecord> {
    size_t operator()(const kestrovane::ProcRecord& r) const noexcept { return std::hash<int32_t>{}(r.pid); }
};
