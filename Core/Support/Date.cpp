/*
 * Converts a Date to ISO 8601 text and back. Writing floors the seconds, checks their range and
 * has gmtime_r split them into UTC fields. Reading checks the fixed 19-character front, then moves
 * one index through the fraction and the zone, and adds the fields up from a day count. Failure is
 * an empty string one way and an absent Date the other.
 */
#include "Core/Support/Date.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "Core/Support/Checked.h"

namespace kestrovane {

namespace {
// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's civil-days algorithm).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // Years run from March, so a leap day comes last and January and February count in the year
    // before: 1970-01-01 becomes year 1969 with doy 306, and the result is 0.
    y -= m <= 2;
    // Integer division truncates, so negative years are shifted to round down: year -1 gives era
    // -1 and yoe 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}
}  // namespace

std::string Date::iso8601() const {
    // Floor rather than truncation keeps times before 1970 in their own second: -0.5 is written as
    // 1969-12-31T23:59:59Z.
    const auto whole = checkedInt<long long>(std::floor(secondsSince1970));
    if (!whole) return "";
    const std::time_t t = static_cast<std::time_t>(*whole);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return "";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::optional<Date> Date::parseISO8601(std::string_view s) {
    auto num = [&](size_t pos, size_t len) -> std::optional<int> {
        if (pos + len > s.size()) return std::nullopt;
        int v = 0;
        for (size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
        s[13] != ':' || s[16] != ':')
        return std::nullopt;
    auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
    if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
    // Second 60 is let in for leap seconds and counts as the first second of the next minute.
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
    size_t i = 19;
    double fraction = 0;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        ++i;
        double scale = 0.1;
        size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            fraction += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    long long offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        const int sign = s[i] == '-' ? -1 : 1;
        auto oh = num(i + 1, 2);
        if (!oh) return std::nullopt;
        size_t j = i + 3;
        std::optional<int> om = 0;
        if (j < s.size() && s[j] == ':') ++j;
        if (j < s.size()) om = num(j, 2), j += 2;
        if (!om) return std::nullopt;
        // The offset is subtracted below to reach UTC: "+02:30" gives 9000 seconds. The colon may
        // be missing, and "+02" alone means zero minutes.
        offset = sign * (*oh * 3600LL + *om * 60LL);
        i = j;
    } else {
        return std::nullopt;  // a date without a zone is ambiguous
    }
    if (i != s.size()) return std::nullopt;
    const long long days = daysFromCivil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d));
    const double secs = static_cast<double>(days * 86400LL + *h * 3600LL + *mi * 60LL + *se - offset) + fraction;
    return Date{secs};
}

}  // namespace kestrovane
