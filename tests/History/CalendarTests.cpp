#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "Core/History/Calendar.h"
#include "tests/helpers/InZone.h"

namespace calendarTests {

using namespace kestrovane;

namespace {

using kestrovane::testing::InZone;

long offsetAt(time_t t) {
    tm local{};
    ::localtime_r(&t, &local);
    return local.tm_gmtoff;
}

// The moments around every change of the zone's offset between 1990 and 2036 (found hour by hour), every 15
// minutes from two days before to two days after it, and a moment every 7 hours between.
std::vector<double> momentsAroundTransitions() {
    std::vector<double> moments;
    const time_t from = 631'152'000, to = 2'082'758'400;  // 1990 to 2036
    long last = offsetAt(from);
    for (time_t t = from; t < to; t += 3600) {
        const long now = offsetAt(t);
        if (now != last)
            for (time_t m = t - 2 * 86'400; m < t + 2 * 86'400; m += 900) moments.push_back(static_cast<double>(m));
        last = now;
        if ((t - from) % (7 * 3600) == 0) moments.push_back(static_cast<double>(t) + 0.25);
    }
    return moments;
}

}  // namespace

// The user's calendar answers the hour, the start of the day and the start of the hour from the C library's rules
// of the zone; ICU's calendar of the same zone is the reference, across every change of offset: whole hours
// (Berlin, New York), half an hour (Lord Howe), a zone 45 minutes off the hour that moved by 15 minutes
// (Kathmandu), midnights skipped (Santiago) and repeated (Havana), and a day left out (Apia, end of 2011).
TEST(Calendar, TheUsersZoneAgreesWithICUAcrossTransitions) {
    for (const char* zone : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu",
                             "America/Santiago", "America/Havana", "Pacific/Apia", "UTC"}) {
        SCOPED_TRACE(zone);
        const InZone inZone(zone);
        const Calendar local = Calendar::current();
        const auto reference = Calendar::zone(zone);
        ASSERT_TRUE(reference);
        const std::vector<double> moments = momentsAroundTransitions();
        ASSERT_GT(moments.size(), 2000u);
        int mismatches = 0;
        for (const double t : moments) {
            const Date d{t};
            const bool same = local.hour(d) == reference->hour(d) &&
                              local.startOfDay(d) == reference->startOfDay(d) &&
                              local.startOfHour(d) == reference->startOfHour(d);
            if (!same && ++mismatches <= 5)
                ADD_FAILURE() << "at " << std::fixed << t << ": hour " << local.hour(d) << " / " << reference->hour(d)
                              << ", day " << local.startOfDay(d).secondsSince1970 << " / "
                              << reference->startOfDay(d).secondsSince1970;
        }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(Calendar, SkippedAndRepeatedMidnights) {
    {
        // Chile moved its clocks from 00:00 to 01:00 on 11 September 2022: that day starts at 01:00 (-03).
        const InZone inZone("America/Santiago");
        const Calendar c = Calendar::current();
        EXPECT_EQ(c.startOfDay(Date{1'662'901'200.0}).secondsSince1970, 1'662'868'800.0);  // 13:00 -03
        EXPECT_EQ(c.hour(Date{1'662'868'800.0}), 1);
    }
    {
        // Samoa had no 30 December 2011: the 31st began at 00:00 +14, right after the 29th's 23:59:59 -10.
        const InZone inZone("Pacific/Apia");
        const Calendar c = Calendar::current();
        EXPECT_EQ(c.startOfDay(Date{1'325'239'200.0 + 3600}).secondsSince1970, 1'325'239'200.0);
        EXPECT_EQ(c.startOfDay(Date{1'325'239'199.0}).secondsSince1970, 1'325'239'200.0 - 86'400);
    }
}

// Moments the C library is not asked about (far from now, not finite) get ICU's answers, as before.
TEST(Calendar, MomentsFarAwayAreAnsweredAsBefore) {
    const InZone inZone("Europe/Berlin");
    const Calendar local = Calendar::current();
    const auto reference = Calendar::zone("Europe/Berlin");
    ASSERT_TRUE(reference);
    for (const double t : {-1e11, -3e9, 5e9, 1e12, double(NAN), double(INFINITY)}) {
        const Date d{t};
        EXPECT_EQ(local.hour(d), reference->hour(d)) << t;
        EXPECT_EQ(local.startOfHour(d), reference->startOfHour(d)) << t;
        const Date a = local.startOfDay(d), b = reference->startOfDay(d);
        EXPECT_TRUE(a == b || (std::isnan(a.secondsSince1970) && std::isnan(b.secondsSince1970))) << t;
    }
    EXPECT_EQ(local.identifier(), "Europe/Berlin");
}

}  // namespace calendarTests
