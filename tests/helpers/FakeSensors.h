#pragma once
#include <deque>
#include <map>
#include <mutex>

#include "Platform/Sensors.h"

namespace kestrovane::testing {

// A scripted stand-in for the platform's Sensors area; unset answers stay absent.
class FakeSensors : public SensorSource {
public:
    // Power: whether the energy channels are readable, whether a sample can be taken, and the deltas handed
    // out one per delta call (the last one repeats; an empty queue makes the delta fail).
    bool power = false;
    bool sampleFails = false;
    std::deque<std::optional<std::vector<EnergyChannel>>> deltas;
    std::map<ClusterKind, std::vector<uint8_t>> tables;
    int sampleCalls = 0;
    int deltaCalls = 0;

    // GPU: the client list, absent when unset.
    std::optional<std::vector<GPUClient>> clients;
    int clientCalls = 0;

    // Temperatures: the sensors listed, and each sensor's current value by id (missing = no value now).
    std::vector<TemperatureSensor> sensors;
    std::map<uint64_t, double> celsius;

    bool powerAvailable() override { return power; }
    std::optional<EnergySample> energySample() override {
        std::lock_guard g(mutex_);
        ++sampleCalls;
        if (sampleFails) return std::nullopt;
        EnergySample s;
        s.takenAt = sampleCalls;   // distinguishes samples; the sampler uses the platform clock for time
        return s;
    }
    std::optional<std::vector<EnergyChannel>> energyDelta(const EnergySample&, const EnergySample&) override {
        std::lock_guard g(mutex_);
        ++deltaCalls;
        if (deltas.empty()) return std::nullopt;
        auto d = deltas.front();
        if (deltas.size() > 1) deltas.pop_front();
        return d;
    }
    std::optional<std::vector<uint8_t>> frequencyTable(ClusterKind kind) override {
        auto it = tables.find(kind);
        if (it == tables.end()) return std::nullopt;
        return it->second;
    }

    std::optional<std::vector<GPUClient>> gpuClients() override {
        ++clientCalls;
        return clients;
    }

    std::vector<TemperatureSensor> temperatureSensors() override { return sensors; }
    std::optional<double> temperature(uint64_t id) override {
        auto it = celsius.find(id);
        if (it == celsius.end()) return std::nullopt;
        return it->second;
    }

    // Helpers for scripting.
    static EnergyChannel energy(std::string name, int64_t value, std::optional<std::string> unit = std::nullopt) {
        EnergyChannel c;
        c.name = std::move(name);
        c.group = "Energy Model";
        c.unit = std::move(unit);
        c.value = value;
        return c;
    }
    static EnergyChannel cluster(std::string name, std::vector<EnergyState> states) {
        EnergyChannel c;
        c.name = std::move(name);
        c.group = "CPU Stats";
        c.states = std::move(states);
        return c;
    }
    // A raw clock table from frequencies (each paired with a voltage of 0).
    static std::vector<uint8_t> rawTable(const std::vector<uint32_t>& freqs) {
        std::vector<uint8_t> out;
        for (uint32_t f : freqs)
            for (uint32_t v : {f, 0u})
                for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return out;
    }

private:
    std::mutex mutex_;
};

}  // namespace kestrovane::testing
