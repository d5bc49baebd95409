/*
 * Turns the battery's property dictionary into typed readings and converts watts into minutes of
 * battery. The reading functions fetch the properties from the platform on each call, and the
 * parsing ones work on a dictionary alone. Values pass through small typed lookups, so a missing
 * key and a value of the wrong kind end the same way: as absent or a default. The minute
 * calculations are plain arithmetic on numbers the caller supplies.
 */
#include "Core/Measurement/Battery.h"

#include <cmath>

#include <fmt/format.h>

#include "Core/Support/Checked.h"

namespace kestrovane {

namespace {

using nlohmann::json;

// A value counts only when it has the expected kind; anything else is missing.
const json* member(const json& dict, const char* key) {
    // The returned pointer refers into `dict`, so it may be used only while that dictionary lives
    // and is unchanged.
    if (!dict.is_object()) return nullptr;
    auto it = dict.find(key);
    if (it == dict.end()) return nullptr;
    return &*it;
}

std::optional<int64_t> integer(const json& dict, const char* key) {
    const json* v = member(dict, key);
    if (!v) return std::nullopt;
    // The JSON library also reports unsigned numbers as integers, so they are tested first; a
    // value above INT64_MAX becomes absent instead of wrapping to a negative one. Floating-point
    // numbers are not accepted.
    if (v->is_number_unsigned()) {
        const auto u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    return std::nullopt;
}

std::optional<bool> boolean(const json& dict, const char* key) {
    const json* v = member(dict, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

const json* dictionary(const json& dict, const char* key) {
    const json* v = member(dict, key);
    if (!v || !v->is_object()) return nullptr;
    return v;
}

}  // namespace

// Only a value that is not a dictionary gives no result; an empty dictionary still yields a
// BatteryInfo with its defaults.
std::optional<BatteryInfo> BatteryInfo::fromProperties(const json& p) {
    if (!p.is_object()) return std::nullopt;
    BatteryInfo b;
    if (const json* telemetry = dictionary(p, "PowerTelemetryData")) {
        // The load is divided by 1000 to get watts, so 12,500 becomes 12.5 W; a load outside the
        // range leaves the draw absent.
        if (auto load = integer(*telemetry, "SystemLoad"); load && *load >= 501 && *load <= 299'999)
            b.systemWatts = static_cast<double>(*load) / 1000.0;
    }
    // Must be set before the remaining time is read, which depends on it. A missing key counts as
    // running on battery.
    b.onAC = boolean(p, "ExternalConnected").value_or(false);
    if (auto t = integer(p, "TimeRemaining"); t && !b.onAC && *t >= 1 && *t <= 65'534) b.minutesLeft = *t;
    b.percent = integer(p, "CurrentCapacity");
    b.charging = boolean(p, "IsCharging").value_or(false);
    std::optional<int64_t> remaining = integer(p, "AppleRawCurrentCapacity");
    // The nested value is used only when the top-level one is missing or not an integer; a
    // top-level 0 is kept and then leaves `remainingWh` absent.
    if (!remaining)
        if (const json* data = dictionary(p, "BatteryData")) remaining = integer(*data, "RemainingCapacity");
    const auto voltage = integer(p, "Voltage");
    // 5,000 mAh at 12,000 mV gives 60 Wh. Both factors become doubles before multiplying, so the
    // product cannot overflow an integer.
    if (remaining && voltage && *remaining > 0 && *voltage > 0)
        b.remainingWh = static_cast<double>(*remaining) * static_cast<double>(*voltage) / 1'000'000.0;
    return b;
}

std::optional<BatteryInfo> BatteryInfo::read(Platform& platform) {
    const auto properties = platform.machine().batteryProperties();
    if (!properties) return std::nullopt;
    return fromProperties(*properties);
}

std::optional<double> BatteryInfo::capacityWhFrom(const json& p) {
    if (!p.is_object()) return std::nullopt;
    // Only an explicit false rules the battery out; without the key the capacity is still
    // computed.
    if (auto installed = boolean(p, "BatteryInstalled"); installed && !*installed) return std::nullopt;
    std::optional<int64_t> design = integer(p, "DesignCapacity");
    if (!design)
        if (const json* data = dictionary(p, "BatteryData")) design = integer(*data, "DesignCapacity");
    if (!design) return std::nullopt;
    const auto voltage = integer(p, "Voltage");
    if (!voltage || !(*design > 0) || !(*voltage > 0)) return std::nullopt;
    // Uses the same "Voltage" entry as `remainingWh`, so the result moves with that reading: 6,000
    // mAh at 12,000 mV gives 72 Wh.
    return static_cast<double>(*design) * static_cast<double>(*voltage) / 1'000'000.0;
}

std::optional<double> BatteryInfo::readCapacityWh(Platform& platform) {
    const auto properties = platform.machine().batteryProperties();
    if (!properties) return std::nullopt;
    return capacityWhFrom(*properties);
}

std::optional<double> BatteryInfo::temperature(Platform& platform) {
    const auto properties = platform.machine().batteryProperties();
    if (!properties) return std::nullopt;
    const auto t = integer(*properties, "Temperature");
    if (!t) return std::nullopt;
    // The property is taken as hundredths of a degree: 3050 becomes 30.5.
    return static_cast<double>(*t) / 100.0;
}

double BatteryInfo::minutesPerHour(double watts, double capacityWh) {
    // The share of the capacity used in one hour, times 60: 12 W from 60 Wh is a fifth, or 12
    // minutes.
    if (capacityWh > 0) return watts / capacityWh * 60.0;
    return 0;
}

double BatteryInfo::minutesGained(double saving, double of, double remainingWh) {
    // The difference between two run times: with 60 Wh left, saving 5 W of 20 W stretches 3 hours
    // to 4, a gain of 60 minutes. Requiring the saving to be below the draw keeps the divisor
    // above zero.
    if (of > 0 && saving > 0 && saving < of && remainingWh > 0)
        return (remainingWh / (of - saving) - remainingWh / of) * 60.0;
    return 0;
}

std::optional<std::string> BatteryInfo::costSentence(std::optional<double> watts, std::optional<double> capacityWh) {
    // Written as a negated comparison so that NaN is refused along with negative draws; a draw of
    // 0 is accepted and reads "less than a minute".
    if (!watts || !(*watts >= 0)) return std::nullopt;
    if (!capacityWh || !(*capacityWh > 0)) return std::nullopt;
    const double minutes = *watts / *capacityWh * 60.0;
    std::string part;
    if (minutes < 1) {
        part = "less than a minute";
    } else {
        // An infinite draw (or a vanishing capacity) has no whole number of minutes to state.
        const auto whole = roundedInt<int64_t>(minutes);
        if (!whole) return std::nullopt;
        part = fmt::format("about {} min", *whole);
    }
    return "On battery this would use " + part + " of battery per hour.";
}

}  // namespace kestrovane
