#pragma once
// The active network path, interface counters, Wi-Fi quality and per-socket byte counters.
// Every reading is absent (or empty) where this OS has no equivalent.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Support/SerialQueue.h"

namespace kestrovane {

// The kernel's cumulative counters of one interface.
struct InterfaceCounters {
    uint64_t bytesIn = 0;    // cumulative bytes received
    uint64_t bytesOut = 0;   // cumulative bytes sent
    uint64_t baudrate = 0;   // link speed in bits per second as the kernel reports it (0 when unknown)

    bool operator==(const InterfaceCounters&) const = default;
};

// One interface a path can use.
struct NetworkInterface {
    enum class Type { wifi, wiredEthernet, cellular, loopback, other };
    std::string name;   // the OS's interface name (BSD name on macOS)
    Type type = Type::other;

    bool operator==(const NetworkInterface&) const = default;
};

// The path the system's traffic takes now.
struct NetworkPath {
    enum class Status { satisfied, unsatisfied, requiresConnection };
    Status status = Status::unsatisfied;
    // The interfaces the path can use, in the order the OS prefers them (a tunnel that carries the traffic
    // comes before the interface under it).
    std::vector<NetworkInterface> availableInterfaces;
    bool isExpensive = false;     // cellular or a hotspot: bytes cost money
    bool isConstrained = false;   // the user asked the OS to save data on this path

    bool operator==(const NetworkPath&) const = default;
};

// A name the OS shows people for an interface; either part may be missing.
struct InterfaceName {
    std::optional<std::string> bsdName;
    std::optional<std::string> displayName;

    bool operator==(const InterfaceName&) const = default;
};

// A Wi-Fi interface's readings as the OS gives them: 0 means "no value" for the rate, signal and noise.
struct WiFiInterface {
    std::string name;
    double transmitRate = 0;        // megabits per second
    int64_t rssiValue = 0;          // dBm
    int64_t noiseMeasurement = 0;   // dBm
    // 1 for the 2.4 GHz band, 2 for 5 GHz, 3 for 6 GHz; absent when the interface has no channel.
    std::optional<int64_t> channelBand;

    bool operator==(const WiFiInterface&) const = default;
};

// Destroying the handle stops the path monitor: once the destructor has returned no further update is queued.
class PathMonitorHandle {
public:
    virtual ~PathMonitorHandle() = default;
};

// Per-socket statistics. Sockets are named by an id the source chooses, unique while the session lives.
using SocketSourceId = uint64_t;

// What a socket is: its owner, the process it works for, whether it runs over loopback, and its cumulative
// byte counts at the time of the description. Process ids are -1 when unknown.
struct SocketDescription {
    int32_t pid = -1;
    int32_t epid = -1;
    bool loopback = false;
    std::optional<uint64_t> rxBytes;
    std::optional<uint64_t> txBytes;

    bool operator==(const SocketDescription&) const = default;
};

// A socket's cumulative byte counts.
struct SocketCounts {
    std::optional<uint64_t> rxBytes;
    std::optional<uint64_t> txBytes;

    bool operator==(const SocketCounts&) const = default;
};

// The events of a socket statistics session, always delivered on the session's queue: a socket appeared, was
// described, was counted, or is gone.
struct SocketEvents {
    std::function<void(SocketSourceId)> added;
    std::function<void(SocketSourceId, const SocketDescription&)> described;
    std::function<void(SocketSourceId, const SocketCounts&)> counted;
    std::function<void(SocketSourceId)> removed;
};

// One subscription to the OS's socket statistics. Call its operations only from the session's queue.
// Destroying it ends the subscription; no event is queued after the destructor has returned.
class SocketStatsSession {
public:
    virtual ~SocketStatsSession() = default;
    // Asks once for a socket's description; it arrives as a `described` event.
    virtual void queryDescription(SocketSourceId source) = 0;
    // Asks for the counts of every socket; `done` runs on the queue once every event of the query is delivered.
    virtual void queryAll(std::function<void()> done) = 0;
};

class NetworkSource {
public:
    virtual ~NetworkSource() = default;

    // Starts following the active path: `onUpdate` runs on `queue` with the current path soon after the start
    // and again after every change. Absent when this OS cannot follow the path. The queue must outlive the
    // handle.
    virtual std::unique_ptr<PathMonitorHandle> startPathMonitor(SerialQueue& queue,
                                                                std::function<void(const NetworkPath&)> onUpdate) {
        (void)queue, (void)onUpdate;
        return nullptr;
    }
    // The active path read once, now.
    virtual std::optional<NetworkPath> currentPath() { return std::nullopt; }

    // Whether a connection to the Unix-domain stream socket at `path` is accepted within `timeout` seconds (a
    // path too long for the socket address is refused). Absent when the system cannot tell.
    virtual std::optional<bool> unixSocketAccepts(const std::string& path, double timeout) {
        (void)path, (void)timeout;
        return std::nullopt;
    }

    // Every interface's cumulative counters and link speed by name; empty when they cannot be read.
    virtual std::map<std::string, InterfaceCounters> interfaceCounters() { return {}; }

    // The OS's list of interfaces with the names it shows people; absent when it has none.
    virtual std::optional<std::vector<InterfaceName>> interfaceNames() { return std::nullopt; }

    // A Wi-Fi interface by name, and the OS's default Wi-Fi interface.
    virtual std::optional<WiFiInterface> wifiInterface(const std::string& name) {
        (void)name;
        return std::nullopt;
    }
    virtual std::optional<WiFiInterface> defaultWiFiInterface() { return std::nullopt; }

    // Opens a socket statistics session that reports every TCP (and, where the OS counts them, UDP) socket,
    // delivering `events` on `queue`. Absent when this OS has no such statistics. The queue must outlive the
    // session.
    virtual std::unique_ptr<SocketStatsSession> openSocketStats(SerialQueue& queue, SocketEvents events) {
        (void)queue, (void)events;
        return nullptr;
    }
};

}  // namespace kestrovane
