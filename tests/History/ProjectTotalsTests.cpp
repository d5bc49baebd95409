/*
 * Checks how usage records from a start date onward are summed into core-hours, watt-hours and
 * contributors per project. Two builders make the shares and the records, with each record's start
 * given in seconds from one fixed date, and every test hands such records to ProjectTotals::since
 * and reads the list it returns. The fixed date is constant and nothing else is shared, so the
 * tests can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Core/History/ProjectTotals.h"

namespace projectTotalsTests {

using namespace kestrovane;

namespace {

const Date today = *Date::parseISO8601("2026-07-15T00:00:00+02:00");

OwnerShare share(std::string name, double cores, std::optional<std::string> project,
                 std::optional<double> watts = std::nullopt) {
    OwnerShare s;
    // Must stay ahead of the moves below, which leave name and project with unspecified contents.
    s.id = "agent:" + name + "@" + project.value_or("");
    s.name = std::move(name);
    s.cores = cores;
    s.watts = watts;
    s.project = std::move(project);
    return s;
}

// The default 600 seconds are a sixth of an hour, so expected core-hours are often written as
// cores divided by 6. The record's own cores and peakCores stay at 4 whatever its owners add up
// to.
Bucket make(double offset, std::vector<OwnerShare> owners, double seconds = 600) {
    Bucket b;
    b.start = today.adding(offset);
    b.seconds = seconds;
    b.cores = 4;
    b.peakCores = 4;
    b.owners = std::move(owners);
    return b;
}

}  // namespace

TEST(ProjectTotals, NothingCountedGivesAnEmptyList) {
    EXPECT_TRUE(ProjectTotals::since(today, {}).empty());
    // Only earlier records, or no share with a project.
    EXPECT_TRUE(ProjectTotals::since(today, {make(-1, {share("claude", 4, "~/a")}), make(60, {share("zsh", 2, {})})}).empty());
}

TEST(ProjectTotals, ARecordCountsFromItsStartOn) {
    // Starting one second before the date, it is not counted at all even though its time reaches past it.
    const auto totals = ProjectTotals::since(today, {make(-1, {share("claude", 6, "~/a")}), make(0, {share("claude", 1.5, "~/a")})});
    ASSERT_EQ(totals.size(), 1u);
    // The record left out holds 6 cores for 600 s, a full core-hour, so counting it would give
    // 1.25 here.
    EXPECT_DOUBLE_EQ(totals[0].coreHours, 0.25);  // 1.5 cores for 600 s
    ASSERT_EQ(totals[0].sources.size(), 1u);
    EXPECT_EQ(totals[0].sources[0], (ProjectUsage::Source{"claude", 0.25}));
    EXPECT_EQ(totals[0].id(), "~/a");
}

TEST(ProjectTotals, AProjectNeedsAHundredthOfACoreHour) {
    struct Case {
        double seconds;  // at 1 core
        bool listed;
    };
    // The limit is inclusive: 36 s at one core is exactly 0.01 core-hours and is listed.
    for (const Case c : {Case{32.4, false}, Case{36, true}}) {  // 0.009 and 0.01 core-hours
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(ProjectTotals::since(today, {make(0, {share("claude", 1, "~/p")}, c.seconds)}).size(), c.listed ? 1u : 0u);
    }
}

TEST(ProjectTotals, LargestProjectAndContributorFirstInAnyInputOrder) {
    // In the first record alone "~/b" leads with 2 cores to 1.5, and claude leads make within
    // "~/a". Only the sums over the three records, 4.5 to 3.5 and 3.5 to 1, give the expected
    // order, so sorting has to follow the summing.
    std::vector<Bucket> buckets{
        make(0, {share("claude", 1, "~/a"), share("codex", 2, "~/b"), share("make", 0.5, "~/a")}),
        make(600, {share("make", 3, "~/a"), share("codex", 0.5, "~/b")}),
        make(1200, {share("claude", 1, "~/b")}),
    };
    const auto totals = ProjectTotals::since(today, buckets);
    std::reverse(buckets.begin(), buckets.end());
    const auto reversed = ProjectTotals::since(today, buckets);
    ASSERT_EQ(totals.size(), 2u);
    EXPECT_EQ(totals[0].project, "~/a");
    EXPECT_DOUBLE_EQ(totals[0].coreHours, 4.5 / 6);
    ASSERT_EQ(totals[0].sources.size(), 2u);
    EXPECT_EQ(totals[0].sources[0].name, "make");
    EXPECT_DOUBLE_EQ(totals[0].sources[0].coreHours, 3.5 / 6);
    EXPECT_EQ(totals[0].sources[1].name, "claude");
    EXPECT_EQ(totals[1].project, "~/b");
    EXPECT_DOUBLE_EQ(totals[1].coreHours, 3.5 / 6);
    // The same contributor in two projects is listed in both with its own share.
    ASSERT_EQ(totals[1].sources.size(), 2u);
    EXPECT_EQ(totals[1].sources[1].name, "claude");
    EXPECT_DOUBLE_EQ(totals[1].sources[1].coreHours, 1.0 / 6);
    ASSERT_EQ(reversed.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(reversed[i].project, totals[i].project);
        EXPECT_DOUBLE_EQ(reversed[i].coreHours, totals[i].coreHours);
        EXPECT_EQ(reversed[i].sources.size(), totals[i].sources.size());
    }
}

TEST(ProjectTotals, OwnersWithOneNameAddUpAsOneContributor) {
    OwnerShare other = share("node", 1, "~/a");
    // The two shares now differ in id but agree in name and project. Grouping by id would give two
    // sources of 1/6 each instead of one of 2/6.
    other.id = "cmd:node";
    const auto totals = ProjectTotals::since(today, {make(0, {share("node", 1, "~/a"), other})});
    ASSERT_EQ(totals.size(), 1u);
    ASSERT_EQ(totals[0].sources.size(), 1u);
    EXPECT_DOUBLE_EQ(totals[0].sources[0].coreHours, 2.0 / 6);
}

TEST(ProjectTotals, WattHoursOnlyFromSharesThatCarriedWatts) {
    const auto totals = ProjectTotals::since(today, {
        make(0, {share("claude", 1, "~/a", 12), share("codex", 1, "~/b")}),
        make(600, {share("claude", 1, "~/a")}),
        make(1200, {share("claude", 1, "~/a", 24)}),
    });
    ASSERT_EQ(totals.size(), 2u);
    EXPECT_EQ(totals[0].wattHours, 6.0);  // 12 W and 24 W for 10 minutes each
    // 6 Wh is a tenth of a 60 Wh battery, and the expected 6 minutes are a tenth of an hour.
    EXPECT_EQ(totals[0].batteryMinutes(60.0), 6.0);
    EXPECT_FALSE(totals[0].batteryMinutes(std::nullopt));  // no battery
    // A capacity of 0 gives no value, just like a missing one, rather than a division by zero.
    EXPECT_FALSE(totals[0].batteryMinutes(0.0));
    EXPECT_FALSE(totals[1].wattHours);
    EXPECT_FALSE(totals[1].batteryMinutes(60.0));
}

TEST(ProjectTotals, RecordsThatCoverNoTimeAddNothingAndNoNotANumber) {
    // One NaN added to a running sum turns the whole sum into NaN, so such a share has to be kept
    // out of the adding altogether.
    auto nan = make(600, {share("claude", std::nan(""), "~/a", std::nan(""))});
    const auto totals = ProjectTotals::since(today, {make(0, {share("claude", 1, "~/a", 5)}, 0), make(0, {share("claude", 1, "~/a")}), nan});
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_DOUBLE_EQ(totals[0].coreHours, 1.0 / 6);
    EXPECT_EQ(totals[0].wattHours, 0.0);  // the zero-length record carried watts: present, and 0
    EXPECT_EQ(totals[0].batteryMinutes(60.0), 0.0);
}

}  // namespace projectTotalsTests
