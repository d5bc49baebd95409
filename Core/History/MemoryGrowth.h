#pragma once
// Owners whose memory has kept climbing over the last day without giving much back, the mark of a leak, and
// the diagnoses that name them.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Core/Diagnosis/Diagnosis.h"
#include "Core/History/Bucket.h"
#include "Core/History/Calendar.h"
#include "Core/Support/Hashing.h"

namespace kestrovane {

struct Report;

struct MemoryGrowth {
    std::string key;   // the owner's history key
    std::string name;  // the name stored with the first point
    Date since;        // start of the first bucket of the series
    double from = 0;   // bytes: median of the first three points
    double to = 0;     // bytes: median of the last three points

    double grown() const { return to - from; }
    bool operator==(const MemoryGrowth&) const = default;
};

struct MemoryGrowthDetector {
    // One point of a series: a bucket's start and the bytes the owner held in it.
    using Point = std::pair<Date, double>;

    // Seconds of history before `now` that detect reads.
    static constexpr double window = 86400;

    // The growths in the last 24 hours before `now` (or since boot, when that is later), largest first.
    static std::vector<MemoryGrowth> detect(const std::vector<Bucket>& buckets, Date now,
                                            std::optional<Date> bootDate);
    // The growth of one owner's series (in time order), or nothing when it does not look like a leak.
    static std::optional<MemoryGrowth> growth(const std::string& key, const std::string& name,
                                              const std::vector<Point>& series);
    // The middle of a run of points by bytes (index count / 2 once sorted).
    static double median(std::vector<Point>::const_iterator first, std::vector<Point>::const_iterator last);
    // One diagnosis per growth whose owner is in the report, in the growths' order. The time of day is written
    // in the calendar's zone and its locale; the caller always says which calendar.
    static std::vector<Diagnosis> diagnoses(const std::vector<MemoryGrowth>& growths, const Report& report,
                                            const Calendar& calendar);
};

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::MemoryGrowth> {
    std::size_t operator()(const kestrovane::MemoryGrowth& g) const noexcept {
        return kestrovane::hashFields(g.key, g.name, g.since.secondsSince1970, g.from, g.to);
    }
};
