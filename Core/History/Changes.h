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
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/History/Bucket.h"
#include "Core/History/Calendar.h"
#include "Core/Support/OrderedMap.h"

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

    // The same changes from records given one at a time in time order (by start); the records need not outlive
    // the call that gives them. Each owner's samples are held as a few numbers, not as copies of the records.
    class Collector {
    public:
        Collector(Date now, const Calendar& calendar);
        void add(const Bucket& bucket);
        std::vector<OwnerChange> changes() const;

    private:
        static constexpr std::uint32_t noText = UINT32_MAX;
        struct Record {
            double start = 0;
            double day = 0;               // start of its calendar day (records long enough to count)
            std::uint32_t os = noText;    // its macOS version, as a number of the text table
        };
        // One of an owner's records: the owner's share in it.
        struct Sample {
            double cores = 0;
            double watts = 0;
            std::uint32_t record = 0;
            bool hasWatts = false;
        };
        static constexpr std::uint32_t textMask = 0x7FFFFFFF;
        // The last switch of versions seen so far, as text numbers.
        struct Seen {
            std::uint32_t last = noText;  // the latest version
            bool switched = false;
            std::uint32_t from = noText;
            std::uint32_t to = noText;
            double at = 0;  // start of the record that first had `to`
            void add(std::uint32_t version, double start) {
                if (last != noText && version != last) {
                    switched = true;
                    from = last;
                    to = version;
                    at = start;
                }
                last = version;
            }
        };
        struct Owner {
            std::string key;
            SharedText name;       // from its latest sample
            bool macOS = false;    // compared around macOS's switch too
            std::uint32_t first = noText;  // its samples that can still count, chained in time order through next_
            std::uint32_t last = noText;
            Seen versions;
            std::string_view lastVersionText;
        };
        std::uint32_t text(std::string_view value);
        std::optional<OwnerChange> compare(const Owner& owner, const std::vector<std::uint32_t>& samples,
                                           Date switchDate, const OwnerChange::Cause& cause) const;
        // Lets go of the owner's samples too old for any comparison still possible; their places are used again.
        void forgetOld(Owner& owner, double now);

        Date now_;
        Calendar::Days days_;
        std::vector<Record> records_;
        std::vector<Sample> samples_;
        std::vector<std::uint32_t> next_;  // the owner's next sample after each one; the next free place after a free one
        std::uint32_t free_ = noText;      // the first free place of samples_
        Seen os_;                          // macOS versions of the records
        OrderedMap<std::uint32_t> numbers_;  // history key -> owner number
        std::vector<Owner> owners_;
        std::vector<std::uint32_t> lastPlaces_;  // the owner number at each place of the record before
        std::vector<SharedText> texts_;  // versions and macOS versions, each once
        std::unordered_map<std::string_view, std::uint32_t> textNumbers_;
    };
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
