/*
 * Checks how Baselines::stretches groups records at or above a threshold of cores into stretches
 * of load. The tests build their records with make, placed in seconds from t0, and pass a
 * threshold of 1 or 2. Start and end come from the starts of the records, while the leader is
 * chosen by core-seconds, which depend on the time the records cover. The constant t0 is all the
 * tests share, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Core/History/Baselines.h"

namespace busyStretchTests {

using namespace kestrovane;

namespace {

const Date t0 = *Date::parseISO8601("2026-07-15T09:00:00Z");

// The peak equals the mean, so a summary's peak is simply its largest record. A length other than
// 600 leaves the start alone, so a record can cover less time than its slot.
Bucket make(double offset, double cores, std::vector<OwnerShare> owners = {}, double seconds = 600) {
    Bucket b;
    b.start = t0.adding(offset);
    b.seconds = seconds;
    b.cores = cores;
    b.peakCores = cores;
    b.owners = std::move(owners);
    return b;
}

OwnerShare share(std::string id, double cores, std::string name = "") {
    OwnerShare s;
    // The name must be settled before the id is moved away, because an empty name falls back to a
    // copy of the id.
    s.name = name.empty() ? id : std::move(name);
    s.id = std::move(id);
    s.cores = cores;
    s.watts = 1.5;
    s.version = "1.0";
    return s;
}

}  // namespace

TEST(BusyStretches, NothingBusyGivesNoStretch) {
    EXPECT_TRUE(Baselines::stretches({}, 1).empty());
    EXPECT_TRUE(Baselines::stretches({make(0, 0.5), make(600, 0.99)}, 1).empty());
}

TEST(BusyStretches, OneBusyRecordBetweenCalmOnesIsOneSlotLong) {
    // The middle record covers just 120 of its 600 seconds, which keeps the length of the stretch
    // and the time covered apart in the checks below.
    const auto s = Baselines::stretches({make(0, 0.2), make(600, 2, {}, 120), make(1200, 0.2)}, 1);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].start, t0.adding(600));
    // The end is one slot after the last start, whatever time the last record covers.
    EXPECT_EQ(s[0].end, t0.adding(1200));
    EXPECT_EQ(s[0].duration(), 600);
    EXPECT_EQ(s[0].id(), s[0].start);
    EXPECT_EQ(s[0].summary.start, t0.adding(600));
    EXPECT_EQ(s[0].summary.seconds, 120);
}

TEST(BusyStretches, GapsBetweenStartsUpTo900SecondsKeepAStretchTogether) {
    struct Case {
        double gap;
        std::size_t stretches;
    };
    // The limit is inclusive: starts 900 seconds apart still join, 901 split. The third record
    // starts 600 after the second, so the last end is the gap plus 1,200 in either case.
    for (const Case c : {Case{600, 1}, Case{900, 1}, Case{901, 2}}) {
        SCOPED_TRACE(c.gap);
        const auto s = Baselines::stretches({make(0, 2), make(c.gap, 2), make(c.gap + 600, 2)}, 2);
        ASSERT_EQ(s.size(), c.stretches);
        EXPECT_EQ(s.back().end, t0.adding(c.gap + 1200));
        if (c.stretches == 2) {
            EXPECT_EQ(s[0].end, t0.adding(600));
        }
    }
}

TEST(BusyStretches, ARecordBelowTheThresholdOrNotANumberEndsTheStretch) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Exactly 2 cores counts as busy at a threshold of 2, while 1.999 does not. Not-a-number fails
    // the comparison, so it acts like a calm record.
    const auto s = Baselines::stretches({make(0, 3), make(600, 1.999), make(1200, 3), make(1800, nan), make(2400, 2)}, 2);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].start, t0);
    EXPECT_EQ(s[1].start, t0.adding(1200));
    EXPECT_EQ(s[2].start, t0.adding(2400));
}

TEST(BusyStretches, OrderOfTheInputDoesNotMatter) {
    std::vector<Bucket> sorted;
    // Four records start at 0 to 1,800 seconds and four at 5,400 to 7,200, so the gap of 3,600
    // seconds makes two stretches.
    for (int i = 0; i < 8; ++i) sorted.push_back(make(600.0 * i + (i >= 4 ? 3000 : 0), 2 + i, {share("app:A", 1.0 + i)}));
    std::vector<Bucket> shuffled = sorted;
    std::reverse(shuffled.begin(), shuffled.end());
    // The swap leaves an order that neither rises nor falls, so merely reversing the input would
    // not restore it.
    std::swap(shuffled[1], shuffled[5]);
    const auto expected = Baselines::stretches(sorted, 2);
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(Baselines::stretches(shuffled, 2), expected);
    EXPECT_EQ(std::hash<BusyStretch>{}(Baselines::stretches(shuffled, 2)[1]), std::hash<BusyStretch>{}(expected[1]));
}

TEST(BusyStretches, TheLeaderIsTheOwnerWithTheMostCoreSecondsAveragedOverTheStretch) {
    // Xcode has 2 cores for 600 seconds, 1,200 core-seconds, against 300 for Mail, although Mail
    // appears in as many records and is the larger of the two in the second.
    const auto s = Baselines::stretches(
        {
            make(0, 3, {share("app:Xcode", 2, "Xcode")}),
            make(600, 3, {share("app:Mail", 0.25, "Mail"), share("app:Xcode", 0, "Xcode 2")}),
            make(1200, 3, {share("app:Mail", 0.25, "Mail")}),
            make(1800, 3, {}),
        },
        2);
    ASSERT_EQ(s.size(), 1u);
    ASSERT_TRUE(s[0].leader);
    EXPECT_EQ(s[0].leader->id, "app:Xcode");
    EXPECT_EQ(s[0].leader->name, "Xcode");   // the name met first
    EXPECT_DOUBLE_EQ(s[0].leader->cores, 0.5);  // 1,200 core-seconds over 2,400 seconds
    // The helper gave the shares watts and a version, so their absence here shows that the leader
    // does not take them over.
    EXPECT_FALSE(s[0].leader->watts);
    EXPECT_FALSE(s[0].leader->version);
    EXPECT_FALSE(s[0].leader->project);
    EXPECT_EQ(s[0].summary.seconds, 2400);
    EXPECT_DOUBLE_EQ(s[0].summary.cores, 3);
}

TEST(BusyStretches, EqualCoreSecondsLeaveTheOwnerMetFirstInTheLead) {
    // Both owners reach 1,200 core-seconds. Choosing by id, or by the order in the last record,
    // would put app:A in front.
    const auto s = Baselines::stretches(
        {make(0, 3, {share("app:B", 1), share("app:A", 1)}), make(600, 3, {share("app:A", 1), share("app:B", 1)})}, 2);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].leader->id, "app:B");
}

TEST(BusyStretches, WithoutOwnersThereIsNoLeaderButASummary) {
    const auto s = Baselines::stretches({make(0, 3), make(600, 5)}, 2);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_FALSE(s[0].leader);
    EXPECT_EQ(s[0].summary.start, t0);
    EXPECT_EQ(s[0].summary.peakCores, 5);
    EXPECT_DOUBLE_EQ(s[0].summary.cores, 4);
}

TEST(BusyStretches, RecordsThatCoverNoTimeGiveNoNotANumber) {
    // With no time covered, a mean would divide zero by zero. The leader must still exist, at 0
    // cores, and the end still follows from the last start: 600 plus one slot of 600.
    const auto s = Baselines::stretches({make(0, 3, {share("app:A", 2)}, 0), make(600, 3, {share("app:A", 2)}, 0)}, 2);
    ASSERT_EQ(s.size(), 1u);
    ASSERT_TRUE(s[0].leader);
    EXPECT_EQ(s[0].leader->cores, 0);
    EXPECT_EQ(s[0].summary.start, t0);
    EXPECT_EQ(s[0].summary.seconds, 0);
    EXPECT_FALSE(std::isnan(s[0].summary.cores));
    EXPECT_EQ(s[0].end, t0.adding(1200));
}

}  // namespace busyStretchTests
