#pragma once
// What was busy when the user last looked: the owners using at least 0.05 cores, the chip temperature and the
// thermal state. The menu-bar application keeps the last one (as JSON) and compares it with a fresh one
// (SinceDiff.h).
#include <optional>
#include <string>

#include "Core/Support/Date.h"
#include "Core/Support/JsonForms.h"
#include "Core/Support/OrderedMap.h"

namespace kestrovane {

struct Report;

struct LookSnapshot {
    // One owner at that moment.
    struct Entry {
        std::string name;   // the owner's display name
        double cores = 0;   // its CPU use in cores

        bool operator==(const Entry&) const = default;

        json::Stored toJSON() const;
        // Absent unless "name" is text and "cores" a number.
        static std::optional<Entry> fromJSON(const json::Stored& object);
    };

    // The forms a date can take in the JSON; the caller chooses the one its stored copy uses.
    enum class DateForm {
        secondsSince1970,   // a number
        referenceDate,      // a number of seconds since 2001-01-01 UTC
        iso8601,            // text such as "2026-12-17T04:09:09Z"
    };

    Date date;
    OrderedMap<Entry> owners;            // by history key, in the report's order
    std::optional<double> temperature;   // CPU temperature, degrees Celsius
    int thermal = 0;                     // 0 nominal, 1 fair, 2 serious, 3 critical

    LookSnapshot() = default;
    // What was busy in this reading, as of `at`.
    LookSnapshot(const Report& report, Date at);
    LookSnapshot(Date date, OrderedMap<Entry> owners, std::optional<double> temperature, int thermal)
        : date(date), owners(std::move(owners)), temperature(temperature), thermal(thermal) {}

    bool operator==(const LookSnapshot&) const = default;

    // {"date", "owners": {key: {"name", "cores"}}, "temperature" (left out when absent), "thermal"}.
    json::Stored toJSON(DateForm form) const;
    // Absent when "date", "owners" or "thermal" is missing or of the wrong type, or an entry is not one; other
    // members are ignored.
    static std::optional<LookSnapshot> fromJSON(const json::Stored& object, DateForm form);
};

}  // namespace kestrovane
