/*
 * Turns the kernel's routing tables and sysfs folders into an ordered network path. The two
 * parsers reduce IPv4 and IPv6 tables to the same route form, keeping just prefixes 0 and 1.
 * readPath then merges them to one metric per interface, drops those that are down or loopback,
 * and sorts the rest. Names taken from the tables are checked before they become part of a sysfs
 * path. No state is kept between calls, so each reading reflects the files at that moment.
 */
#include "Platform/Linux/LinuxNetworkPath.h"

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <optional>

#include "Platform/Linux/LinuxFiles.h"

namespace kestrovane::netpath {

namespace {

using linuxfs::parseHex;
using linuxfs::readFile;
using linuxfs::readLine;

constexpr unsigned routeUp = 0x0001;       // RTF_UP
constexpr unsigned routeReject = 0x0200;   // RTF_REJECT
constexpr unsigned interfaceUpFlag = 0x1;  // IFF_UP

// Link-layer types of /sys/class/net/NAME/type.
constexpr uint64_t arpEther = 1;
constexpr uint64_t arpPPP = 512;
constexpr uint64_t arpRawIP = 519;
constexpr uint64_t arpLoopback = 772;
// The type of devices without a link-layer address, such as tun and WireGuard interfaces.
constexpr uint64_t arpNone = 65534;
constexpr std::array<uint64_t, 6> arpTunnels{768 /* ipip */, 769 /* ip6ip6 */, 776 /* sit */,
                                             778 /* gre */, 823 /* ip6gre */, arpPPP};

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::optional<std::string> devType(const LinuxRoots& roots, const std::string& name) {
    auto uevent = readFile(interfaceFolder(roots, name) + "/uevent", 16 * 1024);
    if (!uevent) return std::nullopt;
    for (auto& [k, v] : linuxfs::keyValueLines(*uevent, '='))
        if (k == "DEVTYPE") return v;
    return std::nullopt;
}

}  // namespace

// IFNAMSIZ counts the terminating null, so on Linux a name has at most 15 characters. Refusing
// slashes and dot names keeps the path inside the interface's own folder.
bool saneInterfaceName(const std::string& name) {
    return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string interfaceFolder(const LinuxRoots& roots, const std::string& name) {
    return roots.sys + "/class/net/" + name;
}

// Looks for evidence of being down: an unreadable flags or operstate file doesn't count against
// the interface, but a missing folder does. An operstate of "unknown" passes, since tunnels often
// report it while working. Flags of 0x1003 have the up bit set; 0x1002 do not.
bool interfaceIsUp(const LinuxRoots& roots, const std::string& name) {
    const std::string dir = interfaceFolder(roots, name);
    if (auto flags = readLine(dir + "/flags")) {
        std::string_view f = *flags;
        if (f.starts_with("0x")) f.remove_prefix(2);
        if (auto v = parseHex(f); v && !(*v & interfaceUpFlag)) return false;
    }
    if (auto state = readLine(dir + "/operstate")) {
        if (*state == "down" || *state == "lowerlayerdown" || *state == "notpresent") return false;
    }
    return exists(dir);
}

std::vector<Route> parseRoutes(std::string_view text) {
    std::vector<Route> routes;
    const auto lines = linuxfs::lines(text);
    // The IPv4 table opens with a header row, so reading starts at the second line.
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto f = linuxfs::words(lines[i]);
        if (f.size() < 8) continue;
        const auto flags = parseHex(f[3]);
        const auto metric = linuxfs::parseUnsigned(f[6]);
        const auto mask = parseHex(f[7]);
        const auto destination = parseHex(f[1]);
        // The mask must fit 32 bits before the cast below, which would otherwise drop its high
        // bits unnoticed.
        if (!flags || !metric || !mask || !destination || *mask > 0xFFFF'FFFFull) continue;
        if (!(*flags & routeUp) || (*flags & routeReject)) continue;
        // The mask is printed in memory order, so count its bits rather than read it as a number.
        const int prefix = std::popcount(static_cast<uint32_t>(*mask));
        if (prefix > 1 || (*destination & ~*mask) != 0) continue;
        routes.push_back(Route{std::string(f[0]), prefix, *metric});
    }
    return routes;
}

std::vector<Route> parseRoutes6(std::string_view text) {
    std::vector<Route> routes;
    // This table has no header row, and its metric is hexadecimal where the IPv4 one is decimal:
    // 00000400 is 1024.
    for (auto line : linuxfs::lines(text)) {
        const auto f = linuxfs::words(line);
        if (f.size() < 10 || f[0].size() != 32) continue;
        const auto prefix = parseHex(f[1]);
        const auto metric = parseHex(f[5]);
        const auto flags = parseHex(f[8]);
        if (!prefix || !metric || !flags || *prefix > 1) continue;
        if (!(*flags & routeUp) || (*flags & routeReject) || f[9] == "lo") continue;
        routes.push_back(Route{std::string(f[9]), static_cast<int>(*prefix), *metric});
    }
    return routes;
}

bool isTunnel(const LinuxRoots& roots, const std::string& name) {
    if (!saneInterfaceName(name)) return false;
    const std::string dir = interfaceFolder(roots, name);
    // The tun driver adds this file, and it also catches tap devices, whose link type is plain
    // Ethernet.
    if (exists(dir + "/tun_flags")) return true;
    const auto dt = devType(roots, name);
    if (dt && (*dt == "wireguard" || *dt == "ppp" || *dt == "vxlan" || *dt == "ipip" || *dt == "gre")) return true;
    const auto type = linuxfs::readUnsigned(dir + "/type");
    if (!type) return false;
    if (*type == arpNone) return true;
    return std::find(arpTunnels.begin(), arpTunnels.end(), *type) != arpTunnels.end();
}

NetworkInterface::Type interfaceType(const LinuxRoots& roots, const std::string& name) {
    using Type = NetworkInterface::Type;
    if (!saneInterfaceName(name)) return Type::other;
    const std::string dir = interfaceFolder(roots, name);
    const auto type = linuxfs::readUnsigned(dir + "/type");
    if (type == arpLoopback) return Type::loopback;
    const auto dt = devType(roots, name);
    // Wi-Fi cards usually report the Ethernet link type too, so this test has to come before the
    // wired one.
    if (exists(dir + "/wireless") || exists(dir + "/phy80211") || dt == "wlan") return Type::wifi;
    if (dt == "wwan" || type == arpRawIP || name.starts_with("wwan")) return Type::cellular;
    // Must precede the Ethernet test: a tap or vxlan device has type 1 and would otherwise be
    // reported as wired.
    if (isTunnel(roots, name)) return Type::other;
    if (type == arpEther) return Type::wiredEthernet;
    return Type::other;
}

NetworkPath readPath(const LinuxRoots& roots) {
    std::vector<Route> routes;
    if (auto text = readFile(roots.proc + "/net/route")) routes = parseRoutes(*text);
    if (auto text = readFile(roots.proc + "/net/ipv6_route")) {
        auto more = parseRoutes6(*text);
        routes.insert(routes.end(), more.begin(), more.end());
    }
    struct Candidate {
        std::string name;
        uint64_t metric;
        bool tunnel;
    };
    std::map<std::string, uint64_t> best;
    for (const auto& r : routes) {
        if (!saneInterfaceName(r.interface)) continue;
        // One entry per interface with its lowest metric: wlan0 at 600 for IPv4 and 1024 for IPv6
        // is kept once, at 600. The two VPN halves merge the same way.
        auto [it, inserted] = best.try_emplace(r.interface, r.metric);
        if (!inserted) it->second = std::min(it->second, r.metric);
    }
    std::vector<Candidate> candidates;
    for (const auto& [name, metric] : best) {
        if (!interfaceIsUp(roots, name)) continue;
        if (interfaceType(roots, name) == NetworkInterface::Type::loopback) continue;
        candidates.push_back({name, metric, isTunnel(roots, name)});
    }
    // A tunnel that takes the default route carries the traffic over the interface below it: it comes first.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        // A tunnel with metric 1024 still goes before eth0 with metric 100; metrics are compared
        // just within the same group. Ties keep the map's name order.
        if (a.tunnel != b.tunnel) return a.tunnel;
        return a.metric < b.metric;
    });

    NetworkPath path;
    for (const auto& c : candidates) path.availableInterfaces.push_back({c.name, interfaceType(roots, c.name)});
    path.status = path.availableInterfaces.empty() ? NetworkPath::Status::unsatisfied : NetworkPath::Status::satisfied;
    // The first interface that isn't a tunnel decides the cost, so tun0 ahead of wwan0 still gives
    // an expensive path. With tunnels alone, the flag keeps its initial value.
    for (const auto& c : candidates) {
        if (c.tunnel) continue;
        path.isExpensive = interfaceType(roots, c.name) == NetworkInterface::Type::cellular;
        break;
    }
    return path;
}

}  // namespace kestrovane::netpath
