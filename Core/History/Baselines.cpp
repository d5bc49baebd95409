/*
 * Turns past buckets into interquartile bands for one hour of the day. Both pool() and compute()
 * select through pooledIn(); compute() then regroups the selection into one list of values per
 * owner and per machine-wide quantity and hands each list to usual(), which sorts it before
 * percentile() interpolates. No state is kept between calls, and the calendar passed in decides
 * what counts as an hour and as a day.
 */
#include "Core/History/Baselines.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <unordered_set>

namespace kestrovane {

namespace {

// The buckets pooled, read where they lie rather than copied.
std::vector<const Bucket*> pooledIn(const std::vector<Bucket>& buckets, Date now, const Calendar& calendar) {
    const int hour = calendar.hour(now);
    const double cutoff = now.secondsSince1970 - Baselines::window;
    const Date today = calendar.startOfDay(now);
    std::vector<const Bucket*> pooled;
    for (const Bucket& b : buckets) {
        // The negated comparison also leaves out a NaN start.
        if (!(b.start.secondsSince1970 >= cutoff)) continue;
        if (!(b.seconds >= Baselines::minSeconds)) continue;  // also leaves out a NaN length
        if (calendar.hour(b.start) != hour) continue;
        // Today's buckets are left out so that the current hour is not measured against itself;
        // starts on later days fail here too.
        if (!(calendar.startOfDay(b.start) < today)) continue;
        // The pointer leads into the caller's vector, so the result must not outlive it.
        pooled.push_back(&b);
    }
    return pooled;
}

}  // namespace

std::vector<Bucket> Baselines::pool(const std::vector<Bucket>& buckets, Date now, const Calendar& calendar) {
    std::vector<Bucket> pooled;
    for (const Bucket* b : pooledIn(buckets, now, calendar)) pooled.push_back(*b);
    return pooled;
}

double Baselines::percentile(const std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    // With 6 values and p = 0.25 the position is 1.25, a quarter of the way from v[1] to v[2].
    const double pos = p * static_cast<double>(v.size() - 1);
    const double floorPos = std::floor(pos);
    // A negative or NaN position takes index 0, because casting it to an unsigned type would be
    // undefined.
    const std::size_t i = floorPos > 0 ? static_cast<std::size_t>(floorPos) : 0;
    if (i + 1 < v.size()) return v[i] + (v[i + 1] - v[i]) * (pos - floorPos);
    return v[std::min(i, v.size() - 1)];
}

std::optional<Usual> Baselines::usual(std::vector<double> values) {
    // NaN is no value, and would break the sort's ordering.
    std::erase_if(values, [](double v) { return std::isnan(v); });
    if (values.size() < static_cast<std::size_t>(minSamples)) return std::nullopt;
    std::stable_sort(values.begin(), values.end());
    return Usual(percentile(values, 0.25), percentile(values, 0.75), static_cast<std::int64_t>(values.size()));
}

std::optional<SystemUsual> Baselines::compute(const std::vector<Bucket>& buckets, Date now,
                                              const Calendar& calendar) {
    const std::vector<const Bucket*> pooled = pooledIn(buckets, now, calendar);
    std::set<double> distinctDays;
    for (const Bucket* b : pooled) distinctDays.insert(calendar.startOfDay(b->start).secondsSince1970);
    // Six buckets from a single earlier day pass the first test but not the second.
    if (pooled.size() < static_cast<std::size_t>(minSamples) || distinctDays.size() < static_cast<std::size_t>(minDays)) {
        return std::nullopt;
    }

    SystemUsual result;
    std::unordered_set<std::string> ids;
    for (const Bucket* b : pooled) {
        for (const OwnerShare& o : b->owners) ids.insert(o.id);
    }
    for (const std::string& id : ids) {
        std::vector<double> values;
        values.reserve(pooled.size());
        // An owner missing from a bucket counts as 0 cores there, so one with 2 cores in 1 of 8
        // buckets gets a band from 0 to 0.
        for (const Bucket* b : pooled) values.push_back(b->coresOf(id));
        if (auto band = usual(std::move(values))) result.owners.emplace(id, *band);
    }

    std::vector<double> cores, watts, temperature, memory;
    for (const Bucket* b : pooled) {
        cores.push_back(b->cores);
        // Absent readings are skipped, not counted as 0, so these lists can be shorter than the
        // pool and end up without a band.
        if (auto w = b->watts()) watts.push_back(*w);
        if (b->temperature) temperature.push_back(*b->temperature);
        if (b->memoryUsed) memory.push_back(*b->memoryUsed);
    }
    result.cores = usual(std::move(cores));
    result.watts = usual(std::move(watts));
    result.temperature = usual(std::move(temperature));
    result.memory = usual(std::move(memory));
    return result;
}

}  // namespace kestrovane
