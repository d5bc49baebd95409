#pragma once
// Sensors on Linux:
// - energy from RAPL powercap zones (package as CPU, less its "uncore" part, which is the integrated GPU;
//   "dram" as memory) plus a discrete GPU's hwmon energy or power; counters wrap at max_energy_range_uj;
// - cluster performance states from cpufreq stats (time_in_state), as "PCPU<n>"/"ECPU<n>" channels;
// - GPU clients from DRM fdinfo, one per DRM client id, whose GPU time is that of its busiest engine
//   (drm-engine-<e> nanoseconds divided by drm-engine-capacity-<e>; or, on xe, the share drm-cycles-<e> /
//   drm-total-cycles-<e> of the time between two reads), kept as a cumulative count between reads;
// - temperatures from hwmon, thermal zones that no hwmon covers, and batteries, each with a kind hint.
// A device that is runtime-suspended is never read: reading it would wake it.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/Linux/LinuxRoots.h"
#include "Platform/Sensors.h"

namespace kestrovane {

class LinuxSensors : public SensorSource {
public:
    // `now` gives monotonic seconds; the GPU clients' cycle counters are turned into time with it.
    explicit LinuxSensors(LinuxRoots roots, std::function<double()> now = monotonicSeconds)
        : roots_(std::move(roots)), now_(std::move(now)) {}
    static double monotonicSeconds();

    bool powerAvailable() override;
    std::optional<EnergySample> energySample() override;
    std::optional<std::vector<EnergyChannel>> energyDelta(const EnergySample& earlier,
                                                          const EnergySample& later) override;
    std::optional<std::vector<uint8_t>> frequencyTable(ClusterKind kind) override;

    std::optional<std::vector<GPUClient>> gpuClients() override;

    std::vector<TemperatureSensor> temperatureSensors() override;
    std::optional<double> temperature(uint64_t id) override;

    // The kind a hwmon driver name, thermal zone type or power-supply name suggests.
    static std::optional<SensorKindHint> hintFor(std::string_view deviceName);
    // The hint of one hwmon reading named "<driver> <label>" among its device's readings (name, number, file).
    static std::optional<SensorKindHint> hintOfReading(
        const std::string& driver, const std::string& name, std::optional<SensorKindHint> deviceHint,
        const std::vector<std::tuple<std::string, uint64_t, std::string>>& siblings);
    // A cpu list such as "0-3,8,10-11"; absent when malformed.
    static std::optional<std::vector<uint32_t>> parseCPUList(std::string_view text);

private:
    struct Policy {
        std::string name;            // "policy4"
        bool efficiency = false;
        std::map<uint64_t, int64_t> timeInState;   // kHz -> residency
    };
    struct SensorFile {
        std::string valuePath;
        double divisor = 1000;       // millidegrees for hwmon and thermal zones, tenths for batteries
        std::string runtimeStatus;   // the device's runtime power state file, empty when it has none
    };

    struct EngineTimes {
        std::optional<uint64_t> ns;
        std::optional<uint64_t> cycles;
        std::optional<uint64_t> totalCycles;
        uint64_t capacity = 1;
    };
    struct GPUClientState {
        double at = 0;
        std::map<std::string, EngineTimes> engines;
        uint64_t accumulated = 0;   // nanoseconds of the client's busiest engine, summed over the reads
    };
    static GPUClientState advance(const GPUClientState* before, const std::map<std::string, EngineTimes>& engines,
                                  double now);

    std::vector<Policy> policies();
    std::vector<double> unionFrequencies(const std::vector<Policy>& all, bool efficiency);
    void appendSensor(std::vector<TemperatureSensor>& out, std::string name, std::optional<SensorKindHint> hint,
                      SensorFile file);
    bool suspended(const std::string& runtimeStatusPath) const;

    LinuxRoots roots_;
    std::function<double()> now_;
    std::mutex gpuMutex_;
    std::map<std::string, GPUClientState> gpuClients_;   // by drm-pdev and drm-client-id
    std::mutex mutex_;
    // Temperature sensor files by id; ids stay the same for the life of this object.
    std::vector<SensorFile> sensorFiles_;
    std::map<std::string, uint64_t> sensorIds_;
};

}  // namespace kestrovane
