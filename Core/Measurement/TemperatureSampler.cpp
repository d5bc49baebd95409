/*
 * Turns controller values and platform sensor readings into temperatures by kind. Construction
 * runs discover() once, which settles the controller keys and the sensor list; each read() then
 * polls just those and averages them. Controller values take precedence for CPU and GPU: platform
 * sensors of these kinds enter the figures only when no controller key of the kind answered in the
 * same read. The lists do not change after construction, and the mutex makes read() and
 * isAvailable() take turns.
 */
#include "Core/Measurement/TemperatureSampler.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

#include "Core/Measurement/SMC.h"
#include "Core/Measurement/Vitals.h"

namespace kestrovane {

std::optional<TemperatureLevel> temperatureLevelFromRawValue(int64_t raw) {
    // The cast itself would accept any number, so this check is what keeps 4 or -1 from becoming a
    // level without a name.
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<TemperatureLevel>(raw);
}

std::string_view caseName(TemperatureLevel l) {
    switch (l) {
        case TemperatureLevel::cool: return "cool";
        case TemperatureLevel::warm: return "warm";
        case TemperatureLevel::hot: return "hot";
        case TemperatureLevel::veryHot: return "veryHot";
    }
    return "cool";
}

TemperatureLevel chipTemperatureLevel(double celsius) {
    // Limits are tested from the highest down and the first match wins: 85 fails 95, passes 80 and
    // is hot. NaN fails every comparison and comes out cool.
    if (celsius >= 95) return TemperatureLevel::veryHot;
    if (celsius >= 80) return TemperatureLevel::hot;
    if (celsius >= 60) return TemperatureLevel::warm;
    return TemperatureLevel::cool;
}

TemperatureLevel batteryTemperatureLevel(double celsius) {
    // The same top-down order with lower limits: 42 is hot for a battery but cool for a chip.
    if (celsius >= 45) return TemperatureLevel::veryHot;
    if (celsius >= 40) return TemperatureLevel::hot;
    if (celsius >= 36) return TemperatureLevel::warm;
    return TemperatureLevel::cool;
}

namespace {

// The views point at string literals, so they stay valid for the whole run.
struct ChipRow {
    std::string_view prefix;
    std::vector<std::string_view> cpu;
    std::vector<std::string_view> gpu;
};

const std::vector<ChipRow>& chipRows() {
    static const std::vector<ChipRow> rows = {
        {"Apple M1",
         {"Tp09", "Tp0T", "Tp01", "Tp05", "Tp0D", "Tp0H", "Tp0L", "Tp0P", "Tp0X", "Tp0b"},
         {"Tg05", "Tg0D", "Tg0L", "Tg0T"}},
        {"Apple M2",
         {"Tp1h", "Tp1t", "Tp1p", "Tp1l", "Tp01", "Tp05", "Tp09", "Tp0D", "Tp0X", "Tp0b", "Tp0f", "Tp0j"},
         {"Tg0f", "Tg0j"}},
        {"Apple M3",
         {"Te05", "Te0L", "Te0P", "Te0S", "Tf04", "Tf09", "Tf0A", "Tf0B", "Tf0D", "Tf0E", "Tf44", "Tf49", "Tf4A",
          "Tf4B", "Tf4D", "Tf4E"},
         {"Tf14", "Tf18", "Tf19", "Tf1A", "Tf24", "Tf28", "Tf29", "Tf2A"}},
        {"Apple M4",
         {"Te05", "Te0S", "Te09", "Te0H", "Tp01", "Tp05", "Tp09", "Tp0D", "Tp0V", "Tp0Y", "Tp0b", "Tp0e"},
         {"Tg0G", "Tg0H", "Tg1U", "Tg1k", "Tg0K", "Tg0L", "Tg0d", "Tg0e", "Tg0j", "Tg0k"}},
    };
    return rows;
}

std::string asciiLowercased(std::string_view s) {
    // Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
    // through intact.
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<TemperatureSampler::Kind> kindOfHint(std::optional<SensorKindHint> hint) {
    if (!hint) return std::nullopt;
    switch (*hint) {
        case SensorKindHint::cpu: return TemperatureSampler::Kind::cpu;
        case SensorKindHint::gpu: return TemperatureSampler::Kind::gpu;
        case SensorKindHint::battery: return TemperatureSampler::Kind::battery;
        case SensorKindHint::ssd: return TemperatureSampler::Kind::ssd;
    }
    return std::nullopt;
}

// Needs a non-empty vector, since an empty one would give 0/0, which is NaN; read() checks before
// each call.
double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size()); }

}  // namespace

