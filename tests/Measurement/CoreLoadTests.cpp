/*
 * Checks how per-core tick counters become load fractions, how each core gets its kind and number,
 * and how a bounded history keeps the results. The sampler tests set counters on a FakePlatform
 * and call sample(), which compares them with the last good reading, so the order of those steps
 * is part of the test. loads() and readKinds() are static and are checked without that state.
 * CoreHistory is fed by the layout() helper, which lists efficiency cores first so that the
 * reordering shows.
 */
#include <gtest/gtest.h>

#include "Core/Measurement/CoreLoad.h"
#include "tests/helpers/FakePlatform.h"

namespace kestrovane {
namespace coreLoadTests {

using testing::FakePlatform;
constexpr CoreKind P = CoreKind::performance;
constexpr CoreKind E = CoreKind::efficiency;

// Keeps the order of the loads, so one comparison checks both the numbering and the sequence.
std::vector<std::string> labels(const std::vector<CoreLoad>& loads) {
    std::vector<std::string> out;
    for (const auto& l : loads) out.push_back(l.label());
    return out;
}

// Parsing is exact: case counts, and a longer text that merely starts with a valid letter is
// refused.
TEST(CoreKind, RawValues) {
    EXPECT_EQ(coreKindFromRawValue("P"), P);
    EXPECT_EQ(coreKindFromRawValue("E"), E);
    EXPECT_FALSE(coreKindFromRawValue("p"));
    EXPECT_FALSE(coreKindFromRawValue("PE"));
    EXPECT_EQ(coreKindRawValue(E), "E");
}

TEST(CPULoadSampler, FirstSampleOnlyPrimes) {
    FakePlatform p;
    p.machineFake.activeProcessors = 2;
    CPULoadSampler sampler(p);
    EXPECT_FALSE(sampler.sample());  // counters unreadable: nothing, still unprimed
    // The first readable counters only become the baseline. The second core stays at zero in both
    // readings, to cover a total of zero ticks.
    p.machineFake.ticks = std::vector<CPUTickCounters>{{10, 10, 10, 0}, {0, 0, 0, 0}};
    EXPECT_FALSE(sampler.sample());
    // The counters are user, system, idle, nice. Against the baseline they grew by 30, 20, 20 and
    // 10, and nice time is counted as user time.
    p.machineFake.ticks = std::vector<CPUTickCounters>{{40, 30, 30, 10}, {0, 0, 0, 0}};
    const auto loads = sampler.sample();
    ASSERT_TRUE(loads);
    ASSERT_EQ(loads->size(), 2u);
    // 30 user + 10 nice, 20 system, 20 idle ... of 80 ticks.
    EXPECT_DOUBLE_EQ((*loads)[0].user, 0.5);
    EXPECT_DOUBLE_EQ((*loads)[0].system, 0.25);
    EXPECT_DOUBLE_EQ((*loads)[0].idle, 0.25);
    // No ticks at all: every fraction 0.
    EXPECT_EQ((*loads)[1], (CoreLoad{P, 2, 0, 0, 0}));
    // A failed read leaves the stored counters alone.
    p.machineFake.ticks.reset();
    EXPECT_FALSE(sampler.sample());
    // Measured against {40, 30, 30, 10}, the last good reading, only user grew, by 10 of 10 ticks.
    // Had the failed read cleared the baseline, this call would return nothing.
    p.machineFake.ticks = std::vector<CPUTickCounters>{{50, 30, 30, 10}, {0, 0, 0, 0}};
    EXPECT_DOUBLE_EQ((*sampler.sample())[0].user, 1.0);
}

TEST(CPULoadSampler, Fractions) {
    // User is 30 + 10 nice of 100 ticks, and busy() is user plus system, 0.4 + 0.2.
    const auto loads = CPULoadSampler::loads({{0, 0, 0, 0}}, {{30, 20, 40, 10}}, {P});
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_DOUBLE_EQ(loads[0].user, 0.4);
    EXPECT_DOUBLE_EQ(loads[0].system, 0.2);
    EXPECT_DOUBLE_EQ(loads[0].idle, 0.4);
    EXPECT_DOUBLE_EQ(loads[0].busy(), 0.6);
}

TEST(CPULoadSampler, CounterWrapGivesTheSmallDifference) {
    // Unsigned 32-bit subtraction carries through the wrap: 0x10 - 0xFFFFFFF0 is 0x20, and 9 -
    // 0xFFFFFFFF is 10. A signed or widened difference would come out hugely negative.
    const CoreTicks before{0xFFFF'FFF0u, 0xFFFF'FFFFu, 5, 0};
    const CoreTicks after{0x10u, 9, 25, 0};  // user +32, system +10, idle +20
    const auto loads = CPULoadSampler::loads({before}, {after}, {P});
    EXPECT_DOUBLE_EQ(loads[0].user, 32.0 / 62.0);
    EXPECT_DOUBLE_EQ(loads[0].system, 10.0 / 62.0);
    EXPECT_DOUBLE_EQ(loads[0].idle, 20.0 / 62.0);
}

TEST(CPULoadSampler, NumbersPerKindAndShorterList) {
    // The tick values do not matter here; only labels and sizes are checked.
    const std::vector<CoreTicks> five(5), four(4);
    const auto loads = CPULoadSampler::loads(five, five, {E, E, P, P, P});
    EXPECT_EQ(labels(loads), (std::vector<std::string>{"E1", "E2", "P1", "P2", "P3"}));
    // Reordering puts performance cores first and leaves the numbers they were given unchanged.
    EXPECT_EQ(labels(CoreHistory::ordered(loads)), (std::vector<std::string>{"P1", "P2", "P3", "E1", "E2"}));
    // The shorter of the two readings sets the number of loads; the single entry in the kinds list
    // does not.
    EXPECT_EQ(CPULoadSampler::loads(five, four, {E}).size(), 4u);
    // CPUs beyond the kinds list are performance cores.
    EXPECT_EQ(labels(CPULoadSampler::loads(four, four, {E})), (std::vector<std::string>{"E1", "P1", "P2", "P3"}));
}

TEST(CPULoadSampler, KindsFromClustersOrTheEfficiencyCount) {
    struct Case {
        std::optional<int32_t> logical;
        std::optional<int32_t> perflevel1;
        std::map<uint32_t, std::string> clusters;
        std::vector<CoreKind> expected;
    };
    // A usable cluster map wins over the efficiency count: with 4 CPUs it gives P, P, E, E, where
    // a count of 2 would give E, E, P, P. When the count decides, the efficiency cores take the
    // lowest indexes, and without a count all cores are performance cores.
    const std::vector<Case> cases{
        {10, 4, {}, {E, E, E, E, P, P, P, P, P, P}},
        {10, std::nullopt, {}, std::vector<CoreKind>(10, P)},
        {4, 2, {{0, "P"}, {1, "P"}, {2, "E"}, {3, "ECPU"}}, {P, P, E, E}},
        // Ids that are not 0 ..< n cannot be read by index: the count decides.
        {2, 1, {{0, "P"}, {5, "P"}}, {E, P}},
        // A map of the wrong size likewise.
        {3, std::nullopt, {{0, "E"}}, {P, P, P}},
        {0, 4, {}, {}},
        // An impossible count is not allocated; the active processor count (2 here) takes over.
        {-3, std::nullopt, {}, {P, P}},
    };
    for (const auto& c : cases) {
        FakePlatform p;
        p.machineFake.activeProcessors = 2;
        // A key is set only when the case has a value, so nullopt covers a key that was never set.
        if (c.logical) p.machineFake.setInt32("hw.logicalcpu", *c.logical);
        if (c.perflevel1) p.machineFake.setInt32("hw.perflevel1.logicalcpu", *c.perflevel1);
        p.machineFake.clusters = c.clusters;
        EXPECT_EQ(CPULoadSampler::readKinds(p), c.expected) << c.logical.value_or(-1);
    }
    // With no keys and no clusters, the sampler's own list falls back to the active processor
    // count, all performance.
    FakePlatform p;
    p.machineFake.activeProcessors = 3;
    EXPECT_EQ(CPULoadSampler(p).kinds(), (std::vector<CoreKind>{P, P, P}));
}

// Both kinds add up to the same busy value, but performance cores split it between user and
// system, so a history that stored user alone would show half of it for them.
std::vector<CoreLoad> layout(int performance, int efficiency, double busy) {
    std::vector<CoreLoad> out;
    for (int i = 1; i <= efficiency; ++i) out.push_back({E, i, busy, 0, 1 - busy});
    for (int i = 1; i <= performance; ++i) out.push_back({P, i, busy / 2, busy / 2, 1 - busy});
    return out;
}

TEST(CoreHistory, KeepsTheNewestValuesAndRestartsOnANewLayout) {
    CoreHistory h(3);
    // Five appends with busy 0 to 0.4 go into room for three, so the values at times 0 and 1 drop
    // out and 0.2 to 0.4 remain, oldest first.
    for (int i = 0; i < 5; ++i) h.append(layout(2, 1, 0.1 * i), Date{double(i)});
    EXPECT_EQ(h.labels(), (std::vector<std::string>{"P1", "P2", "E1"}));
    ASSERT_EQ(h.rows().size(), 3u);
    for (const auto& row : h.rows()) {
        ASSERT_EQ(row.size(), 3u);
        EXPECT_DOUBLE_EQ(row[0], 0.2);
        EXPECT_DOUBLE_EQ(row[2], 0.4);
    }
    EXPECT_EQ(h.times(), (std::vector<Date>{Date{2}, Date{3}, Date{4}}));

    // A fourth core changes the labels, and older values could not line up with the new rows, so
    // rows and times both start again with this one value.
    h.append(layout(3, 1, 0.5), Date{5});
    EXPECT_EQ(h.labels().size(), 4u);
    for (const auto& row : h.rows()) EXPECT_EQ(row.size(), 1u);
    EXPECT_EQ(h.times().size(), 1u);
}

TEST(CoreHistory, ZeroOrNegativeCapacityStaysEmpty) {
    // The rows still exist, one per core, but hold no values. The second append repeats the
    // layout, so it covers the path that does not restart the history.
    for (int64_t capacity : {0, -2}) {
        CoreHistory h(capacity);
        h.append(layout(2, 0, 0.5), Date{1});
        h.append(layout(2, 0, 0.5), Date{2});
        EXPECT_EQ(h.rows().size(), 2u);
        for (const auto& row : h.rows()) EXPECT_TRUE(row.empty());
        EXPECT_TRUE(h.times().empty());
        EXPECT_EQ(h.spanLabel(), "live");
    }
}

TEST(CoreHistory, SpanLabel) {
    // One idle core is enough, since only the times affect the span.
    auto history = [](std::vector<double> times) {
        CoreHistory h(100);
        for (double t : times) h.append(layout(1, 0, 0), Date{t});
        return h;
    };
    EXPECT_EQ(history({}).spanLabel(), "live");
    EXPECT_EQ(history({7}).spanLabel(), "live");
    // The span counts one average step more than last minus first, so that the newest value covers
    // time too: 0.5 s between two samples gives 1 s. Rounded to 5 s steps that would be 0, so the
    // label shows 5 as its least.
    const auto half = history({0, 0.5});
    EXPECT_DOUBLE_EQ(half.span(), 1.0);
    EXPECT_EQ(half.spanLabel(), "last 5 s");
    std::vector<double> ten;
    // Ten samples 2 s apart reach from 0 to 18; one more step makes 20.
    for (int i = 0; i < 10; ++i) ten.push_back(2.0 * i);
    EXPECT_DOUBLE_EQ(history(ten).span(), 20.0);
    EXPECT_EQ(history(ten).spanLabel(), "last 20 s");
    // Seconds round to the nearest 5: 117.4 / 5 is 23.48, so 23 steps or 115 s.
    EXPECT_EQ(history({0, 58.7}).spanLabel(), "last 115 s");  // span 117.4
    EXPECT_EQ(history({0, 75}).spanLabel(), "last 3 min");    // span 150: 2.5 rounds up
    EXPECT_EQ(history({0, 0.45}).spanLabel(), "live");        // span 0.9
    // A span that is not finite gives no number.
    EXPECT_EQ(history({0, 1e308, 1.7e308}).spanLabel(), "live");
}

}  // namespace
}  // namespace kestrovane
