/*
 * Checks how per-socket byte counters become bytes credited to processes, and how ancestor chains
 * of those processes are cached. The fake network session delivers added, described, counted and
 * removed events on its queue; SocketStats turns counter growth into credits, and take() hands
 * them over and empties them. Until the first query for all sockets completes, the stats are not
 * primed, and what a socket already carried is only a starting point. Most socket tests therefore
 * call take() once before sending events. The Lineage tests use the fake process table and clock
 * directly.
 */
#include "Core/Measurement/SocketStats.h"

#include <gtest/gtest.h>

#include "Core/Measurement/Lineage.h"
#include "tests/helpers/FakePlatform.h"

namespace socketStatsTests {

using namespace kestrovane;
using namespace kestrovane::testing;

namespace {

using Credits = std::map<int32_t, ByteCounts>;

// A negative epid means the effective owner is the same process as pid, so owner(0) describes a
// socket with no owner at all.
SocketDescription owner(int32_t pid, int32_t epid = -1, bool loopback = false) {
    SocketDescription d;
    d.pid = pid;
    d.epid = epid < 0 ? pid : epid;
    d.loopback = loopback;
    return d;
}

class SocketStatsTest : public ::testing::Test {
protected:
    // All three processes are alive at the start, because crediting depends on whether the
    // effective owner still lives. Process 42 is a child of 300; the other two hang directly below
    // 1.
    SocketStatsTest() {
        net.socketStatsAvailable = true;
        platform.processesFake.alive = std::set<int32_t>{300, 812, 42};
        platform.processesFake.parents = {{300, 1}, {812, 1}, {42, 300}};
    }

    std::unique_ptr<SocketStats> make() {
        auto stats = SocketStats::create(lineage, platform);
        EXPECT_TRUE(stats);
        return stats;
    }
    // Runs the events on the session's own queue, where real ones would arrive. ASSERT_TRUE needs
    // a function returning void, which is why this is a helper of its own.
    void onQueue(const std::function<void(FakeSocketSession&)>& fn) { ASSERT_TRUE(net.onSessionQueue(fn)); }

