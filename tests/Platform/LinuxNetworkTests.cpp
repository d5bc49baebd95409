/*
 * Checks the Linux network code in two ways: against recorded or hand-built /proc, sysfs and
 * netlink data, and against the running kernel. Parser tests feed text or bytes straight in, while
 * the tests above them point LinuxRoots at the fixture tree or a temporary folder, so the same
 * reading code runs on known input. Live tests open real sockets, then poll until the kernel's
 * counters match the bytes sent, and skip themselves where the machine lacks the needed access.
 * Callbacks arrive on a SerialQueue, so results are read under a lock or through queue.sync.
 */
#include "Platform/Linux/LinuxFiles.h"
#include "Platform/Linux/LinuxNetwork.h"
#include "Platform/Linux/LinuxNetworkPath.h"
#include "Platform/Linux/LinuxSocketDiag.h"
#include "Platform/Linux/LinuxWiFi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/genetlink.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Core/Measurement/ConnectionMonitor.h"
#include "Core/Measurement/NetworkSampler.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "tests/helpers/Fixtures.h"

namespace linuxNetworkTests {

using namespace kestrovane;
using namespace kestrovane::testing;
using Type = NetworkInterface::Type;

namespace {

LinuxRoots fixtureRoots() { return LinuxRoots::under((fixturesDir() / "network/linux").string()); }

LinuxRoots tempRoots(const TempDir& dir) { return LinuxRoots::under(dir.str()); }

// A sysfs interface folder with the given files.
void makeInterface(const TempDir& dir, const std::string& name, std::map<std::string, std::string> files) {
    // try_emplace leaves a value the caller passed untouched, so a test can still describe an
    // interface that is down by giving its own operstate or flags.
    files.try_emplace("operstate", "up\n");
    files.try_emplace("flags", "0x1003\n");
    for (const auto& [file, text] : files) dir.write("sys/class/net/" + name + "/" + file, text);
}

// Waits (generously: CI machines are slow under sanitizers) until `ready` holds.
template <class F>
bool eventually(F ready, double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline, so a condition that became true during the final 20 ms
    // sleep still counts.
    return ready();
}

// ---- netlink message builders for the parsers ----

void putAttribute(std::string& m, uint16_t type, const std::string& payload) {
    // nla_len covers the header and payload but not the padding, which is what the parsers must
    // allow for. A 2-byte payload gives nla_len 6 followed by 2 zero bytes, so the next attribute
    // starts on a 4-byte boundary. To nest attributes, build the inner ones into a string first
    // and pass it as the payload.
    nlattr a{};
    a.nla_len = static_cast<uint16_t>(NLA_HDRLEN + payload.size());
    a.nla_type = type;
    m.append(reinterpret_cast<const char*>(&a), sizeof a);
    m += payload;
    m.append(NLA_ALIGN(payload.size()) - payload.size(), '\0');
}

// Copies the value in host byte order, as netlink expects. Name T at the call, because its size
// becomes the payload length: bytesOf<uint16_t>(1200) is 2 bytes, while a plain int would be 4.
template <class T>
std::string bytesOf(T v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// nlmsg_len leaves the trailing padding out, but the returned string includes it, so messages can
// be joined with + to form one datagram. A 5-byte body gives nlmsg_len 21 and a 24-byte string.
std::string message(uint16_t type, const std::string& body) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
    h.nlmsg_type = type;
    std::string m(reinterpret_cast<const char*>(&h), sizeof h);
    m += body;
    m.append(NLMSG_ALIGN(m.size()) - m.size(), '\0');
    return m;
}

// The generic netlink header is 4 zeroed bytes, so the attributes after it stay aligned.
std::string genl(const std::string& attributes) {
    genlmsghdr g{};
    return message(0x20, std::string(reinterpret_cast<const char*>(&g), sizeof g) + attributes);
}

}  // namespace

// ---- Kernel text ----

TEST(LinuxNetworkTextTest, WordsLinesAndBareHex) {
    using SV = std::vector<std::string_view>;
    // A carriage return separates words just like a space or tab, and the colon stays with the
    // name.
    EXPECT_EQ(linuxfs::words(" \teth0:  12\t34\r"), (SV{"eth0:", "12", "34"}));
    EXPECT_TRUE(linuxfs::words(" \t ").empty());
    // An empty line in the middle is kept, but a final newline does not add an empty line after
    // it.
    EXPECT_EQ(linuxfs::lines("a\n\nb"), (SV{"a", "", "b"}));
    EXPECT_EQ(linuxfs::lines("a\n"), (SV{"a"}));
    EXPECT_TRUE(linuxfs::lines("").empty());
    EXPECT_EQ(linuxfs::parseHex("00FFff01"), 0xFFFF01u);
    // Sixteen digits is the widest value accepted. The 17-digit entry below is refused for its
    // length, even though its value is only 1.
    EXPECT_EQ(linuxfs::parseHex("ffffffffffffffff"), UINT64_MAX);
    // Kernel hex fields are bare digits: no prefix, sign or blank, and never more than 64 bits' worth.
    for (std::string_view bad : {"", "0x1", "+1", " 1", "1 ", "g", "00000000000000001"})
        EXPECT_FALSE(linuxfs::parseHex(bad)) << bad;
}

// ---- Path ----

TEST(LinuxNetworkPathTest, RoutesOfBothFamilies) {
    // File order is kept and nothing is merged: tun0 comes out twice here, and collapsing it is
    // left to readPath.
    const auto v4 = netpath::parseRoutes(readText(fixturesDir() / "network/linux/proc/net/route"));
    EXPECT_EQ(v4, (std::vector<netpath::Route>{{"wlan0", 0, 600}, {"eth0", 0, 100}, {"tun0", 1, 0}, {"tun0", 1, 0}}))
        << "subnet routes and rejecting routes are left out";
    const auto v6 = netpath::parseRoutes6(readText(fixturesDir() / "network/linux/proc/net/ipv6_route"));
    EXPECT_EQ(v6, (std::vector<netpath::Route>{{"wwan0", 0, 1024}}));
    // Empty input and lines with too few fields give no routes rather than an error.
    EXPECT_TRUE(netpath::parseRoutes("").empty());
    EXPECT_TRUE(netpath::parseRoutes("header\nbroken line\n").empty());
}

TEST(LinuxNetworkPathTest, TunnelFirstThenMetricOrderOnInterfacesThatAreUp) {
    // Combines both route tables with the sysfs state. tun0 leads and appears once despite its two
    // routes, then wlan0 (metric 600) comes before wwan0 (metric 1024, from the IPv6 table). eth0
    // has the lower metric 100 yet is absent, because a route alone does not make an interface
    // available.
    const auto path = netpath::readPath(fixtureRoots());
    EXPECT_EQ(path.status, NetworkPath::Status::satisfied);
    EXPECT_EQ(path.availableInterfaces,
              (std::vector<NetworkInterface>{{"tun0", Type::other}, {"wlan0", Type::wifi}, {"wwan0", Type::cellular}}));
    // wwan0 is in the list, but a cellular interface that is only a later choice does not make the
    // path expensive.
    EXPECT_FALSE(path.isExpensive);
    EXPECT_FALSE(path.isConstrained);
}

TEST(LinuxNetworkPathTest, InterfaceKindsFromSysfs) {
    TempDir dir;
    // The type file alone cannot decide: Ethernet, Wi-Fi, the USB modem and tap0 all say 1 here.
    // The extra files tell them apart, and wl1 shows that DEVTYPE in uevent is enough without a
    // phy80211 entry.
    makeInterface(dir, "enp3s0", {{"type", "1\n"}, {"device", ""}});
    makeInterface(dir, "wlp2s0", {{"type", "1\n"}, {"phy80211", ""}});
    makeInterface(dir, "wl1", {{"type", "1\n"}, {"uevent", "DEVTYPE=wlan\n"}});
    makeInterface(dir, "wwan0", {{"type", "519\n"}});
    makeInterface(dir, "usb0", {{"type", "1\n"}, {"uevent", "DEVTYPE=wwan\n"}});
    makeInterface(dir, "tap0", {{"type", "1\n"}, {"tun_flags", "0x1002\n"}});
    makeInterface(dir, "wg0", {{"type", "65534\n"}, {"uevent", "DEVTYPE=wireguard\n"}});
    makeInterface(dir, "ppp0", {{"type", "512\n"}});
    makeInterface(dir, "lo", {{"type", "772\n"}});
    makeInterface(dir, "odd", {{"type", "24\n"}});
    const auto roots = tempRoots(dir);
    // The last two names have no usable folder: one does not exist and one climbs out of the
    // interface directory. Both must fall back to other.
    const std::vector<std::pair<std::string, Type>> cases{
        {"enp3s0", Type::wiredEthernet}, {"wlp2s0", Type::wifi},  {"wl1", Type::wifi},     {"wwan0", Type::cellular},
        {"usb0", Type::cellular},        {"tap0", Type::other},   {"wg0", Type::other},    {"ppp0", Type::other},
        {"lo", Type::loopback},          {"odd", Type::other},    {"missing", Type::other}, {"../..", Type::other}};
    for (const auto& [name, type] : cases) EXPECT_EQ(netpath::interfaceType(roots, name), type) << name;
    // Tunnels share Type::other with unknown devices, so the type cannot identify them and
    // isTunnel has to be asked separately.
    EXPECT_TRUE(netpath::isTunnel(roots, "tap0"));
    EXPECT_TRUE(netpath::isTunnel(roots, "wg0"));
    EXPECT_FALSE(netpath::isTunnel(roots, "enp3s0"));
}

TEST(LinuxNetworkPathTest, CellularPathIsExpensiveAndNoRouteIsUnsatisfied) {
    TempDir dir;
    makeInterface(dir, "wwan0", {{"type", "519\n"}});
    // The header row must be there because the parser treats the first line as a heading. The
    // all-zero destination and mask make this row a default route.
    dir.write("proc/net/route", "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
                                "wwan0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n");
    const auto path = netpath::readPath(tempRoots(dir));
    EXPECT_EQ(path.status, NetworkPath::Status::satisfied);
    EXPECT_TRUE(path.isExpensive);

    TempDir empty;
    // With no route files at all, the result must equal a default-constructed NetworkPath, not
    // merely have a different status.
    EXPECT_EQ(netpath::readPath(tempRoots(empty)), NetworkPath{});
}

TEST(LinuxNetworkPathTest, MonitorDeliversChangesAndStopsPromptly) {
    TempDir dir;
    makeInterface(dir, "eth0", {{"type", "1\n"}});
    makeInterface(dir, "wwan0", {{"type", "519\n"}});
    const std::string head = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";
    auto route = [&](const std::string& name) {
        // Replaced whole, so the monitor never reads half a file.
        const auto written = dir.write("proc/net/route.new",
                                       head + name + "\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n");
        // The new file lies in the same folder as the old one, so the rename stays on one file
        // system and swaps it atomically.
        std::filesystem::rename(written, dir.path() / "proc/net/route");
    };
    route("eth0");
    LinuxNetwork net(tempRoots(dir));
    SerialQueue queue("kestrovane.path");
    std::mutex lock;
    std::vector<NetworkPath> delivered;
    // The callback runs on the queue's side while this test polls from its own thread, so both
    // take the lock.
    auto count = [&] {
        std::lock_guard g(lock);
        return delivered.size();
    };
    // The handle is declared after the queue, lock and vector that the callback uses. If an ASSERT
    // returns early, the handle is therefore destroyed first.
    auto handle = net.startPathMonitor(queue, [&](const NetworkPath& p) {
        EXPECT_TRUE(queue.isCurrent());
        std::lock_guard g(lock);
        delivered.push_back(p);
    });
    ASSERT_TRUE(handle);
    // The monitor reports the current path first, without waiting for a change. This must be seen
    // before the route is replaced, or the first delivery could already be wwan0.
    ASSERT_TRUE(eventually([&] { return count() == 1; }));
    route("wwan0");
    ASSERT_TRUE(eventually([&] { return count() == 2; }));
    {
        std::lock_guard g(lock);
        EXPECT_EQ(delivered[0].availableInterfaces, (std::vector<NetworkInterface>{{"eth0", Type::wiredEthernet}}));
        EXPECT_EQ(delivered[1].availableInterfaces, (std::vector<NetworkInterface>{{"wwan0", Type::cellular}}));
        EXPECT_TRUE(delivered[1].isExpensive);
    }
    const auto before = std::chrono::steady_clock::now();
    handle.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1)) << "the thread must not sleep on";
    // Makes a change that a monitor still running would report. The sync then lets callbacks
    // already queued finish, and the pause gives a surviving thread time to notice.
    route("eth0");
    queue.sync([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(count(), 2u) << "nothing after the handle is gone";
}

TEST(LinuxNetworkPathTest, ConnectionMonitorOverTheFixtureMachine) {
    LinuxPlatform platform(fixtureRoots());
    ConnectionMonitor monitor(platform);
    NetworkStatus status;
    // Each attempt overwrites status, so the last sample is the one examined below. Early samples
    // may have no connection yet, because the path reaches the monitor through a callback.
    ASSERT_TRUE(eventually([&] { return (status = monitor.sample()).connection.has_value(); }));
    // The path starts with tun0, but the connection shown to the user is the Wi-Fi interface
    // beneath it. The -56 comes from the wireless fixture.
    EXPECT_EQ(*status.connection, (Connection{"wlan0", "Wi-Fi", Connection::Kind::wifi, true, std::nullopt, -56,
                                              std::nullopt, std::nullopt, false, false}));
    EXPECT_EQ(status.connection->signalWord(), "good");
}

// ---- Counters and Wi-Fi ----

TEST(LinuxNetworkCountersTest, NetDevAndLinkSpeed) {
    LinuxNetwork net(fixtureRoots());
    const auto counters = net.interfaceCounters();
    // The third number is the link speed in bits per second, so eth0 runs at 1 Gbit/s. It is 0
    // where no speed is known, as for wlan0 and tun0.
    EXPECT_EQ(counters.at("eth0"), (InterfaceCounters{18'573'761, 46'264, 1'000'000'000}));
    EXPECT_EQ(counters.at("wlan0"), (InterfaceCounters{987'654'321, 123'456'789, 0}));
    EXPECT_EQ(counters.at("tun0"), (InterfaceCounters{5000, 6000, 0}));
    EXPECT_EQ(counters.size(), 4u);
    TempDir empty;
    EXPECT_TRUE(LinuxNetwork(tempRoots(empty)).interfaceCounters().empty());
}

TEST(LinuxNetworkWiFiTest, SignalAndNoiseFromProcNetWireless) {
    EXPECT_EQ(wireless::parseWireless(readText(fixturesDir() / "network/linux/proc/net/wireless")),
              (std::map<std::string, wireless::WirelessLine>{{"wlan0", {-56, 0}}}));
    // The first two lines are headings and are skipped. The kernel's trailing dots are dropped, so
    // "-40." becomes -40. ra0 reports a level of 50, which is not a dBm reading, so its signal
    // becomes 0 rather than 50.
    EXPECT_EQ(wireless::parseWireless("h\nh\n wl0: 0000   70.  -40.  -95.  0 0 0 0 0 0\n ra0: 0000 60 50 0 0\n"),
              (std::map<std::string, wireless::WirelessLine>{{"wl0", {-40, -95}}, {"ra0", {0, 0}}}));

    LinuxNetwork net(fixtureRoots());
    // Only the signal is filled in from the fixture; the other readings stay 0 or empty instead of
    // being invented.
    EXPECT_EQ(net.wifiInterface("wlan0"), (WiFiInterface{"wlan0", 0, -56, 0, std::nullopt}));
    EXPECT_FALSE(net.wifiInterface("eth0"));
    EXPECT_EQ(net.defaultWiFiInterface(), net.wifiInterface("wlan0"));
}

TEST(LinuxNetworkWiFiTest, Nl80211StationAndFrequency) {
    // Builds the message from the inside out: rate goes into info, and info into attrs. Both
    // bitrate attributes are present and the 32-bit one must win. Rates are in units of 100
    // kbit/s, so 8667 becomes 866.7, while the 16-bit value would have given 120.
    std::string rate;
    putAttribute(rate, NL80211_RATE_INFO_BITRATE, bytesOf<uint16_t>(1200));
    putAttribute(rate, NL80211_RATE_INFO_BITRATE32, bytesOf<uint32_t>(8667));
    std::string info;
    putAttribute(info, NL80211_STA_INFO_SIGNAL, bytesOf<int8_t>(-61));
    putAttribute(info, NL80211_STA_INFO_TX_BITRATE, rate);
    std::string attrs;
    putAttribute(attrs, NL80211_ATTR_IFINDEX, bytesOf<uint32_t>(3));
    putAttribute(attrs, NL80211_ATTR_STA_INFO, info);
    EXPECT_EQ(wireless::parseStationMessage(genl(attrs)), (wireless::StationInfo{866.7, -61}));

    // With only the 16-bit attribute, 540 gives 54.0. The signal is left empty because none was
    // sent, which differs from a signal of 0.
    std::string only16;
    putAttribute(only16, NL80211_RATE_INFO_BITRATE, bytesOf<uint16_t>(540));
    std::string info16;
    putAttribute(info16, NL80211_STA_INFO_TX_BITRATE, only16);
    std::string attrs16;
    putAttribute(attrs16, NL80211_ATTR_STA_INFO, info16);
    EXPECT_EQ(wireless::parseStationMessage(genl(attrs16)), (wireless::StationInfo{54.0, std::nullopt}));

    // A truncated attribute is not read past its end.
    std::string cut = genl(attrs);
    // The whole message is 60 bytes and 54 remain, leaving 2 bytes of the last attribute's header.
    // The enclosing headers still claim the full lengths, so the parser must check against the
    // bytes it really has.
    cut.resize(cut.size() - 6);
    EXPECT_NO_FATAL_FAILURE(wireless::parseStationMessage(cut));
    EXPECT_FALSE(wireless::parseStationMessage("short"));

    std::string iface;
    putAttribute(iface, NL80211_ATTR_WIPHY_FREQ, bytesOf<uint32_t>(5180));
    EXPECT_EQ(wireless::parseInterfaceFrequency(genl(iface)), 5180u);
    // Bands 1, 2 and 3 are 2.4, 5 and 6 GHz. The pairs sit near the band edges: 5885 is still band
    // 2 and 5955 is already band 3. 60 GHz and 0 belong to none.
    const std::vector<std::pair<uint32_t, std::optional<int64_t>>> bands{
        {2412, 1}, {2484, 1}, {5180, 2}, {5885, 2}, {5955, 3}, {7115, 3}, {60480, std::nullopt}, {0, std::nullopt}};
    for (auto [mhz, band] : bands) EXPECT_EQ(wireless::bandOfFrequency(mhz), band) << mhz;
}

// ---- Socket statistics ----

TEST(LinuxNetworkSocketTest, DiagMessagesWithFullAndShortTcpInfo) {
    // Builds one socket record. Addresses are given in host order and swapped for the kernel
    // layout. The cookie is ten times the inode, so the two cannot be confused: inode 11 must come
    // back with id 110. infoLength cuts tcp_info short and must not exceed its size.
    auto diag = [](uint32_t src, uint32_t dst, uint32_t inode, size_t infoLength, uint64_t acked = 500) {
        inet_diag_msg m{};
        m.idiag_family = AF_INET;
        m.id.idiag_src[0] = htonl(src);
        m.id.idiag_dst[0] = htonl(dst);
        m.id.idiag_cookie[0] = inode * 10;
        m.idiag_inode = inode;
        std::string body(reinterpret_cast<const char*>(&m), sizeof m);
        // Attributes must start on a 4-byte boundary after the fixed part, so the body is padded
        // before the first one.
        body.append(NLMSG_ALIGN(body.size()) - body.size(), '\0');
        tcp_info info{};
        info.tcpi_bytes_acked = acked;
        info.tcpi_bytes_received = 700;
        info.tcpi_bytes_sent = 560;
        info.tcpi_bytes_retrans = 60;
        putAttribute(body, INET_DIAG_INFO, std::string(reinterpret_cast<const char*>(&info), infoLength));
        return message(SOCK_DIAG_BY_FAMILY, body);
    };
    // Three sockets and an end marker share one datagram. The second acknowledges 502 bytes, but
    // 500 is expected: 560 sent less 60 retransmitted. The third has equal source and destination
    // addresses, which counts as loopback even outside the loopback range, and its 40-byte
    // tcp_info ends before the byte counters, so they are empty rather than 0.
    const std::string datagram = diag(0x0A000001, 0x01010101, 11, sizeof(tcp_info)) +
                                 diag(0x7F000001, 0x7F000001, 12, sizeof(tcp_info), 502) +
                                 diag(0x0A000001, 0x0A000001, 13, 40) + message(NLMSG_DONE, bytesOf<int32_t>(0));
    bool done = false, failed = false;
    const auto sockets = sockdiag::parseDiagDatagram(datagram, done, failed);
    EXPECT_TRUE(done);
    EXPECT_FALSE(failed);
    EXPECT_EQ(sockets, (std::vector<sockdiag::DiagSocket>{{110, 11, false, 700, 500},
                                                               {120, 12, true, 700, 500},
                                                               {130, 13, true, std::nullopt, std::nullopt}}));

    // Both flags are cleared first, so a true afterwards can only come from the error message.
    done = failed = false;
    sockdiag::parseDiagDatagram(message(NLMSG_ERROR, bytesOf<int32_t>(-1)), done, failed);
    EXPECT_TRUE(failed);
}

TEST(LinuxNetworkSocketTest, FixtureRootsOpenNoKernelSession) {
    SerialQueue queue("test");
    LinuxNetwork net(fixtureRoots());
    EXPECT_FALSE(net.openSocketStats(queue, {}));
}

namespace {

// A connected TCP pair on loopback in this process.
struct LoopbackPair {
    // -1 means not open. The constructor cannot return an error, so callers check server, which is
    // set only when every step succeeded.
    int client = -1, server = -1;
    // Binding with port 0 lets the kernel choose a free port, and getsockname writes it back into
    // the same address for connect to use.
    LoopbackPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(listener);
            return;
        }
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // One thread can do both ends because the kernel completes the connection in the listen
        // backlog before accept is called.
        if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
    }
    ~LoopbackPair() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
};

