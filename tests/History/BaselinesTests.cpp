/*
 * Checks how history buckets become a range of usual values for the present hour of the day, and
 * how such numbers are worded for a reader. Buckets are first pooled by hour, age and length;
 * quartiles of the pooled values then give a low and a high bound per quantity and per owner,
 * against which a current value is compared. Hours and days are those of a time zone, so the
 * calendar is tested here too. The tests pass in a fixed moment and a fixed zone, so the machine's
 * own clock and zone don't matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "Core/History/Baselines.h"
#include "Core/History/Calendar.h"
#include "Core/History/ShareReport.h"

namespace baselinesTests {

using namespace kestrovane;

namespace {

// The text must be a valid ISO 8601 time: the optional is dereferenced without a check.
Date at(const char* iso) { return *Date::parseISO8601(iso); }

// Built on first use and shared by the tests. It needs the zone to be known on the machine, as the
// optional is dereferenced unchecked.
const Calendar& berlin() {
    static const Calendar c = *Calendar::zone("Europe/Berlin");
    return c;
}

// 15:40 in Berlin (summer time, UTC+2).
const Date now = at("2026-07-15T15:40:00+02:00");

// The default length is ten minutes, well over the two minutes a bucket needs to count.
Bucket make(Date start, double cores, double seconds = 600) {
    Bucket b;
    b.start = start;
    b.seconds = seconds;
    b.cores = cores;
    b.peakCores = cores;
    return b;
}

// One bucket at 15:05 Berlin time on each of the `days` days before today.
std::vector<Bucket> earlierDays(int days) {
    // The bucket d days back carries d cores, so n days give the values 1 to n and the expected
    // quartiles can be worked out by hand. Steps of 86400 s stay at 15:05 local time because
    // Berlin changes no clocks in these weeks.
    std::vector<Bucket> out;
    for (int d = 1; d <= days; ++d) out.push_back(make(at("2026-07-15T15:05:00+02:00").adding(-86400.0 * d), d));
    return out;
}

}  // namespace

TEST(Calendar, HourAndStartOfDayInTheZone) {
    EXPECT_EQ(berlin().hour(now), 15);
    EXPECT_EQ(berlin().startOfDay(now), at("2026-07-15T00:00:00+02:00"));
    // A January date has to use the winter offset, UTC+1, not the one in force at `now`.
    EXPECT_EQ(berlin().startOfDay(at("2026-01-10T23:59:59+01:00")), at("2026-01-10T00:00:00+01:00"));
    EXPECT_FALSE(Calendar::zone("Nowhere/Atlantis"));
}

TEST(Calendar, StartOfDayIsTheFirstInstantWhenMidnightIsSkipped) {
    // Chile moved its clocks from 00:00 to 01:00 on 2023-09-03: the day began at 01:00 (-03:00).
    const auto santiago = Calendar::zone("America/Santiago");
    ASSERT_TRUE(santiago);
    EXPECT_EQ(santiago->startOfDay(at("2023-09-03T12:00:00-03:00")), at("2023-09-03T01:00:00-03:00"));
    EXPECT_EQ(santiago->hour(at("2023-09-03T01:00:00-03:00")), 1);
}

TEST(Baselines, PercentileInterpolatesBetweenRanks) {
    const std::vector<double> v{1, 2, 3, 4, 5, 6, 7, 8};
    // The rank is p x (n - 1): 0.25 x 7 = 1.75, three quarters of the way from 2 to 3, so 2.75.
    // Likewise 0.75 x 7 = 5.25 gives 6.25.
    EXPECT_DOUBLE_EQ(Baselines::percentile(v, 0.25), 2.75);
    EXPECT_DOUBLE_EQ(Baselines::percentile(v, 0.75), 6.25);
    EXPECT_EQ(Baselines::percentile({}, 0.5), 0);
    EXPECT_EQ(Baselines::percentile({4}, 0.75), 4);
    // Five values are too few for a band; six are enough, as the next test shows.
    EXPECT_FALSE(Baselines::usual({1, 2, 3, 4, 5}));
    // The input is out of order on purpose: the values must be sorted before ranks are taken.
    EXPECT_EQ(Baselines::usual({8, 1, 7, 2, 6, 3, 5, 4}), Usual(2.75, 6.25, 8));
}

TEST(Baselines, TooThinHistoryGivesNoUsual) {
    EXPECT_FALSE(Baselines::compute({}, now, berlin()));
    EXPECT_FALSE(Baselines::compute(earlierDays(5), now, berlin()));
    // Six buckets of the hour, all of one earlier day.
    std::vector<Bucket> oneDay;
    // Six buckets would be enough by number, so it is the single day that rules them out.
    for (int i = 0; i < 6; ++i) oneDay.push_back(make(at("2026-07-14T15:00:00+02:00").adding(i * 600.0), 1));
    EXPECT_FALSE(Baselines::compute(oneDay, now, berlin()));
    // Today's buckets of this hour never count.
    std::vector<Bucket> today = earlierDays(5);
    // Were today's four counted, there would be nine samples and a band.
    for (int i = 0; i < 4; ++i) today.push_back(make(at("2026-07-15T15:00:00+02:00").adding(i * 600.0), 9));
    EXPECT_FALSE(Baselines::compute(today, now, berlin()));
    const auto enough = Baselines::compute(earlierDays(6), now, berlin());
    ASSERT_TRUE(enough);
    // Values 1 to 6: ranks 0.25 x 5 = 1.25 and 0.75 x 5 = 3.75 give 2.25 and 4.75.
    EXPECT_EQ(enough->cores, Usual(2.25, 4.75, 6));
}

TEST(Baselines, PoolTakesTheHourOnEarlierDaysOfTheLastTwoWeeks) {
    // The core counts serve as labels that show which buckets got through. The cut-off is `now`
    // less 14 days, 15:40 on 1 July, so it falls inside the hour and splits the first two entries.
    std::vector<Bucket> in{
        make(at("2026-07-01T15:45:00+02:00"), 1),        // 14 days before at 15:45: inside
        make(at("2026-07-01T15:20:00+02:00"), 2),        // 14 days before at 15:20: before the cut-off
        make(at("2026-07-10T16:00:00+02:00"), 3),        // another hour
        make(at("2026-07-10T15:59:59+02:00"), 4, 120),   // exactly 2 minutes: counts
        make(at("2026-07-10T15:30:00+02:00"), 5, 119),   // too short
        make(at("2026-07-10T15:30:00+02:00"), 6, std::numeric_limits<double>::quiet_NaN()),
        make(at("2026-07-15T15:00:00+02:00"), 7),        // today
    };
    const auto pooled = Baselines::pool(in, now, berlin());
    ASSERT_EQ(pooled.size(), 2u);
    EXPECT_EQ(pooled[0].cores, 1);
    EXPECT_EQ(pooled[1].cores, 4);
}

TEST(Baselines, BandsPerQuantityAndPerOwner) {
    std::vector<Bucket> in = earlierDays(10);
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Five of the ten buckets get a temperature, one short of a band, while the other
        // quantities still get theirs.
        if (i < 5) in[i].temperature = 50.0 + static_cast<double>(i);
        in[i].chipWatts = 10;
        // Both wattages are set, and the band expected below is 20: the system's figure is taken
        // over the chip's.
        in[i].systemWatts = 20;
        in[i].memoryUsed = 8e9;
        if (i == 2 || i == 7) {
            in[i].owners.push_back(OwnerShare{"app:Xcode", "Xcode", 4, {}, {}, {}});
            in[i].owners.push_back(OwnerShare{"app:Xcode", "Xcode", 100, {}, {}, {}});  // only the first counts
        }
    }
    const auto usual = Baselines::compute(in, now, berlin());
    ASSERT_TRUE(usual);
    EXPECT_TRUE(usual->cores);
    EXPECT_FALSE(usual->temperature);  // only five buckets carry it
    EXPECT_EQ(usual->watts, Usual(20, 20, 10));
    EXPECT_EQ(usual->memory, Usual(8e9, 8e9, 10));
    ASSERT_EQ(usual->owners.count("app:Xcode"), 1u);
    const Usual& xcode = usual->owners.at("app:Xcode");
    // A pooled bucket without the owner counts as 0 for it, hence ten samples from two
    // appearances. With eight zeros, the upper rank 0.75 x 9 = 6.75 lies between two of them and
    // `hi` is 0.
    EXPECT_EQ(xcode.samples, 10);
    EXPECT_EQ(xcode.lo, 0);
    EXPECT_EQ(xcode.hi, 0);
    in[3].owners.push_back(OwnerShare{"app:Xcode", "Xcode", 4, {}, {}, {}});
    // Seven zeros now fill ranks 0 to 6 and rank 7 holds 4, so rank 6.75 gives 0 + 0.75 x 4 = 3.
    EXPECT_EQ(Baselines::compute(in, now, berlin())->owners.at("app:Xcode").hi, 3);  // three of ten at 4
}

TEST(Usual, CompareAndRatio) {
    const Usual band(1, 2, 6);
    EXPECT_EQ(band.compare(3.7), Comparison::muchHigher(1.85));
    EXPECT_EQ(band.compare(3.6), Comparison::higher());  // exactly 1.8 x hi
    EXPECT_EQ(band.compare(2.1), Comparison::higher());
    EXPECT_EQ(band.compare(1.5), Comparison::normal());
    EXPECT_EQ(band.compare(0.6), Comparison::normal());  // exactly 0.6 x lo
    EXPECT_EQ(band.compare(0.5), Comparison::lower());
    EXPECT_EQ(band.compare(std::nan("")), Comparison::normal());
    // With `hi` at 0 there is no factor to state, so even 100 is just higher.
    EXPECT_EQ(Usual(0, 0, 6).compare(100), Comparison::higher());
    // The ratio is the value over `hi`, 3 / 2. The second argument is the least `hi` accepted: 2
    // passes, and anything above it gives no ratio.
    EXPECT_EQ(band.ratio(3, 2), 1.5);
    EXPECT_FALSE(band.ratio(3, 2.0000001));
    EXPECT_FALSE(Usual(0, std::nan(""), 6).ratio(1, 0));
}

TEST(ShareReport, NumberTexts) {
    EXPECT_EQ(ShareReport::percent(0.005, 8), "<1%");
    EXPECT_EQ(ShareReport::percent(0, 8), "0%");
    EXPECT_EQ(ShareReport::percent(4, 0), "0%");
    EXPECT_EQ(ShareReport::percent(0.5, 8), "6%");
    // 1 of 8 is 12.5 %, and the half rounds up.
    EXPECT_EQ(ShareReport::percent(1, 8), "13%");
    EXPECT_EQ(ShareReport::percent(0.08, 8), "1%");
    EXPECT_EQ(ShareReport::duration(29), "<1 min");
    EXPECT_EQ(ShareReport::duration(30), "1 min");
    EXPECT_EQ(ShareReport::duration(3540), "59 min");
    EXPECT_EQ(ShareReport::duration(3600), "1 h 0 min");
    // 5430 s is 90.5 minutes. Rounding to 91 comes before the split into hours, which gives 1 h 31
    // min.
    EXPECT_EQ(ShareReport::duration(5430), "1 h 31 min");
    EXPECT_EQ(ShareReport::duration(-100), "<1 min");
}

// Extreme stored values once reached the text as they were: "usual now 9223372036854775807%", "Slept inf h". Every
// number is shown within what can be real: a share of the Mac within 0-100 %, a length of time within the 30 days
// the stores keep, a battery share within 0-100 %.
TEST(ShareReport, NumberTextsStayWithinWhatCanBeReal) {
    const double huge = std::numeric_limits<double>::max();
    const double inf = std::numeric_limits<double>::infinity();
    // Infinity goes to the upper limit and NaN to the lowest text. The upper limit for lengths of
    // time is 30 x 24 = 720 h.
    const std::vector<std::pair<std::string, std::string>> table{
        {ShareReport::percent(huge, 8), "100%"},
        {ShareReport::percent(9.3e18, 8), "100%"},
        {ShareReport::percent(inf, 8), "100%"},
        {ShareReport::percent(std::nan(""), 8), "0%"},
        {ShareReport::percent(-3, 8), "0%"},
        {ShareReport::percent(8.02, 8), "100%"},
        {ShareReport::duration(huge), "720 h 0 min"},
        {ShareReport::duration(inf), "720 h 0 min"},
        {ShareReport::duration(std::nan("")), "<1 min"},
        {ShareReport::hours(7.5 * 3600), "7.5"},
        {ShareReport::hours(inf), "720.0"},
        {ShareReport::hours(huge), "720.0"},
        {ShareReport::hours(-60), "0.0"},
        {ShareReport::hours(std::nan("")), "0.0"},
        {ShareReport::batteryPercent(12.4), "12%"},
        {ShareReport::batteryPercent(1e300), "100%"},
        {ShareReport::batteryPercent(-4), "0%"},
    };
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].first, table[i].second) << i;
}

// Numbers so large that their weighted sums overflow once gave "usual now 0%-0%" and a band of NaN: such lines
// are no records, and NaN never reaches the band's sort.
TEST(Baselines, OverflowingHistoryLinesLeaveTheUsualBandAlone) {
    std::string text;
    for (const Bucket& b : earlierDays(8)) text += *b.line() + "\n";
    for (int d = 1; d <= 6; ++d) {
        // Seconds times cores would be 1e400, beyond the largest double of about 1.8e308. The
        // starts fall in the pooled hour on earlier days, so neither hour nor age would keep these
        // lines out of the band.
        text += fmt::format(R"({{"start":{},"seconds":1e200,"cores":1e200,"peakCores":1,"thermal":0,"owners":[]}})",
                            at("2026-07-15T15:25:00+02:00").adding(-86400.0 * d).secondsSince1970) +
                "\n";
    }
    std::vector<Bucket> read;
    std::size_t start = 0;
    // Each line above ends in a newline, so the loop leaves no last line unread.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        if (auto b = Bucket::parseLine(std::string_view(text).substr(start, end - start))) read.push_back(*b);
    }
    // Of the 14 lines, the eight good ones are read back.
    ASSERT_EQ(read.size(), 8u);
    const auto usual = Baselines::compute(Bucket::rollUp(read, 600), now, berlin());
    ASSERT_TRUE(usual && usual->cores);
    // The same buckets that never went through text or rollUp give the expected band, so this also
    // checks that writing, reading and rolling up leave it unchanged.
    EXPECT_EQ(*usual->cores, *Baselines::compute(earlierDays(8), now, berlin())->cores);
    EXPECT_TRUE(std::isfinite(usual->cores->lo) && std::isfinite(usual->cores->hi));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Without the three NaNs the values are 1 to 8, the same band as in the percentile test.
    const auto band = Baselines::usual({nan, 1, 2, nan, 3, 4, 5, 6, nan, 7, 8});
    ASSERT_TRUE(band);
    EXPECT_EQ(*band, Usual(2.75, 6.25, 8));
    // Seven entries but one number: the minimum of six applies after NaN is dropped.
    EXPECT_FALSE(Baselines::usual({nan, nan, nan, nan, nan, nan, 1}));
}

}  // namespace baselinesTests
