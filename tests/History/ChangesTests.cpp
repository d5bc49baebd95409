/*
 * Checks how Changes::detect finds owners whose use of cores moved clearly after a version switch.
 * Tests lay out runs of records with add, usually on both sides of switchAt, and pass them to the
 * local detect, which fixes the current time and the calendar. For an owner the outcome depends on
 * three things: a switch of its own version or of macOS, enough samples on both sides of it, and a
 * difference large enough in ratio and in cores. Later tests cover the order of the results, watts
 * and the daily means.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "Core/History/Changes.h"

namespace changesTests {

using namespace kestrovane;

namespace {

constexpr double day = 86400;
// The offset is Berlin's summer time, so this is noon in the calendar used below. No clock change
// falls in these weeks, so whole days back from here, switchAt included, are also at noon.
const Date now = *Date::parseISO8601("2026-07-15T12:00:00+02:00");
const Date switchAt = now.adding(-3 * day);

const Calendar& berlin() {
    // Built on first use and then shared. The fixed zone keeps the counting of days independent of
    // the machine's own zone.
    static const Calendar c = *Calendar::zone("Europe/Berlin", "en_US");
    return c;
}

// The defaults describe an app without version, watts or macOS version, in records of ten minutes.
// Tests set just the fields they are about.
struct Series {
    std::string key = "app:Foo";
    std::string name = "Foo";
    std::optional<std::string> version;
    double cores = 0;
    std::optional<double> watts;
    double seconds = 600;
    std::optional<std::string> os;
};

// `count` records of one owner evenly spread over `days` days from `from`.
void add(std::vector<Bucket>& out, Date from, int count, double days, const Series& s) {
    for (int i = 0; i < count; ++i) {
        Bucket b;
        // The last record starts one step before the end of the run, so adjoining runs do not
        // overlap. 40 records over 10 days are 6 hours apart, and the last one starts 6 hours
        // before the next run.
        b.start = from.adding(days * day / count * i);
        b.seconds = s.seconds;
        b.cores = s.cores;
        b.peakCores = s.cores;
        b.os = s.os;
        OwnerShare share;
        share.id = s.key;
        share.name = s.name;
        share.cores = s.cores;
        share.watts = s.watts;
        share.version = s.version;
        b.owners.push_back(share);
        out.push_back(std::move(b));
    }
}

Series app(const char* version, double cores) {
    Series s;
    s.version = version;
    s.cores = cores;
    return s;
}

// 40 records over the 10 days before the switch, 20 over the 3 days from it.
std::vector<Bucket> update(double before, double after, const char* key = "app:Foo") {
    // The earlier run is added first, so indexes 0 to 39 are the samples before the switch and
    // back() is the latest one. Other tests rely on this to alter single records.
    std::vector<Bucket> out;
    Series b = app("1.0", before), a = app("2.0", after);
    b.key = a.key = key;
    add(out, switchAt.adding(-10 * day), 40, 10, b);
    add(out, switchAt, 20, 3, a);
    return out;
}

std::vector<OwnerChange> detect(const std::vector<Bucket>& buckets) { return Changes::detect(buckets, now, berlin()); }

}  // namespace

TEST(Changes, ClearChangesOfCoresAfterAnUpdate) {
    struct Case {
        double before, after;
        bool change;
    };
    // A rise needs at least 1.8 times the cores and at least 0.1 more. A fall needs at most 0.6
    // times, and a drop of 0.0625 is too small even at half. Both conditions must hold, so small
    // owners with large ratios stay out.
    for (const Case c : {
             Case{0.2, 0.5, true},      // 2.5 times
             Case{0.2, 0.35, false},    // 1.75 times
             Case{0.05, 0.12, false},   // 2.4 times but only 0.07 more
             Case{1.25, 2.25, true},    // exactly 1.8 times
             Case{1.25, 2.2, false},
             Case{0.125, 0.225, true},  // exactly 1.8 times and 0.1 more
             Case{0.0625, 0.15, false}, // 2.4 times, 0.0875 more
             Case{1.0, 0.6, true},      // exactly 0.6 times, 0.4 less
             Case{1.0, 0.61, false},
             Case{0.125, 0.0625, false},  // half, but only 0.0625 less
         }) {
        SCOPED_TRACE(::testing::Message() << c.before << " -> " << c.after);
        const auto found = detect(update(c.before, c.after));
        ASSERT_EQ(found.size(), c.change ? 1u : 0u);
        if (!c.change) continue;
        EXPECT_DOUBLE_EQ(found[0].before, c.before);
        EXPECT_DOUBLE_EQ(found[0].after, c.after);
    }
}

// The thresholds hold exactly with a real day of records (one every 10 minutes), whose means carry rounding: 432
// records of 0.6 cores average a hair above 0.6.
TEST(Changes, ExactThresholdsHoldWithARecordEveryTenMinutes) {
    struct Case {
        double before, after;
        bool change;
    };
    for (const Case c : {
             Case{1.0, 0.6, true},     // exactly 0.6 times, 0.4 less
             Case{1.0, 0.61, false},
             Case{0.3, 0.18, true},    // exactly 0.6 times, 0.12 less
             Case{1.25, 2.25, true},   // exactly 1.8 times
             Case{1.25, 2.2, false},
             Case{0.125, 0.225, true}, // exactly 1.8 times and 0.1 more
             Case{0.3, 0.4, false},    // 0.1 more but only 1.33 times
         }) {
        SCOPED_TRACE(::testing::Message() << c.before << " -> " << c.after);
        std::vector<Bucket> buckets;
        // 144 records a day are one every 600 seconds, which gives 1,440 samples before the switch
        // and 432 after it.
        add(buckets, switchAt.adding(-10 * day), 10 * 144, 10, app("1.0", c.before));
        add(buckets, switchAt, 3 * 144, 3, app("2.0", c.after));
        const auto found = detect(buckets);
        ASSERT_EQ(found.size(), c.change ? 1u : 0u);
        if (!c.change) continue;
        // Summing hundreds of such values leaves rounding in the mean, so the comparison allows a
        // tiny error where the shorter runs above use EXPECT_DOUBLE_EQ.
        EXPECT_NEAR(found[0].before, c.before, 1e-12);
        EXPECT_NEAR(found[0].after, c.after, 1e-12);
    }
}

TEST(Changes, TheChangeOfAnUpdatedApp) {
    auto buckets = update(0.2, 0.5);
    // Just the latest record gets the new name. The other 19 after the switch still say Foo, so a
    // name taken from the first or the most frequent one would fail.
    buckets.back().owners[0].name = "Foo 2";
    const auto found = detect(buckets);
    ASSERT_EQ(found.size(), 1u);
    const OwnerChange& c = found[0];
    EXPECT_EQ(c.key, "app:Foo");
    EXPECT_EQ(c.name, "Foo 2");  // from the latest sample
    EXPECT_EQ(c.cause, OwnerChange::Cause::update("1.0", "2.0"));
    EXPECT_EQ(c.from(), "1.0");
    EXPECT_EQ(c.to(), "2.0");
    // The id joins the key, an arrow and the new version.
    EXPECT_EQ(c.id(), "app:Foo\u21922.0");
    EXPECT_EQ(c.since, switchAt);
    EXPECT_DOUBLE_EQ(c.ratio(), 2.5);
    EXPECT_TRUE(c.heavier());
    // No record here carries watts, so the mean is absent instead of zero, and so is the
    // difference.
    EXPECT_FALSE(c.beforeWatts);
    EXPECT_FALSE(c.extraWatts());
}

TEST(Changes, AVersionThatNeverChangedGivesNothing) {
    std::vector<Bucket> buckets;
    add(buckets, switchAt.adding(-10 * day), 40, 10, app("1.0", 0.1));
    // The cores grow thirtyfold, far beyond the thresholds, but without a switch there is no
    // moment to compare around.
    add(buckets, switchAt, 20, 3, app("1.0", 3));
    Series unversioned = app("", 0.1);
    unversioned.key = "app:Bar";
    // The version is removed altogether, so this second owner has none, as opposed to an empty
    // one.
    unversioned.version.reset();
    add(buckets, switchAt.adding(-10 * day), 40, 10, unversioned);
    unversioned.cores = 3;
    add(buckets, switchAt, 20, 3, unversioned);
    EXPECT_TRUE(detect(buckets).empty());
}

TEST(Changes, EachSideNeedsTwelveSamplesOnTwoDays) {
    struct Case {
        const char* what;
        int beforeCount;
        double beforeDays;
        int afterCount;
        double afterDays;
        bool change;
    };
    // Twelve records ten minutes apart span two hours. After the switch they start from 12:00 to
    // 13:50, before it from 10:00 to 11:50, so they stay on one Berlin date and fail despite their
    // number.
    for (const Case c : {
             Case{"12 and 12 on two days each", 12, 2, 12, 2, true},
             Case{"11 after", 12, 2, 11, 2, false},
             Case{"11 before", 11, 2, 12, 2, false},
             Case{"after all on one day", 12, 2, 12, 12 * 600.0 / day, false},
             Case{"before all on one day", 12, 12 * 600.0 / day, 12, 2, false},
         }) {
        SCOPED_TRACE(c.what);
        std::vector<Bucket> buckets;
        add(buckets, switchAt.adding(-c.beforeDays * day), c.beforeCount, c.beforeDays, app("1.0", 0.2));
        add(buckets, switchAt, c.afterCount, c.afterDays, app("2.0", 0.5));
        EXPECT_EQ(detect(buckets).size(), c.change ? 1u : 0u);
    }
}

TEST(Changes, BeforeSamplesReachBackFourteenDays) {
    for (const double extra : {0.0, 1.0}) {
        SCOPED_TRACE(extra);
        std::vector<Bucket> buckets;
        add(buckets, switchAt.adding(-2 * day), 11, 2, app("1.0", 0.2));
        // This single record is the twelfth sample before the switch. Exactly 14 days back it
        // still counts; one second earlier it drops out and leaves 11, one too few. It is also
        // appended after newer records, so the input is not in time order.
        add(buckets, switchAt.adding(-14 * day - extra), 1, 1, app("1.0", 0.2));
        add(buckets, switchAt, 12, 2, app("2.0", 0.5));
        EXPECT_EQ(detect(buckets).size(), extra == 0 ? 1u : 0u);
    }
}

TEST(Changes, ShortRecordsAreNoSamples) {
    // Records that cover no time are no samples either (and give no not-a-number).
    for (const double seconds : {119.0, 0.0}) {
        SCOPED_TRACE(seconds);
        std::vector<Bucket> buckets;
        add(buckets, switchAt.adding(-10 * day), 40, 10, app("1.0", 0.2));
        Series shortAfter = app("2.0", 0.5);
        // The 20 records after the switch would be enough in number and in change of cores. Their
        // short length alone leaves that side without samples.
        shortAfter.seconds = seconds;
        add(buckets, switchAt, 20, 3, shortAfter);
        EXPECT_TRUE(detect(buckets).empty());
    }
}

TEST(Changes, AToBToAGivesTheSwitchFromBToA) {
    std::vector<Bucket> buckets;
    add(buckets, now.adding(-20 * day), 40, 10, app("A", 0.2));
    add(buckets, now.adding(-10 * day), 20, 7, app("B", 0.2));
    // Version A returns with more cores. If its first period counted as after the switch too, the
    // mean would be 40 samples of 0.2 and 20 of 0.5, or 0.3, just 1.5 times B's 0.2 and no change.
    add(buckets, switchAt, 20, 3, app("A", 0.5));
    const auto found = detect(buckets);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].cause, OwnerChange::Cause::update("B", "A"));
    EXPECT_EQ(found[0].since, switchAt);

    using P = Changes::Point;
    // Points without a version are passed over, whether between two versions or at the end. The
    // switch is dated by the first point of the new version, so B at 4 and A at 5 give 5.
    const auto s = Changes::lastSwitch({P{Date{1}, "A"}, P{Date{2}, std::nullopt}, P{Date{3}, "B"}, P{Date{4}, "B"},
                                        P{Date{5}, "A"}, P{Date{6}, std::nullopt}});
    EXPECT_EQ(s, (Changes::Switch{"B", "A", Date{5}}));
    // A gap without a version between two equal ones is no switch, and an empty list gives none
    // either.
    EXPECT_FALSE(Changes::lastSwitch({P{Date{1}, "A"}, P{Date{2}, std::nullopt}, P{Date{3}, "A"}}));
    EXPECT_FALSE(Changes::lastSwitch({}));
}

TEST(Changes, PartsOfMacOSAreComparedAroundTheLastMacOSSwitch) {
    struct Case {
        const char* key;
        bool change;
    };
    // The start of the key decides: kernel, kb: and proc: are compared around a macOS switch, app:
    // and cmd: are not, even with the same rise from 0.2 to 0.5.
    for (const Case c : {Case{"kernel", true}, Case{"kb:Spotlight", true}, Case{"proc:mds", true}, Case{"app:Foo", false},
                         Case{"cmd:make", false}}) {
        SCOPED_TRACE(c.key);
        std::vector<Bucket> buckets;
        Series before, after;
        before.key = after.key = c.key;
        before.cores = 0.2;
        after.cores = 0.5;
        add(buckets, switchAt.adding(-10 * day), 40, 10, before);
        add(buckets, switchAt, 20, 3, after);
        // The macOS version is seen only in two short records, which are no samples but still date the switch.
        Series marker;
        marker.key = "proc:marker";
        marker.seconds = 60;
        marker.os = "15.1 (24B83)";
        // The owner under test carries neither a version nor a macOS version, so these two markers
        // are the sole source of the switch. The second starts exactly at switchAt, which the
        // check of since depends on.
        add(buckets, switchAt.adding(-day), 1, 1, marker);
        marker.os = "15.2 (24C101)";
        add(buckets, switchAt, 1, 1, marker);
        const auto found = detect(buckets);
        ASSERT_EQ(found.size(), c.change ? 1u : 0u);
        if (!c.change) continue;
        EXPECT_EQ(found[0].cause, OwnerChange::Cause::macOS("15.1 (24B83)", "15.2 (24C101)"));
        EXPECT_EQ(found[0].since, switchAt);
    }
}

TEST(Changes, AnOwnUpdateComesFirstThenMacOS) {
    // A part of macOS with a version of its own, switched too recently to judge, is compared around macOS's
    // switch instead.
    std::vector<Bucket> buckets;
    Series s = app("1", 0.2);
    s.key = "kb:Spotlight";
    s.os = "15.1";
    add(buckets, now.adding(-20 * day), 40, 10, s);
    s.os = "15.2";
    s.cores = 0.9;
    add(buckets, now.adding(-10 * day), 40, 7, s);
    s.version = "2";
    // Five samples since the owner's own update are fewer than the twelve needed. Around macOS's
    // switch there are 40 before, at 0.2 cores, and 45 since, at 0.9.
    add(buckets, now.adding(-2 * day), 5, 1, s);
    const auto found = detect(buckets);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].cause, OwnerChange::Cause::macOS("15.1", "15.2"));
    EXPECT_EQ(found[0].since, now.adding(-10 * day));
}

TEST(Changes, ASwitchEarlyInTheMonthIsComparedOverEverySampleBeforeAndSince) {
    // Weeks after a switch, the samples of the days before it and every one since still count: an app's own
    // update, and a part of macOS whose own later update is too recent to judge, compared around macOS's switch.
    const Date early = now.adding(-25 * day);
    // The two cases share the same rise, from 0.2 to 0.6 cores, and differ in which switch
    // explains it.
    struct Case {
        const char* key;
        OwnerChange::Cause cause;
    };
    for (const Case& c : {Case{"app:Foo", OwnerChange::Cause::update("1.0", "2.0")},
                          Case{"kernel", OwnerChange::Cause::macOS("15.1", "15.2")}}) {
        SCOPED_TRACE(c.key);
        const bool macOS = c.cause.kind == OwnerChange::Cause::Kind::macOS;
        std::vector<Bucket> buckets;
        Series s = app("1.0", 0.2);
        s.key = c.key;
        s.os = "15.1";
        add(buckets, now.adding(-29 * day), 40, 4, s);
        s.cores = 0.6;
        s.os = "15.2";
        // The app changes version together with macOS and must be judged by its own update. The
        // kernel keeps 1.0 here and gets 2.0 a day before now, with five samples, too few to
        // judge.
        if (!macOS) s.version = "2.0";
        add(buckets, early, 240, 24, s);
        if (macOS) s.version = "2.0";
        add(buckets, now.adding(-day), 5, 1, s);
        const auto found = detect(buckets);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].cause, c.cause);
        EXPECT_EQ(found[0].since, early);
        EXPECT_NEAR(found[0].before, 0.2, 1e-12);
        EXPECT_NEAR(found[0].after, 0.6, 1e-12);
        // The comparison reaches back 29 days, but the daily means stop at 14 days before the last
        // sample. Such a span touches 14 or 15 dates, depending on the hours of the samples.
        EXPECT_GE(found[0].days.size(), 14u);
        EXPECT_LE(found[0].days.size(), 15u);
    }
}

TEST(Changes, OnlyTheLastThirtyDaysCount) {
    std::vector<Bucket> buckets;
    add(buckets, now.adding(-40 * day), 40, 9.9, app("1.0", 0.2));  // all older than 30 days
    // With the older run out of range, 2.0 is the one version seen, so there is no switch to find.
    add(buckets, now.adding(-3 * day), 20, 3, app("2.0", 0.5));
    EXPECT_TRUE(detect(buckets).empty());
}

TEST(Changes, WattsAndDerivedValues) {
    std::vector<Bucket> buckets;
    Series before = app("1.0", 0.2), after = app("2.0", 0.5);
    after.watts = 3;
    add(buckets, switchAt.adding(-10 * day), 40, 10, before);
    add(buckets, switchAt, 20, 3, after);
    // One sample after the switch loses its watts. Counting it as zero would give 57 / 20 = 2.85
    // watts instead of 3.
    buckets.back().owners[0].watts.reset();
    auto found = detect(buckets);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(found[0].beforeWatts);
    EXPECT_EQ(found[0].afterWatts, 3.0);  // the mean over the samples that carry watts
    EXPECT_FALSE(found[0].extraWatts());
    // The first 40 records are those before the switch. Half at 1 watt and half at 2 average 1.5,
    // and 3 less 1.5 is the extra. Both sides need watts for that difference to exist.
    for (std::size_t i = 0; i < 40; ++i) buckets[i].owners[0].watts = i < 20 ? 1.0 : 2.0;
    found = detect(buckets);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].beforeWatts, 1.5);
    EXPECT_EQ(found[0].extraWatts(), 1.5);

    // A change from zero cores must still give a finite ratio: 0.3 counts as 30 times, as if the
    // value before were 0.01. Zero to zero is not heavier.
    OwnerChange c;
    c.before = 0;
    c.after = 0.3;
    EXPECT_DOUBLE_EQ(c.ratio(), 30);
    EXPECT_TRUE(c.heavier());
    c.after = 0;
    EXPECT_FALSE(c.heavier());
}

TEST(Changes, LargestChangeOfCoresFirst) {
    // The small owner comes first in the input and has the larger ratio, 2.5 times. The other
    // falls by 0.5 cores against a rise of 0.3, so the order goes by the size of the difference,
    // whatever its sign.
    std::vector<Bucket> buckets = update(0.2, 0.5, "app:Small");
    const auto big = update(1.0, 0.5, "app:Big");
    buckets.insert(buckets.end(), big.begin(), big.end());
    const auto found = detect(buckets);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].key, "app:Big");
    EXPECT_FALSE(found[0].heavier());
    EXPECT_EQ(found[1].key, "app:Small");
}

TEST(Changes, DailyMeansOfTheLastFourteenDays) {
    std::vector<Bucket> buckets;
    // Hourly from 17 days before the switch, at 0.2 cores, then 0.5 from the switch on for two and a half days.
    add(buckets, switchAt.adding(-17 * day), 17 * 24, 17, app("1.0", 0.2));
    // Sixty hourly records from noon on the 12th end with one at 23:00 on the 14th. Fourteen days
    // earlier is 23:00 on 30 June, which is why 15 dates are touched.
    add(buckets, switchAt, 60, 2.5, app("2.0", 0.5));
    buckets.back().owners[0].cores = 1.1;  // the last day's mean moves
    const auto found = detect(buckets);
    ASSERT_EQ(found.size(), 1u);
    const auto& days = found[0].days;
    ASSERT_EQ(days.size(), 15u);  // 14 days of 24 hours back from the last sample touch 15 dates
    const Date last = buckets.back().start;
    EXPECT_EQ(days.front().day, berlin().startOfDay(last.adding(-14 * day)));
    EXPECT_EQ(days.back().day, berlin().startOfDay(last));
    const Date switchDay = berlin().startOfDay(switchAt);
    for (std::size_t i = 0; i < days.size(); ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            EXPECT_LT(days[i - 1].day, days[i].day);
        }
        // The switch day counts as after although its morning still ran the old version, so the
        // flag follows the date and not the hour of the switch.
        EXPECT_EQ(days[i].after, days[i].day >= switchDay);
        if (days[i].day < switchDay) {
            EXPECT_DOUBLE_EQ(days[i].cores, 0.2);
        }
    }
    // The switch day (12:00) is half before, half after.
    for (const auto& d : days) {
        // Twelve hourly samples of 0.2 and twelve of 0.5 average 0.35, so a day's mean mixes both
        // versions.
        if (d.day == switchDay) {
            EXPECT_NEAR(d.cores, 0.35, 1e-9);
        }
    }
    // The last day has 23 samples of 0.5 and one of 1.1, a mean of 0.525. The test changed just
    // the owner's cores and not the record's, so the daily means must come from the owner's share.
    EXPECT_GT(days.back().cores, 0.5);
}

}  // namespace changesTests
