/*
 * Runs the speed-test program, turns its JSON report into a result, and converts results to and
 * from their stored form. `start` wraps `run` in a task; `run` waits for the program and hands
 * what it left to `outcome`, which returns the result from `parse` or throws a `Failure`. A parsed
 * result knows nothing of the connection, so `on` adds that afterwards. The report is read
 * leniently, with one required figure, while `fromJSON` refuses a stored result for one bad field.
 */
#include "Core/Network/SpeedTest.h"

#include <cmath>

#include "Core/Network/ByteCount.h"
#include "Core/Support/Checked.h"
#include "Core/Support/Text.h"
#include "Core/Support/Unicode.h"

namespace kestrovane {

namespace {

// A finite number under `key`, or nothing for any other value (a number too large for a double included).
std::optional<double> number(const json::Stored& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// Separates absent from wrong: a missing or null value leaves `into` untouched and succeeds, while
// a value that is present has to pass `check`.
template <class T>
bool optionalField(const json::Stored& object, const char* key, std::optional<T>& into,
                   bool (*check)(const json::Stored&, std::optional<T>&)) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    return check(*it, into);
}

// On a number that is not finite `into` is already set when this returns false, so callers must
// drop the result on failure, as `fromJSON` does.
bool readDouble(const json::Stored& v, std::optional<double>& into) {
    if (!v.is_number()) return false;
    into = v.get<double>();
    return std::isfinite(*into);
}

bool readText(const json::Stored& v, std::optional<std::string>& into) {
    if (!v.is_string()) return false;
    into = v.get<std::string>();
    return true;
}

// Accepts whole numbers in either JSON form: -60 and -60.0 both give -60, and -60.5 is refused.
bool readWhole(const json::Stored& v, std::optional<int64_t>& into) {
    if (v.is_number_integer()) {
        // An unsigned value above the signed maximum would come out of the conversion below as a
        // different number, so it is refused first.
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
        into = v.get<int64_t>();
        return true;
    }
    if (!v.is_number_float()) return false;
    const double d = v.get<double>();
    if (d != std::floor(d)) return false;
    into = checkedInt<int64_t>(d);
    return into.has_value();
}

bool readKind(const json::Stored& v, std::optional<Connection::Kind>& into) {
    if (!v.is_string()) return false;
    into = Connection::kindFromRawValue(v.get_ref<const std::string&>());
    return into.has_value();
}

}  // namespace

std::optional<double> SpeedTestResult::loadedLatency() const {
    // An `rpm` of 1200 gives 50. The test for a positive value also keeps the division away from
    // 0.
    if (rpm && *rpm > 0) return 60000.0 / *rpm;
    return std::nullopt;
}

// Works on a copy and leaves the original as it was. Without a connection the network fields keep
// their values, but `competing` is replaced in either case, so passing nothing clears it.
SpeedTestResult SpeedTestResult::on(const std::optional<Connection>& connection,
                                    const std::optional<std::string>& competingUse) const {
    SpeedTestResult r = *this;
    if (connection) {
        r.network = connection->name;
        r.kind = connection->kind;
        r.linkMbps = connection->linkMbps;
        r.rssi = connection->rssi;
        r.vpn = connection->vpn;
    }
    r.competing = competingUse;
    return r;
}

// Optional values that are not set get no key at all, which `fromJSON` reads back as absent.
json::Stored SpeedTestResult::toJSON() const {
    json::Stored j = json::Stored::object();
    j["date"] = date.iso8601();
    j["downMbps"] = downMbps;
    j["upMbps"] = upMbps;
    if (rpm) j["rpm"] = *rpm;
    if (idleLatency) j["idleLatency"] = *idleLatency;
    j["network"] = network;
    if (kind) j["kind"] = std::string(Connection::rawValue(*kind));
    if (linkMbps) j["linkMbps"] = *linkMbps;
    if (rssi) j["rssi"] = *rssi;
    j["vpn"] = vpn;
    if (competing) j["competing"] = *competing;
    if (bytesUsed) j["bytesUsed"] = *bytesUsed;
    return j;
}

std::optional<SpeedTestResult> SpeedTestResult::fromJSON(const json::Stored& o) {
    if (!o.is_object()) return std::nullopt;
    SpeedTestResult r;
    const auto date = o.find("date");
    if (date == o.end() || !date->is_string()) return std::nullopt;
    const auto parsed = Date::parseISO8601(date->get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    r.date = *parsed;
    std::optional<double> down, up;
    const auto down_ = o.find("downMbps"), up_ = o.find("upMbps");
    if (down_ == o.end() || !readDouble(*down_, down)) return std::nullopt;
    if (up_ == o.end() || !readDouble(*up_, up)) return std::nullopt;
    r.downMbps = *down;
    r.upMbps = *up;
    const auto network = o.find("network");
    if (network == o.end() || !network->is_string()) return std::nullopt;
    r.network = network->get<std::string>();
    const auto vpn = o.find("vpn");
    if (vpn == o.end() || !vpn->is_boolean()) return std::nullopt;
    r.vpn = vpn->get<bool>();
    // These keys may be missing, but a wrong type or an unknown kind in one of them refuses the
    // whole result.
    if (!optionalField(o, "rpm", r.rpm, readDouble) || !optionalField(o, "idleLatency", r.idleLatency, readDouble) ||
        !optionalField(o, "kind", r.kind, readKind) || !optionalField(o, "linkMbps", r.linkMbps, readDouble) ||
        !optionalField(o, "rssi", r.rssi, readWhole) || !optionalField(o, "competing", r.competing, readText) ||
        !optionalField(o, "bytesUsed", r.bytesUsed, readDouble))
        return std::nullopt;
    return r;
}

const char* SpeedTest::Failure::what() const noexcept {
    switch (kind) {
        // The pointer leads into this object's own text, so it is valid only as long as the
        // exception lives.
        case Kind::failed: return text.c_str();
        case Kind::offline: return "offline";
        case Kind::cancelled: return "cancelled";
    }
    return "";
}

std::optional<SpeedTestResult> SpeedTest::parse(std::string_view output, Date at) {
    const auto document = json::parseStored(output);
    if (!document || !document->is_object()) return std::nullopt;
    // Speeds that are not finite could not be worded; they count as missing like any other non-number.
    const auto down = number(*document, "dl_throughput");
    // The download figure is the one value a result cannot do without; a missing upload figure
    // becomes 0.
    if (!down) return std::nullopt;
    SpeedTestResult r;
    r.date = at;
    // The report's figure is divided by a million: 250000000 becomes 250.
    r.downMbps = *down / 1'000'000;
    r.upMbps = number(*document, "ul_throughput").value_or(0.0) / 1'000'000;
    // Zero or less is treated as not measured, so the field stays unset and `loadedLatency` gives
    // nothing.
    if (auto rpm = number(*document, "responsiveness"); rpm && *rpm > 0) r.rpm = rpm;
    if (auto rtt = number(*document, "base_rtt"); rtt && *rtt > 0) r.idleLatency = rtt;
    // Byte counts must be whole and not negative; anything else is not counted.
    const auto count = [&](const char* key) {
        const auto v = number(*document, key);
        return v ? ByteCount::checked(*v).value_or(0.0) : 0.0;
    };
    const double used = ByteCount::add(count("dl_bytes_transferred"), count("ul_bytes_transferred"));
    // A sum of 0 means that neither count was usable or that both were 0; the field then stays
    // unset instead of claiming that no data was used.
    if (used > 0) r.bytesUsed = used;
    return r;
}

// The order of the tests decides the answer. A program that did not start has no output to read,
// and a signaled run counts as cancelled even if it printed something. After that a readable
// report wins over anything in the error output, which is consulted only when `parse` gives
// nothing.
SpeedTestResult SpeedTest::outcome(const ToolRun::Watched& run, Date at) {
    if (!run.started) throw Failure::failed(run.error);
    if (run.signaled) throw Failure::cancelled();
    if (auto result = parse(run.output, at)) return *result;
    const std::string reason(trimWhitespace(decodeUTF8Lossy(run.errorOutput)));
    // The folded copy serves the search alone, so "Not connected" matches in any case while the
    // failure below carries the wording as printed.
    const std::string folded = lowercased(reason);
    if (folded.find("offline") != std::string::npos || folded.find("not connected") != std::string::npos)
        throw Failure::offline();
    // Error output that is empty or only white space would leave the failure without words, so
    // `noResult` stands in.
    throw Failure::failed(reason.empty() ? std::string(noResult) : reason);
}

SpeedTestResult SpeedTest::run(int64_t maxSeconds, Platform& platform, const std::atomic<bool>& cancelled) {
    // A cancel that is already set ends here, before a program is launched for nothing.
    if (cancelled.load()) throw Failure::cancelled();
    const auto watched =
        platform.tools().runWatched(program, {"-c", "-M", std::to_string(maxSeconds)}, cancelled);
    // A cancel that came before the tool could be started is still a cancel.
    if (!watched.started && cancelled.load()) throw Failure::cancelled();
    // The clock is read after the program has ended, so a result carries the time its test
    // finished.
    return outcome(watched, platform.clock().now());
}

// The task keeps a reference to `platform`, which therefore has to outlive it; `maxSeconds` is
// copied.
std::unique_ptr<UpdateTask<SpeedTestResult>> SpeedTest::start(int64_t maxSeconds, Platform& platform) {
    return std::make_unique<UpdateTask<SpeedTestResult>>(
        [maxSeconds, &platform](const std::atomic<bool>& cancelled) { return run(maxSeconds, platform, cancelled); });
}

}  // namespace kestrovane
