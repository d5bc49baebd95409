#pragma once
// Which network connection carries the traffic now (interface, kind, VPN, link rate, Wi-Fi quality, expensive,
// constrained) and how fast bytes cross it since the previous reading.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Core/Measurement/NetworkRecords.h"
#include "Core/Support/SerialQueue.h"
#include "Platform/Platform.h"

namespace kestrovane {

// The connection that carries the traffic.
struct Connection {
    enum class Kind { wifi, ethernet, cellular, other };

    std::string interface;               // the platform's interface name
    std::string name;                    // display name, for people
    Kind kind = Kind::other;
    bool vpn = false;                    // the path's first interface is a tunnel
    std::optional<double> linkMbps;      // Wi-Fi transmit rate, or the link speed in megabits per second
    std::optional<int64_t> rssi;         // Wi-Fi signal, dBm
    std::optional<int64_t> noise;        // Wi-Fi noise, dBm
    std::optional<std::string> band;     // "2.4 GHz", "5 GHz" or "6 GHz"
    bool expensive = false;
    bool constrained = false;

    bool operator==(const Connection&) const = default;

    // Raw values "wifi", "ethernet", "cellular", "other"; any other text has no kind.
    static std::string_view rawValue(Kind kind);
    static std::optional<Kind> kindFromRawValue(std::string_view raw);

    bool metered() const { return expensive || constrained; }
    // "strong" (-55 dBm or more), "good" (-67 to -56), "fair" (-75 to -68), "weak" (-76 or less); absent
    // without a signal.
    std::optional<std::string> signalWord() const;

    // Decodes the encoded form; absent when a required key is missing or a value has the wrong type.
    static std::optional<Connection> decode(const nlohmann::json& j);
};

// Keys equal to the field names; the four optional fields are written only when present.
void to_json(nlohmann::json& j, const Connection& c);
void to_json(nlohmann::ordered_json& j, const Connection& c);
// Throws nlohmann::json exceptions when a required key is missing or a value is of the wrong type.
void from_json(const nlohmann::json& j, Connection& c);
void from_json(const nlohmann::ordered_json& j, Connection& c);
void to_json(nlohmann::json& j, const Connection::Kind& k);
void to_json(nlohmann::ordered_json& j, const Connection::Kind& k);
void from_json(const nlohmann::json& j, Connection::Kind& k);
void from_json(const nlohmann::ordered_json& j, Connection::Kind& k);

// Bytes over the interval between two readings of the same interface.
struct Throughput {
    double down = 0;          // received bytes per second
    double up = 0;            // sent bytes per second
    uint64_t downBytes = 0;   // bytes received during the interval
    uint64_t upBytes = 0;     // bytes sent during the interval
    double seconds = 0;       // length of the interval, seconds of uptime

    bool operator==(const Throughput&) const = default;

    double total() const { return down + up; }

    static std::optional<Throughput> decode(const nlohmann::json& j);
};

void to_json(nlohmann::json& j, const Throughput& t);
void to_json(nlohmann::ordered_json& j, const Throughput& t);
void from_json(const nlohmann::json& j, Throughput& t);
void from_json(const nlohmann::ordered_json& j, Throughput& t);

// One reading: the connection and its throughput, each absent when it cannot be given.
struct NetworkStatus {
    std::optional<Connection> connection;
    std::optional<Throughput> throughput;

    bool operator==(const NetworkStatus&) const = default;
};

// Follows the platform's path in the background and answers, when asked, with the connection of the moment
// and its throughput since the previous call. One per Monitor; `sample()` may be called from any thread.
class ConnectionMonitor {
public:
    explicit ConnectionMonitor(Platform& platform);
    // Stops the path monitor; a path update still queued afterwards does nothing.
    ~ConnectionMonitor();
    ConnectionMonitor(const ConnectionMonitor&) = delete;
    ConnectionMonitor& operator=(const ConnectionMonitor&) = delete;

    // The connection now and the throughput since the previous call. Never fails; missing pieces are absent.
    NetworkStatus sample();

    // The connection a path offers, with the Wi-Fi fields and link rate absent. `names` is the display-name
    // cache, filled from `displayNames` when empty.
    static std::optional<Connection> connection(const NetworkPath& path, std::map<std::string, std::string>& names,
                                                Platform& platform);
    // Display names by interface name; empty when the platform has none.
    static std::map<std::string, std::string> displayNames(Platform& platform);
    // Fills the link rate, signal, noise and band from the Wi-Fi interface where the platform gives them.
    static void addWiFi(Connection& connection, Platform& platform);

private:
    struct Last {
        double at = 0;
        std::string interface;
        InterfaceCounters counters;
    };
    // What the path handler and `sample()` share; the handler holds it weakly.
    struct State {
        std::mutex lock;
        std::optional<NetworkPath> path;
        std::optional<Last> last;
        std::map<std::string, std::string> names;
    };

    Platform& platform_;
    std::shared_ptr<State> state_;
    // Declared after the state and before the handle: the handle is stopped first, then the queue drains.
    std::unique_ptr<SerialQueue> queue_;
    std::unique_ptr<PathMonitorHandle> monitor_;
};

}  // namespace kestrovane
