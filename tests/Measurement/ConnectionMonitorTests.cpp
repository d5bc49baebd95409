/*
 * Checks how network path updates and interface byte counters become a connection description and
 * a transfer rate. A monitor receives paths through a handler, and each sample reads the counters
 * of the chosen interface and compares them with those stored by the sample before. Time and
 * counters are set by hand on the fake platform, so a test must deliver a path, sample once for a
 * baseline, advance the clock and sample again to see a rate. The remaining tests cover Wi-Fi
 * details, display names, the monitor's lifetime and the JSON form of the records.
 */
#include "Core/Measurement/ConnectionMonitor.h"

#include <gtest/gtest.h>

#include "tests/helpers/FakePlatform.h"

namespace connectionMonitorTests {

using namespace kestrovane;
using namespace kestrovane::testing;
using Type = NetworkInterface::Type;

namespace {

NetworkPath satisfied(std::vector<NetworkInterface> interfaces, bool expensive = false, bool constrained = false) {
    NetworkPath p;
    p.status = NetworkPath::Status::satisfied;
    p.availableInterfaces = std::move(interfaces);
    p.isExpensive = expensive;
    p.isConstrained = constrained;
    return p;
}

class ConnectionMonitorTest : public ::testing::Test {
protected:
    FakePlatform platform;
    // Refers into the platform member, so it must stay declared after it: members are initialised
    // in declaration order.
    FakeNetwork& net = platform.networkFake;

