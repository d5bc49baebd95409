/*
 * Checks how DataUsage::of folds a list of buckets into totals, days, hours and apps. It takes the
 * buckets, an earliest moment and a calendar, and gives nothing when no bucket has a usable
 * interface count. The calendar decides where days and hours begin, so the tests pin a zone and
 * compare exact moments. Interface counts make up the totals, app shares are summed beside them,
 * and "other" is what the apps leave unexplained.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Core/Network/DataUsage.h"

namespace dataUsageTests {

using namespace kestrovane;

namespace {

Calendar berlin() { return *Calendar::zone("Europe/Berlin", "en_US"); }

// 2025-03-01 00:00 in Berlin (UTC+1).
const Date day0{1'740'783'600.0};

// down and up are the interface's own counts and shares says how apps divided them. Leaving a
// value out is not the same as passing zero: a bucket with neither direction is skipped, while one
// present direction is enough to count it.
Bucket bucket(Date start, std::optional<double> down, std::optional<double> up,
              std::optional<std::vector<NetShare>> shares = std::nullopt) {
    Bucket b;
    b.start = start;
    b.seconds = 600;
    b.netDown = down;
    b.netUp = up;
    b.network = std::move(shares);
    return b;
}

}  // namespace

TEST(DataUsage, NothingCountedGivesNothing) {
    const auto cal = berlin();
    EXPECT_FALSE(DataUsage::of({}, day0, cal));
    // Shares alone do not count: the bucket is skipped whole.
    EXPECT_FALSE(DataUsage::of({bucket(day0, std::nullopt, std::nullopt, {{NetShare("app:A", "A", 5, 5)}})}, day0, cal));
    // Nor do they reach an app, a day or an hour, or move `since`, beside a counted bucket.
    const auto u = DataUsage::of({bucket(day0, std::nullopt, std::nullopt, {{NetShare("app:A", "A", 5, 5)}}),
                                  bucket(day0.adding(7200), 5, 5)},
                                 day0, cal);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->since, day0.adding(7200));
    EXPECT_TRUE(u->apps.empty());
    // Only the 02:00 hour exists. The skipped bucket at midnight does not even leave an empty hour
    // behind.
    ASSERT_EQ(u->hours.size(), 1u);
    EXPECT_TRUE(u->hours[0].apps.empty());
}

TEST(DataUsage, FromIsInclusiveAndAMissingDirectionCountsZero) {
    const auto cal = berlin();
    // The first bucket starts a millisecond too early and drops out with its 999 bytes. If it were
    // let in, the total would be 1499 and the day before would appear in `days`.
    const auto u = DataUsage::of({bucket(day0.adding(-0.001), 999, 999), bucket(day0, 500, std::nullopt)}, day0, cal);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->down, 500);
    EXPECT_EQ(u->up, 0);
    EXPECT_EQ(u->since, day0);
    ASSERT_EQ(u->days.size(), 1u);
    EXPECT_EQ(u->days[0].date, day0);
}

TEST(DataUsage, GroupsByCalendarDayAndHourAndSumsApps) {
    const auto cal = berlin();
    const Date nineTen = day0.adding(9 * 3600 + 600), nineFifty = day0.adding(9 * 3600 + 3000);
    const Date nextDay = day0.adding(86400 + 3600);
    // The buckets are not in time order, so `since`, days and hours must come out right without
    // relying on the input being sorted. The last one has no interface counts and lies before
    // day0, so app:C does not show up.
    std::vector<Bucket> buckets = {
        bucket(nineFifty, 100, 10, {{NetShare("app:A", "Alpha", 60, 5), NetShare("app:B", "Beta", 10, 1)}}),
        bucket(nineTen, 200, 20, {{NetShare("app:A", "Alpha 2", 100, 10)}}),
        bucket(nextDay, 1000, 0, {{NetShare("app:B", "Beta", 900, 0)}}),
        bucket(day0.adding(-86400), std::nullopt, std::nullopt, {{NetShare("app:C", "Old", 1, 1)}}),
    };
    const auto u = DataUsage::of(buckets, day0, cal);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->down, 1300);
    EXPECT_EQ(u->up, 30);
    EXPECT_EQ(u->total(), 1330);
    EXPECT_EQ(u->since, nineTen);  // the earliest, though visited second
    ASSERT_EQ(u->days.size(), 2u);
    EXPECT_EQ(u->days[0].date, day0);
    EXPECT_EQ(u->days[0].down, 300);
    // An app's value for a day joins both directions over that day's buckets: 60 + 5 at 09:50 and
    // 100 + 10 at 09:10.
    EXPECT_EQ(u->days[0].apps.at("app:A"), 175);
    EXPECT_EQ(u->days[1].date, day0.adding(86400));
    ASSERT_EQ(u->hours.size(), 2u);
    EXPECT_EQ(u->hours[0].date, day0.adding(9 * 3600));  // 09:10 and 09:50 share 09:00
    EXPECT_EQ(u->hours[0].total(), 330);
    EXPECT_EQ(u->hours[1].date, nextDay);
    ASSERT_EQ(u->apps.size(), 2u);
    // Apps are ordered by total, largest first: Beta has 10 + 1 + 900 = 911 and Alpha has 175.
    EXPECT_EQ(u->apps[0].id, "app:B");
    EXPECT_EQ(u->apps[0].total(), 911);
    EXPECT_EQ(u->apps[1].name, "Alpha 2");  // the name of the last bucket visited
    EXPECT_EQ(u->apps[1].down, 160);
    // The apps explain 160 + 910 = 1070 bytes down and 15 + 1 = 16 up; the rest of each interface
    // count is "other".
    EXPECT_EQ(u->otherDown(), 1300 - 1070);
    EXPECT_EQ(u->otherUp(), 30 - 16);
    EXPECT_EQ(u->other(), 230 + 14);
}

TEST(DataUsage, OtherNeverGoesNegative) {
    const auto u = DataUsage::of({bucket(day0, 100, 50, {{NetShare("app:A", "A", 400, 10)}})}, day0, berlin());
    ASSERT_TRUE(u);
    // The floor at zero applies to each direction on its own. Apps claim 400 of 100 bytes down,
    // which gives 0 and not -300, so the surplus cannot eat into the 40 left over upwards.
    EXPECT_EQ(u->otherDown(), 0);
    EXPECT_EQ(u->otherUp(), 40);
    EXPECT_EQ(u->other(), 40);
}

TEST(DataUsage, HoursFollowZonesWithHalfHourOffsets) {
    const auto india = *Calendar::zone("Asia/Kolkata", "en_US");  // UTC+5:30
    const Date at{1'740'816'900.0};                                // 08:15 UTC = 13:45 local
    const auto u = DataUsage::of({bucket(at, 1, 1)}, Date{0}, india);
    ASSERT_TRUE(u);
    // Cutting to whole UTC hours would give 08:00 UTC, which is 13:30 local and not the start of
    // an hour there.
    EXPECT_EQ(u->hours.at(0).date, Date{1'740'814'200.0});  // 13:00 local = 07:30 UTC
}

TEST(DataUsage, RefusesCountsThatAreNotByteCountsAndSaturates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const auto cal = berlin();
    // Negative, fractional and non-finite interface counts are refused as if absent.
    EXPECT_FALSE(DataUsage::of({bucket(day0, -5, nan), bucket(day0, 2.5, inf)}, day0, cal));
    auto u = DataUsage::of({bucket(day0, -5, 7, {{NetShare("app:A", "A", -3, 2.5), NetShare("app:B", "B", nan, inf)}})},
                           day0, cal);
    // The 7 bytes up are valid and keep the bucket counted, so its shares are read although the
    // count down was refused.
    ASSERT_TRUE(u);
    EXPECT_EQ(u->down, 0);
    EXPECT_EQ(u->up, 7);
    ASSERT_EQ(u->apps.size(), 2u);
    EXPECT_EQ(u->apps[0].id, "app:A");
    EXPECT_EQ(u->apps[0].up, 2.5);  // an owner's share is an estimate: fractions are fine
    EXPECT_EQ(u->apps[0].down, 0);
    // An app whose values are all refused keeps its entry, with a total of 0.
    EXPECT_EQ(u->apps[1].total(), 0);
    // Sums stop at the largest count.
    const double big = 1.8e19;
    u = DataUsage::of({bucket(day0, big, 0), bucket(day0.adding(1), big, 0)}, day0, cal);
    ASSERT_TRUE(u);
    // 1.8e19 twice would be 3.6e19. The sum is held at the largest 64-bit count, which as a double
    // rounds up to 2 to the power of 64.
    EXPECT_EQ(u->down, 18446744073709551616.0);
    EXPECT_TRUE(std::isfinite(u->total()));
}

TEST(DataUsageDay, TopGivesTheBiggestApps) {
    DataUsage::Day d;
    d.apps = {{"a", 5}, {"b", 50}, {"c", 20}};
    EXPECT_TRUE(d.top(0).empty());
    // Asking for more apps than there are gives the three that exist, without padding.
    const auto all = d.top(5);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].first, "b");
    EXPECT_EQ(all[1].first, "c");
    EXPECT_EQ(all[2].first, "a");
    EXPECT_EQ(d.top(1), (std::vector<std::pair<std::string, double>>{{"b", 50}}));
}

}  // namespace dataUsageTests
