#pragma once
// The machine's state from /proc, /sys and /run: named kernel values by an explicit table, memory from meminfo
// and vmstat, pressure from PSI, thermal state from thermal-zone trip points, sleep blockers from logind's
// inhibitors, the battery from power_supply, per-CPU ticks from /proc/stat, and a controller that knows only the
// fans of hwmon.
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Linux/LinuxRoots.h"
#include "Platform/Linux/LinuxProcesses.h"
#include "Platform/Machine.h"

namespace kestrovane {

class LinuxMachine : public MachineSource {
public:
    explicit LinuxMachine(LinuxRoots roots) : roots_(std::move(roots)) {}
    // `processes`: the process table of the same machine, whose latest listing of /proc the task count reuses
    // when it is as recent as one reading.
    LinuxMachine(LinuxRoots roots, const LinuxProcesses& processes) : roots_(std::move(roots)), processes_(&processes) {}

    std::optional<std::string> namedValue(const std::string& name) override;
    std::optional<int64_t> activeProcessorCount() override;
    std::optional<uint64_t> physicalMemory() override;
    std::optional<std::array<double, 3>> loadAverages() override;
    std::optional<SwapUsage> swapUsage() override;
    std::optional<int> thermalLevel() override;
    std::optional<VMPageCounts> vmStatistics() override;
    std::optional<uint64_t> diskFree(const std::string& mountPoint) override;
    std::optional<std::vector<PowerAssertion>> powerAssertions() override;
    std::optional<nlohmann::json> batteryProperties() override;
    std::optional<std::vector<CPUTickCounters>> cpuTicks() override;
    std::map<uint32_t, std::string> cpuClusterTypes() override;
    std::unique_ptr<ControllerTransport> openController() override;
    std::optional<TaskCounts> taskCounts() override;

    // Memory pressure level (1 normal, 2 warning, 4 critical) from the text of /proc/pressure/memory.
    static std::optional<int64_t> pressureLevel(std::string_view psi);

    // One thermal zone: its temperature and trip points, in millidegrees Celsius.
    struct ThermalZone {
        int64_t temperature = 0;
        std::vector<std::pair<std::string, int64_t>> trips;  // type ("active", "passive", "hot", "critical"), temp
    };
    // Plausible zone readings lie strictly between these; trip points below the last one are not real limits
    // (millidegrees Celsius).
    static constexpr int64_t minimumZoneReading = 10'000;
    static constexpr int64_t maximumZoneReading = 130'000;
    static constexpr int64_t minimumTripPoint = 40'000;
    // Thermal level 0 to 3 of the hottest zone relative to its trip points; 0 without zones or trip points.
    static int thermalLevelOf(const std::vector<ThermalZone>& zones);

    // Logical CPU numbers of a kernel CPU list such as "0-3,8,10-11"; absent when malformed.
    static std::optional<std::vector<uint32_t>> cpuList(std::string_view text);

    // The hwmon fan speeds in RPM, hwmon devices and fans in numeric order; unreadable fans are left out.
    std::vector<double> fanSpeeds() const;

private:
    std::optional<std::vector<std::pair<std::string, std::string>>> meminfo() const;
    std::optional<uint64_t> meminfoBytes(std::string_view key) const;
    // Several values from one read of the file, so they belong to the same moment; each absent if missing.
    template <size_t N>
    std::array<std::optional<uint64_t>, N> meminfoBytes(const std::array<std::string_view, N>& keys) const;
    std::vector<ThermalZone> thermalZones() const;
    std::optional<int64_t> onlineCPUs() const;
    std::optional<std::string> cpuBrand() const;
    std::optional<int64_t> hybridCount(const char* pmu) const;
    std::optional<std::string> processName(int32_t pid) const;
    std::vector<std::string> fanInputs() const;

    // The text of a file that several figures of one reading come from, read once within sameReading.
    struct Recent {
        bool read = false;
        std::chrono::steady_clock::time_point at;
        std::optional<std::string> text;
    };
    // The processor lists of a hybrid CPU's two core types (cpu_core, cpu_atom), read once.
    std::pair<std::optional<std::string>, std::optional<std::string>> hybridLists() const;
    // The first line of /proc/loadavg.
    std::optional<std::string> loadLine() const;

    LinuxRoots roots_;
    // Readings that many calls of one moment share: meminfo, the online processors and the load line within
    // sameReading; what cannot change while the machine runs for good: the processor's name (empty optional
    // inside: not found) and the core types of a hybrid CPU.
    // A copy of the machine starts with nothing remembered.
    static constexpr std::chrono::milliseconds sameReading{50};
    struct Memo {
        std::mutex lock;
        std::optional<std::vector<std::pair<std::string, std::string>>> meminfo;
        std::chrono::steady_clock::time_point meminfoAt;
        std::optional<std::optional<std::string>> brand;
        Recent online;
        Recent loadavg;
        std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> hybrid;
        Memo() = default;
        Memo(const Memo&) {}
        Memo& operator=(const Memo&) { return *this; }
    };
    mutable Memo memo_;
    const LinuxProcesses* processes_ = nullptr;
    std::optional<std::string> recent(Recent Memo::*which, const std::string& path) const;
};

}  // namespace kestrovane
