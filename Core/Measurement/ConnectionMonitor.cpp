/*
 * Reports the connection that carries the traffic, with throughput worked out from two successive
 * counter readings, and converts both records to and from JSON. A path handler stores the latest
 * path in a shared State; sample() reads it under the same mutex, picks an interface, adds link
 * details and subtracts the previous counters. Losing the path or the interface's counters drops
 * that baseline, so the next reading has no throughput. The JSON work is done in templates behind
 * thin overloads, which keeps the plain and ordered JSON types in step.
 */
#include "Core/Measurement/ConnectionMonitor.h"

#include <array>
#include <cmath>

namespace kestrovane {

namespace {

constexpr std::array<std::pair<Connection::Kind, std::string_view>, 4> kindNames{{
    {Connection::Kind::wifi, "wifi"},
    {Connection::Kind::ethernet, "ethernet"},
    {Connection::Kind::cellular, "cellular"},
    {Connection::Kind::other, "other"},
}};

// Name prefixes of tunnel interfaces; the first interface of a path that carries one of them means a VPN.
constexpr std::array<std::string_view, 6> tunnelPrefixes{"utun", "ipsec", "ppp", "tun", "tap", "wg"};

template <class J>
void writeConnection(J& j, const Connection& c) {
    // Starting from a new object discards whatever j held. The ordered JSON type keeps the keys in
    // the sequence assigned here.
    j = J::object();
    j["interface"] = c.interface;
    j["name"] = c.name;
    j["kind"] = std::string(Connection::rawValue(c.kind));
    j["vpn"] = c.vpn;
    if (c.linkMbps) j["linkMbps"] = *c.linkMbps;
    if (c.rssi) j["rssi"] = *c.rssi;
    if (c.noise) j["noise"] = *c.noise;
    if (c.band) j["band"] = *c.band;
    j["expensive"] = c.expensive;
    j["constrained"] = c.constrained;
}

template <class J>
void readKind(const J& j, Connection::Kind& k) {
    const auto raw = j.template get<std::string>();
    auto kind = Connection::kindFromRawValue(raw);
    // Thrown as one of the library's exceptions so that Connection::decode() turns an unknown kind
    // into an absent result, just as it does for a missing key.
    if (!kind) throw J::other_error::create(501, "unknown connection kind \"" + raw + "\"", &j);
    k = *kind;
}

template <class J, class T>
std::optional<T> optionalField(const J& j, const char* key) {
    auto it = j.find(key);
    // Only a missing key gives an absent value; a key that is present with null makes get() throw.
    if (it == j.end()) return std::nullopt;
    return it->template get<T>();
}

template <class J>
void readConnection(const J& j, Connection& c) {
    // Filled in a local and assigned last, so a throw part-way leaves the caller's object as it
    // was.
    Connection r;
    r.interface = j.at("interface").template get<std::string>();
    r.name = j.at("name").template get<std::string>();
    readKind(j.at("kind"), r.kind);
    r.vpn = j.at("vpn").template get<bool>();
    r.linkMbps = optionalField<J, double>(j, "linkMbps");
    r.rssi = optionalField<J, int64_t>(j, "rssi");
    r.noise = optionalField<J, int64_t>(j, "noise");
    r.band = optionalField<J, std::string>(j, "band");
    r.expensive = j.at("expensive").template get<bool>();
    r.constrained = j.at("constrained").template get<bool>();
    c = std::move(r);
}

template <class J>
void writeThroughput(J& j, const Throughput& t) {
    j = J::object();
    j["down"] = t.down;
    j["up"] = t.up;
    j["downBytes"] = t.downBytes;
    j["upBytes"] = t.upBytes;
    j["seconds"] = t.seconds;
}

template <class J>
void readThroughput(const J& j, Throughput& t) {
    Throughput r;
    r.down = j.at("down").template get<double>();
    r.up = j.at("up").template get<double>();
    r.downBytes = j.at("downBytes").template get<uint64_t>();
    r.upBytes = j.at("upBytes").template get<uint64_t>();
    r.seconds = j.at("seconds").template get<double>();
    t = r;
}

// A value that must be a whole number: nlohmann converts a float or a negative number silently, so check first.
template <class J>
void requireUnsigned(const J& j, const char* key) {
    // A non-negative number stored as signed passes too, since a value assigned in code can be
    // held that way; 1.5 and -1 throw.
    const auto& v = j.at(key);
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.template get<int64_t>() >= 0))
        throw J::type_error::create(302, std::string("\"") + key + "\" is not a byte count", &j);
}

}  // namespace

std::string_view Connection::rawValue(Kind kind) {
    for (const auto& [k, name] : kindNames)
        if (k == kind) return name;
    // Reached only by a value outside the enumeration, as the table lists all four kinds.
    return "other";
}

