#pragma once
// How busy the GPU was for each process since the previous call, in GPU-seconds per second.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "Platform/Platform.h"

namespace kestrovane {

// Not locked: its owner calls it from one thread at a time (inside the monitor's pass).
class GPUSampler {
public:
    // Cumulative GPU nanoseconds per pid.
    using Times = std::map<int32_t, uint64_t>;
    struct Baseline {
        double at = 0;   // the platform's uptime in seconds
        Times times;
        bool operator==(const Baseline&) const = default;
    };

    explicit GPUSampler(Platform& platform) : platform_(platform) {}

    // Rates since the previous successful read, when it was more than 0.2 and less than 15 seconds ago.
    std::optional<std::map<int32_t, double>> sample();

    // Cumulative GPU time per pid from the platform's GPU clients.
    static std::optional<Times> read(Platform& platform);
    // Cumulative GPU time per pid from a list of clients; absent when no client has usage records.
    static std::optional<Times> times(const std::vector<GPUClient>& clients);
    // GPU-seconds per second for every pid of `to`; empty when seconds is not above 0.
    static std::map<int32_t, double> rates(const Times& from, const Times& to, double seconds);

    const std::optional<Baseline>& last() const { return last_; }

private:
    Platform& platform_;
    std::optional<Baseline> last_;
};

}  // namespace kestrovane
