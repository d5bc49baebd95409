/*
 * Checks how network byte counts become bytes per second for each process, using a fake clock,
 * fake socket statistics and scripted tool output. A take stores cumulative counts, and a later
 * take divides the growth by the time between them, so the tests call sample() once, move counts
 * and clock, and sample again. With socket statistics, the sampler adds socket traffic to the
 * channel traffic read from the tool, then credits exited processes to living ancestors. Without
 * them, it works from the tool's totals alone. The static steps (folding, parsing, rates) are also
 * tested without a sampler.
 */
#include "Core/Measurement/NetworkSampler.h"

#include <gtest/gtest.h>

#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace networkSamplerTests {

using namespace kestrovane;
using namespace kestrovane::testing;
using Traffic = NetworkSampler::Traffic;
using Rates = NetworkSampler::Rates;
using Totals = NetworkSampler::Totals;

namespace {

// Both ids name the same process, so the expected rates do not depend on which of the two the
// sampler charges.
SocketDescription owner(int32_t pid) {
    SocketDescription d;
    d.pid = pid;
    d.epid = pid;
    return d;
}

// A sampler over fake socket statistics whose sockets the test feeds between takes.
class NetworkSamplerTest : public ::testing::Test {
protected:
    // Runs before a test builds its sampler, which reports right after construction whether socket
    // statistics are available.
    NetworkSamplerTest() {
        platform.networkFake.socketStatsAvailable = true;
        platform.processesFake.alive = std::set<int32_t>{10, 20, 25, 300};
    }

    void advance(double s) { platform.clockFake.uptimeValue += s; }
    // Adds socket `id` of `pid` and moves its cumulative counts to rx/tx.
    void socket(SocketSourceId id, int32_t pid, uint64_t rx, uint64_t tx) {
        // The description is stored before the socket is added, so it is there when the session
        // asks for it. Tests take once before feeding sockets, so these counts land after the
        // baseline.
        platform.networkFake.descriptions[id] = owner(pid);
        ASSERT_TRUE(platform.networkFake.onSessionQueue([&](FakeSocketSession& s) {
            // A repeated id is not added twice; a second call for the same socket only moves its
            // counts.
            if (std::find(s.descriptionRequests.begin(), s.descriptionRequests.end(), id) == s.descriptionRequests.end())
                s.add(id);
        }));
        ASSERT_TRUE(platform.networkFake.onSessionQueue([&](FakeSocketSession& s) { s.count(id, rx, tx); }));
    }
    size_t nettopRuns() {
        size_t n = 0;
        // The comparison adds 1 for each recorded call to the tool and 0 for calls to other tools.
        for (const auto& c : platform.toolsFake.calls) n += c.path == ChannelFlows::toolPath;
        return n;
    }

    FakePlatform platform;
};

}  // namespace

TEST_F(NetworkSamplerTest, TakesAtLeastTwoSecondsApartAndTheFirstOnlyStarts) {
    NetworkSampler sampler(platform);
    ASSERT_TRUE(sampler.hasSocketStats());
    const std::set<int32_t> living{300};
    EXPECT_FALSE(sampler.sample(living));
    EXPECT_EQ(nettopRuns(), 1u);

    socket(1, 300, 6000, 3000);
    advance(1);
    EXPECT_FALSE(sampler.sample(living));
    EXPECT_EQ(nettopRuns(), 1u) << "too soon: no new measurement";

    advance(2);
    const auto rates = sampler.sample(living);
    ASSERT_TRUE(rates);
    // 6000 / 3 = 2000 and 3000 / 3 = 1000. The refused call at 1 second must not move the
    // baseline, or the divisor would be 2.
    EXPECT_EQ(*rates, (Rates{{300, Traffic{2000, 1000}}})) << "over the 3 seconds since the first take";
    EXPECT_EQ(nettopRuns(), 2u);

    advance(1);
    EXPECT_EQ(sampler.sample(living), rates) << "served again within 2 seconds";
}

