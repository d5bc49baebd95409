#pragma once
// Energy by component, cluster clocks, GPU clients and temperature sensors.
// Every reading is absent (or empty) where this OS has no equivalent.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrovane {

// One state of a state channel (a performance state of a CPU cluster) and the time spent in it.
struct EnergyState {
    std::string name;        // empty when the platform gives the state no name
    int64_t residency = 0;   // cumulative in a sample; over the interval in a delta
    bool operator==(const EnergyState&) const = default;
};

// One channel of the energy report. An energy channel carries a value in `unit`; a state channel (group
// "CPU Stats") carries its states with their residencies.
struct EnergyChannel {
    std::optional<std::string> name;
    std::optional<std::string> group;   // "Energy Model" for energy, "CPU Stats" for cluster performance states
    std::optional<std::string> unit;    // "nJ", "uJ", "mJ" or "J"; absent counts as millijoules
    int64_t value = 0;                  // cumulative in a sample; over the interval in a delta
    std::vector<EnergyState> states;
    bool operator==(const EnergyChannel&) const = default;
};

// A snapshot of every cumulative counter of the subscribed channels.
struct EnergySample {
    std::vector<EnergyChannel> channels;
    // Per channel (same index): the platform's own identity of the channel, pairing it between samples.
    std::vector<std::string> keys;
    // Per channel (same index): where its counter wraps back to 0; 0 when it never wraps within range.
    std::vector<uint64_t> wrapsAt;
    // Per channel (same index): an instantaneous power in microwatts instead of a counter; the delta then
    // integrates it over the time between the two samples.
    std::vector<bool> instantaneous;
    double takenAt = 0;   // the platform's monotonic seconds when the sample was taken
    bool operator==(const EnergySample&) const = default;
};

// Which cores a frequency table describes.
enum class ClusterKind { efficiency, performance };

// One GPU client connection: who created it and its usage records. Each record maps a key to a number; the
// cumulative GPU time in nanoseconds is under "accumulatedGPUTime". Values that are not numbers are left out.
struct GPUClient {
    std::string creator;   // "pid <number>, <name>"
    std::optional<std::vector<std::map<std::string, uint64_t>>> usage;
    bool operator==(const GPUClient&) const = default;
};

// What a temperature sensor measures, as far as the platform can tell from the device that carries it.
enum class SensorKindHint { cpu, gpu, battery, ssd };

// One temperature sensor found when the sensors were listed; `id` names it in later reads.
struct TemperatureSensor {
    std::string name;
    std::optional<SensorKindHint> hint;
    uint64_t id = 0;
    bool operator==(const TemperatureSensor&) const = default;
};

class SensorSource {
public:
    virtual ~SensorSource() = default;

    // --- Power ---
    // Whether energy channels can be read at all (the subscription exists). False where the OS keeps its
    // energy counters from this user, or has none.
    virtual bool powerAvailable() { return false; }
    // A snapshot of all cumulative counters; absent when it cannot be taken.
    virtual std::optional<EnergySample> energySample() { return std::nullopt; }
    // The counters' change between two samples, channel by channel; absent when the two cannot be compared.
    virtual std::optional<std::vector<EnergyChannel>> energyDelta(const EnergySample& earlier,
                                                                  const EnergySample& later) {
        (void)earlier;
        (void)later;
        return std::nullopt;
    }
    // The clock table of a cluster kind as raw data: consecutive little-endian unsigned 32-bit numbers
    // forming (frequency, voltage) pairs, frequency in hertz or kilohertz, in performance-state order.
    virtual std::optional<std::vector<uint8_t>> frequencyTable(ClusterKind kind) {
        (void)kind;
        return std::nullopt;
    }

    // --- GPU ---
    // Every GPU client connection; absent when the GPU clients cannot be listed (no GPU device).
    virtual std::optional<std::vector<GPUClient>> gpuClients() { return std::nullopt; }

    // --- Temperatures ---
    // The temperature sensors, listed once by the caller.
    virtual std::vector<TemperatureSensor> temperatureSensors() { return {}; }
    // One sensor's current temperature in degrees Celsius; absent when it gives none now (a sleeping device
    // is not woken to answer).
    virtual std::optional<double> temperature(uint64_t id) {
        (void)id;
        return std::nullopt;
    }
};

}  // namespace kestrovane
