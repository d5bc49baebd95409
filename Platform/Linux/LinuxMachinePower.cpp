// The battery from /sys/class/power_supply and sleep blockers from logind's inhibitors.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cmath>
#include <cstdlib>
#include <map>

#include "Core/Support/Checked.h"
#include "Platform/Linux/LinuxFiles.h"
#include "Platform/Linux/LinuxMachine.h"

namespace kestrovane {

namespace {

using Uevent = std::map<std::string, std::string>;

// POWER_SUPPLY_X=value lines keyed by X.
Uevent readUevent(const std::string& path) {
    Uevent out;
    const auto text = linuxfs::readFile(path, 64 * 1024);
    if (!text) return out;
    for (const auto& [key, value] : linuxfs::keyValueLines(*text, '=')) {
        constexpr std::string_view prefix = "POWER_SUPPLY_";
        if (key.rfind(prefix, 0) == 0) out[key.substr(prefix.size())] = value;
    }
    return out;
}

std::optional<int64_t> signedValue(const Uevent& u, const char* key) {
    auto it = u.find(key);
    if (it == u.end()) return std::nullopt;
    return linuxfs::parseSigned(it->second);
}

std::string textValue(const Uevent& u, const char* key) {
    auto it = u.find(key);
    return it == u.end() ? std::string() : it->second;
}

// A derived figure as a whole number, or absent when it is negative, not finite or too large.
std::optional<int64_t> whole(double v) {
    if (!(v >= 0)) return std::nullopt;
    return roundedInt<int64_t>(v);
}

// Undoes the C-style escaping logind applies to WHO and WHY.
std::string unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        switch (c) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            case 'x':
                if (i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                    std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                    out += static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
                    i += 2;
                } else {
                    out += c;
                }
                break;
            default:
                if (c >= '0' && c <= '3' && i + 2 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7' &&
                    s[i + 2] >= '0' && s[i + 2] <= '7') {
                    out += static_cast<char>((c - '0') * 64 + (s[i + 1] - '0') * 8 + (s[i + 2] - '0'));
                    i += 2;
                } else {
                    out += c;  // \\ \" \' and anything unknown: the character itself
                }
        }
    }
    return out;
}

}  // namespace

// The battery under the smart battery's key names. power_supply reports µV, µA, µAh, µW, µWh and tenths of a
// degree; energy-rated batteries are converted to mAh at the present voltage so that charge × voltage gives
// their energy back. The whole machine's draw is known only while discharging (on external power the battery's
// figure is not the machine's), and so is the time remaining.
std::optional<nlohmann::json> LinuxMachine::batteryProperties() {
    const std::string base = roots_.sys + "/class/power_supply";
    auto names = linuxfs::listDirectory(base);
    std::sort(names.begin(), names.end());
    std::optional<Uevent> battery;
    std::optional<bool> adapterOnline;
    for (const auto& name : names) {
        const Uevent u = readUevent(base + "/" + name + "/uevent");
        if (u.empty() || textValue(u, "SCOPE") == "Device") continue;  // a mouse's or headset's battery
        if (textValue(u, "TYPE") == "Battery") {
            if (!battery) battery = u;
        } else if (auto online = signedValue(u, "ONLINE")) {
            adapterOnline = adapterOnline.value_or(false) || *online != 0;
        }
    }
    if (!battery) return std::nullopt;
    const Uevent& b = *battery;
    const std::string status = textValue(b, "STATUS");
    const bool discharging = status == "Discharging";

    nlohmann::json p = nlohmann::json::object();
    p["IsCharging"] = status == "Charging";
    // Without an adapter entry, anything but discharging means external power.
    p["ExternalConnected"] = adapterOnline.value_or(!status.empty() && !discharging);
    if (auto present = signedValue(b, "PRESENT")) p["BatteryInstalled"] = *present != 0;

    const auto voltageNow = signedValue(b, "VOLTAGE_NOW");
    const auto voltageDesign = signedValue(b, "VOLTAGE_MIN_DESIGN");
    std::optional<double> microvolts;
    if (voltageNow && *voltageNow > 0) microvolts = static_cast<double>(*voltageNow);
    else if (voltageDesign && *voltageDesign > 0) microvolts = static_cast<double>(*voltageDesign);
    if (microvolts)
        if (auto mv = whole(*microvolts / 1000.0)) p["Voltage"] = *mv;

    const auto chargeNow = signedValue(b, "CHARGE_NOW");
    const auto chargeFull = signedValue(b, "CHARGE_FULL");
    const auto chargeDesign = signedValue(b, "CHARGE_FULL_DESIGN");
    const auto energyNow = signedValue(b, "ENERGY_NOW");
    const auto energyFull = signedValue(b, "ENERGY_FULL");
    const auto energyDesign = signedValue(b, "ENERGY_FULL_DESIGN");
    // µAh -> mAh; µWh / µV -> Ah, so × 1000 -> mAh.
    auto milliampHours = [&](std::optional<int64_t> charge, std::optional<int64_t> energy) -> std::optional<int64_t> {
        if (charge) return whole(static_cast<double>(*charge) / 1000.0);
        if (energy && microvolts) return whole(static_cast<double>(*energy) / *microvolts * 1000.0);
        return std::nullopt;
    };
    if (auto remaining = milliampHours(chargeNow, energyNow)) p["AppleRawCurrentCapacity"] = *remaining;
    if (auto design = milliampHours(chargeDesign, energyDesign)) p["DesignCapacity"] = *design;

    if (auto capacity = signedValue(b, "CAPACITY")) {
        p["CurrentCapacity"] = *capacity;
    } else if (chargeNow && chargeFull && *chargeFull > 0) {
        if (auto pct = whole(static_cast<double>(*chargeNow) * 100.0 / static_cast<double>(*chargeFull)))
            p["CurrentCapacity"] = *pct;
    } else if (energyNow && energyFull && *energyFull > 0) {
        if (auto pct = whole(static_cast<double>(*energyNow) * 100.0 / static_cast<double>(*energyFull)))
            p["CurrentCapacity"] = *pct;
    }

    // Tenths of a degree to hundredths; a value whose product does not fit is no temperature.
    int64_t hundredths = 0;
    if (auto temp = signedValue(b, "TEMP"); temp && !__builtin_mul_overflow(*temp, int64_t{10}, &hundredths))
        p["Temperature"] = hundredths;

    if (discharging) {
        // Drivers disagree on the sign of a discharge current or power, so only its size counts.
        const auto powerNow = signedValue(b, "POWER_NOW");
        const auto currentNow = signedValue(b, "CURRENT_NOW");
        std::optional<double> microwatts;
        if (powerNow) microwatts = std::fabs(static_cast<double>(*powerNow));
        else if (currentNow && voltageNow) microwatts = std::fabs(static_cast<double>(*currentNow)) * static_cast<double>(*voltageNow) / 1e6;
        if (microwatts)
            if (auto mw = whole(*microwatts / 1000.0)) p["PowerTelemetryData"] = {{"SystemLoad", *mw}};

        std::optional<int64_t> minutes;
        if (auto toEmpty = signedValue(b, "TIME_TO_EMPTY_NOW")) {
            minutes = whole(static_cast<double>(*toEmpty) / 60.0);
        } else if (energyNow && powerNow) {
            minutes = whole(static_cast<double>(*energyNow) / std::fabs(static_cast<double>(*powerNow)) * 60.0);
        } else if (chargeNow && currentNow) {
            minutes = whole(static_cast<double>(*chargeNow) / std::fabs(static_cast<double>(*currentNow)) * 60.0);
        }
        if (minutes) p["TimeRemaining"] = *minutes;
    }
    return p;
}

