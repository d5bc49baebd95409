/*
 * Turns successive energy samples into watts and average cluster clocks. The constructor converts
 * the two frequency tables once and notes whether power readings are available. Each sample() call
 * then takes a fresh energy sample, has the platform compute the difference from the stored one,
 * and divides by the uptime between them. Energy channels are summed into watts as they are met,
 * while cluster channels are collected first and averaged afterwards. The stored sample is shared
 * between calls, so sample() holds the lock throughout.
 */
#include "Core/Measurement/PowerSampler.h"

#include "Core/Measurement/Battery.h"

namespace kestrovane {

namespace {

constexpr std::string_view clusterGroup = "CPU Stats";

std::string_view trimBlanks(std::string_view t) {
    const auto b = t.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    return t.substr(b, t.find_last_not_of(" \t") - b + 1);
}

}  // namespace

double PowerSampler::scale(std::string_view unit) {
    const auto u = trimBlanks(unit);
    if (u == "nJ") return 1e-9;
    if (u == "uJ" || u == "\u00B5J") return 1e-6;
    if (u == "mJ") return 1e-3;
    if (u == "J") return 1;
    return 1e-3;
}

std::vector<double> PowerSampler::table(const std::vector<uint8_t>& data) {
    std::vector<uint32_t> numbers;
    // A trailing group of fewer than four bytes is ignored.
    for (size_t i = 0; i + 4 <= data.size(); i += 4)
        numbers.push_back(static_cast<uint32_t>(data[i]) | static_cast<uint32_t>(data[i + 1]) << 8 |
                          static_cast<uint32_t>(data[i + 2]) << 16 | static_cast<uint32_t>(data[i + 3]) << 24);
    std::vector<double> out;
    // Steps over (frequency, voltage) pairs and keeps the first number; a last frequency without
    // its voltage is dropped.
    for (size_t i = 0; i + 1 < numbers.size(); i += 2) {
        const double f = numbers[i];
        // Both 600,000,000 and 600,000 come out as 600 MHz.
        out.push_back(f >= 100'000'000 ? f / 1'000'000 : f / 1'000);
    }
    return out;
}

std::optional<PowerSampler::Average> PowerSampler::averageMHz(const std::vector<State>& states,
                                                              const std::vector<double>& freqs) {
    // Only the leading idle states are skipped, so that freqs[0] lines up with the first active
    // state.
    size_t first = 0;
    while (first < states.size()) {
        const auto& n = states[first].first;
        if (n != "IDLE" && n != "DOWN" && n != "OFF") break;
        ++first;
    }
    if (first == states.size()) return std::nullopt;
    // States without a table entry, or entries without a state, are left out of both the total and
    // the average, so the weights still add up to 1.
    const size_t count = std::min(states.size() - first, freqs.size());
    double total = 0;
    for (size_t k = 0; k < count; ++k) total += static_cast<double>(states[first + k].second);
    if (!(total > 0)) return std::nullopt;
    double mhz = 0;
    // With IDLE 50, then residencies 100 and 300 at 600 and 1000 MHz, total is 400 and the result
    // 0.25 * 600 + 0.75 * 1000 = 900 MHz.
    for (size_t k = 0; k < count; ++k) mhz += static_cast<double>(states[first + k].second) / total * freqs[k];
    return Average{mhz, total};
}

std::optional<bool> PowerSampler::clusterIsEfficiency(std::string_view name) {
    // The length test comes first because substr(1, 3) throws on an empty name. A bare "ECPU"
    // passes, as the digit loop then has nothing to reject.
    if (name.size() < 4 || name.substr(1, 3) != "CPU") return std::nullopt;
    for (char c : name.substr(4))
        if (c < '0' || c > '9') return std::nullopt;
    if (name[0] == 'E') return true;
    if (name[0] == 'P') return false;
    return std::nullopt;
}

PowerSampler::PowerSampler(Platform& platform) : platform_(platform) {
    auto& sensors = platform_.sensors();
    // A missing table leaves its vector empty; averageMHz then pairs nothing and that kind's clock
    // stays absent, while watts still work.
    if (auto e = sensors.frequencyTable(ClusterKind::efficiency)) frequencies_.e = table(*e);
    if (auto p = sensors.frequencyTable(ClusterKind::performance)) frequencies_.p = table(*p);
    subscribed_ = sensors.powerAvailable();
}

std::optional<std::pair<PowerReading, std::optional<ClusterClocks>>> PowerSampler::sample() {
    std::lock_guard guard(lock_);
    if (!subscribed_) return std::nullopt;
    auto& sensors = platform_.sensors();
    auto current = sensors.energySample();
    // The stored sample is kept here, so the next successful call covers the longer interval.
    if (!current) return std::nullopt;

    const double now = platform_.clock().uptime();
    if (!last_ || now - last_->second <= 0.05) {
        // The first call, or one within 50 ms of the previous: this call starts the interval.
        last_.emplace(std::move(*current), now);
        return std::nullopt;
    }
    const double dt = now - last_->second;
    auto delta = sensors.energyDelta(last_->first, *current);
    if (!delta) {
        // Replacing the stored sample lets the next call compare against a fresh one instead of
        // the one that just failed.
        last_.emplace(std::move(*current), now);
        return std::nullopt;
    }

    PowerReading reading;
    // A reading taken now, not an average over dt like the other figures.
    if (auto battery = BatteryInfo::read(platform_)) reading.system = battery->systemWatts;

    std::vector<std::pair<bool, std::vector<State>>> clusters;
    for (const auto& channel : *delta) {
        if (!channel.name) continue;
        const std::string& name = *channel.name;
        if (channel.group && *channel.group == clusterGroup) {
            const auto efficiency = clusterIsEfficiency(name);
            if (!efficiency) continue;
            std::vector<State> states;
            for (const auto& s : channel.states) states.emplace_back(s.name, s.residency);
            clusters.emplace_back(*efficiency, std::move(states));
            continue;
        }
        // For example, 500 mJ over 2 s is 500 * 0.001 / 2 = 0.25 W.
        const double watts = scale(channel.unit.value_or("mJ")) * static_cast<double>(channel.value) / dt;
        // Sums, because several channels may match one field, as with the two prefix tests.
        if (name == "CPU Energy") reading.cpu += watts;
        else if (name == "GPU Energy") reading.gpu += watts;
        else if (name.starts_with("ANE")) reading.neuralEngine += watts;
        else if (name.starts_with("DRAM")) reading.memory += watts;
    }

    std::optional<ClusterClocks> clocks;
    if (!clusters.empty()) {
        // Clusters of one kind weighted by their active time.
        const auto clock = [&](bool efficiency, const std::vector<double>& freqs) -> std::optional<double> {
            double weighted = 0;
            double active = 0;
            bool any = false;
            for (const auto& [isEfficiency, states] : clusters) {
                if (isEfficiency != efficiency) continue;
                if (auto a = averageMHz(states, freqs)) {
                    any = true;
                    // One cluster at 1000 MHz with active time 300 and another at 2000 MHz with
                    // 100 give 500,000 / 400 = 1250 MHz.
                    weighted += a->mhz * a->active;
                    active += a->active;
                }
            }
            if (!any || !(active > 0)) return std::nullopt;
            return weighted / active;
        };
        clocks = ClusterClocks{clock(false, frequencies_.p), clock(true, frequencies_.e)};
    }

    // Moved only now, since energyDelta needed both samples.
    last_.emplace(std::move(*current), now);
    return std::make_pair(reading, clocks);
}

}  // namespace kestrovane
