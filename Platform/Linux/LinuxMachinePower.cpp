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

// One power supply's values, keyed as in its uevent without the POWER_SUPPLY_ prefix. A value the uevent leaves
// out is read from the supply's own attribute file (many drivers and older kernels list only some of them there).
Uevent readSupply(const std::string& dir) {
    Uevent u = readUevent(dir + "/uevent");
    static constexpr const char* keys[] = {
        "TYPE", "SCOPE", "STATUS", "PRESENT", "ONLINE", "CAPACITY", "VOLTAGE_NOW", "VOLTAGE_MIN_DESIGN",
        "VOLTAGE_MAX_DESIGN", "CURRENT_NOW", "POWER_NOW", "CHARGE_NOW", "CHARGE_FULL", "CHARGE_FULL_DESIGN",
        "ENERGY_NOW", "ENERGY_FULL", "ENERGY_FULL_DESIGN", "TEMP", "TIME_TO_EMPTY_NOW"};
    for (const char* key : keys) {
        // The attribute file is the supply's own statement of its type and scope; the uevent may lack both.
        const bool fileFirst = std::string_view(key) == "TYPE" || std::string_view(key) == "SCOPE";
        if (!fileFirst && u.contains(key)) continue;
        std::string file(key);
        for (char& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto value = linuxfs::readLine(dir + "/" + file)) u[key] = *value;
    }
    return u;
}

// One battery's figures in watt-hours and watts, each absent when the driver does not give it.
struct BatteryFigures {
    std::optional<double> nowWh, fullWh, designWh, watts, voltageNow;
    // The draw in the units of `nowWh`: for a charge-rated pack the current at the voltage its charges are
    // counted at, so that energy over draw is charge over current.
    std::optional<double> drainWatts;
    std::optional<int64_t> capacity, timeToEmpty, temperature;
    std::optional<bool> present;
    std::string status;
};

// power_supply reports µV, µA, µAh, µW and µWh. A charge-rated battery's charges (now, full and design) all
// become energy at one voltage, its design voltage (voltage_min_design, else voltage_max_design, else the present
// one): the present voltage rises with the charge, so a charge now counted at it beside capacities counted at the
// design voltage would read more than full.
BatteryFigures figuresOf(const Uevent& b) {
    BatteryFigures f;
    f.status = textValue(b, "STATUS");
    auto positive = [&](const char* key) -> std::optional<double> {
        const auto v = signedValue(b, key);
        if (!v || *v <= 0) return std::nullopt;
        return static_cast<double>(*v);
    };
    const auto vNow = positive("VOLTAGE_NOW");
    auto vDesign = positive("VOLTAGE_MIN_DESIGN");
    if (!vDesign) vDesign = positive("VOLTAGE_MAX_DESIGN");
    f.voltageNow = vNow ? vNow : vDesign;
    const auto designVolts = vDesign ? vDesign : vNow;
    const auto wh = [](std::optional<double> microWh) -> std::optional<double> {
        return microWh ? std::optional(*microWh / 1e6) : std::nullopt;
    };
    const auto chargeWh = [](std::optional<int64_t> microAh, std::optional<double> microV) -> std::optional<double> {
        if (!microAh || *microAh < 0 || !microV) return std::nullopt;
        return static_cast<double>(*microAh) / 1e6 * (*microV / 1e6);
    };
    const auto energy = [&](const char* key) -> std::optional<double> {
        const auto v = signedValue(b, key);
        return v && *v >= 0 ? wh(static_cast<double>(*v)) : std::nullopt;
    };
    f.nowWh = energy("ENERGY_NOW");
    const bool chargeRated = !f.nowWh;
    if (chargeRated) f.nowWh = chargeWh(signedValue(b, "CHARGE_NOW"), designVolts);
    f.fullWh = energy("ENERGY_FULL");
    if (!f.fullWh) f.fullWh = chargeWh(signedValue(b, "CHARGE_FULL"), designVolts);
    f.designWh = energy("ENERGY_FULL_DESIGN");
    if (!f.designWh) f.designWh = chargeWh(signedValue(b, "CHARGE_FULL_DESIGN"), designVolts);

    // Drivers disagree on the sign of a discharge current or power, so only its size counts.
    const auto current = signedValue(b, "CURRENT_NOW");
    if (const auto power = signedValue(b, "POWER_NOW")) {
        f.watts = std::fabs(static_cast<double>(*power)) / 1e6;
    } else if (current && vNow) {
        f.watts = std::fabs(static_cast<double>(*current)) / 1e6 * (*vNow / 1e6);
    }
    f.drainWatts = f.watts;
    if (chargeRated && current && designVolts)
        f.drainWatts = std::fabs(static_cast<double>(*current)) / 1e6 * (*designVolts / 1e6);
    f.capacity = signedValue(b, "CAPACITY");
    f.timeToEmpty = signedValue(b, "TIME_TO_EMPTY_NOW");
    f.temperature = signedValue(b, "TEMP");
    if (const auto present = signedValue(b, "PRESENT")) f.present = *present != 0;
    return f;
}

}  // namespace