    FakePlatform platform;
    // Refers into platform, so it must stay declared after it; lineage below depends on the same
    // order.
    FakeNetwork& net = platform.networkFake;
    std::shared_ptr<Lineage> lineage = std::make_shared<Lineage>(platform);
};

}  // namespace

TEST_F(SocketStatsTest, AbsentWithoutPlatformStatistics) {
    net.socketStatsAvailable = false;
    EXPECT_FALSE(SocketStats::create(lineage, platform));
}

// The first query reports 10,000,000 and 20,000 bytes, which become the baseline. The next reports
// 500 and 100 more, and only that growth is credited.
TEST_F(SocketStatsTest, SocketFromBeforePrimingOnlyCountsLaterGrowth) {
    net.descriptions[1] = owner(300);
    net.onQueryAll = [](FakeSocketSession& s) {
        if (s.queries == 1) {
            s.add(1);
            s.count(1, 10'000'000, 20'000);
        } else {
            s.count(1, 10'000'500, 20'100);
        }
    };
    auto stats = make();
    EXPECT_EQ(stats->take(), (Credits{{300, {500, 100}}}));
    EXPECT_EQ(lineage->size(), 1u) << "a described owner is noted";
}

TEST_F(SocketStatsTest, SocketAfterPrimingCountsFromZero) {
    net.descriptions[7] = owner(300);
    auto stats = make();
    // An empty map means primed with nothing to credit; an absent result would mean not primed
    // yet.
    EXPECT_EQ(stats->take(), Credits{});
    onQueue([](FakeSocketSession& s) { s.add(7); });
    onQueue([](FakeSocketSession& s) { s.count(7, 4000, 0); });
    EXPECT_EQ(stats->take(), (Credits{{300, {4000, 0}}}));
    EXPECT_EQ(stats->take(), Credits{}) << "a take empties the credits";
}

// The totals 1000 and 3000 are cumulative, so 3000 bytes wait for an owner. The description raises
// the total to 3500, and its owner receives 3500, not the sum of the reports.
TEST_F(SocketStatsTest, CountsBeforeTheDescriptionWaitInPending) {
    auto stats = make();
    stats->take();
    onQueue([](FakeSocketSession& s) {
        s.add(3);
        s.count(3, 1000, 10);
        s.count(3, 3000, 30);
    });
    EXPECT_EQ(stats->take(), Credits{});
    onQueue([](FakeSocketSession& s) {
        auto d = owner(300);
        d.rxBytes = 3500;
        d.txBytes = 30;
        s.describe(3, d);
    });
    EXPECT_EQ(stats->take(), (Credits{{300, {3500, 30}}}));
}

TEST_F(SocketStatsTest, OwnerlessSocketIsIgnoredUntilANamedDescription) {
    auto stats = make();
    stats->take();
    onQueue([](FakeSocketSession& s) {
        s.add(4);
        s.describe(4, owner(0));
        // These 800 bytes are credited to nobody but still move the baseline, so process 42 later
        // gets 1000 - 800 = 200.
        s.count(4, 800, 0);
    });
    EXPECT_EQ(stats->take(), Credits{});
    const size_t notes = lineage->size();
    onQueue([](FakeSocketSession& s) {
        s.describe(4, owner(42));
        s.count(4, 1000, 5);
    });
    EXPECT_EQ(stats->take(), (Credits{{42, {200, 5}}}));
    EXPECT_EQ(lineage->size(), notes) << "a later description notes nothing";
}

TEST_F(SocketStatsTest, LoopbackSocketsAreIgnored) {
    auto stats = make();
    stats->take();
    onQueue([](FakeSocketSession& s) {
        s.add(5);
        s.describe(5, owner(300, -1, true));
        s.count(5, 9000, 9000);
    });
    EXPECT_EQ(stats->take(), Credits{});
}

TEST_F(SocketStatsTest, EffectiveOwnerWhileItLives) {
    auto stats = make();
    stats->take();
    onQueue([](FakeSocketSession& s) {
        s.add(6);
        s.describe(6, owner(300, 812));
        s.count(6, 100, 0);
    });
    EXPECT_EQ(stats->take(), (Credits{{812, {100, 0}}}));
    // The effective owner is gone, so growth falls back to the socket's pid: 250 - 100 = 150 for
    // 300. The choice is not fixed when the socket is described.
    platform.processesFake.alive = std::set<int32_t>{300};
    onQueue([](FakeSocketSession& s) { s.count(6, 250, 0); });
    EXPECT_EQ(stats->take(), (Credits{{300, {150, 0}}}));
}

TEST_F(SocketStatsTest, BackwardsCounterCreditsNothingAndKeepsTheHighest) {
    auto stats = make();
    stats->take();
    onQueue([](FakeSocketSession& s) {
        s.add(8);
        s.describe(8, owner(300));
        s.count(8, 1000, 1000);
        // Each direction stands alone: received bytes fall back and add nothing, while sent bytes
        // still gain 200. The next report of 1100 is measured against the highest value, 1000, and
        // adds 100 rather than 600.
        s.count(8, 500, 1200);
        s.count(8, 1100, 1200);
    });
    EXPECT_EQ(stats->take(), (Credits{{300, {1100, 1200}}}));
}

TEST_F(SocketStatsTest, RemovedSocketDropsItsPendingBytes) {
    auto stats = make();
    stats->take();
    onQueue([](FakeSocketSession& s) {
        s.add(9);
        s.count(9, 700, 0);
        s.remove(9);
        // A description arriving after the removal must not revive the socket, so neither the 700
        // waiting bytes nor the later count is credited.
        s.describe(9, owner(300));
        s.count(9, 900, 0);
    });
    EXPECT_EQ(stats->take(), Credits{});
}

TEST_F(SocketStatsTest, TakeBeforePrimingKeepsTheCredits) {
    net.completeQueries = false;
    net.descriptions[1] = owner(300);
    net.descriptions[1].rxBytes = 100;  // the starting point: reported before priming
    auto stats = make();
    onQueue([](FakeSocketSession& s) { s.add(1); });
    onQueue([](FakeSocketSession& s) { s.count(1, 600, 0); });
    EXPECT_FALSE(stats->take()) << "not primed: nothing, after waiting for the query at most half a second";
    // Completing the held query primes the stats. The growth from 100 to 600 was recorded earlier
    // and must have survived the failed take.
    onQueue([](FakeSocketSession& s) { s.releaseHeld(); });
    net.completeQueries = true;
    EXPECT_EQ(stats->take(), (Credits{{300, {500, 0}}}));
}

TEST_F(SocketStatsTest, DestroyedStatsCloseTheSessionAndIgnoreLateEvents) {
    auto stats = make();
    EXPECT_TRUE(net.sessionOpen());
    stats.reset();
    EXPECT_FALSE(net.sessionOpen());
    // The fake still holds the callbacks after the stats are gone. Nothing is expected of these
    // calls except that they return without touching the destroyed object.
    net.lastEvents.added(1);
    net.lastEvents.counted(1, SocketCounts{5, 5});
    net.lastEvents.removed(1);
}

// --- Lineage ---

class LineageTest : public ::testing::Test {
protected:
    FakePlatform platform;
    FakeProcesses& procs = platform.processesFake;
};

// Process 1 ends the walk and is left out. The responsible process goes last, and only if it is
// neither in the chain already nor the process itself.
TEST_F(LineageTest, ChainFollowsParentsAndAddsTheResponsibleProcess) {
    procs.parents = {{50, 40}, {40, 30}, {30, 1}};
    EXPECT_EQ(Lineage::chain(50, platform), (std::vector<int32_t>{40, 30}));
    procs.responsibleLookup = true;
    procs.responsible = {{50, 700}, {40, 30}, {30, 30}};
    EXPECT_EQ(Lineage::chain(50, platform), (std::vector<int32_t>{40, 30, 700}));
    EXPECT_EQ(Lineage::chain(40, platform), (std::vector<int32_t>{30})) << "already in the chain";
    EXPECT_EQ(Lineage::chain(30, platform), std::vector<int32_t>{}) << "launchd child; responsible is itself";
}

TEST_F(LineageTest, ChainStopsAfterTwelveAndAtCycles) {
    for (int32_t p = 100; p < 130; ++p) procs.parents[p] = p + 1;
    const auto chain = Lineage::chain(100, platform);
    ASSERT_EQ(chain.size(), 12u);
    EXPECT_EQ(chain.front(), 101);
    EXPECT_EQ(chain.back(), 112);

    // A cycle ends at the first process seen before, and the starting process counts as seen: 20
    // to 21 and back gives only 21.
    procs.parents = {{10, 11}, {11, 12}, {12, 11}};
    EXPECT_EQ(Lineage::chain(10, platform), (std::vector<int32_t>{11, 12}));
    procs.parents = {{20, 21}, {21, 20}};
    EXPECT_EQ(Lineage::chain(20, platform), (std::vector<int32_t>{21}));
}

TEST_F(LineageTest, NoteComputesAChainOnce) {
    Lineage lineage(platform);
    procs.parents = {{50, 40}, {40, 1}};
    lineage.note(50);
    // The parent changes after the first note, yet the cached chain must still say 40. Processes 1
    // and 0 are never stored.
    procs.parents[50] = 41;
    lineage.note(50);
    EXPECT_EQ(lineage.cachedChain(50), std::vector<int32_t>{40});
    lineage.note(1);
    lineage.note(0);
    EXPECT_EQ(lineage.size(), 1u);
    EXPECT_EQ(lineage.cachedChain(99), std::vector<int32_t>{});
}

TEST_F(LineageTest, PruneAtMostOnceAMinute) {
    Lineage lineage(platform);
    procs.alive = std::set<int32_t>{50, 60};
    lineage.note(50);
    lineage.note(60);
    platform.clockFake.uptimeValue += 61;
    procs.alive = std::set<int32_t>{50};
    lineage.prune();
    EXPECT_EQ(lineage.size(), 1u);
    // Noting does not check that the process lives, so 60 comes back although it is no longer in
    // the alive set.
    lineage.note(60);
    procs.alive = std::set<int32_t>{};
    platform.clockFake.uptimeValue += 30;
    lineage.prune();
    EXPECT_EQ(lineage.size(), 2u) << "within a minute of the last prune";
    // Now exactly 60 seconds have passed since the last prune, which is enough for the next one to
    // run.
    platform.clockFake.uptimeValue += 30;
    lineage.prune();
    EXPECT_EQ(lineage.size(), 0u);
}

}  // namespace socketStatsTests
