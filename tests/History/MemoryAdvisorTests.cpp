/*
 * Feeds hand-built history records to MemoryAdvisor and checks both the figures it derives and the
 * words it makes of them. The helpers build records relative to a fixed `now`, so results don't
 * depend on the clock of the machine. advise() turns records into a MemoryAdvice with an answer,
 * totals, a peak and holders, and sentences() turns such an advice into a headline and a detail
 * text. The wording test fills in a MemoryAdvice by hand, so it doesn't depend on the rules that
 * choose the answer.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Core/History/MemoryAdvisor.h"

namespace memoryAdvisorTests {

using namespace kestrovane;

namespace {

// Fixed-length days keep the local hour here because Berlin has no clock change in the weeks
// around `now`.
constexpr double day = 86400;
constexpr double GiB = 1073741824.0;
constexpr double MiB = 1048576.0;
constexpr std::uint64_t ram = 16 * 1073741824ull;
// Noon in Berlin: the +02:00 offset is the summer time of the calendar below, so "today" is the
// same day in both.
const Date now = *Date::parseISO8601("2026-07-15T12:00:00+02:00");

const Calendar& berlin() {
    static const Calendar c = *Calendar::zone("Europe/Berlin", "en_US");
    return c;
}

// A record at 10:00 on the day `daysAgo` days before today.
Bucket at(int daysAgo, double seconds, std::optional<double> tight, double offset = 0) {
    Bucket b;
    b.start = now.adding(-daysAgo * day - 2 * 3600 + offset);
    b.seconds = seconds;
    b.cores = 1;
    b.peakCores = 1;
    b.memoryTightSeconds = tight;
    return b;
}

// One hour on each of `days` earlier days, with `tight` seconds of pressure on the first `tightDays` of them.
std::vector<Bucket> history(int days, int tightDays = 0, double tight = 0, double seconds = 3600) {
    std::vector<Bucket> out;
    // Starts with yesterday and goes back in time, so index 0 is the newest record and index i
    // lies i + 1 days ago. Tests that change single records rely on this.
    for (int d = 1; d <= days; ++d) out.push_back(at(d, seconds, d <= tightDays ? tight : 0));
    return out;
}

MemoryAdvice advise(const std::vector<Bucket>& buckets) { return MemoryAdvisor::advise(buckets, now, berlin()); }

using Answer = MemoryAdvice::Answer;

}  // namespace

TEST(MemoryAdvisor, AnAnswerNeedsSevenDaysOfAnHour) {
    struct Case {
        int days;
        Answer answer;
    };
    // Pressure all the time on every day meets the other conditions for yes, so the number of days
    // alone decides between the two cases.
    for (const Case c : {Case{6, Answer::learning}, Case{7, Answer::yes}}) {
        SCOPED_TRACE(c.days);
        const auto advice = advise(history(c.days, c.days, 3600));  // tight all the time
        EXPECT_EQ(advice.answer, c.answer);
        EXPECT_EQ(advice.days, c.days);
    }
    // A day with less than an hour recorded does not count, though it can be a tight day.
    auto buckets = history(6);
    // One second short of an hour keeps `days` at 6, while 600 s of pressure is enough to raise
    // `tightDays` to 1.
    buckets.push_back(at(7, 3599, 600));
    const auto advice = advise(buckets);
    EXPECT_EQ(advice.answer, Answer::learning);
    EXPECT_EQ(advice.days, 6);
    EXPECT_EQ(advice.tightDays, 1);
}

TEST(MemoryAdvisor, TheAnswerByTheFirstRuleThatApplies) {
    struct Case {
        const char* what;
        int days, tightDays;
        double tight, seconds;
        Answer answer;
    };
    // Yes needs three things at once: 3 tight days, 30% of the days and 5% of the time. Three days
    // of 600 s in 7 hours is 1800 / 25200, about 7%. With 10 days it is 3 / 10 and 1800 / 36000,
    // exactly on both limits, which still passes. With 10000 s a day it is 1800 / 70000, about
    // 2.6%, and falls back to sometimes.
    for (const Case c : {
             Case{"no pressure", 7, 0, 0, 3600, Answer::no},
             Case{"599 s in all", 7, 1, 599, 3600, Answer::no},
             Case{"600 s in all", 7, 1, 600, 3600, Answer::sometimes},
             Case{"3 of 7 days, 7%", 7, 3, 600, 3600, Answer::yes},
             Case{"2 tight days never give yes", 7, 2, 3600, 3600, Answer::sometimes},
             Case{"3 of 11 days is under 30%", 11, 3, 3600, 3600, Answer::sometimes},
             Case{"3 of 10 days and exactly 5%", 10, 3, 600, 3600, Answer::yes},
             Case{"under 5% of the time", 7, 3, 600, 10000, Answer::sometimes},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(advise(history(c.days, c.tightDays, c.tight, c.seconds)).answer, c.answer);
    }
}

TEST(MemoryAdvisor, RecordsWithoutPressureOrOutsideTheWindowAreLeftOut) {
    auto buckets = history(7, 3, 600);
    // Carries large values in the other fields, so that using any part of this record would show
    // up in the swap, peak or holder checks below.
    Bucket old = at(3, 3600, std::nullopt);  // from before pressure was recorded
    old.memoryUsed = 30 * GiB;
    old.swappedOut = 1e9;
    old.memory = std::vector<MemoryShare>{{"app:X", "X", 9 * GiB}};
    buckets.push_back(old);
    buckets.push_back(at(31, 3600, 3600));   // more than 30 days ago
    buckets.push_back(at(-1, 3600, 3600));   // tomorrow
    const auto advice = advise(buckets);
    // Just the seven history days count: each of the three added records would have brought
    // another 3600 s.
    EXPECT_EQ(advice.recordedSeconds, 7 * 3600);
    EXPECT_EQ(advice.tightSeconds, 1800);
    EXPECT_EQ(advice.tightDays, 3);
    EXPECT_EQ(advice.swappedOut, 0);
    // The remaining records have no `memoryUsed`, so there is no peak, and peakNeed() is empty
    // rather than 0.
    EXPECT_FALSE(advice.peakStart);
    EXPECT_FALSE(advice.peakNeed());
    EXPECT_TRUE(advice.holders.empty());
    EXPECT_DOUBLE_EQ(advice.tightShare(), 1800.0 / (7 * 3600));
}

TEST(MemoryAdvisor, TheBusiestRecordAndWhoHeldTheMemory) {
    auto buckets = history(7);
    // The busiest record is chosen by memory plus swap: 10 + 2 = 12 GiB here beats the 11 GiB of
    // buckets[2] and ties with the 12 GiB of buckets[1], and the tie goes to this one.
    buckets[0].memoryUsed = 10 * GiB;
    buckets[0].swapUsed = 2 * GiB;
    buckets[0].memory = std::vector<MemoryShare>{{"app:A", "A", 3 * GiB}, {"app:B", "B", GiB}};
    buckets[1].memoryUsed = 12 * GiB;  // the same total, later in the input
    buckets[2].memoryUsed = 11 * GiB;
    buckets[2].swappedOut = 5e8;
    buckets[3].swappedOut = 5e8;
    // No tight record: the holders are those of the busiest record, with their bytes there.
    auto advice = advise(buckets);
    EXPECT_EQ(advice.peakStart, buckets[0].start);
    EXPECT_EQ(advice.peakInMemory, 10 * GiB);
    EXPECT_EQ(advice.peakOnDisk, 2 * GiB);
    EXPECT_EQ(advice.peakNeed(), 12 * GiB);
    // Swapped bytes are summed over the records, 5e8 + 5e8, and not taken from the busiest one.
    EXPECT_EQ(advice.swappedOut, 1e9);
    ASSERT_EQ(advice.holders.size(), 2u);
    EXPECT_EQ(advice.holders[0], (MemoryAdvice::Holder{"A", 3 * GiB}));

    // Tight records weigh by their time under pressure; the fourth holder is dropped.
    buckets[4].memoryTightSeconds = 300;
    buckets[4].memory = std::vector<MemoryShare>{{"app:A", "A", 4 * GiB}, {"app:C", "C", 1 * GiB}, {"app:D", "D", 0.5 * GiB}};
    buckets[5].memoryTightSeconds = 100;
    buckets[5].memory = std::vector<MemoryShare>{{"app:A", "A renamed", 2 * GiB}, {"app:E", "E", 8 * GiB}};
    advice = advise(buckets);
    ASSERT_EQ(advice.holders.size(), 3u);
    EXPECT_EQ(advice.holders[0], (MemoryAdvice::Holder{"A", 3.5 * GiB}));
    EXPECT_EQ(advice.holders[1], (MemoryAdvice::Holder{"E", 2 * GiB}));
    EXPECT_EQ(advice.holders[2], (MemoryAdvice::Holder{"C", 0.75 * GiB}));
}

TEST(MemoryAdvisor, EmptyHistoryIsLearningWithNothingElse) {
    const auto advice = advise({});
    EXPECT_EQ(advice, MemoryAdvice{});
    EXPECT_EQ(advice.answer, Answer::learning);
    // With no recorded time the share must come out as 0 instead of dividing by zero.
    EXPECT_EQ(advice.tightShare(), 0);
    const auto [headline, detail] = MemoryAdvisor::sentences(advice, ram, berlin(), MachineWords::macOS());
    EXPECT_EQ(headline, "Learning how you use memory");
    EXPECT_EQ(detail, "Kestrovane needs 7 days of use to answer; it has 0 so far.");
}

TEST(MemoryAdvisor, DurationTexts) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Rounds to the nearest minute, with 1 min as the minimum: 89 s is 1.48 minutes and gives 1,
    // 90 s gives 2. Rounding comes before the split into hours, so 3570 s is 60 minutes and reads
    // "1 h", not "60 min". From 10 hours on the minutes are dropped: 37800 s is 10 h 30 min but
    // reads "10 h".
    for (const Case c : {Case{-5, "1 min"}, Case{0, "1 min"}, Case{30, "1 min"}, Case{89, "1 min"}, Case{90, "2 min"},
                         Case{3540, "59 min"}, Case{3570, "1 h"}, Case{3600, "1 h"}, Case{5400, "1 h 30 min"},
                         Case{35940, "9 h 59 min"}, Case{36000, "10 h"}, Case{37800, "10 h"}}) {
        EXPECT_EQ(MemoryAdvisor::duration(c.seconds), c.text) << c.seconds;
    }
}

TEST(MemoryAdvisor, AnswerNames) {
    for (auto a : {Answer::learning, Answer::no, Answer::sometimes, Answer::yes}) {
        EXPECT_EQ(memoryAnswerFromName(memoryAnswerName(a)), a);
    }
    EXPECT_EQ(memoryAnswerName(Answer::sometimes), "sometimes");
    EXPECT_FALSE(memoryAnswerFromName("Yes"));
    EXPECT_FALSE(memoryAnswerFromName(""));
}

TEST(MemoryAdvisor, Sentences) {
    // One advice is changed step by step below, so each expected text also depends on fields set
    // earlier, such as `days`, the peak and the holders.
    MemoryAdvice a;
    a.days = 9;
    a.recordedSeconds = 36000;
    a.peakStart = *Date::parseISO8601("2026-07-14T09:14:00+02:00");
    a.peakInMemory = 15.5 * GiB;
    a.peakOnDisk = 99 * MiB;

    a.answer = Answer::no;
    // Below 60 s the text has its own wording, as duration() would turn 59 s into "1 min".
    a.tightSeconds = 59;
    auto [headline, detail] = MemoryAdvisor::sentences(a, ram, berlin(), MachineWords::macOS());
    EXPECT_EQ(headline, "No, 16.0 GB is enough for how you work");
    // Takes the date text from the calendar itself, so that this test checks the sentence and not
    // the locale's formatting.
    const std::string busiest = " At its busiest (" + berlin().monthDayTime(*a.peakStart) + ") it used 15.5 GB of 16.0 GB";
    EXPECT_EQ(detail, "In 9 days memory was tight for less than a minute." + busiest + ".");
    a.tightSeconds = 60;
    a.peakOnDisk = 100 * MiB;  // from 100 MiB the disk is mentioned
    EXPECT_EQ(MemoryAdvisor::sentences(a, ram, berlin(), MachineWords::macOS()).second,
              "In 9 days memory was tight for 1 min." + busiest + " plus 100 MB on disk.");

    a.answer = Answer::sometimes;
    a.tightSeconds = 5400;
    a.tightDays = 1;
    // Sizes are fractional because holders can be weighted averages. 3.25 GiB is expected as 3.2,
    // and the KB size has no decimals.
    a.holders = {{"Safari", 3.25 * GiB}, {"Xcode", 2 * GiB + 0.9}, {"mds", 512 * 1024 + 0.5}};
    std::tie(headline, detail) = MemoryAdvisor::sentences(a, ram, berlin(), MachineWords::macOS());
    EXPECT_EQ(headline, "Not really: memory is tight now and then");
    EXPECT_EQ(detail, "In 9 days memory was tight for 1 h 30 min, on 1 day. Most of it was held by Safari (3.2 GB), "
                      "Xcode (2.0 GB) and mds (512 KB). Quitting those when it happens is cheaper than a new Mac.");
    // Covers the plural "days" and a list with a single holder, which has no "and".
    a.tightDays = 2;
    a.holders.resize(1);
    EXPECT_EQ(MemoryAdvisor::sentences(a, ram, berlin(), MachineWords::macOS()).second,
              "In 9 days memory was tight for 1 h 30 min, on 2 days. Most of it was held by Safari (3.2 GB). "
              "Quitting those when it happens is cheaper than a new Mac.");

    a.answer = Answer::yes;
    a.tightDays = 4;
    a.tightSeconds = 1800;  // 5 % of the recorded time
    std::tie(headline, detail) = MemoryAdvisor::sentences(a, ram, berlin(), MachineWords::macOS());
    EXPECT_EQ(headline, "Yes, you'd notice more memory");
    EXPECT_EQ(detail, "Memory was tight on 4 of 9 days, 5% of the time Kestrovane was running, for 30 min in all."
                      " Most of it was held by Safari (3.2 GB)." + busiest + " plus 100 MB on disk.");
    // Without recorded time the share is 0 rather than not-a-number; without a peak there is no peak part.
    a.recordedSeconds = 0;
    // Clearing `peakInMemory` alone removes the peak sentence, although `peakStart` and
    // `peakOnDisk` are still set.
    a.peakInMemory.reset();
    a.holders.clear();
    EXPECT_EQ(MemoryAdvisor::sentences(a, ram, berlin(), MachineWords::macOS()).second,
              "Memory was tight on 4 of 9 days, 0% of the time Kestrovane was running, for 30 min in all.");
}

TEST(MemoryAdvisor, ThePeakIsWrittenInTheCalendarsZoneAndLocale) {
    const Date peak = *Date::parseISO8601("2026-07-14T09:14:00+02:00");
    const std::string us = berlin().monthDayTime(peak);
    // Compares the first 12 characters and looks for AM separately, leaving open which kind of
    // space the locale data puts between them.
    EXPECT_EQ(us.substr(0, 12), "Jul 14, 9:14");
    EXPECT_NE(us.find("AM"), std::string::npos);
    EXPECT_EQ(Calendar::zone("Europe/Berlin", "de_DE")->monthDayTime(peak), "14. Juli, 09:14");
    EXPECT_EQ(Calendar::zone("UTC", "en_GB")->monthDayTime(peak), "14 Jul, 07:14");
}

}  // namespace memoryAdvisorTests
