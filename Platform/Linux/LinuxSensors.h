#pragma once
// Sensors on Linux:
// - energy from RAPL powercap zones (package as CPU, less its "uncore" part, which is the integrated GPU;
//   "dram" as memory) plus a discrete GPU's hwmon energy or power; counters wrap at max_energy_range_uj;
// - cluster performance states from cpufreq stats (time_in_state), as "PCPU<n>"/"ECPU<n>" channels;
// - GPU clients from DRM fdinfo (drm-engine-* nanoseconds), one per DRM client id;
// - temperatures from hwmon, thermal zones that no hwmon covers, and batteries, each with a kind hint.
// A device that is runtime-suspended is never read: reading it would wake it.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Linux/LinuxRoots.h"
#include "Platform/Sensors.h"

namespace kestrovane {

class LinuxSensors : public SensorSource {
public:
    explicit LinuxSensors(LinuxRoots roots) : roots_(std::move(roots)) {}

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

    std::vector<Policy> policies();
    std::vector<double> unionFrequencies(const std::vector<Policy>& all, bool efficiency);
    void appendSensor(std::vector<TemperatureSensor>& out, std::string name, std::optional<SensorKindHint> hint,
                      SensorFile file);
    bool suspended(const std::string& runtimeStatusPath) const;

    LinuxRoots roots_;
    std::mutex mutex_;
    // Temperature sensor files by id; ids stay the same for the life of this object.
    std::vector<SensorFile> sensorFiles_;
    std::map<std::string, uint64_t> sensorIds_;
};

}  // namespace kestrovane
