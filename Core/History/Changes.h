#pragma once
// Apps that got clearly heavier or lighter on the CPU after an update of their own, and parts of macOS that did
// after a macOS update: the owner's mean cores in the two weeks before the last version switch against its mean
// since, from the last 30 days of history.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/History/Bucket.h"
#include "Core/History/Calendar.h"

namespace kestrovane {

struct OwnerChange {
    // Which version switch: the owner's own (versions as stored in its shares) or macOS's (as stored in the
    // records' `os`).
    struct Cause {
        enum class Kind { update, macOS };
        Kind kind = Kind::update;
        std::string from;
        std::string to;

        static Cause update(std::string from, std::string to) { return {Kind::update, std::move(from), std::move(to)}; }
        static Cause macOS(std::string from, std::string to) { return {Kind::macOS, std::move(from), std::move(to)}; }

        bool operator==(const Cause&) const = default;
    };

    // One calendar day of the owner's samples.
    struct Day {
        Date day;           // start of the calendar day
        double cores = 0;   // mean cores over its samples that day
        bool after = false; // a sample that day came at or after the switch

        bool operator==(const Day&) const = default;
    };

    std::string key;    // the owner's history key
    std::string name;   // display name from its latest sample
    Cause cause;
    Date since;         // start of the first record with the new version
    double before = 0;  // mean cores over the samples of the 14 days before the switch
    double after = 0;   // mean cores over the samples from the switch on
    std::optional<double> beforeWatts;
    std::optional<double> afterWatts;
    std::vector<Day> days;  // the last 14 days of the owner's samples, oldest first

    // key + "→" + the new version.
    std::string id() const { return key + "\u2192" + cause.to; }
    const std::string& from() const { return cause.from; }
    const std::string& to() const { return cause.to; }
    bool heavier() const { return after > before; }
    double ratio() const { return after / std::max(before, 0.01); }
    std::optional<double> extraWatts() const {
        if (!beforeWatts || !afterWatts) return std::nullopt;
        return *afterWatts - *beforeWatts;
    }

    bool operator==(const OwnerChange&) const = default;
};

struct Changes {
    // The clear changes in the 30 days before `now`, largest change of cores first. Records may come in any
    // order; days are counted in `calendar`.
    static std::vector<OwnerChange> detect(const std::vector<Bucket>& buckets, Date now, const Calendar& calendar);

    // A version switch: the text before, the text after, and when the new one was first seen.
    struct Switch {
        std::string from;
        std::string to;
        Date at;

        bool operator==(const Switch&) const = default;
    };
    // The last switch among (date, version) points in time order; points without a version are passed over.
    // A -> B -> A gives the switch from B to A.
    using Point = std::pair<Date, std::optional<std::string_view>>;
    static std::optional<Switch> lastSwitch(const std::vector<Point>& points);

private:
    // One of the owner's records: which record (its place in the time-ordered list) and which share of it.
    struct Sample {
        std::uint32_t record;
        std::uint32_t share;
    };
    // The records a detection reads, in time order, with the start of each one's calendar day.
    struct Records {
        std::vector<const Bucket*> list;
        std::vector<double> days;

        const Bucket& bucket(const Sample& s) const { return *list[s.record]; }
        const OwnerShare& share(const Sample& s) const { return list[s.record]->owners[s.share]; }
        double start(const Sample& s) const { return list[s.record]->start.secondsSince1970; }
        double day(const Sample& s) const { return days[s.record]; }
    };
    // The owner's change around the switch at `switchDate`, or nothing when the data is thin or the change small.
    static std::optional<OwnerChange> compare(const std::string& key, const Records& records,
                                              std::span<const Sample> samples, Date switchDate,
                                              const OwnerChange::Cause& cause);
};

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::OwnerChange::Cause> {
    std::size_t operator()(const kestrovane::OwnerChange::Cause& c) const noexcept;
};
template <>
struct std::hash<kestrovane::OwnerChange::Day> {
    std::size_t operator()(const kestrovane::OwnerChange::Day& d) const noexcept;
};
template <>
struct std::hash<kestrovane::OwnerChange> {
    std::size_t operator()(const kestrovane::OwnerChange& c) const noexcept;
};