std::optional<Connection::Kind> Connection::kindFromRawValue(std::string_view raw) {
    // The match is exact and case-sensitive: "WiFi" finds no kind.
    for (const auto& [k, name] : kindNames)
        if (name == raw) return k;
    return std::nullopt;
}

std::optional<std::string> Connection::signalWord() const {
    if (!rssi) return std::nullopt;
    // The tests run from strongest to weakest, so each needs only its lower bound: -60 fails -55
    // but meets -67, hence "good".
    if (*rssi >= -55) return "strong";
    if (*rssi >= -67) return "good";
    if (*rssi >= -75) return "fair";
    return "weak";
}

std::optional<Connection> Connection::decode(const nlohmann::json& j) {
    // Only the JSON library's own exceptions become an absent result; others, such as a failed
    // allocation, still reach the caller.
    try {
        return j.get<Connection>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

void to_json(nlohmann::json& j, const Connection& c) { writeConnection(j, c); }
void to_json(nlohmann::ordered_json& j, const Connection& c) { writeConnection(j, c); }
void from_json(const nlohmann::json& j, Connection& c) { readConnection(j, c); }
void from_json(const nlohmann::ordered_json& j, Connection& c) { readConnection(j, c); }
// These overloads take precedence over the library's default of storing an enum as its number.
void to_json(nlohmann::json& j, const Connection::Kind& k) { j = std::string(Connection::rawValue(k)); }
void to_json(nlohmann::ordered_json& j, const Connection::Kind& k) { j = std::string(Connection::rawValue(k)); }
void from_json(const nlohmann::json& j, Connection::Kind& k) { readKind(j, k); }
void from_json(const nlohmann::ordered_json& j, Connection::Kind& k) { readKind(j, k); }

std::optional<Throughput> Throughput::decode(const nlohmann::json& j) {
    try {
        return j.get<Throughput>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

void to_json(nlohmann::json& j, const Throughput& t) { writeThroughput(j, t); }
void to_json(nlohmann::ordered_json& j, const Throughput& t) { writeThroughput(j, t); }
void from_json(const nlohmann::json& j, Throughput& t) {
    // The checks must come before readThroughput(), whose conversion would quietly turn 1.5 bytes
    // into 1.
    requireUnsigned(j, "downBytes");
    requireUnsigned(j, "upBytes");
    readThroughput(j, t);
}
void from_json(const nlohmann::ordered_json& j, Throughput& t) {
    requireUnsigned(j, "downBytes");
    requireUnsigned(j, "upBytes");
    readThroughput(j, t);
}

ConnectionMonitor::ConnectionMonitor(Platform& platform)
    : platform_(platform), state_(std::make_shared<State>()), queue_(std::make_unique<SerialQueue>("kestrovane.path")) {
    // A strong pointer in the handler would keep the state alive for as long as the handler itself
    // exists.
    std::weak_ptr<State> weak = state_;
    monitor_ = platform_.network().startPathMonitor(*queue_, [weak](const NetworkPath& path) {
        auto state = weak.lock();
        if (!state) return;
        std::lock_guard<std::mutex> guard(state->lock);
        state->path = path;
        // Display names may differ on the new path; connection() refills the emptied cache at the
        // next sample.
        state->names.clear();
    });
}

ConnectionMonitor::~ConnectionMonitor() {
    // Stop the platform's monitor before its queue goes; updates already queued find the state gone or alone.
    monitor_.reset();
    queue_.reset();
}

NetworkStatus ConnectionMonitor::sample() {
    // Held for the whole reading: a path update waits, connection() may fill the shared name
    // cache, and concurrent callers cannot mix up the baseline.
    std::lock_guard<std::mutex> guard(state_->lock);
    State& s = *state_;
    // This also covers the time before the first path update has arrived.
    if (!s.path || s.path->status != NetworkPath::Status::satisfied) {
        s.last.reset();
        return {};
    }
    auto chosen = connection(*s.path, s.names, platform_);
    if (!chosen) {
        s.last.reset();
        return {};
    }
    Connection conn = std::move(*chosen);

    const auto counters = platform_.network().interfaceCounters();
    const auto entry = counters.find(conn.interface);
    if (entry != counters.end()) {
        if (conn.kind == Connection::Kind::wifi) {
            addWiFi(conn, platform_);
        } else {
            const uint64_t baud = entry->second.baudrate;
            // A baud rate of 0 or 0xFFFFFFFF leaves the link rate absent; 1,000,000,000 becomes
            // 1000.
            if (baud != 0 && baud != 0xFFFF'FFFFull) conn.linkMbps = static_cast<double>(baud) / 1'000'000.0;
        }
    } else if (conn.kind == Connection::Kind::wifi) {
        // Wi-Fi details do not come from the counters, so they are filled in even when the
        // interface has no entry.
        addWiFi(conn, platform_);
    }

    const double now = platform_.clock().uptime();
    NetworkStatus status;
    if (entry == counters.end()) {
        s.last.reset();
    } else {
        const InterfaceCounters& c = entry->second;
        // After a switch of interface the stored counters belong to the other one, so this reading
        // only sets a new baseline.
        if (s.last && s.last->interface == conn.interface) {
            const double dt = now - s.last->at;
            // A zero or negative interval gives no throughput, which rules out a division by zero,
            // yet the baseline below still moves on. With 3,000,000 bytes received over 2 s, down
            // becomes 1,500,000.
            if (dt > 0) {
                Throughput t;
                // An interface reset makes a counter go backwards: that direction counts 0, never a wrap.
                t.downBytes = c.bytesIn >= s.last->counters.bytesIn ? c.bytesIn - s.last->counters.bytesIn : 0;
                t.upBytes = c.bytesOut >= s.last->counters.bytesOut ? c.bytesOut - s.last->counters.bytesOut : 0;
                t.down = static_cast<double>(t.downBytes) / dt;
                t.up = static_cast<double>(t.upBytes) / dt;
                t.seconds = dt;
                status.throughput = t;
            }
        }
        // Must follow the subtraction above, which needs the previous counters.
        s.last = Last{now, conn.interface, c};
    }
    // Moved only now because the comparison and the baseline above still read conn.interface.
    status.connection = std::move(conn);
    return status;
}

std::optional<Connection> ConnectionMonitor::connection(const NetworkPath& path,
                                                        std::map<std::string, std::string>& names,
                                                        Platform& platform) {
    const NetworkInterface* chosen = nullptr;
    for (const auto& i : path.availableInterfaces) {
        // The first interface of these types in the path's own order wins, so tunnels are passed
        // over: with utun3 ahead of a Wi-Fi en0, en0 is reported and vpn is set.
        if (i.type == NetworkInterface::Type::wifi || i.type == NetworkInterface::Type::wiredEthernet ||
            i.type == NetworkInterface::Type::cellular) {
            chosen = &i;
            break;
        }
    }
    if (!chosen) return std::nullopt;

    bool vpn = false;
    // front() needs a non-empty list, which the choice found above guarantees. Only this first
    // name is tested, so a tunnel listed later does not set vpn.
    const std::string& first = path.availableInterfaces.front().name;
    for (auto prefix : tunnelPrefixes) {
        if (first.starts_with(prefix)) {
            vpn = true;
            break;
        }
    }

    // When the platform supplies no names the cache stays empty, and the platform is asked again
    // on the next call.
    if (names.empty()) names = displayNames(platform);

    Connection c;
    c.interface = chosen->name;
    switch (chosen->type) {
        case NetworkInterface::Type::wifi: c.kind = Connection::Kind::wifi; break;
        case NetworkInterface::Type::cellular: c.kind = Connection::Kind::cellular; break;
        // Only wired Ethernet gets here, since the search above admits just three types.
        default: c.kind = Connection::Kind::ethernet; break;
    }
    if (auto it = names.find(chosen->name); it != names.end()) {
        c.name = it->second;
    } else if (c.kind == Connection::Kind::wifi) {
        c.name = "Wi-Fi";
    } else if (c.kind == Connection::Kind::ethernet) {
        c.name = "Ethernet";
    } else {
        c.name = chosen->name;
    }
    c.vpn = vpn;
    c.expensive = path.isExpensive;
    c.constrained = path.isConstrained;
    return c;
}

std::map<std::string, std::string> ConnectionMonitor::displayNames(Platform& platform) {
    std::map<std::string, std::string> names;
    const auto list = platform.network().interfaceNames();
    if (!list) return names;
    for (const auto& entry : *list) {
        if (!entry.bsdName) continue;
        // A later entry replaces an earlier one for the same interface.
        names[*entry.bsdName] = entry.displayName ? *entry.displayName : *entry.bsdName;
    }
    return names;
}

void ConnectionMonitor::addWiFi(Connection& connection, Platform& platform) {
    auto wifi = platform.network().wifiInterface(connection.interface);
    if (!wifi) wifi = platform.network().defaultWiFiInterface();
    if (!wifi) return;
    // A rate that is not finite or not positive leaves linkMbps as it was instead of being shown.
    if (std::isfinite(wifi->transmitRate) && wifi->transmitRate > 0) connection.linkMbps = wifi->transmitRate;
    // Zero is treated as no reading, for the signal and for the noise below.
    if (wifi->rssiValue != 0) connection.rssi = wifi->rssiValue;
    if (wifi->noiseMeasurement != 0) connection.noise = wifi->noiseMeasurement;
    if (wifi->channelBand) {
        switch (*wifi->channelBand) {
            case 1: connection.band = "2.4 GHz"; break;
            case 2: connection.band = "5 GHz"; break;
            case 3: connection.band = "6 GHz"; break;
            // An unlisted band code leaves the band unset.
            default: break;
        }
    }
}

}  // namespace kestrovane
