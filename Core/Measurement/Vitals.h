#pragma once
// A snapshot of the whole machine: chip, cores, load, thermal state, memory, swap, disk, battery, uptime and
// the processes holding it awake; plus the readers of named kernel values.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Measurement/Battery.h"
#include "Core/Support/Date.h"
#include "Platform/Platform.h"

namespace kestrovane {

// The platform's thermal state; stored and compared as its integer level.
enum class ThermalState : int { nominal = 0, fair = 1, serious = 2, critical = 3 };

// "nominal", "fair", "serious", "critical".
std::string_view thermalStateName(ThermalState state);
int thermalLevel(ThermalState state);
// The state of a level 0 to 3; absent for any other number.
std::optional<ThermalState> thermalStateFromLevel(int64_t level);

// The kernel's memory-pressure level.
enum class MemoryPressure : int { normal = 1, warning = 2, critical = 4, unknown = 0 };

// "normal", "warning", "critical", "unknown".
std::string_view memoryPressureName(MemoryPressure pressure);
std::optional<MemoryPressure> memoryPressureFromName(std::string_view name);
int memoryPressureRawValue(MemoryPressure pressure);
// The case with that raw value (1, 2, 4 or 0); absent for any other number.
std::optional<MemoryPressure> memoryPressureFromRawValue(int64_t raw);

// How memory is used, in bytes.
struct MemoryBreakdown {
    uint64_t app = 0;         // anonymous pages that are not purgeable
    uint64_t wired = 0;
    uint64_t compressed = 0;  // occupied by the compressor
    uint64_t cached = 0;      // file-backed and purgeable
    uint64_t stored = 0;      // uncompressed size of what the compressor holds
    uint64_t swapIns = 0;     // read back from swap since boot
    uint64_t swapOuts = 0;    // written to swap since boot

    uint64_t used() const { return app + wired + compressed; }
    // stored / compressed once at least 64 MiB is compressed and it holds more than it takes.
    std::optional<double> compressionRatio() const;

    bool operator==(const MemoryBreakdown&) const = default;

    // Absent when the VM statistics cannot be read.
    static std::optional<MemoryBreakdown> read(Platform& platform);
    static MemoryBreakdown fromPages(const VMPageCounts& pages);
};

// A process that holds an assertion keeping the machine from sleeping.
struct SleepBlocker {
    int32_t pid = 0;
    std::string process = "?";
    std::string kind;
    std::string reason;
    std::optional<int32_t> onBehalfOf;

    bool operator==(const SleepBlocker&) const = default;

    // The current blockers by pid ascending; empty when the assertions cannot be read.
    static std::vector<SleepBlocker> read(Platform& platform);
    // The blockers among the power manager's assertions.
    static std::vector<SleepBlocker> fromAssertions(const std::vector<PowerAssertion>& assertions);
};

struct Vitals {
    std::string chip = "Mac";
    int64_t logicalCores = 0;
    int64_t performanceCores = 0;
    int64_t efficiencyCores = 0;
    std::array<double, 3> loadAverage{0, 0, 0};
    ThermalState thermal = ThermalState::nominal;
    MemoryPressure memoryPressure = MemoryPressure::unknown;
    uint64_t memoryTotal = 0;
    std::optional<MemoryBreakdown> memory;
    uint64_t swapUsed = 0;
    uint64_t swapTotal = 0;
    std::optional<int64_t> memoryAvailablePercent;
    std::optional<double> swapOutRate;   // bytes per second, set only by SwapMeter
    std::optional<double> swapInRate;    // bytes per second, set only by SwapMeter
    std::optional<uint64_t> diskFree;
    std::optional<BatteryInfo> battery;
    double uptime = 0;                   // seconds since boot, sleep included
    std::optional<double> awake;         // seconds awake since boot
    std::vector<SleepBlocker> sleepBlockers;

    // Swapping counts as happening now from 10 MiB/s.
    static constexpr double activeSwapRate = 10'485'760.0;

    bool swappingNow() const;
    bool memoryTight() const;
    double swapFraction() const;
    std::optional<double> awakeFraction() const;
    std::optional<double> asleep() const;

    bool operator==(const Vitals&) const = default;

    // One snapshot; never fails, unreadable values keep their defaults. Swap rates stay absent.
    static Vitals read(Platform& platform);

    // Seconds since boot by the wall clock at `now`; never less than the time awake (the platform's uptime).
    static double sinceBoot(Date now, Platform& platform);
};

// Fills in the swap rates between consecutive snapshots; its owner keeps it between passes.
struct SwapMeter {
    struct Reading {
        Date at;
        uint64_t ins = 0;
        uint64_t outs = 0;
        bool operator==(const Reading&) const = default;
    };
    std::optional<Reading> last;

    void update(Vitals& vitals, Date at);

    bool operator==(const SwapMeter&) const = default;
};

// A named integer kernel value; absent when it does not exist. A 4-byte value is sign-extended.
std::optional<int64_t> sysctlInt(const std::string& name, Platform& platform);
// A named text kernel value up to its first zero byte, invalid UTF-8 replaced; absent when it does not exist.
std::optional<std::string> sysctlString(const std::string& name, Platform& platform);

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::SleepBlocker> {
    size_t operator()(const kestrovane::SleepBlocker& b) const noexcept;
};
