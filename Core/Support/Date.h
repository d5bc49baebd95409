#pragma once
// One point in time: seconds since 1970-01-01 UTC as a double, with the three stored encodings.
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovane {

struct Date {
    double secondsSince1970 = 0;

    // Seconds between 1970-01-01 and 2001-01-01, the epoch of the pause ledger's dates.
    static constexpr double referenceOffset = 978307200.0;

    static Date fromSecondsSince1970(double s) { return Date{s}; }
    static Date fromReferenceDate(double sinceReference) { return Date{sinceReference + referenceOffset}; }
    double sinceReferenceDate() const { return secondsSince1970 - referenceOffset; }

    // ISO 8601 in UTC without fractions, such as "2026-12-17T04:09:09Z". Non-finite or out-of-range dates give "".
    std::string iso8601() const;
    // Reads "YYYY-MM-DDTHH:MM:SS" with an optional fraction and "Z" or a "+HH:MM"/"-HH:MM" offset.
    static std::optional<Date> parseISO8601(std::string_view text);

    Date adding(double seconds) const { return Date{secondsSince1970 + seconds}; }
    double since(Date earlier) const { return secondsSince1970 - earlier.secondsSince1970; }

    auto operator<=>(const Date&) const = default;
};

}  // namespace kestrovane
