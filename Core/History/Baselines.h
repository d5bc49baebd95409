#pragma once
// What this Mac usually does at this hour, from the history: the buckets of the same hour on earlier days of
// the last two weeks are pooled, and each quantity gets its interquartile band.
#include <optional>
#include <vector>

#include "Core/History/Bucket.h"
#include "Core/History/BusyStretch.h"
#include "Core/History/Calendar.h"
#include "Core/Support/Usual.h"

namespace kestrovane {

struct Baselines {
    static constexpr int days = 14;         // days of history pooled
    static constexpr int minSamples = 6;    // pooled values needed for a band
    static constexpr int minDays = 2;       // distinct calendar days the pool must span
    static constexpr double window = days * 86400.0;
    static constexpr double minSeconds = 120;  // shorter buckets are too noisy to pool

    // The usual for the hour of `now`; absent when the history is too thin.
    static std::optional<SystemUsual> compute(const std::vector<Bucket>& buckets, Date now, const Calendar& calendar);
    // The buckets that stand for this hour on earlier days, in the order given.
    static std::vector<Bucket> pool(const std::vector<Bucket>& buckets, Date now, const Calendar& calendar);
    // The band of a list of values; absent below six (NaN is not counted).
    static std::optional<Usual> usual(std::vector<double> values);
    // The interpolated percentile p (0...1) of ascending values; 0 for none.
    static double percentile(const std::vector<double>& ascending, double p);

    // The periods in which every record reached `threshold` cores with no more than 900 s between their starts,
    // in time order; the records may come in any order (BusyStretch.cpp).
    static std::vector<BusyStretch> stretches(const std::vector<Bucket>& buckets, double threshold);
};

}  // namespace kestrovane
