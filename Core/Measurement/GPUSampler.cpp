/*
 * Turns the cumulative GPU time that clients report into a rate per process by comparing two
 * readings. sample() gets the current totals through read() and times(), has rates() divide the
 * growth since the stored baseline by the elapsed uptime, and then makes the new reading the
 * baseline. The first call, and the first one after a failed read, can therefore only set a
 * baseline and returns nothing.
 */
#include "Core/Measurement/GPUSampler.h"
#include "Core/Support/WholeNumber.h"

#include <charconv>
#include <string_view>

namespace kestrovane {

namespace {

// The pid of a creator text "pid <digits>...", absent when there is none or it does not fit 32 bits.
std::optional<int32_t> creatorPid(std::string_view creator) {
    constexpr std::string_view prefix = "pid ";
    if (!creator.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = creator.substr(prefix.size());
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    return wholeNumber<int32_t>(rest.substr(0, n));
}

}  // namespace

std::optional<GPUSampler::Times> GPUSampler::times(const std::vector<GPUClient>& clients) {
    bool anyUsage = false;
    for (const auto& c : clients) anyUsage = anyUsage || c.usage.has_value();
    if (!anyUsage) return std::nullopt;

    Times out;
    for (const auto& c : clients) {
        const auto pid = creatorPid(c.creator);
        if (!pid) continue;
        uint64_t sum = 0;   // unsigned: sums wrap at 2^64 instead of failing
        if (c.usage)
            for (const auto& record : *c.usage)
                if (auto it = record.find("accumulatedGPUTime"); it != record.end()) sum += it->second;
        // Several clients of one pid add up here. A client without usage records still creates an
        // entry of 0, so its pid shows up in the rates.
        out[*pid] += sum;
    }
    return out;
}

std::map<int32_t, double> GPUSampler::rates(const Times& from, const Times& to, double seconds) {
    std::map<int32_t, double> out;
    if (!(seconds > 0)) return out;
    for (const auto& [pid, now] : to) {
        const auto it = from.find(pid);
        // A pid missing from the older reading counts from 0. Growth from 1e9 to 4e9 ns over 2
        // seconds gives 1.5.
        const uint64_t before = it == from.end() ? 0 : it->second;
        // A lower count means the pid now belongs to another process: no growth to report.
        out[pid] = now > before ? static_cast<double>(now - before) / 1e9 / seconds : 0.0;
    }
    return out;
}

std::optional<GPUSampler::Times> GPUSampler::read(Platform& platform) {
    const auto clients = platform.sensors().gpuClients();
    if (!clients) return std::nullopt;
    return times(*clients);
}

std::optional<std::map<int32_t, double>> GPUSampler::sample() {
    auto current = read(platform_);
    if (!current) {
        // Without this, the next good read would be compared with a reading from before the
        // failure.
        last_.reset();
        return std::nullopt;
    }
    const double now = platform_.clock().uptime();
    std::optional<std::map<int32_t, double>> result;
    if (last_) {
        const double dt = now - last_->at;
        if (dt > 0.2 && dt < 15) result = rates(last_->times, *current, dt);
    }
    // The baseline moves even when the gap was out of range, so a rate spans just the time between
    // two successive reads.
    last_ = Baseline{now, std::move(*current)};
    return result;
}

}  // namespace kestrovane
