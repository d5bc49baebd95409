#pragma once
// The network path on Linux: the default routes of /proc/net/route and /proc/net/ipv6_route (and the two halves
// 0.0.0.0/1 and 128.0.0.0/1 that VPN clients install), on interfaces that are up, tunnels first, then by metric.
// Interface kinds come from sysfs: wireless, wwan, Ethernet (including bridges and virtual Ethernet), loopback,
// or other (tunnels among them). A path over cellular is expensive; nothing marks a path constrained. Display
// names are absent. Everything is read from the roots' files; watching for changes is LinuxRouteWatcher's job.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Linux/LinuxRoots.h"
#include "Platform/Network.h"

namespace kestrovane::netpath {

// A route that sends everything (prefix 0) or half of everything (prefix 1) through an interface.
struct Route {
    std::string interface;
    int prefixLength = 0;
    uint64_t metric = 0;
    bool operator==(const Route&) const = default;
};
// Such routes of /proc/net/route (IPv4) and /proc/net/ipv6_route (rejecting routes left out).
std::vector<Route> parseRoutes(std::string_view text);
std::vector<Route> parseRoutes6(std::string_view text);

// The path from the roots' files.
NetworkPath readPath(const LinuxRoots& roots);

// Whether a name can be a folder name under /sys/class/net; any other is refused before a path is formed with it.
bool saneInterfaceName(const std::string& name);
// The interface's sysfs folder (the name must be sane).
std::string interfaceFolder(const LinuxRoots& roots, const std::string& name);
// The kind of an interface by its sysfs folder, whether it is a tunnel, and whether it is up (its flags and
// operational state allow it and the folder is there).
NetworkInterface::Type interfaceType(const LinuxRoots& roots, const std::string& name);
bool isTunnel(const LinuxRoots& roots, const std::string& name);
bool interfaceIsUp(const LinuxRoots& roots, const std::string& name);

}  // namespace kestrovane::netpath
