#pragma once
// Counts the data the Mac moves while its connection is metered (flagged expensive or constrained), in sessions
// per network, spreads each sample's bytes over the owners that caused them by the rates the caller reports,
// and says once each time a session's total crosses another whole multiple of a data limit. The newest 30
// sessions live in one JSON file at a location the caller chooses; a file that does not decode is set aside as
// "<file>.unreadable" before the meter writes in its place.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Core/Measurement/ConnectionMonitor.h"
#include "Core/Support/Date.h"
#include "Core/Support/JsonForms.h"

namespace kestrovane {

// One stretch of use of one metered network.
struct MeteredSession {
    Date start;                           // when the session began
    Date end;                             // the last sample counted into it
    std::string network;                  // the connection's display name
    double downBytes = 0;
    double upBytes = 0;
    std::map<std::string, double> owners; // owner name to the bytes attributed to it
    std::vector<double> warned;           // the limit multiples already reported, in the order reported

    MeteredSession() = default;
    // A session that ends where it starts, with nothing counted yet.
    MeteredSession(Date start, std::string network) : start(start), end(start), network(std::move(network)) {}

    bool operator==(const MeteredSession&) const = default;
    Date id() const { return start; }

    double total() const { return downBytes + upBytes; }
    // The owners, most bytes first; ties keep the map's own order.
    std::vector<std::pair<std::string, double>> ranked() const;

    // The seven keys "start", "end", "network", "downBytes", "upBytes", "owners", "warned"; dates as ISO 8601
    // text in UTC with whole seconds. Reading requires every key.
    json::Stored toJSON() const;
    static std::optional<MeteredSession> fromJSON(const json::Stored& object);
};

class DataMeter {
public:
    // Sessions at most this far apart (seconds) on the same network are one session.
    static constexpr double sessionGap = 1800;
    // The file follows the sessions at most this many seconds of sample time late.
    static constexpr double saveEvery = 60;
    static constexpr size_t keep = 30;

    // Loads the sessions from `url`; none when the file is missing or any of it does not decode.
    explicit DataMeter(std::filesystem::path url);

    const std::vector<MeteredSession>& sessions() const { return sessions_; }

    // The last session, when `at` is at most 1800 seconds after its end (or before it).
    std::optional<MeteredSession> current(Date at) const;

    // Counts one sample on a metered connection with the caller's per-owner rates (bytes per second); gives
    // the limit multiple (bytes) newly crossed, or nothing. A sample without connection or throughput, on a
    // connection that is not metered, or with a date or interval that is not a finite moment or length, is
    // ignored.
    std::optional<double> add(const NetworkStatus& status, const std::map<std::string, double>& owners,
                              std::optional<double> limit, Date at);

    // Writes the sessions to the file now; errors are ignored.
    void save();

    // The array form of the file (absent when a session cannot be stored faithfully), and its decoding (nothing
    // when any session does not decode).
    static std::optional<json::Stored> encode(const std::vector<MeteredSession>& sessions);
    static std::optional<std::vector<MeteredSession>> decode(const json::Stored& document);

private:
    std::filesystem::path url_;
    std::vector<MeteredSession> sessions_;
    // Sample time of the last write; before any, so the first counted sample always writes.
    double lastSave_;
};

}  // namespace kestrovane