std::optional<TemperatureSampler::Keys> TemperatureSampler::smcKeys(std::string_view chip) {
    for (const auto& row : chipRows()) {
        // A prefix match lets "Apple M1 Pro" use the "Apple M1" row. No prefix in the table begins
        // another, so the order of the rows does not matter.
        if (!chip.starts_with(row.prefix)) continue;
        Keys keys;
        keys.cpu.assign(row.cpu.begin(), row.cpu.end());
        keys.gpu.assign(row.gpu.begin(), row.gpu.end());
        return keys;
    }
    return std::nullopt;
}

TemperatureSampler::Keys TemperatureSampler::smcKeysNamed(const std::vector<std::string>& keys) {
    Keys out;
    for (const auto& k : keys) {
        if (k.starts_with("Tp") || k.starts_with("Te")) out.cpu.push_back(k);
        else if (k.starts_with("Tg")) out.gpu.push_back(k);
    }
    return out;
}

std::optional<TemperatureSampler::Kind> TemperatureSampler::kind(std::string_view name) {
    const std::string n = asciiLowercased(name);
    const auto has = [&](std::string_view part) { return n.find(part) != std::string::npos; };
    // The name is already in lower case, so the parts searched for must be too. The first hit
    // wins: a name with both "tdie" and "nand" is a CPU sensor. A plain "battery" counts only at
    // the start of the name.
    if (has("gpu mtr temp")) return Kind::gpu;
    if (has("tdie")) return Kind::cpu;
    if (has("acc mtr temp")) return Kind::cpu;
    if (has("soc mtr temp")) return Kind::cpu;
    if (has("gas gauge battery") || n.starts_with("battery")) return Kind::battery;
    if (has("nand")) return Kind::ssd;
    return std::nullopt;
}

std::optional<double> TemperatureSampler::controllerTemperature(const std::optional<std::vector<uint8_t>>& bytes) {
    if (!bytes || bytes->size() != 4) return std::nullopt;
    // Shifting the bytes together makes the result independent of the host's byte order: 00 00 48
    // 42 becomes 0x42480000, which is 50.0 as a float.
    const uint32_t bits = static_cast<uint32_t>((*bytes)[0]) | static_cast<uint32_t>((*bytes)[1]) << 8 |
                          static_cast<uint32_t>((*bytes)[2]) << 16 | static_cast<uint32_t>((*bytes)[3]) << 24;
    const double t = std::bit_cast<float>(bits);
    if (!std::isfinite(t) || !(t > 10 && t < 130)) return std::nullopt;
    return t;
}

TemperatureSampler::TemperatureSampler(std::shared_ptr<SMC> smc, Platform& platform)
    : platform_(platform), smc_(std::move(smc)) {
    discover();
}

TemperatureSampler::TemperatureSampler(Platform& platform)
    : platform_(platform), smc_(std::make_shared<SMC>(platform)) {
    discover();
}

TemperatureSampler::~TemperatureSampler() = default;

