#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>

#include "Core/History/Calendar.h"

namespace calendarTextsTests {

using namespace kestrovane;

// The user's calendar writes its texts in ICU's default zone and locale, a named calendar in its own: with the
// process in New York both must write the same, on either side of a change of offset, and a copy writes as its
// original. (The zone is set before anything in this process asks ICU for its default zone, which it keeps.)
TEST(UsersCalendarTexts, WrittenAsTheNamedZone) {
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    const Calendar local = Calendar::current();
    const auto named = Calendar::zone("America/New_York");
    ASSERT_TRUE(named);
    // 2024-03-10 06:59 and 07:01 UTC (01:59 EST, 03:01 EDT), 2024-11-03 05:30 and 06:30 UTC (01:30 twice).
    for (const double t : {1'710'053'940.0, 1'710'054'060.0, 1'730'611'800.0, 1'730'615'400.0}) {
        const Date d{t};
        EXPECT_EQ(local.shortTime(d), named->shortTime(d)) << t;
        EXPECT_EQ(local.monthDayTime(d), named->monthDayTime(d)) << t;
        EXPECT_EQ(local.weekdayDayMonth(d), named->weekdayDayMonth(d)) << t;
        EXPECT_EQ(local.monthDay(d), named->monthDay(d)) << t;
        EXPECT_EQ(local.dateShortTime(d), named->dateShortTime(d)) << t;
    }
    EXPECT_EQ(local.identifier(), "America/New_York");

    const auto berlin = Calendar::zone("Europe/Berlin", "de_DE");
    ASSERT_TRUE(berlin);
    const Date summer{1'721'027'640.0};  // 2024-07-15 07:14 UTC
    EXPECT_EQ(berlin->monthDayTime(summer), "15. Juli, 09:14");
    const Calendar copy(*berlin);
    EXPECT_EQ(copy.monthDayTime(summer), "15. Juli, 09:14");
    EXPECT_EQ(copy.identifier(), "Europe/Berlin");
    Calendar assigned = local;
    EXPECT_EQ(assigned.shortTime(summer), local.shortTime(summer));
    assigned = *berlin;
    EXPECT_EQ(assigned.shortTime(summer), "09:14");
    EXPECT_EQ(assigned.hour(summer), 9);
    EXPECT_FALSE(Calendar::zone("Mars/Olympus_Mons"));
    EXPECT_FALSE(Calendar::zone(std::string("Europe/Berlin\0x", 15)));
}

}  // namespace calendarTextsTests
