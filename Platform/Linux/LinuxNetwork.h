#pragma once
// The network on Linux: the NetworkSource, putting together the readers of each job.
//
// Path: LinuxNetworkPath (routes, interface kinds) and LinuxRouteWatcher (following changes). Wi-Fi: LinuxWiFi
// (/proc/net/wireless and nl80211). Socket statistics: LinuxSocketDiag (sock_diag sessions). Counters are read
// here: /proc/net/dev, link speed from /sys/class/net/NAME/speed.
//
// Kernel sockets (rtnetlink, nl80211, sock_diag) are used only when the roots are the machine's own; a fixture
// tree answers from its files alone.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

    // Received and sent bytes per interface of /proc/net/dev.
    static std::map<std::string, std::pair<uint64_t, uint64_t>> parseNetDev(std::string_view text);

private:
    LinuxRoots roots_;
    bool live_ = false;
};

}  // namespace kestrovane