// Called from the constructors, before another thread can hold the object, so it takes no lock.
void TemperatureSampler::discover() {
    if (smc_ && smc_->isOpen()) {
        // A key is kept only if it gives an acceptable temperature at this moment; one that reads
        // 0 now is left out for the sampler's lifetime.
        const auto valid = [&](const std::vector<std::string>& keys) {
            std::vector<std::string> out;
            for (const auto& k : keys)
                if (controllerTemperature(smc_->read(k))) out.push_back(k);
            return out;
        };
        const std::string brand = sysctlString("machdep.cpu.brand_string", platform_).value_or("");
        if (auto row = smcKeys(brand)) {
            cpuKeys_ = valid(row->cpu);
            gpuKeys_ = valid(row->gpu);
        }
        // The CPU list alone decides. When it is empty, the fallback replaces the GPU list as
        // well, even if the row had given working GPU keys.
        if (cpuKeys_.empty()) {
            // Unknown chip, or none of its listed keys reads: take every temperature key the controller has.
            const auto named = smcKeysNamed(smc_->allKeys());
            cpuKeys_ = valid(named.cpu);
            gpuKeys_ = valid(named.gpu);
        }
    }
    sensors_ = platform_.sensors().temperatureSensors();
}

bool TemperatureSampler::isAvailable() const {
    std::lock_guard guard(lock_);
    // GPU keys alone do not count here.
    return !cpuKeys_.empty() || !sensors_.empty();
}

std::optional<Temperatures> TemperatureSampler::read() {
    // Held for the whole read, controller access included, so concurrent callers wait for each
    // other.
    std::lock_guard guard(lock_);
    std::vector<SensorReading> readings;
    std::vector<double> cpuValues, gpuValues, batteryValues, ssdValues;

    if (smc_) {
        // The pointers avoid copying the key lists. The label is more than text: the loop compares
        // it with "GPU" to choose the vector, so both places must change together.
        const std::array<std::pair<const std::vector<std::string>*, std::string_view>, 2> groups = {
            std::pair{&cpuKeys_, std::string_view("CPU core")}, std::pair{&gpuKeys_, std::string_view("GPU")}};
        for (const auto& [keys, label] : groups) {
            for (const auto& key : *keys) {
                const auto t = controllerTemperature(smc_->read(key));
                if (!t) continue;
                readings.push_back({std::string(label) + " (SMC " + key + ")", *t});
                (label == "GPU" ? gpuValues : cpuValues).push_back(*t);
            }
        }
    }
    // The counts are taken before the sensor loop adds to the same vectors. Testing for an empty
    // vector inside that loop would let in the first CPU sensor and shut out the rest.
    const size_t smcCPU = cpuValues.size();
    const size_t smcGPU = gpuValues.size();

    auto& source = platform_.sensors();
    for (const auto& sensor : sensors_) {
        const auto t = source.temperature(sensor.id);
        // This range is wider than the controller's: a battery at 8 °C is accepted here, though a
        // controller value of 8 would be dropped.
        if (!t || !(*t > 0 && *t < 150)) continue;
        // Recorded before the kind is known, so sensors of no known kind, and CPU or GPU sensors
        // outranked by controller values, still appear in the full list.
        readings.push_back({sensor.name, *t});
        // The name decides first; the platform's hint only where the name tells nothing.
        auto k = kind(sensor.name);
        if (!k) k = kindOfHint(sensor.hint);
        if (!k) continue;
        switch (*k) {
            case Kind::cpu:
                if (smcCPU == 0) cpuValues.push_back(*t);
                break;
            case Kind::gpu:
                if (smcGPU == 0) gpuValues.push_back(*t);
                break;
            case Kind::battery: batteryValues.push_back(*t); break;
            case Kind::ssd: ssdValues.push_back(*t); break;
        }
    }

    if (readings.empty()) return std::nullopt;
    Temperatures out;
    // The check protects both steps: the mean would divide by zero, and max_element would return
    // the end iterator, which must not be dereferenced.
    if (!cpuValues.empty()) {
        out.cpu = mean(cpuValues);
        out.cpuMax = *std::max_element(cpuValues.begin(), cpuValues.end());
    }
    if (!gpuValues.empty()) out.gpu = mean(gpuValues);
    if (!batteryValues.empty()) out.battery = mean(batteryValues);
    if (!ssdValues.empty()) out.ssd = mean(ssdValues);
    // Stable, so readings with equal names keep the order in which they were taken.
    std::stable_sort(readings.begin(), readings.end(),
                     [](const SensorReading& a, const SensorReading& b) { return a.name < b.name; });
    out.all = std::move(readings);
    return out;
}

}  // namespace kestrovane
