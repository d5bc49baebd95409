/*
 * Turns a stream of network samples into sessions, held in `sessions_` and mirrored to a JSON
 * file. The constructor loads that list; `add` then extends the last session or appends a new one,
 * splits the sample's bytes over the owners, checks the limit, trims the list and writes it
 * through `save`. `encode` and `decode` are the two directions of the file form, and one session
 * that fails refuses the whole list. Calls on one meter must not overlap, since `add` changes,
 * without a lock, the list that the other methods read.
 */
#include "Core/Network/DataMeter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Core/Network/ByteCount.h"
#include "Core/Storage/DocumentFile.h"

namespace kestrovane {

namespace {

// A missing key, a value that is not text and text that does not parse all end as nothing, so
// callers have one failure to test.
std::optional<Date> readDate(const json::Stored& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return Date::parseISO8601(it->get_ref<const std::string&>());
}

std::optional<double> readNumber(const json::Stored& v) {
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

}  // namespace

// The map can only be walked by name, so the pairs are copied out and sorted by value. With a: 5,
// b: 9, c: 5 the result is b, a, c; a sort that is not stable could swap a and c.
std::vector<std::pair<std::string, double>> MeteredSession::ranked() const {
    std::vector<std::pair<std::string, double>> pairs(owners.begin(), owners.end());
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return pairs;
}

json::Stored MeteredSession::toJSON() const {
    json::Stored j = json::Stored::object();
    j["start"] = start.iso8601();
    j["end"] = end.iso8601();
    j["network"] = network;
    j["downBytes"] = downBytes;
    j["upBytes"] = upBytes;
    json::Stored o = json::Stored::object();
    for (const auto& [name, bytes] : owners) o[name] = bytes;
    j["owners"] = std::move(o);
    j["warned"] = warned;
    return j;
}

// Fills a local session and gives it out only when every key has passed, so a caller never sees
// one half filled. Each type test has to stay ahead of the typed read that follows it.
std::optional<MeteredSession> MeteredSession::fromJSON(const json::Stored& o) {
    if (!o.is_object()) return std::nullopt;
    MeteredSession s;
    const auto start = readDate(o, "start"), end = readDate(o, "end");
    if (!start || !end) return std::nullopt;
    s.start = *start;
    s.end = *end;
    const auto network = o.find("network");
    if (network == o.end() || !network->is_string()) return std::nullopt;
    s.network = network->get<std::string>();
    const auto down = o.find("downBytes"), up = o.find("upBytes");
    if (down == o.end() || up == o.end()) return std::nullopt;
    const auto d = readNumber(*down), u = readNumber(*up);
    if (!d || !u) return std::nullopt;
    s.downBytes = *d;
    s.upBytes = *u;
    const auto owners = o.find("owners");
    if (owners == o.end() || !owners->is_object()) return std::nullopt;
    // One owner whose value is not a finite number refuses the session, and through `decode` the
    // whole file.
    for (const auto& [name, value] : owners->items()) {
        const auto bytes = readNumber(value);
        if (!bytes) return std::nullopt;
        s.owners[name] = *bytes;
    }
    const auto warned = o.find("warned");
    if (warned == o.end() || !warned->is_array()) return std::nullopt;
    for (const auto& value : *warned) {
        const auto multiple = readNumber(value);
        if (!multiple) return std::nullopt;
        s.warned.push_back(*multiple);
    }
    return s;
}

DataMeter::DataMeter(std::filesystem::path url)
    : url_(std::move(url)), lastSave_(-std::numeric_limits<double>::infinity()) {
    sessions_ = DocumentFile(url_).load<std::vector<MeteredSession>>(decode).value_or(std::vector<MeteredSession>{});
}

std::optional<MeteredSession> DataMeter::current(Date at) const {
    if (sessions_.empty()) return std::nullopt;
    const MeteredSession& last = sessions_.back();
    // With an end of 10000, a sample at 11800 still belongs to the session and one at 11801 does
    // not. A moment before the end gives a negative difference and passes too. The caller gets a
    // copy, so changing it leaves the list alone.
    if (at.since(last.end) <= sessionGap) return last;
    return std::nullopt;
}

std::optional<double> DataMeter::add(const NetworkStatus& status, const std::map<std::string, double>& owners,
                                     std::optional<double> limit, Date at) {
    if (!status.connection || !status.connection->metered() || !status.throughput) return std::nullopt;
    const Connection& connection = *status.connection;
    const Throughput& throughput = *status.throughput;
    // A moment or an interval that is not finite could never be written back; such a sample is not counted.
    if (!std::isfinite(at.secondsSince1970) || !std::isfinite(throughput.seconds) || throughput.seconds < 0)
        return std::nullopt;

    bool created = false;
    const auto now = current(at);
    // Only the last session is a candidate for growth: moving from network A to B and back to A
    // within minutes gives three sessions.
    if (!now || now->network != connection.name) {
        // The sample covers the interval that ends at `at`, so the session starts that much
        // earlier: a 5 second sample at 1000 starts it at 995.
        sessions_.emplace_back(at.adding(-throughput.seconds), connection.name);
        created = true;
    }
    MeteredSession& session = sessions_.back();
    session.downBytes += static_cast<double>(throughput.downBytes);
    session.upBytes += static_cast<double>(throughput.upBytes);
    session.end = at;

    // The owners together are credited with no more than was measured; a rate that is not a finite number
    // is left out.
    double rateSum = 0;
    for (const auto& [name, rate] : owners)
        if (std::isfinite(rate)) rateSum += rate;
    // Unsigned addition would wrap round to a small number, and the owners would then be scaled
    // down to almost nothing; the sum stops at the largest value instead.
    const uint64_t both = throughput.downBytes > UINT64_MAX - throughput.upBytes ? UINT64_MAX
                                                                                 : throughput.downBytes + throughput.upBytes;
    const double measured = static_cast<double>(both);
    const double asked = rateSum * throughput.seconds;
    // Rates of 100 and 300 over 10 seconds ask for 4000 bytes. If 2000 were measured the scale is
    // 0.5 and the credits are 500 and 1500; if 8000 were measured the scale stays 1 and 4000 bytes
    // remain without an owner. When nothing is asked, as with an interval of 0, the scale is 0 and
    // the division is avoided.
    const double scale = asked > 0 && std::isfinite(asked) ? std::min(1.0, measured / asked) : 0.0;
    for (const auto& [name, rate] : owners) {
        // Skipping here, before the lookup by name below, keeps idle owners from getting an entry
        // of 0 bytes.
        if (!(rate > 0) || !std::isfinite(rate)) continue;
        double credit = rate * throughput.seconds * scale;
        if (!std::isfinite(credit)) credit = 0;
        double& bytes = session.owners[name];
        bytes = ByteCount::add(bytes, credit);
    }

    std::optional<double> result;
    if (limit && *limit > 0) {
        // With a limit of 1000, a total of 900 gives 0 and reports nothing, while 2500 gives 2000.
        // A sample that jumps from 900 to 2500 reports 2000 alone; 1000 is passed over. The
        // `warned` list then keeps 2000 from being reported again until the total reaches 3000.
        const double crossed = std::floor(session.total() / *limit) * *limit;
        if (crossed >= *limit && std::find(session.warned.begin(), session.warned.end(), crossed) == session.warned.end()) {
            session.warned.push_back(crossed);
            result = crossed;
        }
    }

    // Drops the oldest sessions from the front. Erasing moves the elements and invalidates
    // `session`, so this has to come after its last use.
    if (sessions_.size() > keep) sessions_.erase(sessions_.begin(), sessions_.end() - static_cast<std::ptrdiff_t>(keep));

    // A new session and a new warning are written at once; a warning that was not stored would be
    // reported again after a restart. Plain growth waits for the interval, which spares a write
    // per sample.
    if (created || result || at.secondsSince1970 - lastSave_ > saveEvery) {
        save();
        lastSave_ = at.secondsSince1970;
    }
    return result;
}

std::optional<json::Stored> DataMeter::encode(const std::vector<MeteredSession>& sessions) {
    json::Stored array = json::Stored::array();
    for (const MeteredSession& s : sessions) {
        // A date without a text form would make the whole file unreadable next time.
        if (s.start.iso8601().empty() || s.end.iso8601().empty()) return std::nullopt;
        array.push_back(s.toJSON());
    }
    // JSON has no form for infinity or NaN, so a list that holds one is refused as a whole.
    if (json::hasNonFinite(array)) return std::nullopt;
    return array;
}

std::optional<std::vector<MeteredSession>> DataMeter::decode(const json::Stored& document) {
    if (!document.is_array()) return std::nullopt;
    std::vector<MeteredSession> sessions;
    sessions.reserve(document.size());
    for (const json::Stored& element : document) {
        auto s = MeteredSession::fromJSON(element);
        if (!s) return std::nullopt;
        sessions.push_back(std::move(*s));
    }
    return sessions;
}

void DataMeter::save() {
    const auto document = encode(sessions_);
    // When the list cannot be encoded the file is left as it was, and the sessions in memory stay
    // as they are.
    if (!document) return;
    // The callback ignores the sessions it is handed and writes the list from memory in full, so
    // memory wins over what the file held.
    DocumentFile(url_).update<std::vector<MeteredSession>>(
        decode, [&](std::optional<std::vector<MeteredSession>>) { return DocumentFile::Change::write(*document); });
}

}  // namespace kestrovane
