#pragma once
// The whole machine's state: named kernel values, memory, pressure, thermal state, sleep blockers, battery,
// per-core ticks, the controller transport for fans, and system counters.
// Every reading is absent (or empty) where this OS has no equivalent.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrovane {

// Cumulative ticks of one logical CPU, each counter kept modulo 2^32 (callers subtract with wrap-around).
struct CPUTickCounters {
    uint32_t user = 0;    // user mode, guest time included
    uint32_t system = 0;  // kernel mode, interrupts included
    uint32_t idle = 0;    // idle, waiting for I/O included
    uint32_t nice = 0;    // low-priority user mode
    bool operator==(const CPUTickCounters&) const = default;
};

// Swap space in bytes.
struct SwapUsage {
    uint64_t total = 0;
    uint64_t available = 0;
    uint64_t used = 0;
    bool operator==(const SwapUsage&) const = default;
};

// The VM statistics as page counts of `pageSize` bytes each.
struct VMPageCounts {
    uint64_t pageSize = 0;
    uint64_t internal = 0;                  // anonymous pages
    uint64_t purgeable = 0;                 // pages the owner marked as discardable
    uint64_t wired = 0;                     // pages that can never be paged out
    uint64_t compressor = 0;                // pages the memory compressor occupies
    uint64_t external = 0;                  // file-backed pages
    uint64_t uncompressedInCompressor = 0;  // what the compressor holds, uncompressed
    uint64_t swapins = 0;                   // pages read back from swap since boot
    uint64_t swapouts = 0;                  // pages written to swap since boot
    bool operator==(const VMPageCounts&) const = default;
};

// One assertion that may keep the machine from sleeping, as the power manager lists it. A field the OS did not
// report is absent.
struct PowerAssertion {
    int32_t pid = 0;
    std::optional<std::string> type;         // such as "PreventSystemSleep" or "NoIdleSleepAssertion"
    std::optional<std::string> processName;  // the holder's process name
    std::optional<std::string> name;         // the reason its holder gave
    std::optional<int64_t> onBehalfOf;       // the pid the assertion was taken for
    bool operator==(const PowerAssertion&) const = default;
};

// Processes and threads that exist right now.
struct TaskCounts {
    int64_t tasks = 0;
    int64_t threads = 0;
    bool operator==(const TaskCounts&) const = default;
};

// One request or reply of the system management controller: 80 bytes, integers in native byte order.
struct ControllerRecord {
    uint32_t key = 0;               // four characters, the first in the most significant byte
    uint8_t version[24] = {};       // zero in requests
    uint32_t dataSize = 0;          // value size: in a key-information reply, and in a read request
    uint8_t keyInfo[8] = {};        // zero in requests
    uint8_t result = 0;             // 0 is success
    uint8_t status = 0;             // zero in requests
    uint8_t command = 0;            // 9 key information, 5 read value, 8 key at index
    uint8_t pad = 0;
    uint32_t index = 0;             // for command 8
    uint8_t bytes[32] = {};         // the value in a read reply

    static constexpr uint8_t readKeyInfo = 9;
    static constexpr uint8_t readBytes = 5;
    static constexpr uint8_t readIndex = 8;
};
static_assert(sizeof(ControllerRecord) == 80);
static_assert(offsetof(ControllerRecord, dataSize) == 28);
static_assert(offsetof(ControllerRecord, result) == 40);
static_assert(offsetof(ControllerRecord, command) == 42);
static_assert(offsetof(ControllerRecord, index) == 44);
static_assert(offsetof(ControllerRecord, bytes) == 48);

// An open connection to the controller: one record in, one record out. Absent means the exchange failed.
class ControllerTransport {
public:
    virtual ~ControllerTransport() = default;
    virtual std::optional<ControllerRecord> call(const ControllerRecord& request) = 0;
};

class MachineSource {
public:
    virtual ~MachineSource() = default;

    // The raw bytes of a named kernel value: integers in native byte order (4 or 8 bytes), texts with their
    // terminating zero. Absent when this OS knows no such name.
    virtual std::optional<std::string> namedValue(const std::string& name) { (void)name; return std::nullopt; }

    // Logical processors that are running now.
    virtual std::optional<int64_t> activeProcessorCount() { return std::nullopt; }
    // Bytes of physical memory.
    virtual std::optional<uint64_t> physicalMemory() { return std::nullopt; }
    // The 1-, 5- and 15-minute load averages.
    virtual std::optional<std::array<double, 3>> loadAverages() { return std::nullopt; }
    virtual std::optional<SwapUsage> swapUsage() { return std::nullopt; }
    // The thermal state as its level: 0 nominal, 1 fair, 2 serious, 3 critical.
    virtual std::optional<int> thermalLevel() { return std::nullopt; }
    virtual std::optional<VMPageCounts> vmStatistics() { return std::nullopt; }
    // Bytes available to ordinary users on the volume mounted at `mountPoint`.
    virtual std::optional<uint64_t> diskFree(const std::string& mountPoint) { (void)mountPoint; return std::nullopt; }
    // Every assertion of every process, in the power manager's order; absent when they cannot be read.
    virtual std::optional<std::vector<PowerAssertion>> powerAssertions() { return std::nullopt; }

    // The internal battery's properties as a string-keyed dictionary of integers, Booleans and nested
    // dictionaries, under the smart battery's own key names ("CurrentCapacity", "IsCharging",
    // "ExternalConnected", "PowerTelemetryData" -> "SystemLoad" in mW, "TimeRemaining" in minutes, "Voltage" in
    // mV, "AppleRawCurrentCapacity" and "BatteryData" -> "RemainingCapacity" in mAh, "DesignCapacity" in mAh,
    // "BatteryInstalled", "Temperature" in hundredths of a degree Celsius). Absent when there is no battery.
    virtual std::optional<nlohmann::json> batteryProperties() { return std::nullopt; }

    // Cumulative ticks of every logical CPU in the kernel's order.
    virtual std::optional<std::vector<CPUTickCounters>> cpuTicks() { return std::nullopt; }
    // The cluster type of each logical CPU by its id ("E" for an efficiency cluster, "P" otherwise); empty when
    // this OS does not tell.
    virtual std::map<uint32_t, std::string> cpuClusterTypes() { return {}; }

    // A connection to the system management controller; null when there is none.
    virtual std::unique_ptr<ControllerTransport> openController() { return nullptr; }

    virtual std::optional<TaskCounts> taskCounts() { return std::nullopt; }
};

}  // namespace kestrovane