// The battery under the smart battery's key names. Every battery of the machine itself (type Battery, scope not
// Device: a mouse's or phone's battery is not the machine's) counts: a laptop with an internal and a removable
// pack has one store of energy, so energies and powers add and the charge is the sums' ratio. Energies are given
// back as mAh at the reported voltage so that charge × voltage is the energy again. The whole machine's draw is
// known only while discharging (on external power the battery's figure is not the machine's), and so is the time
// remaining.
std::optional<nlohmann::json> LinuxMachine::batteryProperties() {
    const std::string base = roots_.sys + "/class/power_supply";
    auto names = linuxfs::listDirectory(base);
    std::sort(names.begin(), names.end());
    std::vector<BatteryFigures> batteries;
    std::optional<bool> adapterOnline;
    for (const auto& name : names) {
        const Uevent u = readSupply(base + "/" + name);
        if (u.empty() || textValue(u, "SCOPE") == "Device") continue;
        if (textValue(u, "TYPE") == "Battery") {
            batteries.push_back(figuresOf(u));
        } else if (auto online = signedValue(u, "ONLINE")) {
            adapterOnline = adapterOnline.value_or(false) || *online != 0;
        }
    }
    if (batteries.empty()) return std::nullopt;
    const bool single = batteries.size() == 1;
    const auto any = [&](auto test) { return std::any_of(batteries.begin(), batteries.end(), test); };
    const auto all = [&](auto test) { return std::all_of(batteries.begin(), batteries.end(), test); };
    // The sum of one figure over every battery, absent unless each battery gives it.
    const auto sum = [&](std::optional<double> BatteryFigures::*field) -> std::optional<double> {
        double total = 0;
        for (const auto& b : batteries) {
            if (!(b.*field)) return std::nullopt;
            total += *(b.*field);
        }
        return total;
    };
    const bool discharging = any([](const BatteryFigures& b) { return b.status == "Discharging"; });
    const bool charging = any([](const BatteryFigures& b) { return b.status == "Charging"; });
    const bool anyStatus = any([](const BatteryFigures& b) { return !b.status.empty(); });

    nlohmann::json p = nlohmann::json::object();
    p["IsCharging"] = charging;
    // Without an adapter entry, anything but discharging means external power.
    p["ExternalConnected"] = adapterOnline.value_or(anyStatus && !discharging);
    if (any([](const BatteryFigures& b) { return b.present.has_value(); }))
        p["BatteryInstalled"] = any([](const BatteryFigures& b) { return b.present.value_or(false); });

    const BatteryFigures& first = batteries.front();
    std::optional<double> volts;
    for (const auto& b : batteries)
        if (!volts && b.voltageNow) volts = *b.voltageNow / 1e6;
    if (volts)
        if (auto mv = whole(*volts * 1000.0)) p["Voltage"] = *mv;
    // Watt-hours as mAh at the reported voltage.
    const auto milliampHours = [&](std::optional<double> wattHours) -> std::optional<int64_t> {
        if (!wattHours || !volts) return std::nullopt;
        return whole(*wattHours / *volts * 1000.0);
    };
    const auto nowWh = sum(&BatteryFigures::nowWh);
    const auto fullWh = sum(&BatteryFigures::fullWh);
    if (auto remaining = milliampHours(nowWh)) p["AppleRawCurrentCapacity"] = *remaining;
    if (auto design = milliampHours(sum(&BatteryFigures::designWh))) p["DesignCapacity"] = *design;

    // A charge is a percentage of full: never above 100, whatever a driver or a wearing pack reports.
    const auto percentage = [](std::optional<int64_t> pct) {
        return pct ? std::optional(std::min<int64_t>(*pct, 100)) : pct;
    };
    std::optional<int64_t> percent;
    if (single && first.capacity && *first.capacity >= 0) {
        percent = percentage(first.capacity);
    } else if (nowWh && fullWh && *fullWh > 0) {
        percent = percentage(whole(*nowWh * 100.0 / *fullWh));
    } else if (all([](const BatteryFigures& b) { return b.capacity.has_value(); })) {
        double total = 0;
        for (const auto& b : batteries) total += static_cast<double>(*b.capacity);
        percent = percentage(whole(total / static_cast<double>(batteries.size())));
    }
    if (percent) p["CurrentCapacity"] = *percent;

    // Tenths of a degree to hundredths; a value whose product does not fit is no temperature.
    for (const auto& b : batteries) {
        int64_t hundredths = 0;
        if (b.temperature && !__builtin_mul_overflow(*b.temperature, int64_t{10}, &hundredths)) {
            p["Temperature"] = hundredths;
            break;
        }
    }

    if (discharging) {
        // Only the discharging packs draw; an idle one beside them adds nothing.
        std::optional<double> watts;
        for (const auto& b : batteries)
            if (b.status == "Discharging" && b.watts) watts = watts.value_or(0) + *b.watts;
        if (watts)
            if (auto mw = whole(*watts * 1000.0)) p["PowerTelemetryData"] = {{"SystemLoad", *mw}};

        std::optional<double> drain;
        for (const auto& b : batteries)
            if (b.status == "Discharging" && b.drainWatts) drain = drain.value_or(0) + *b.drainWatts;
        std::optional<int64_t> minutes;
        if (single && first.timeToEmpty) {
            minutes = whole(static_cast<double>(*first.timeToEmpty) / 60.0);
        } else if (nowWh && drain && *drain > 0) {
            minutes = whole(*nowWh / *drain * 60.0);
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