bool sendAll(int fd, size_t n) {
    std::string data(n, 'k');
    size_t sent = 0;
    while (sent < n) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into a false return instead of a SIGPIPE that would kill the test program.
        const ssize_t r = ::send(fd, data.data() + sent, n - sent, MSG_NOSIGNAL);
        if (r <= 0) return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

bool receiveAll(int fd, size_t n) {
    std::string buffer(64 * 1024, '\0');
    size_t got = 0;
    while (got < n) {
        // Never asks for more than is still missing, so bytes beyond n stay in the socket for a
        // later read.
        const ssize_t r = ::recv(fd, buffer.data(), std::min(buffer.size(), n - got), 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

TEST(LinuxNetworkLiveTest, LoopbackSocketsAreCountedAndFlagged) {
    // Default roots mean the real system; with fixture roots, openSocketStats returns no session.
    LinuxNetwork net{LinuxRoots{}};
    SerialQueue queue("kestrovane.socketstats");
    std::map<SocketSourceId, SocketDescription> described;
    std::map<SocketSourceId, SocketCounts> counted;
    std::unique_ptr<SocketStatsSession> session;
    SocketEvents events;
    // Descriptions are not sent unasked here: each new socket is queried as it appears, and
    // without this described would stay empty and find could never match.
    events.added = [&](SocketSourceId id) { session->queryDescription(id); };
    events.described = [&](SocketSourceId id, const SocketDescription& d) { described[id] = d; };
    events.counted = [&](SocketSourceId id, const SocketCounts& c) { counted[id] = c; };
    events.removed = [&](SocketSourceId id) { described.erase(id), counted.erase(id); };
    // session is assigned on the queue, so an event queued during opening cannot run before the
    // pointer it uses is set.
    queue.sync([&] { session = net.openSocketStats(queue, events); });
    if (!session) GTEST_SKIP() << "NETLINK_SOCK_DIAG is not available here";

    LoopbackPair pair;
    ASSERT_GE(pair.server, 0);
    // Nothing reads the other end until sendAll returns, so the socket buffers have to hold all
    // 100,000 bytes. A much larger amount would block here for good.
    ASSERT_TRUE(sendAll(pair.client, 100'000));
    ASSERT_TRUE(receiveAll(pair.server, 100'000));
    ASSERT_TRUE(sendAll(pair.server, 5'000));
    ASSERT_TRUE(receiveAll(pair.client, 5'000));

    // The client: received 5,000 and had 100,000 acknowledged; the server the other way round. Acks on
    // loopback are quick but not instant, so query until they show.
    auto find = [&](uint64_t rx, uint64_t tx) {
        // Filtering by pid keeps out other programs' sockets that happen to have the same totals.
        // A socket can be described before it is counted, hence the check for end.
        for (const auto& [id, d] : described) {
            auto c = counted.find(id);
            if (d.pid == ::getpid() && d.loopback && c != counted.end() && c->second.rxBytes == rx &&
                c->second.txBytes == tx)
                return true;
        }
        return false;
    };
    bool both = eventually([&] {
        bool found = false;
        // The query and the check are separate blocks, so events that the query puts on the queue
        // run before the maps are read. Reading them on the queue is also what replaces a lock.
        queue.sync([&] { session->queryAll({}); });
        queue.sync([&] { found = find(5'000, 100'000) && find(100'000, 5'000); });
        return found;
    });
    EXPECT_TRUE(both) << "no socket of this process with the right counts and the loopback flag";
    // The session is released on the queue, so no event can be running while it goes away.
    queue.sync([&] { session.reset(); });
}

TEST(LinuxNetworkLiveTest, ConnectionMonitorFollowsTheDefaultRoute) {
    const auto path = netpath::readPath(LinuxRoots{});
    // A path with only a tunnel or an unknown device does not qualify, since the monitor needs a
    // physical interface to report.
    const bool usable = std::any_of(path.availableInterfaces.begin(), path.availableInterfaces.end(), [](auto& i) {
        return i.type == Type::wifi || i.type == Type::wiredEthernet || i.type == Type::cellular;
    });
    if (!usable) GTEST_SKIP() << "no default route over Wi-Fi, Ethernet or cellular here";

    LinuxPlatform platform;
    ConnectionMonitor monitor(platform);
    NetworkStatus status;
    ASSERT_TRUE(eventually([&] { return (status = monitor.sample()).connection.has_value(); }));
    EXPECT_FALSE(status.connection->interface.empty());
    // Throughput is worked out between two samples, so some time must pass for its interval to be
    // above zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto second = monitor.sample();
    ASSERT_TRUE(second.throughput);
    EXPECT_GT(second.throughput->seconds, 0);
}

// Real TCP traffic between two processes of this test over a virtual Ethernet pair into a network namespace:
// a path that is not loopback, so the bytes are credited to this process.
class NamespacePairTest : public ::testing::Test {
protected:
    // A skip here also skips the test body, but TearDown still runs and removes whatever had been
    // created.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
        if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0 && ::access("/usr/bin/ip", X_OK) != 0)
            GTEST_SKIP() << "needs the ip command";
        // The pid keeps names and addresses of parallel runs apart, and at most five digits keep
        // the interface names within the kernel's 15 characters. Pid 12345 gives the suffix 12345
        // and, from 12345 % 250 + 1, the third address number 96.
        const std::string id = std::to_string(::getpid() % 100000);
        ns_ = "kvtest" + id;
        a_ = "kva" + id;
        b_ = "kvb" + id;
        const std::string o = std::to_string(::getpid() % 250 + 1);
        hereAddress_ = "10.231." + o + ".1";
        thereAddress_ = "10.231." + o + ".2";
        // The order matters. Moving an interface to another namespace drops its addresses and
        // takes it down, so the far end is configured only after the move. A /30 subnet has
        // exactly two host addresses, one for each end.
        const std::vector<std::string> commands{
            "ip netns add " + ns_,
            "ip link add " + a_ + " type veth peer name " + b_,
            "ip link set " + b_ + " netns " + ns_,
            "ip addr add " + hereAddress_ + "/30 dev " + a_,
            "ip link set " + a_ + " up",
            "ip -n " + ns_ + " addr add " + thereAddress_ + "/30 dev " + b_,
            "ip -n " + ns_ + " link set " + b_ + " up",
            "ip -n " + ns_ + " link set lo up",
        };
        for (const auto& c : commands) {
            if (std::system((c + " >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "could not run: " << c;
        }
    }
    void TearDown() override {
        // The names are empty if SetUp skipped before choosing them. Deleting one end of a veth
        // pair removes the other as well.
        if (!a_.empty()) (void)std::system(("ip link del " + a_ + " >/dev/null 2>&1").c_str());
        if (!ns_.empty()) (void)std::system(("ip netns del " + ns_ + " >/dev/null 2>&1").c_str());
    }

    // Starts a child in the namespace that accepts one connection, reads `in` bytes, writes `out` bytes and
    // waits for the peer to close. Returns its pid and the port it listens on.
    std::pair<pid_t, uint16_t> startServer(size_t in, size_t out) {
        // The pipe carries the port to the parent and also serves as the signal that the child is
        // listening.
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return {-1, 0};
        const std::string nsPath = "/run/netns/" + ns_;
        const pid_t child = ::fork();
        // The child leaves only through _exit, so it never returns into the test framework or runs
        // its cleanup. The exit codes 2 to 5 tell which step failed.
        if (child == 0) {
            ::close(ready[0]);
            const int nsfd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
            // Only the child enters the namespace; the parent stays in its own and has to reach it
            // over the veth pair.
            if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(2);
            const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            socklen_t len = sizeof a;
            if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
                ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
                ::_exit(3);
            const uint16_t port = ntohs(a.sin_port);
            // Written only after listen succeeded, so the parent's connect cannot arrive too
            // early. The port travels in host order.
            if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(4);
            const int conn = ::accept(listener, nullptr, nullptr);
            if (conn < 0 || !receiveAll(conn, in) || !sendAll(conn, out)) ::_exit(5);
            char c;
            // Holding the connection open until the parent closes it keeps the parent's socket
            // alive long enough to be sampled.
            while (::recv(conn, &c, 1, 0) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        uint16_t port = 0;
        // The parent has closed its own write end, so if the child dies early this read returns 0
        // instead of waiting forever.
        const bool ok = child > 0 && ::read(ready[0], &port, sizeof port) == sizeof port;
        ::close(ready[0]);
        return {ok ? child : -1, port};
    }

    std::string ns_, a_, b_, hereAddress_, thereAddress_;
};

TEST_F(NamespacePairTest, TrafficIsCreditedToThisProcess) {
    LinuxPlatform platform;
    NetworkSampler sampler(platform);
    if (!sampler.hasSocketStats()) GTEST_SKIP() << "NETLINK_SOCK_DIAG is not available here";
    const std::set<int32_t> living{static_cast<int32_t>(::getpid())};
    // Taken before the first sample, so time measured from here is never shorter than the
    // sampler's own interval.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sampler.sample(living)) << "the first take only starts the measurement";

    // The two amounts differ, so swapped directions would fail the checks at the end.
    constexpr size_t sent = 300'000, received = 120'000;
    auto [child, port] = startServer(sent, received);
    ASSERT_GT(child, 0);
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in there{};
    there.sin_family = AF_INET;
    there.sin_port = htons(port);
    ::inet_pton(AF_INET, thereAddress_.c_str(), &there.sin_addr);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&there), sizeof there), 0);
    ASSERT_TRUE(sendAll(s, sent));
    ASSERT_TRUE(receiveAll(s, received));

    // The socket stays open until it is counted; rates times the interval give the bytes back.
    std::optional<NetworkSampler::Traffic> mine;
    double interval = 0;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(2100));
    // A sample without received bytes is not accepted; the loop waits just over 2 seconds and
    // tries again, at most five times.
    for (int attempt = 0; attempt < 5 && !mine; ++attempt) {
        const auto before = std::chrono::steady_clock::now();
        auto rates = sampler.sample(living);
        interval = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (rates)
            if (auto it = rates->find(::getpid()); it != rates->end() && it->second.down > 0) mine = it->second;
        if (!mine) std::this_thread::sleep_until(before + std::chrono::milliseconds(2100));
    }
    ::close(s);
    // Closing the socket ends the child's last recv, so waitpid returns. Exit code 0 confirms that
    // the child received and sent the full amounts.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ASSERT_TRUE(mine) << "no traffic credited to this process";
    // Bytes = rate x the sampler's own interval, which lies between 2 seconds and our outer measurement.
    EXPECT_GT(mine->down * interval, received * 0.99);
    // Suppose the sampler measured 2.1 s: 120,000 bytes give about 57,143 per second. Times 2.0
    // that is 114,286, under the 121,200 limit, and times an outer 2.11 s it is 120,571, above the
    // 118,800 floor.
    EXPECT_LT(mine->down * 2.0, received * 1.01);
    EXPECT_GT(mine->up * interval, sent * 0.99);
    EXPECT_LT(mine->up * 2.0, sent * 1.01);
}

}  // namespace linuxNetworkTests
