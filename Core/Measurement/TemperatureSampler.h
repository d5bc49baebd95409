#pragma once
// The machine's temperatures: controller temperature keys chosen once per machine, plus the platform's
// temperature sensors. Each read gives the CPU mean and maximum, the GPU, battery and SSD means, and every
// single reading by name.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Platform.h"

namespace kestrovane {

class SMC;

// One accepted reading of one sensor.
struct SensorReading {
    std::string name;
    double celsius = 0;
    bool operator==(const SensorReading&) const = default;
};

// Degrees Celsius; each figure is absent when no sensor of its kind gave a reading.
struct Temperatures {
    std::optional<double> cpu;      // mean of the CPU readings
    std::optional<double> cpuMax;   // highest CPU reading
    std::optional<double> gpu;      // mean of the GPU readings
    std::optional<double> battery;  // mean of the battery readings
    std::optional<double> ssd;      // mean of the SSD readings
    std::vector<SensorReading> all; // every accepted reading of this read, sorted by name
    bool operator==(const Temperatures&) const = default;
};

// Ordered by raw value: veryHot is the greatest.
enum class TemperatureLevel : int64_t { cool = 0, warm = 1, hot = 2, veryHot = 3 };

// The case with that raw value, absent for any other number.
std::optional<TemperatureLevel> temperatureLevelFromRawValue(int64_t raw);
constexpr int64_t rawValue(TemperatureLevel l) { return static_cast<int64_t>(l); }
// Case names: "cool", "warm", "hot", "veryHot".
std::string_view caseName(TemperatureLevel l);
// A chip temperature's level: veryHot from 95 °C, hot from 80, warm from 60, else cool.
TemperatureLevel chipTemperatureLevel(double celsius);
// A battery temperature's level: veryHot from 45 °C, hot from 40, warm from 36, else cool.
TemperatureLevel batteryTemperatureLevel(double celsius);

class TemperatureSampler {
public:
    // What a sensor measures.
    enum class Kind { cpu, gpu, battery, ssd };
    struct Keys {
        std::vector<std::string> cpu;
        std::vector<std::string> gpu;
        bool operator==(const Keys&) const = default;
    };

    // With the shared controller (absent: controller keys are never read).
    explicit TemperatureSampler(std::shared_ptr<SMC> smc, Platform& platform);
    // With a controller of its own.
    explicit TemperatureSampler(Platform& platform);
    ~TemperatureSampler();
    TemperatureSampler(const TemperatureSampler&) = delete;
    TemperatureSampler& operator=(const TemperatureSampler&) = delete;

    // Absent when no key and no sensor gave an accepted reading.
    std::optional<Temperatures> read();
    // Controller keys were found, or the platform listed temperature sensors.
    bool isAvailable() const;

    // The controller keys of a processor brand ("Apple M1" ... "Apple M4" and anything after), absent otherwise.
    static std::optional<Keys> smcKeys(std::string_view chip);
    // From every controller key: CPU keys start with "Tp" or "Te", GPU keys with "Tg"; list order kept.
    static Keys smcKeysNamed(const std::vector<std::string>& keys);
    // What a sensor measures, from its name; absent when the name tells nothing.
    static std::optional<Kind> kind(std::string_view name);
    // A controller value as a temperature: exactly 4 bytes, a little-endian float, finite, strictly 10..130.
    static std::optional<double> controllerTemperature(const std::optional<std::vector<uint8_t>>& bytes);

    const std::vector<std::string>& cpuKeys() const { return cpuKeys_; }
    const std::vector<std::string>& gpuKeys() const { return gpuKeys_; }
    const std::vector<TemperatureSensor>& sensors() const { return sensors_; }

private:
    void discover();

    Platform& platform_;
    std::vector<TemperatureSensor> sensors_;
    mutable std::mutex lock_;
    std::shared_ptr<SMC> smc_;
    std::vector<std::string> cpuKeys_;
    std::vector<std::string> gpuKeys_;
};

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::SensorReading> {
    size_t operator()(const kestrovane::SensorReading& r) const noexcept {
        return std::hash<std::string>{}(r.name) * 31 ^ std::hash<double>{}(r.celsius);
    }
};