TEST_F(NetworkSamplerTest, LongPauseRestarts) {
    NetworkSampler sampler(platform);
    const std::set<int32_t> living{300};
    sampler.sample(living);
    socket(1, 300, 1000, 0);
    advance(25);
    EXPECT_FALSE(sampler.sample(living)) << "bytes of a long pause are dropped";
    // The take after the pause became the new baseline, so only the growth since then counts:
    // (1600 - 1000) / 3 = 200 in and 300 / 3 = 100 out.
    socket(1, 300, 1600, 300);
    advance(3);
    EXPECT_EQ(sampler.sample(living), (Rates{{300, Traffic{200, 100}}}));
}

TEST_F(NetworkSamplerTest, ChannelCreditsAddToTheSockets) {
    auto flows = [](uint64_t rx20, uint64_t rx300) {
        return ",bytes_in,bytes_out,arch,\nagent.20,0,0,,\nch a<->b," + std::to_string(rx20) +
               ",0,ch,\nmail.300,0,0,,\nch c<->d," + std::to_string(rx300) + ",0,ch,\n";
    };
    platform.toolsFake.script(ChannelFlows::toolPath, flows(100, 100));
    NetworkSampler sampler(platform);
    const std::set<int32_t> living{20, 300};
    sampler.sample(living);
    socket(1, 300, 400, 200);
    platform.toolsFake.script(ChannelFlows::toolPath, flows(300, 700));
    advance(2);
    // Process 20 has channel bytes only: (300 - 100) / 2 = 100. Process 300 gets (700 - 100) / 2 =
    // 300 from its channel plus 400 / 2 = 200 from its socket.
    EXPECT_EQ(sampler.sample(living), (Rates{{20, Traffic{100, 0}}, {300, Traffic{500, 100}}}));
    EXPECT_EQ(sampler.lineage().size(), 2u) << "every process of the flows is noted";
}

TEST_F(NetworkSamplerTest, NothingUntilTheStatisticsArePrimed) {
    platform.networkFake.completeQueries = false;
    NetworkSampler sampler(platform);
    const std::set<int32_t> living{300};
    EXPECT_FALSE(sampler.sample(living));
    advance(3);
    EXPECT_FALSE(sampler.sample(living)) << "unprimed statistics give no tally";
}

TEST_F(NetworkSamplerTest, PruneBeforeFoldLeavesExitedTrafficUnderItsOwnId) {
    // Process 30 exited; its parent 20 lives. Until the lineage is pruned its traffic goes to 20.
    platform.processesFake.parents = {{30, 20}, {20, 1}};
    NetworkSampler sampler(platform);  // the lineage's prune clock starts now
    const std::set<int32_t> living{20};
    // Uses up most of the time before the prune without a long gap between takes, which would
    // restart the measurement: the later gaps are 15 and 10 seconds.
    advance(40);
    sampler.sample(living);
    socket(1, 30, 200, 0);
    advance(15);
    EXPECT_EQ(sampler.sample(living), (Rates{{20, Traffic{200.0 / 15, 0}}}));
    platform.processesFake.alive = std::set<int32_t>{20};
    socket(1, 30, 350, 0);
    advance(10);  // 65 seconds after the lineage began: this take prunes
    // (350 - 200) / 10 = 15, now under 30 itself because the link to parent 20 is gone.
    EXPECT_EQ(sampler.sample(living), (Rates{{30, Traffic{15, 0}}}));
}

