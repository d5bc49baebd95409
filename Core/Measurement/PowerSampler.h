#pragma once
// Watts of the CPU, GPU, neural engine and memory over the interval since the previous call, and the average
// clock of the performance and efficiency clusters over the same interval.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Platform.h"

namespace kestrovane {

// Watts averaged over the last interval.
struct PowerReading {
    double cpu = 0;            // CPU package energy per second
    double gpu = 0;            // GPU energy per second
    double neuralEngine = 0;   // neural-engine energy per second
    double memory = 0;         // DRAM energy per second
    std::optional<double> system;   // the whole machine's draw from the battery telemetry

    double chip() const { return cpu + gpu + neuralEngine + memory; }
    // The larger of the whole-machine figure (0 when absent) and the chip's.
    double best() const {
        const double s = system.value_or(0);
        const double c = chip();
        return s > c ? s : c;
    }
    bool bestIsWholeMac() const { return system.value_or(0) >= chip(); }

    bool operator==(const PowerReading&) const = default;
};

// Average clock of the performance and efficiency clusters in MHz.
struct ClusterClocks {
    std::optional<double> performanceMHz;   // residency-weighted over the performance clusters
    std::optional<double> efficiencyMHz;    // residency-weighted over the efficiency clusters
    bool operator==(const ClusterClocks&) const = default;
};

class PowerSampler {
public:
    // Clock tables of the two cluster kinds, in MHz, in performance-state order.
    struct Frequencies {
        std::vector<double> e;
        std::vector<double> p;
        bool operator==(const Frequencies&) const = default;
    };
    // One performance state of a cluster and the time spent in it over the interval.
    using State = std::pair<std::string, int64_t>;
    // A residency-weighted clock and the active time behind it.
    struct Average {
        double mhz = 0;
        double active = 0;
        bool operator==(const Average&) const = default;
    };

    // Reads the frequency tables and subscribes to the energy channels; never fails (a failed step leaves the
    // sampler unavailable).
    explicit PowerSampler(Platform& platform);
    PowerSampler(const PowerSampler&) = delete;
    PowerSampler& operator=(const PowerSampler&) = delete;

    bool isAvailable() const { return subscribed_; }

    // Watts and clocks since the previous call. Absent when unavailable, on the first call, when the previous
    // call is 50 ms or less ago (that call restarts the interval), and when the counters cannot be compared.
    std::optional<std::pair<PowerReading, std::optional<ClusterClocks>>> sample();

    const Frequencies& frequencies() const { return frequencies_; }

    // Joules per unit of an energy label ("nJ", "uJ"/"µJ", "mJ", "J", surrounding blanks ignored); any other
    // label counts as millijoules.
    static double scale(std::string_view unit);
    // A raw clock table (little-endian unsigned 32-bit (frequency, voltage) pairs) as MHz, in table order.
    // Frequencies of 100,000,000 and more are hertz, smaller ones kilohertz.
    static std::vector<double> table(const std::vector<uint8_t>& data);
    // The residency-weighted clock of one cluster's states, pairing the k-th active state with freqs[k].
    static std::optional<Average> averageMHz(const std::vector<State>& states, const std::vector<double>& freqs);
    // Whether a "CPU Stats" channel name describes a cluster: "E" or "P", then "CPU", then only digits.
    // Gives true for efficiency, false for performance, absent when it is no cluster.
    static std::optional<bool> clusterIsEfficiency(std::string_view name);

private:
    Platform& platform_;
    bool subscribed_ = false;
    // The previous call's sample and the uptime it was taken at.
    std::optional<std::pair<EnergySample, double>> last_;
    Frequencies frequencies_;
    std::mutex lock_;
};

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::ClusterClocks> {
    size_t operator()(const kestrovane::ClusterClocks& c) const noexcept {
        const auto h = [](const std::optional<double>& v) -> size_t {
            return v ? std::hash<double>{}(*v) * 31 + 1 : 0;
        };
        return h(c.performanceMHz) * 1'000'003u ^ h(c.efficiencyMHz);
    }
};
