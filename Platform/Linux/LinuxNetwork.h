#pragma once
// The network on Linux.
//
// Path: the default routes of /proc/net/route and /proc/net/ipv6_route (and the two halves 0.0.0.0/1 and
// 128.0.0.0/1 that VPN clients install), on interfaces that are up, tunnels first, then by metric. It is read
// again whenever rtnetlink reports a link, address or route change (messages are accepted only from the kernel,
// port id 0), and every few seconds in any case. Interface kinds come from sysfs: wireless, wwan, Ethernet
// (including bridges and virtual Ethernet), loopback, or other (tunnels among them). A path over cellular is
// expensive; nothing marks a path constrained. Display names are absent.
//
// Counters: /proc/net/dev, link speed from /sys/class/net/NAME/speed. Wi-Fi: signal and noise from
// /proc/net/wireless, transmit rate and band from nl80211 (the station of the interface and its channel).
//
// Socket statistics: NETLINK_SOCK_DIAG dumps of TCP over IPv4 and IPv6, polled whenever a query is asked for;
// received bytes and acknowledged sent bytes from tcp_info, data only (the acknowledged count includes the SYN
// and FIN, so it is capped by the bytes sent once where the kernel reports them); the owner from the socket's
// inode in /proc/PID/fd. Linux has no effective owner, so it equals the owner. UDP is not counted.
//
// Kernel sockets (rtnetlink, nl80211, sock_diag) are used only when the roots are the machine's own; a fixture
// tree answers from its files alone.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Linux/LinuxRoots.h"
#include "Platform/Network.h"

#include "Platform/Posix/PosixSockets.h"

namespace kestrovane {

class LinuxNetwork : public NetworkSource {
public:
    explicit LinuxNetwork(LinuxRoots roots);

    std::unique_ptr<PathMonitorHandle> startPathMonitor(SerialQueue& queue,
                                                        std::function<void(const NetworkPath&)> onUpdate) override;
    std::optional<NetworkPath> currentPath() override;
    std::map<std::string, InterfaceCounters> interfaceCounters() override;
    std::optional<WiFiInterface> wifiInterface(const std::string& name) override;
    std::optional<WiFiInterface> defaultWiFiInterface() override;
    std::unique_ptr<SocketStatsSession> openSocketStats(SerialQueue& queue, SocketEvents events) override;
    std::optional<bool> unixSocketAccepts(const std::string& path, double timeout) override {
        return posix::unixSocketAccepts(path, timeout);
    }

    // --- Readers, public for tests ---

    // A route that sends everything (prefix 0) or half of everything (prefix 1) through an interface.
    struct Route {
        std::string interface;
        int prefixLength = 0;
        uint64_t metric = 0;
        bool operator==(const Route&) const = default;
    };
    // Such routes of /proc/net/route (IPv4) and /proc/net/ipv6_route (rejecting routes left out).
    static std::vector<Route> parseRoutes(std::string_view text);
    static std::vector<Route> parseRoutes6(std::string_view text);
    // The path from the roots' files.
    static NetworkPath readPath(const LinuxRoots& roots);
    // The kind of an interface by its sysfs folder, and whether it is a tunnel.
    static NetworkInterface::Type interfaceType(const LinuxRoots& roots, const std::string& name);
    static bool isTunnel(const LinuxRoots& roots, const std::string& name);

    // Received and sent bytes per interface of /proc/net/dev.
    static std::map<std::string, std::pair<uint64_t, uint64_t>> parseNetDev(std::string_view text);

    // Signal and noise in dBm per interface of /proc/net/wireless; 0 where the line gives no value.
    struct WirelessLine {
        int64_t level = 0;
        int64_t noise = 0;
        bool operator==(const WirelessLine&) const = default;
    };
    static std::map<std::string, WirelessLine> parseWireless(std::string_view text);

    // nl80211 answers: the transmit rate (Mbit/s) and signal (dBm) of a station message, and the frequency
    // (MHz) of an interface message. The bytes are one generic-netlink message (header included).
    struct StationInfo {
        std::optional<double> txMbps;
        std::optional<int64_t> signal;
        bool operator==(const StationInfo&) const = default;
    };
    static std::optional<StationInfo> parseStationMessage(std::string_view message);
    static std::optional<uint32_t> parseInterfaceFrequency(std::string_view message);
    // 1 for 2.4 GHz, 2 for 5 GHz, 3 for 6 GHz; absent for other frequencies.
    static std::optional<int64_t> bandOfFrequency(uint32_t megahertz);

    // One TCP socket of a sock_diag answer.
    struct DiagSocket {
        uint64_t cookie = 0;
        uint64_t inode = 0;
        bool loopback = false;
        std::optional<uint64_t> received;
        std::optional<uint64_t> acked;
        bool operator==(const DiagSocket&) const = default;
    };
    // The sockets of one netlink datagram of a sock_diag dump; `done` is set at its end, `failed` on an error.
    static std::vector<DiagSocket> parseDiagDatagram(std::string_view datagram, bool& done, bool& failed);
    // Socket inode to owning process from the fd folders under `proc` (the lowest pid holding it wins).
    static std::map<uint64_t, int32_t> socketOwners(const std::string& proc);

private:
    LinuxRoots roots_;
    bool live_ = false;
};

}  // namespace kestrovane