TEST(NetworkSamplerFoldTest, ExitedProcessesGoToTheirFirstLivingAncestor) {
    const Rates rates{{10, {1, 2}}, {30, {3, 4}}, {40, {5, 6}}};
    auto ancestors = [](int32_t pid) { return pid == 30 ? std::vector<int32_t>{25, 20} : std::vector<int32_t>{}; };
    // 25 is the nearer ancestor of 30 but is not living, so 20 gets the traffic. 40 has no known
    // ancestors and keeps its own entry.
    EXPECT_EQ(NetworkSampler::fold(rates, {10, 20}, ancestors), (Rates{{10, {1, 2}}, {20, {3, 4}}, {40, {5, 6}}}));
    // With no living processes given, nothing is moved.
    EXPECT_EQ(NetworkSampler::fold(rates, {}, ancestors), rates);
    // Folded traffic is added to what the ancestor already has, not written over it.
    EXPECT_EQ(NetworkSampler::fold({{30, {3, 4}}, {20, {1, 1}}}, {20}, ancestors), (Rates{{20, {4, 5}}}));
}

TEST(NetworkSamplerParseTest, SplitListing) {
    const auto [in, out] = NetworkSampler::parseSplit(readText(fixturesDir() / "network/nettop/split.txt"));
    EXPECT_EQ(in, (Totals{{420, 1000}, {7, 15}}));
    EXPECT_EQ(out, (Totals{{420, 200}, {7, 26}}));
}

TEST(NetworkSamplerParseTest, RatesFromTotals) {
    // The older totals come first. 1 went down and reads 0, 2 gives (300 - 100) / 2 = 100, 3 is
    // new and reads 0, and 9 has gone and is left out.
    EXPECT_EQ(NetworkSampler::rates({{1, 5000}, {2, 100}, {9, 1}}, {{1, 4000}, {2, 300}, {3, 50}}, 2.0),
              (std::map<int32_t, double>{{1, 0}, {2, 100}, {3, 0}}));
    EXPECT_TRUE(NetworkSampler::rates({{1, 1}}, {{1, 5}}, 0).empty());
}

TEST(NetworkSamplerFallbackTest, NettopTotalsWithoutSocketStatistics) {
    FakePlatform platform;
    auto script = [&](const std::string& text) { platform.toolsFake.script(ChannelFlows::toolPath, text); };
    NetworkSampler sampler(platform);
    ASSERT_FALSE(sampler.hasSocketStats());
    const std::set<int32_t> living{420, 7};

    script("mail.420,1000,200,\n");
    EXPECT_FALSE(sampler.sample(living));
    ASSERT_EQ(platform.toolsFake.calls.size(), 1u);
    EXPECT_EQ(platform.toolsFake.calls[0].arguments, NetworkSampler::fallbackArguments());
    EXPECT_EQ(platform.toolsFake.calls[0].timeout, 3.0);

    script("mail.420,1800,400,\nb.7,50,50,\n");
    platform.clockFake.uptimeValue += 3;
    EXPECT_FALSE(sampler.sample(living)) << "within 4 seconds: the stored (absent) rates";
    EXPECT_EQ(platform.toolsFake.calls.size(), 1u);

    platform.clockFake.uptimeValue += 1;
    // (1800 - 1000) / 4 = 200 and (400 - 200) / 4 = 50. Process 7 has no earlier total, so it
    // starts at 0 rather than at its whole count.
    EXPECT_EQ(sampler.sample(living), (Rates{{420, {200, 50}}, {7, {0, 0}}}));

    platform.clockFake.uptimeValue += 25;
    EXPECT_FALSE(sampler.sample(living)) << "after a long gap only a new start";
    script("mail.420,1900,400,\n");
    platform.clockFake.uptimeValue += 5;
    // The baseline is the 1800 read after the long gap: (1900 - 1800) / 5 = 20.
    EXPECT_EQ(sampler.sample(living), (Rates{{420, {20, 0}}}));

    script("garbage\n");
    platform.clockFake.uptimeValue += 5;
    EXPECT_FALSE(sampler.sample(living));
    script("mail.420,2000,400,\n");
    platform.clockFake.uptimeValue += 5;
    EXPECT_FALSE(sampler.sample(living)) << "unreadable output forgot the totals";
}

}  // namespace networkSamplerTests
