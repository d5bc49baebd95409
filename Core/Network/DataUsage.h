#pragma once
// How much data the Mac moved, when, and which apps moved it, from the history records: totals, one entry per
// calendar day and per calendar hour, one per app. A pure calculation over the records the caller passes in.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Core/History/Bucket.h"
#include "Core/History/Calendar.h"
#include "Core/Support/Date.h"

namespace kestrovane {

struct DataUsage {
    // One app's traffic.
    struct App {
        std::string id;    // the owner's history key
        std::string name;  // the name of the last counted record that named it
        double down = 0;
        double up = 0;
        bool operator==(const App&) const = default;
        double total() const { return down + up; }
    };

    // The traffic of one calendar day or one calendar hour.
    struct Day {
        Date date;  // start of the day or of the hour
        double down = 0;
        double up = 0;
        std::map<std::string, double> apps;  // app id to bytes received plus sent
        bool operator==(const Day&) const = default;
        Date id() const { return date; }
        double total() const { return down + up; }
        // At most n (id, bytes) pairs, most bytes first.
        std::vector<std::pair<std::string, double>> top(std::size_t n) const;
    };

    double down = 0;           // bytes received in the counted records
    double up = 0;             // bytes sent
    std::vector<App> apps;     // most bytes first
    std::vector<Day> days;     // oldest first
    std::vector<Day> hours;    // oldest first
    Date since;                // start of the earliest counted record

    bool operator==(const DataUsage&) const = default;

    double total() const { return down + up; }
    // The bytes no app accounts for, each direction not below 0.
    double otherDown() const;
    double otherUp() const;
    double other() const { return otherDown() + otherUp(); }

    // The sums over every record that starts at or after `from` and carries network figures; nothing when no
    // record does. Days and hours follow the calendar's time zone. Byte counts that are negative, fractional
    // or not finite are not counted (an owner's share, an estimate, may be fractional); sums stop at the
    // largest count.
    static std::optional<DataUsage> of(const std::vector<Bucket>& buckets, Date from, const Calendar& calendar);
};

}  // namespace kestrovane