std::optional<std::string> LinuxMachine::processName(int32_t pid) const {
    auto comm = linuxfs::readLine(roots_.proc + "/" + std::to_string(pid) + "/comm");
    if (!comm || comm->empty()) return std::nullopt;
    return comm;
}

// logind keeps one state file per inhibitor in /run/systemd/inhibit (WHAT, WHO, WHY, MODE, UID, PID). Only
// inhibitors in block mode hold the machine awake; "sleep" is the system-sleep kind and "idle" the idle kind.
// Without logind there is no folder, and so no blockers.
std::optional<std::vector<PowerAssertion>> LinuxMachine::powerAssertions() {
    const std::string dir = roots_.run + "/systemd/inhibit";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    auto names = linuxfs::listDirectory(dir);
    std::vector<PowerAssertion> out;
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ref") == 0) continue;  // the holders' pipes
        const auto text = linuxfs::readFile(dir + "/" + name, 64 * 1024);
        if (!text) continue;
        std::map<std::string, std::string> fields;
        for (const auto& [key, value] : linuxfs::keyValueLines(*text, '=')) fields[key] = value;
        if (fields["MODE"] != "block") continue;
        const auto pid = linuxfs::parseSigned(fields["PID"]);
        if (!pid || *pid < 0 || *pid > INT32_MAX) continue;
        const std::string who = unescape(fields["WHO"]);
        const std::string why = unescape(fields["WHY"]);
        std::optional<std::string> process = processName(static_cast<int32_t>(*pid));
        if (!process && !who.empty()) process = who;
        std::string what = fields["WHAT"];
        size_t start = 0;
        while (start <= what.size()) {
            size_t end = what.find(':', start);
            if (end == std::string::npos) end = what.size();
            const std::string kind = what.substr(start, end - start);
            start = end + 1;
            std::optional<std::string> type;
            if (kind == "sleep") type = "PreventSystemSleep";
            else if (kind == "idle") type = "PreventUserIdleSystemSleep";
            else continue;
            PowerAssertion a;
            a.pid = static_cast<int32_t>(*pid);
            a.type = type;
            a.processName = process;
            a.name = why;
            out.push_back(std::move(a));
        }
    }
    return out;
}

}  // namespace kestrovane
