#include "Platform/Linux/LinuxRouteWatcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "Platform/Linux/LinuxNetlink.h"
#include "Platform/Linux/LinuxNetworkPath.h"

namespace kestrovane {

RouteWatcher::RouteWatcher(LinuxRoots roots, bool live, SerialQueue& queue,
                           std::function<void(const NetworkPath&)> onUpdate)
    : roots_(std::move(roots)), queue_(queue), onUpdate_(std::move(onUpdate)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (live) {
        netlink_ = std::make_unique<NetlinkSocket>(NETLINK_ROUTE, RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                                                                      RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
        if (!netlink_->valid()) netlink_.reset();
    }
    thread_ = std::thread([this] { run(); });
}

RouteWatcher::~RouteWatcher() {
    stopping_ = true;
    if (wake_ >= 0) {
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
}

void RouteWatcher::deliver() {
    NetworkPath path = netpath::readPath(roots_);
    if (delivered_ && path == *delivered_) return;
    delivered_ = path;
    queue_.async([handler = onUpdate_, path] { handler(path); });
}

RouteWatcher::Wake RouteWatcher::wait(int timeoutMs) {
    pollfd fds[2]{{wake_, POLLIN, 0}, {netlink_ ? netlink_->fd() : -1, POLLIN, 0}};
    const int r = ::poll(fds, netlink_ ? 2 : 1, timeoutMs);
    if (stopping_) return Wake::stop;
    if (r == 0) return Wake::timeout;
    if (r < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return Wake::ignored;
    }
    if (fds[0].revents) return Wake::stop;
    bool changed = false;
    if (netlink_ && fds[1].revents) {
        char buffer[16 * 1024];
        while (true) {
            sockaddr_nl from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(netlink_->fd(), buffer, sizeof buffer, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == ENOBUFS) {
                    changed = true;  // overflowed: something changed, read again
                } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    // A socket that keeps failing would wake the thread at once forever: read the files
                    // on the timer instead.
                    netlink_.reset();
                    changed = true;
                }
                break;
            }
            // Only the kernel speaks for the routing table; anyone else's message is ignored.
            if (fromLength == sizeof from && from.nl_pid == 0) changed = true;
        }
    }
    return changed ? Wake::change : Wake::ignored;
}

void RouteWatcher::run() {
    deliver();
    while (!stopping_) {
        // With rtnetlink, changes wake the thread and the periodic read is only a safety net.
        const Wake w = wait(netlink_ ? 10'000 : 2'000);
        if (w == Wake::stop) return;
        if (w == Wake::ignored) continue;
        if (w == Wake::change) {
            // Changes come in bursts (link, address, routes): let the burst settle before reading.
            if (wait(100) == Wake::stop) return;
        }
        deliver();
    }
}

}  // namespace kestrovane
