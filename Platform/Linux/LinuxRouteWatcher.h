#pragma once
// Watching the network path on Linux: a thread reads the path again whenever rtnetlink reports a link, address
// or route change (messages are accepted only from the kernel, port id 0), and every few seconds in any case;
// it delivers each path that differs from the last one on the caller's queue. Without the kernel socket (a
// fixture tree, or a socket that keeps failing) the timer alone drives it.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "Platform/Linux/LinuxRoots.h"
#include "Platform/Network.h"

namespace kestrovane {

class NetlinkSocket;

class RouteWatcher : public PathMonitorHandle {
public:
    // Starts at once with a first delivery; `live` asks for the rtnetlink socket (the machine's own roots only).
    RouteWatcher(LinuxRoots roots, bool live, SerialQueue& queue, std::function<void(const NetworkPath&)> onUpdate);
    // Stops and joins the thread promptly; nothing is delivered after it returns.
    ~RouteWatcher() override;

private:
    enum class Wake { stop, timeout, change, ignored };

    void deliver();
    // Waits for the stop signal, a kernel message or the time-out.
    Wake wait(int timeoutMs);
    void run();

    LinuxRoots roots_;
    SerialQueue& queue_;
    std::function<void(const NetworkPath&)> onUpdate_;
    std::unique_ptr<NetlinkSocket> netlink_;
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    std::optional<NetworkPath> delivered_;
    std::thread thread_;
};

}  // namespace kestrovane
