/*
 * Checks how bytes are credited to processes from successive text listings of network flows.
 * Parsing turns a listing into flows keyed by process id and label, and crediting compares two
 * such listings and sums the differences per process. The stateful part runs the tool through a
 * fake platform and keeps the latest listing as the baseline for the next call, so the order of
 * the scripted outputs matters.
 */
#include "Core/Measurement/ChannelFlows.h"

#include <gtest/gtest.h>

#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace channelFlowsTests {

using namespace kestrovane;
using namespace kestrovane::testing;
using Flow = ChannelFlows::Flow;
using Credits = std::map<int32_t, ByteCounts>;

namespace {

const std::string header = ",bytes_in,bytes_out,arch,\n";

// The process line carries zero counts and the flow line the real ones, so credited bytes can only
// stem from the flow. The flow belongs to the process line above it.
std::string listing(int32_t pid, uint64_t rx, uint64_t tx) {
    return header + "mail." + std::to_string(pid) + ",0,0,,\n" + "tcp4 a<->b," + std::to_string(rx) + "," +
           std::to_string(tx) + ",ch,\n";
}

}  // namespace

TEST(ChannelFlowsTest, NoHeaderNoListing) {
    EXPECT_FALSE(ChannelFlows::parse(""));
    EXPECT_FALSE(ChannelFlows::parse("mail.512,1000,200,,\ntcp4 a<->b,1,1,ch,\n"));
    // A header with nothing below it is a valid, empty listing, unlike text without a header,
    // which gives no listing.
    EXPECT_EQ(ChannelFlows::parse(header), ChannelFlows::Listing{});
}

TEST(ChannelFlowsTest, ProcessAndFlowLines) {
    auto parsed = ChannelFlows::parse("\n" + header + "mail.512,1000,200,,\n\ntcp4 a<->b,1000,200,ch,\n");
    ASSERT_TRUE(parsed);
    // The process line's own 1000 and 200 are not added to the flow's, otherwise the traffic would
    // count twice. Blank lines before the header and between rows are ignored.
    EXPECT_EQ(*parsed, (ChannelFlows::Listing{{"512 tcp4 a<->b", Flow{512, 1000, 200}}}));
}

TEST(ChannelFlowsTest, FixtureSkipsEveryUnreadableLine) {
    // Flows before any process, after a process without an id, without "<->", with another last field or a
    // count that is not a number are skipped; a label may hold commas; flows of one key are summed.
    auto parsed = ChannelFlows::parse(readText(fixturesDir() / "network/nettop/flows.txt"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (ChannelFlows::Listing{
                           {"512 utun4 fe80::1%utun4.1024<->fe80::2%utun4.1024", Flow{512, 1000, 200}},
                           {"777 en0 10.0.0.9:6000<->1.1.1.1:443", Flow{777, 305, 46}},
                       }));
}

TEST(ChannelFlowsTest, CreditDifferencesAndWholeCounts) {
    // The flow of process 600 is in none of the later listings, and no case expects a credit for
    // it.
    const ChannelFlows::Listing before{{"512 f", Flow{512, 1000, 200}}, {"600 gone", Flow{600, 5, 5}}};
    struct Case {
        ChannelFlows::Listing now;
        Credits expected;
    };
    // One count going backwards makes both count whole: the second case credits 300 sent bytes,
    // not 300 - 200. The last case adds a new flow's 40 and 2 to an old flow's growth of 10 and 0,
    // giving 50 and 2.
    const std::vector<Case> cases{
        {{{"512 f", Flow{512, 1500, 200}}}, {{512, {500, 0}}}},
        {{{"512 f", Flow{512, 800, 300}}}, {{512, {800, 300}}}},      // went backwards: all of it
        {{{"512 f", Flow{513, 1000, 200}}}, {{513, {1000, 200}}}},    // another owner under the key
        {{{"512 f", Flow{512, 1000, 200}}}, {}},                      // nothing moved
        {{{"512 new", Flow{512, 40, 2}}, {"512 f", Flow{512, 1010, 200}}}, {{512, {50, 2}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ChannelFlows::credit(before, c.now), c.expected);
}

TEST(ChannelFlowsTest, TakeRestartsAndUnreadableListings) {
    FakePlatform platform;
    ChannelFlows flows(platform);
    std::set<int32_t> noted;
    auto note = [&](int32_t pid) { noted.insert(pid); };

    platform.toolsFake.script(ChannelFlows::toolPath, listing(512, 1000, 200));
    // The first listing only sets the baseline, since its totals may cover traffic from before the
    // measurement. The process id is reported through the callback even so.
    EXPECT_EQ(flows.take(false, note), Credits{}) << "no previous listing";
    EXPECT_EQ(noted, std::set<int32_t>{512});
    ASSERT_EQ(platform.toolsFake.calls.size(), 1u);
    EXPECT_EQ(platform.toolsFake.calls[0].arguments, ChannelFlows::arguments());
    EXPECT_EQ(platform.toolsFake.calls[0].timeout, 3.0);

    platform.toolsFake.script(ChannelFlows::toolPath, listing(512, 1500, 260));
    // 1500 - 1000 = 500 received and 260 - 200 = 60 sent.
    EXPECT_EQ(flows.take(false, note), (Credits{{512, {500, 60}}}));

    platform.toolsFake.script(ChannelFlows::toolPath, listing(512, 2000, 300));
    EXPECT_EQ(flows.take(true, note), Credits{}) << "a restart credits nothing";
    platform.toolsFake.script(ChannelFlows::toolPath, listing(512, 2100, 300));
    // The difference is taken from the 2000 stored during the restart, so 100 bytes are credited
    // and not the 600 since the listing before it.
    EXPECT_EQ(flows.take(false, note), (Credits{{512, {100, 0}}})) << "but keeps the listing";

    // This output lacks the header, so it can't be parsed and the stored listing is dropped with
    // it.
    platform.toolsFake.script(ChannelFlows::toolPath, "nettop: unknown option\n");
    EXPECT_EQ(flows.take(false, note), Credits{});
    EXPECT_FALSE(flows.last());
    platform.toolsFake.script(ChannelFlows::toolPath, listing(512, 9000, 900));
    // Measuring from the listing before the failure would credit 6900 received bytes in one step.
    EXPECT_EQ(flows.take(false, note), Credits{}) << "after an unreadable listing only a new start";
}

TEST(ChannelFlowsTest, MissingToolCreditsNothing) {
    FakePlatform platform;  // nettop is not installed
    ChannelFlows flows(platform);
    bool noted = false;
    EXPECT_EQ(flows.take(false, [&](int32_t) { noted = true; }), Credits{});
    // The second call shows that a failed run leaves no baseline behind.
    EXPECT_EQ(flows.take(false, [&](int32_t) { noted = true; }), Credits{});
    EXPECT_FALSE(noted);
    EXPECT_FALSE(flows.last());
}

}  // namespace channelFlowsTests