    // Sets running totals, not increments; a later call replaces the earlier figures for that
    // interface.
    void setCounters(const std::string& name, uint64_t in, uint64_t out, uint64_t baud = 0) {
        net.counters[name] = InterfaceCounters{in, out, baud};
    }
    // Uptime moves only through this helper, so two samples without it in between fall on the same
    // instant.
    void advance(double seconds) { platform.clockFake.uptimeValue += seconds; }
};

}  // namespace

TEST_F(ConnectionMonitorTest, NothingBeforeTheFirstPathDelivery) {
    ConnectionMonitor monitor(platform);
    // Counters are available here, so the empty status is due to the missing path alone.
    setCounters("en0", 1, 1);
    EXPECT_EQ(monitor.sample(), NetworkStatus{});
}

TEST_F(ConnectionMonitorTest, FirstSampleHasNoThroughputTheNextHasOne) {
    ConnectionMonitor monitor(platform);
    net.deliver(satisfied({{"en0", Type::wiredEthernet}}));
    setCounters("en0", 1000, 500);
    auto first = monitor.sample();
    ASSERT_TRUE(first.connection);
    EXPECT_EQ(first.connection->interface, "en0");
    EXPECT_EQ(first.connection->kind, Connection::Kind::ethernet);
    EXPECT_EQ(first.connection->name, "Ethernet");
    EXPECT_FALSE(first.throughput);

    advance(2.0);
    setCounters("en0", 7000, 1500);
    auto second = monitor.sample();
    ASSERT_TRUE(second.throughput);
    // Rates come first, then raw bytes and seconds: (7000 - 1000) / 2 s = 3000 down and (1500 -
    // 500) / 2 s = 500 up.
    EXPECT_EQ(*second.throughput, (Throughput{3000, 500, 6000, 1000, 2.0}));
    EXPECT_DOUBLE_EQ(second.throughput->total(), 3500);
}

TEST_F(ConnectionMonitorTest, UnsatisfiedPathForgetsTheCounters) {
    ConnectionMonitor monitor(platform);
    const auto path = satisfied({{"en0", Type::wiredEthernet}});
    net.deliver(path);
    setCounters("en0", 1000, 500);
    monitor.sample();

    NetworkPath down = path;
    down.status = NetworkPath::Status::unsatisfied;
    net.deliver(down);
    advance(1);
    // A path that is down yields a wholly empty status, even though the path still lists its
    // interface and the counters still exist.
    EXPECT_EQ(monitor.sample(), NetworkStatus{});

    net.deliver(path);
    advance(1);
    // Against the old baseline these counters would show 1000 bytes down, so an absent rate proves
    // that the baseline was dropped.
    setCounters("en0", 2000, 600);
    auto after = monitor.sample();
    EXPECT_TRUE(after.connection);
    EXPECT_FALSE(after.throughput) << "the counters before the gap must not be used";
}

TEST_F(ConnectionMonitorTest, OnlyOtherInterfaceTypesGiveNoConnection) {
    ConnectionMonitor monitor(platform);
    // Loopback and other interfaces can't carry the connection by themselves, even on a satisfied
    // path.
    net.deliver(satisfied({{"lo0", Type::loopback}, {"utun2", Type::other}}));
    setCounters("lo0", 1, 1);
    EXPECT_EQ(monitor.sample(), NetworkStatus{});
}

TEST_F(ConnectionMonitorTest, VpnFollowsTheFirstInterfaceName) {
    struct Case {
        std::string first;
        bool vpn;
    };
    // The flag depends on the name prefix of the first listed interface, and the match is
    // case-sensitive, as "Utun3" shows. The connection itself is still described by en0, the first
    // interface of a usable type.
    for (const auto& c : std::vector<Case>{{"utun3", true}, {"ipsec0", true}, {"ppp0", true}, {"tun0", true},
                                           {"tap0", true}, {"wg0", true}, {"en5", false}, {"Utun3", false}}) {
        std::map<std::string, std::string> names;
        auto conn = ConnectionMonitor::connection(satisfied({{c.first, Type::other}, {"en0", Type::wifi}}), names,
                                                  platform);
        ASSERT_TRUE(conn) << c.first;
        EXPECT_EQ(conn->interface, "en0") << c.first;
        EXPECT_EQ(conn->kind, Connection::Kind::wifi);
        EXPECT_EQ(conn->vpn, c.vpn) << c.first;
    }
}

TEST_F(ConnectionMonitorTest, SwitchingInterfaceRestartsTheRate) {
    ConnectionMonitor monitor(platform);
    net.deliver(satisfied({{"en0", Type::wiredEthernet}}));
    setCounters("en0", 1000, 1000);
    setCounters("en1", 50, 50);
    monitor.sample();
    advance(1);
    net.deliver(satisfied({{"en1", Type::wifi}}));
    // The stored counters belong to en0, and subtracting them from those of en1 would be
    // meaningless. This sample only records the baseline for en1.
    auto switched = monitor.sample();
    ASSERT_TRUE(switched.connection);
    EXPECT_EQ(switched.connection->interface, "en1");
    EXPECT_FALSE(switched.throughput);
    advance(1);
    setCounters("en1", 150, 70);
    auto next = monitor.sample();
    ASSERT_TRUE(next.throughput);
    // Measured from the 50 and 50 read at the switch: 150 - 50 = 100 and 70 - 50 = 20.
    EXPECT_EQ(next.throughput->downBytes, 100u);
    EXPECT_EQ(next.throughput->upBytes, 20u);
}

TEST_F(ConnectionMonitorTest, CountersGoingBackwardsCountZeroForThatDirection) {
    ConnectionMonitor monitor(platform);
    net.deliver(satisfied({{"en0", Type::wiredEthernet}}));
    setCounters("en0", 5000, 100);
    monitor.sample();
    advance(2);
    setCounters("en0", 4000, 300);
    auto s = monitor.sample();
    ASSERT_TRUE(s.throughput);
    // A counter can fall when it is reset, and an unsigned 4000 - 5000 would wrap to a huge
    // number. The other direction is still counted: 300 - 100 = 200.
    EXPECT_EQ(s.throughput->downBytes, 0u);
    EXPECT_EQ(s.throughput->down, 0.0);
    EXPECT_EQ(s.throughput->upBytes, 200u);
}

TEST_F(ConnectionMonitorTest, SameInstantGivesNoRateButKeepsTheNewCounters) {
    ConnectionMonitor monitor(platform);
    net.deliver(satisfied({{"en0", Type::wiredEthernet}}));
    setCounters("en0", 1000, 0);
    monitor.sample();
    setCounters("en0", 3000, 0);
    // No time has passed, so a rate would mean dividing by zero.
    EXPECT_FALSE(monitor.sample().throughput);
    advance(1);
    setCounters("en0", 3500, 0);
    auto s = monitor.sample();
    ASSERT_TRUE(s.throughput);
    // 3500 - 3000 = 500; keeping the first baseline would have given 2500.
    EXPECT_EQ(s.throughput->downBytes, 500u) << "measured from the counters stored at dt 0";
}

TEST_F(ConnectionMonitorTest, MissingCountersClearTheRate) {
    ConnectionMonitor monitor(platform);
    net.deliver(satisfied({{"en0", Type::wiredEthernet}}));
    setCounters("en0", 1000, 0);
    monitor.sample();
    net.counters.clear();
    advance(1);
    auto s = monitor.sample();
    // Losing the counters costs only the rate; the connection comes from the path and stays.
    EXPECT_TRUE(s.connection);
    EXPECT_FALSE(s.throughput);
    setCounters("en0", 2000, 0);
    advance(1);
    // The gap also discarded the old 1000, so these counters start a new baseline rather than
    // showing a rate over two seconds.
    EXPECT_FALSE(monitor.sample().throughput);
}

TEST_F(ConnectionMonitorTest, LinkRateFromTheBaudRate) {
    struct Case {
        uint64_t baud;
        std::optional<double> mbps;
    };
    // Bits per second are divided by 1,000,000. Zero and 4'294'967'295, the largest 32-bit value,
    // are not taken as rates.
    for (const auto& c : std::vector<Case>{{0, std::nullopt}, {4'294'967'295ull, std::nullopt},
                                           {1'000'000'000ull, 1000.0}, {2'500'000'000ull, 2500.0}}) {
        // A new monitor for each case keeps the stored state of one case out of the next.
        ConnectionMonitor monitor(platform);
        net.deliver(satisfied({{"en0", Type::wiredEthernet}}));
        setCounters("en0", 0, 0, c.baud);
        auto s = monitor.sample();
        ASSERT_TRUE(s.connection);
        EXPECT_EQ(s.connection->linkMbps, c.mbps) << c.baud;
    }
}

TEST_F(ConnectionMonitorTest, WiFiDetailsAndSignalWords) {
    struct Case {
        int64_t rssi;
        std::optional<std::string> word;
    };
    // Each pair of neighbours marks the edge between two words: strong down to -55, good down to
    // -67, fair down to -75, weak below. A signal of 0 counts as no reading, so it gets no word.
    for (const auto& c : std::vector<Case>{{0, std::nullopt},
                                           {-40, "strong"},
                                           {-55, "strong"},
                                           {-56, "good"},
                                           {-67, "good"},
                                           {-68, "fair"},
                                           {-75, "fair"},
                                           {-76, "weak"}}) {
        ConnectionMonitor monitor(platform);
        net.deliver(satisfied({{"en0", Type::wifi}}));
        net.wifi["en0"] = WiFiInterface{"en0", 866.7, c.rssi, -92, 2};
        // The Wi-Fi rate wins over any baud rate.
        setCounters("en0", 0, 0, 100'000'000);
        auto s = monitor.sample();
        ASSERT_TRUE(s.connection);
        EXPECT_EQ(s.connection->name, "Wi-Fi");
        // The baud rate set above would have given 100 Mbps.
        EXPECT_EQ(s.connection->linkMbps, 866.7);
        EXPECT_EQ(s.connection->noise, -92);
        EXPECT_EQ(s.connection->band, "5 GHz");
        EXPECT_EQ(s.connection->rssi.has_value(), c.rssi != 0);
        EXPECT_EQ(s.connection->signalWord(), c.word) << c.rssi;
    }
}

TEST_F(ConnectionMonitorTest, WiFiFallsBackToTheDefaultInterfaceAndMapsBands) {
    for (auto [band, text] : std::vector<std::pair<int64_t, std::optional<std::string>>>{
             {1, "2.4 GHz"}, {2, "5 GHz"}, {3, "6 GHz"}, {4, std::nullopt}}) {
        Connection c;
        c.interface = "en9";
        c.kind = Connection::Kind::wifi;
        // No Wi-Fi entry exists for en9, so the details come from the default interface en1. Its
        // zero rate and zero noise stand for missing values, and a band number without a mapping
        // leaves the band absent.
        net.defaultWiFi = WiFiInterface{"en1", 0, -60, 0, band};
        ConnectionMonitor::addWiFi(c, platform);
        EXPECT_EQ(c.band, text);
        EXPECT_FALSE(c.linkMbps) << "a zero rate is no rate";
        EXPECT_EQ(c.rssi, -60);
        EXPECT_FALSE(c.noise);
    }
    // Wi-Fi without a counter entry still gets its details.
    ConnectionMonitor monitor(platform);
    net.deliver(satisfied({{"en0", Type::wifi}}));
    net.counters.clear();
    auto s = monitor.sample();
    ASSERT_TRUE(s.connection);
    // The default Wi-Fi interface set in the loop is still in place and supplies this -60, as en0
    // has no entry of its own.
    EXPECT_EQ(s.connection->rssi, -60);
    EXPECT_FALSE(s.throughput);
}

TEST_F(ConnectionMonitorTest, DisplayNamesAndFallbacks) {
    std::map<std::string, std::string> names;
    auto cell = ConnectionMonitor::connection(satisfied({{"pdp_ip0", Type::cellular}}, true), names, platform);
    ASSERT_TRUE(cell);
    // Without a display name the interface name itself is shown.
    EXPECT_EQ(cell->name, "pdp_ip0");
    EXPECT_EQ(cell->kind, Connection::Kind::cellular);
    EXPECT_TRUE(cell->expensive);
    EXPECT_TRUE(cell->metered());

    net.names = std::vector<InterfaceName>{{"en0", "Thunderbolt Ethernet"}, {std::nullopt, "Nameless"}, {"en1", std::nullopt}};
    // Emptied so that the size checked below counts only entries from the new list.
    names.clear();
    auto eth = ConnectionMonitor::connection(satisfied({{"en0", Type::wiredEthernet}}, false, true), names, platform);
    ASSERT_TRUE(eth);
    EXPECT_EQ(eth->name, "Thunderbolt Ethernet");
    EXPECT_TRUE(eth->constrained);
    // The entry without an interface name has no key to be stored under and is dropped. The one
    // without a display name is kept and maps to its own interface name.
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(names["en1"], "en1");
}

TEST_F(ConnectionMonitorTest, NamesAreReadAgainAfterAPathChange) {
    net.names = std::vector<InterfaceName>{{"en0", "Ethernet Adapter"}};
    ConnectionMonitor monitor(platform);
    const auto path = satisfied({{"en0", Type::wiredEthernet}});
    net.deliver(path);
    monitor.sample();
    monitor.sample();
    // Two samples on one path share a single read of the name list.
    EXPECT_EQ(net.nameReads, 1);
    // Delivering even an identical path discards the cached names, so the next sample reads them
    // again.
    net.deliver(path);
    auto s = monitor.sample();
    EXPECT_EQ(net.nameReads, 2);
    EXPECT_EQ(s.connection->name, "Ethernet Adapter");
}

TEST_F(ConnectionMonitorTest, DestroyedMonitorStopsAndLateUpdatesDoNothing) {
    // Set before the monitor is built, so that a path is at hand when it starts.
    net.initialPath = satisfied({{"en0", Type::wiredEthernet}});
    {
        // The inner scope destroys the monitor while the fake network lives on and can still show
        // what was left running.
        ConnectionMonitor monitor(platform);
        EXPECT_EQ(net.runningMonitors(), 1u);
    }
    EXPECT_EQ(net.runningMonitors(), 0u);
    ASSERT_TRUE(net.lastHandler);
    // The network may still hold the handler after the monitor is gone, so the handler must not
    // rely on the monitor being alive. There is nothing to compare; the test passes if the call
    // returns normally.
    net.lastHandler(*net.initialPath);  // must not touch the destroyed monitor
}

TEST(ConnectionRecordTest, EncodingLeavesOutAbsentFields) {
    Connection c{"en0", "Wi-Fi", Connection::Kind::wifi, true, 433.0, -61, std::nullopt, std::nullopt, false, true};
    nlohmann::json j = c;
    EXPECT_FALSE(j.contains("band"));
    EXPECT_FALSE(j.contains("noise"));
    EXPECT_EQ(j["kind"], "wifi");
    EXPECT_EQ(j["linkMbps"], 433.0);
    EXPECT_EQ(Connection::decode(j), c);

    nlohmann::ordered_json stored = c;
    // A plain json object sorts its keys, so the order in which fields are written shows only in
    // an ordered_json.
    EXPECT_EQ(stored.begin().key(), "interface");
    EXPECT_EQ(stored.get<Connection>(), c);

    auto withoutVpn = j;
    withoutVpn.erase("vpn");
    // The flags are required when decoding, unlike optional fields such as the band, whose absence
    // still decodes above.
    EXPECT_FALSE(Connection::decode(withoutVpn));
    auto badKind = j;
    badKind["kind"] = "satellite";
    EXPECT_FALSE(Connection::decode(badKind));
    auto extra = j;
    extra["future"] = 1;
    // Unknown keys are ignored, so a record that carries additional fields stays readable.
    EXPECT_EQ(Connection::decode(extra), c);

    EXPECT_EQ(Connection::kindFromRawValue("cellular"), Connection::Kind::cellular);
    // Raw values match exactly, including case: the accepted spelling is "wifi".
    EXPECT_FALSE(Connection::kindFromRawValue("Wifi"));
}

TEST(ConnectionRecordTest, ThroughputNeedsAllFiveKeys) {
    Throughput t{10.5, 2, 21, 4, 2.0};
    nlohmann::json j = t;
    EXPECT_EQ(Throughput::decode(j), t);
    // Each key is removed from a fresh copy, so every failure can be traced to that one key.
    for (const char* key : {"down", "up", "downBytes", "upBytes", "seconds"}) {
        auto missing = j;
        missing.erase(key);
        EXPECT_FALSE(Throughput::decode(missing)) << key;
    }
    auto negative = j;
    negative["downBytes"] = -5;
    // A negative byte count is refused rather than converted, which would turn -5 into an enormous
    // unsigned number.
    EXPECT_FALSE(Throughput::decode(negative));
}

}  // namespace connectionMonitorTests
