#include "Platform/Linux/LinuxPowerLog.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Core/Support/Text.h"
#include "Platform/Linux/LinuxFiles.h"

namespace kestrovane {

namespace linuxpower {

namespace {

constexpr double window = 30 * 86400.0;      // the days the log covers
constexpr double afterWake = 600;            // UPower writes the charge it finds at a wake within this time
constexpr double causeAfterWake = 60;        // logind tells the lid or the button that woke the machine by then
constexpr size_t causesWeighed = 16;         // the last causes of a sleep looked at: each may mean a look in /sys

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A word fit for the log form: letters, digits and - _ . : / @ + only, at most 64 of them. Without blanks, quotes,
// tabs or parentheses it can never read as the log's own "Using AC", "(Charge:", "due to " or "secs".
std::string safeWord(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (out.size() >= 64) break;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '_' ||
                        c == '.' || c == ':' || c == '/' || c == '@' || c == '+';
        if (!ok) break;
        out += c;
    }
    return out;
}

// The word after `prefix` in `message`, up to the first blank: "'suspend'..." gives "suspend" for a quoted word.
std::string wordAfter(std::string_view message, std::string_view prefix) {
    std::string_view rest = message.substr(std::min(prefix.size(), message.size()));
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '\'') rest.remove_prefix(1);
    return safeWord(rest);
}

struct Entry {
    double time = 0;
    std::string boot;
    std::string message;
    bool kernel = false;       // written by the kernel (a transport no process can claim)
    bool sleepService = false; // written by systemd-sleep running as root
    bool logind = false;       // written by systemd-logind running as root
};

// A journal field as text: a string, or the byte values journalctl writes for text that is not UTF-8.
std::optional<std::string> textField(const nlohmann::json& entry, const char* key) {
    const auto it = entry.find(key);
    if (it == entry.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_array()) {
        std::string bytes;
        for (const auto& b : *it) {
            if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) return std::nullopt;
            bytes += static_cast<char>(b.get<uint64_t>());
        }
        return decodeUTF8Lossy(bytes);
    }
    return std::nullopt;  // null (a field too large to show) or any other kind
}

std::optional<Entry> entryOf(std::string_view line) {
    const auto json = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto stamp = textField(json, "__REALTIME_TIMESTAMP");
    if (!stamp) return std::nullopt;
    uint64_t micros = 0;
    const auto [end, ec] = std::from_chars(stamp->data(), stamp->data() + stamp->size(), micros);
    if (ec != std::errc() || end != stamp->data() + stamp->size()) return std::nullopt;
    Entry e;
    e.time = static_cast<double>(micros / 1'000'000) + static_cast<double>(micros % 1'000'000) / 1e6;
    e.boot = textField(json, "_BOOT_ID").value_or("");
    e.message = textField(json, "MESSAGE").value_or("");
    // Trusted fields (a leading underscore) are set by the journal itself; SYSLOG_IDENTIFIER is whatever the
    // writer claims, so a line in systemd-sleep's name counts only when root wrote it.
    e.kernel = textField(json, "_TRANSPORT") == "kernel";
    const bool root = !e.kernel && textField(json, "_UID") == "0";
    const auto identifier = textField(json, "SYSLOG_IDENTIFIER");
    e.sleepService = root && identifier == "systemd-sleep";
    e.logind = root && identifier == "systemd-logind";
    return e;
}

// What one entry tells, if anything.
std::optional<JournalEvent> eventOf(const Entry& e) {
    using Kind = JournalEvent::Kind;
    std::string_view m = e.message;
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.remove_suffix(1);
    if (e.kernel) {
        // Some vendor kernels put the CPU and the writing task before each line: "(0)[1234:kworker/0:1]PM: ...".
        if (startsWith(m, "(")) {
            size_t i = 1;
            while (i < m.size() && isDigit(m[i])) ++i;
            if (i > 1 && i + 1 < m.size() && m[i] == ')' && m[i + 1] == '[') {
                if (const size_t close = m.find(']', i + 2); close != std::string_view::npos) {
                    m.remove_prefix(close + 1);
                    while (!m.empty() && m.front() == ' ') m.remove_prefix(1);
                }
            }
        }
        if (!startsWith(m, "PM: ")) return std::nullopt;
        std::string_view pm = m.substr(4);
        // Current kernels name the hibernation code's lines: "PM: hibernation: hibernation entry".
        if (startsWith(pm, "hibernation: ")) pm.remove_prefix(13);
        if (startsWith(pm, "suspend entry")) {
            std::string what = "suspend entry";
            if (startsWith(pm, "suspend entry (")) {
                const std::string mode = safeWord(pm.substr(15));
                if (!mode.empty()) what += " (" + mode + ")";
            }
            return JournalEvent{Kind::sleep, e.time, what};
        }
        if (startsWith(pm, "suspend exit")) return JournalEvent{Kind::wake, e.time, "suspend exit"};
        if (startsWith(pm, "hibernation entry")) return JournalEvent{Kind::sleep, e.time, "hibernation entry"};
        if (startsWith(pm, "hibernation exit")) return JournalEvent{Kind::wake, e.time, "hibernation exit"};
        constexpr std::string_view irq = "Triggering wakeup from IRQ ";
        if (startsWith(pm, irq)) {
            std::string number;
            for (char c : pm.substr(irq.size())) {
                if (!isDigit(c) || number.size() >= 10) break;
                number += c;
            }
            if (number.empty()) return std::nullopt;
            return JournalEvent{Kind::wakeCause, e.time, "IRQ " + number};
        }
        // "active wakeup source: rtc0", "last active wakeup source: PNP0C0D:00", "wakeup source rtc0".
        constexpr std::string_view source = "wakeup source";
        const size_t at = pm.find(source);
        if (at == std::string_view::npos || (at > 0 && pm[at - 1] != ' ')) return std::nullopt;
        std::string_view rest = pm.substr(at + source.size());
        if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
        if (rest.empty() || rest.front() != ' ') return std::nullopt;
        const std::string name = safeWord(rest.substr(1));
        if (name.empty()) return std::nullopt;
        return JournalEvent{Kind::wakeCause, e.time, name};
    }
    if (e.logind) {
        // What the user did to wake the machine, as logind saw it once it was back.
        if (m == "Lid opened.") return JournalEvent{Kind::userWake, e.time, "lid"};
        if (startsWith(m, "Power key pressed")) return JournalEvent{Kind::userWake, e.time, "power-button"};
        return std::nullopt;
    }
    if (e.sleepService) {
        // Newer, then older wordings of systemd-sleep.
        for (std::string_view prefix : {"Performing sleep operation", "Entering sleep state"}) {
            if (!startsWith(m, prefix)) continue;
            const std::string op = wordAfter(m, prefix);
            return JournalEvent{Kind::sleep, e.time,
                                op.empty() ? "sleep operation" : "sleep operation '" + op + "'"};
        }
        if (startsWith(m, "Suspending system")) return JournalEvent{Kind::sleep, e.time, "sleep operation 'suspend'"};
        if (startsWith(m, "Hibernating system"))
            return JournalEvent{Kind::sleep, e.time, "sleep operation 'hibernate'"};
        if (startsWith(m, "System returned from sleep") || startsWith(m, "System resumed"))
            return JournalEvent{Kind::wake, e.time, "system returned"};
        // A sleep that did not happen ends at once; systemd before v246 said "Failed to suspend system".
        if (startsWith(m, "Failed to put system to sleep") || startsWith(m, "Failed to suspend system"))
            return JournalEvent{Kind::wake, e.time, "sleep failed"};
    }
    return std::nullopt;
}

std::optional<bool> powerOf(std::string_view state) {
    if (state == "charging" || state == "fully-charged" || state == "pending-charge") return true;
    if (state == "discharging") return false;
    return std::nullopt;
}

// A decimal number with a point or, where UPower wrote it in a locale that uses one, a comma.
std::optional<double> decimal(std::string_view text) {
    std::string t(text);
    std::replace(t.begin(), t.end(), ',', '.');
    double v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// "2026-03-10 01:00:00 +0000": the log's time stamp, in UTC.
std::string stamp(double time) {
    const auto seconds = static_cast<std::time_t>(std::floor(time));
    std::tm tm{};
    if (!::gmtime_r(&seconds, &tm)) return {};
    char buf[32];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm) != 25) return {};
    return buf;
}

std::string line(double time, std::string_view kind, const std::string& message) {
    const std::string at = stamp(time);
    if (at.empty()) return {};
    std::string k(kind);
    k.resize(std::max<size_t>(k.size(), 24), ' ');
    return at + " " + k + "\t" + message + "\t\n";
}

struct Reading {
    std::optional<double> percent;
    std::optional<bool> onAC;
};

// The machine's charge and power source at a sleep (the last record at or before it) or at a wake (the first
// record in the minutes after it: the record before a wake is the one from before the sleep).
Reading readingAt(double time, bool waking, const std::vector<std::vector<ChargeRecord>>& batteries) {
    double sum = 0;
    size_t count = 0;
    bool anyAC = false, anyBattery = false;
    for (const auto& history : batteries) {
        const ChargeRecord* found = nullptr;
        if (waking) {
            auto it = std::lower_bound(history.begin(), history.end(), time,
                                       [](const ChargeRecord& r, double t) { return r.time < t; });
            if (it != history.end() && it->time <= time + afterWake) found = &*it;
        } else {
            auto it = std::upper_bound(history.begin(), history.end(), time,
                                       [](double t, const ChargeRecord& r) { return t < r.time; });
            if (it != history.begin()) found = &*std::prev(it);
        }
        if (!found) continue;
        sum += found->percent;
        ++count;
        if (found->onAC == true) anyAC = true;
        if (found->onAC == false) anyBattery = true;
    }
    Reading r;
    if (count > 0) r.percent = sum / static_cast<double>(count);
    // A pack that discharges means the machine runs on battery, whatever the other pack does.
    if (anyBattery) r.onAC = false;
    else if (anyAC) r.onAC = true;
    return r;
}

std::string powerNote(const Reading& r) {
    std::string note;
    if (r.onAC == true) note = "Using AC";
    if (r.onAC == false) note = "Using Batt";
    if (r.percent) {
        const auto whole = static_cast<int64_t>(std::floor(*r.percent + 0.5));  // percent is 0 to 100
        if (!note.empty()) note += " ";
        note += "(Charge:" + std::to_string(whole) + "%)";
    }
    return note;
}

}  // namespace

std::vector<JournalEvent> journalEvents(std::string_view jsonLines) {
    JournalReader reader;
    reader.add(jsonLines);
    return reader.finish();
}

void JournalReader::add(std::string_view bytes) {
    while (!bytes.empty()) {
        const size_t lf = bytes.find('\n');
        const std::string_view part = bytes.substr(0, lf);
        if (skipping_) {
            // The rest of a line too long to hold: passed over up to its line feed.
            if (lf == std::string_view::npos) return;
            skipping_ = false;
        } else if (partial_.size() + part.size() > longestLine) {
            partial_ = std::string();
            if (lf == std::string_view::npos) {
                skipping_ = true;
                return;
            }
        } else if (lf == std::string_view::npos) {
            partial_.append(part);
            return;
        } else if (partial_.empty()) {
            entry(part);
        } else {
            partial_.append(part);
            entry(partial_);
            partial_.clear();
        }
        bytes.remove_prefix(lf + 1);
    }
}

std::vector<JournalEvent> JournalReader::finish() {
    if (!skipping_ && !partial_.empty()) entry(partial_);
    partial_ = std::string();
    skipping_ = false;
    boot_.reset();
    return std::move(events_);
}

void JournalReader::entry(std::string_view line) {
    const auto e = entryOf(line);
    if (!e) return;
    if (!e->boot.empty()) {
        if (boot_ && *boot_ != e->boot) keep({JournalEvent::Kind::boot, e->time, "start-up"});
        boot_ = e->boot;
    }
    if (auto event = eventOf(*e)) keep(std::move(*event));
}

void JournalReader::keep(JournalEvent event) {
    // Older than the nights asked for, or dated after now: no night of the machine's.
    if (!(event.time >= since_ && event.time <= until_)) return;
    if (events_.size() >= mostEvents) events_.erase(events_.begin(), events_.begin() + mostEvents / 4);
    events_.push_back(std::move(event));
}

std::vector<ChargeRecord> chargeHistory(std::string_view text) {
    std::vector<ChargeRecord> records;
    for (std::string_view l : linuxfs::lines(text)) {
        const auto w = linuxfs::words(l);
        if (w.size() != 3) continue;
        uint64_t seconds = 0;
        const auto [end, ec] = std::from_chars(w[0].data(), w[0].data() + w[0].size(), seconds);
        if (ec != std::errc() || end != w[0].data() + w[0].size() || seconds > 100'000'000'000ULL) continue;
        const auto percent = decimal(w[1]);
        if (!percent || *percent < 0 || *percent > 100) continue;
        records.push_back({static_cast<double>(seconds), *percent, powerOf(w[2])});
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const ChargeRecord& a, const ChargeRecord& b) { return a.time < b.time; });
    return records;
}

std::optional<std::string> historyTail(const std::string& path, size_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    // From the byte before the part kept: whether the kept part starts a line.
    const uint64_t from = size > maxBytes ? size - maxBytes - 1 : 0;
    std::string out;
    out.resize(static_cast<size_t>(size - from));
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    if (from > 0) {
        // The first row may be cut: the rows start after the first line feed.
        const size_t lf = out.find('\n');
        out.erase(0, lf == std::string::npos ? out.size() : lf + 1);
    }
    return out;
}

namespace {

bool isPCIAddress(std::string_view name) {
    // "0000:02:00.0"
    if (name.size() != 12 || name[4] != ':' || name[7] != ':' || name[10] != '.') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11})
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// "usb1", "1-7", "3-1.4", "1-7:1.0": the names the kernel gives USB devices and their interfaces.
bool isUSBName(std::string_view name) {
    if (startsWith(name, "usb") && name.size() > 3 &&
        std::all_of(name.begin() + 3, name.end(), [](char c) { return isDigit(c); }))
        return true;
    const size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 >= name.size()) return false;
    if (!std::all_of(name.begin(), name.begin() + static_cast<ptrdiff_t>(dash), [](char c) { return isDigit(c); }))
        return false;
    std::string_view port = name.substr(dash + 1);
    port = port.substr(0, port.find(':'));
    return !port.empty() && isDigit(port.front()) && isDigit(port.back()) &&
           std::all_of(port.begin(), port.end(), [](char c) { return isDigit(c) || c == '.'; });
}

// A name fit to be a file name under /sys: no folder steps.
bool plainName(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

// A network interface of the machine by its name, or by its driver's name (the interrupt of a Wi-Fi card is
// named after its driver: "iwlwifi", "iwlwifi:default_queue").
bool isNetworkName(std::string_view name, const std::string& sys) {
    if (sys.empty() || !plainName(name)) return false;
    std::error_code ec;
    const std::string n(name);
    if (std::filesystem::exists(sys + "/class/net/" + n, ec) || std::filesystem::exists(sys + "/class/ieee80211/" + n, ec))
        return true;
    for (const auto& interface : linuxfs::listDirectory(sys + "/class/net")) {
        if (interface == "lo") continue;
        const auto driver = std::filesystem::read_symlink(sys + "/class/net/" + interface + "/device/driver", ec);
        if (ec) continue;
        const std::string d = driver.filename().string();
        if (!d.empty() && (name == d || (startsWith(name, d) && name[d.size()] == ':'))) return true;
    }
    return false;
}

}  // namespace

std::string wakeCauseKind(std::string_view source, const std::string& sys) {
    std::string lower;
    for (char c : source) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (startsWith(source, "IRQ ")) {
        // What the interrupt serves, by the handlers the kernel lists for it.
        const std::string_view number = source.substr(4);
        if (sys.empty() || number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return isDigit(c); }))
            return "device";
        const auto actions = linuxfs::readLine(sys + "/kernel/irq/" + std::string(number) + "/actions");
        if (!actions) return "device";
        std::string_view list = *actions;
        while (!list.empty()) {
            const size_t comma = list.find(',');
            const std::string_view one = linuxfs::trimmed(list.substr(0, comma));
            list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
            if (one == "i8042") return "keyboard";
            if (startsWith(one, "rtc")) return "timer";
            for (std::string_view usb : {"xhci", "ehci", "ohci", "uhci"})
                if (startsWith(one, usb)) return "usb";
            if (isNetworkName(one, sys)) return "network";
        }
        return "device";
    }
    if (startsWith(source, "PNP0C0D")) return "lid";
    if (startsWith(source, "PNP0C0C") || startsWith(source, "LNXPWRBN")) return "power-button";
    if (startsWith(source, "PNP0C0E") || startsWith(source, "LNXSLPBN")) return "sleep-button";
    if (startsWith(lower, "rtc") || startsWith(lower, "alarmtimer")) return "timer";
    if (startsWith(lower, "i8042") || startsWith(lower, "serio") || startsWith(source, "PNP0303") ||
        startsWith(source, "PNP030B"))
        return "keyboard";
    if (isUSBName(source)) return "usb";
    if (isPCIAddress(source) && !sys.empty()) {
        // The PCI class: 02 network controllers, 0c03 USB controllers.
        const auto cls = linuxfs::readLine(sys + "/bus/pci/devices/" + std::string(source) + "/class");
        if (cls && startsWith(*cls, "0x02")) return "network";
        if (cls && startsWith(*cls, "0x0c03")) return "usb";
        return "device";
    }
    if (isNetworkName(source, sys)) return "network";
    return "device";
}

std::string logLines(const std::vector<JournalEvent>& events,
                     const std::vector<std::vector<ChargeRecord>>& batteries, const std::string& sys) {
    using Kind = JournalEvent::Kind;
    std::string out;
    bool asleep = false;
    std::vector<std::string_view> during;  // the kernel's wake causes while asleep, in order
    for (size_t i = 0; i < events.size(); ++i) {
        const JournalEvent& e = events[i];
        switch (e.kind) {
            case Kind::sleep: {
                if (asleep) break;  // systemd-sleep and the kernel both tell the same sleep
                asleep = true;
                during.clear();
                std::string message = "Entering Sleep state due to '" + e.what + "'";
                if (const std::string note = powerNote(readingAt(e.time, false, batteries)); !note.empty())
                    message += ": " + note;
                out += line(e.time, "Sleep", message);
                break;
            }
            case Kind::wake:
            case Kind::boot: {
                if (!asleep) break;
                asleep = false;
                std::string message = "Wake from Sleep due to '" + e.what + "'";
                if (e.kind == Kind::wake) {
                    // The kernel may tell the cause as it resumes, logind the lid or button once it is back.
                    std::vector<std::string_view> causes = during;
                    std::optional<std::string_view> user;
                    for (size_t j = i + 1; j < events.size() && j <= i + causesWeighed &&
                                           events[j].kind != Kind::sleep && events[j].kind != Kind::boot &&
                                           events[j].time <= e.time + causeAfterWake;
                         ++j) {
                        if (events[j].kind == Kind::wakeCause) causes.push_back(events[j].what);
                        if (events[j].kind == Kind::userWake && !user) user = events[j].what;
                    }
                    // The last cause that names the device; else what logind saw; else the last the kernel gave.
                    std::optional<std::pair<std::string, std::string_view>> cause;
                    for (auto it = causes.rbegin(); it != causes.rend() && !cause; ++it)
                        if (std::string kind = wakeCauseKind(*it, sys); kind != "device") cause.emplace(kind, *it);
                    if (!cause && user) cause.emplace(std::string(*user), causes.empty() ? "" : causes.back());
                    if (!cause && !causes.empty()) cause.emplace("device", causes.back());
                    if (cause) {
                        message += " [cause=" + cause->first;
                        if (!cause->second.empty()) message += " source=" + std::string(cause->second);
                        message += "]";
                    }
                }
                if (const std::string note = powerNote(readingAt(e.time, true, batteries)); !note.empty())
                    message += ": " + note;
                out += line(e.time, "Wake", message);
                break;
            }
            case Kind::wakeCause:
                if (!asleep) break;
                if (during.size() >= causesWeighed) during.erase(during.begin());
                during.push_back(e.what);
                break;
            case Kind::userWake:
                break;
        }
    }
    return out;
}

}  // namespace linuxpower

namespace {

// UPower's file names take the battery's model and serial with these characters made "_".
std::string upowerWord(std::string text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    for (char& c : text)
        if (c == '\\' || c == '\t' || c == '"' || c == '?' || c == '\'' || c == ' ' || c == '/' || c == ',' ||
            c == '.')
            c = '_';
    return text;
}

// One value of a power supply: its uevent line, else its own attribute file.
std::string supplyValue(const std::string& dir, const std::string& uevent, const char* key, const char* file) {
    for (const auto& [k, v] : linuxfs::keyValueLines(uevent, '='))
        if (k == std::string("POWER_SUPPLY_") + key) return v;
    return linuxfs::readLine(dir + "/" + file).value_or("");
}

}  // namespace

std::vector<std::string> LinuxPowerLog::batteryHistoryFiles() {
    // The machine's batteries (a mouse's or a phone's has the scope Device).
    struct Pack {
        std::string model, serial;
    };
    std::vector<Pack> packs;
    const std::string supplies = roots_.sys + "/class/power_supply";
    for (const auto& name : linuxfs::listDirectory(supplies)) {
        const std::string dir = supplies + "/" + name;
        const std::string uevent = linuxfs::readFile(dir + "/uevent", 64 * 1024).value_or("");
        if (supplyValue(dir, uevent, "TYPE", "type") != "Battery") continue;
        if (supplyValue(dir, uevent, "SCOPE", "scope") == "Device") continue;
        packs.push_back({upowerWord(supplyValue(dir, uevent, "MODEL_NAME", "model_name")),
                         upowerWord(supplyValue(dir, uevent, "SERIAL_NUMBER", "serial_number"))});
    }
    // UPower names a battery's history after "<model>-<design Wh>-<serial>", each part left out when unknown
    // (a model or serial of two characters or fewer counts as unknown), "generic_id" when all are.
    auto belongs = [&](std::string_view id) {
        for (const Pack& p : packs) {
            const bool model = p.model.size() > 2, serial = p.serial.size() > 2;
            if (model && (id == p.model || id.starts_with(p.model + "-"))) return true;
            if (!model && serial && (id == p.serial || id.ends_with("-" + p.serial))) return true;
            if (!model && !serial) {
                if (id == "generic_id") return true;
                if (!id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    return true;
            }
        }
        return false;
    };
    const std::string folder = roots_.var + "/lib/upower";
    auto names = linuxfs::listDirectory(folder);
    std::sort(names.begin(), names.end());
    std::vector<std::string> files;
    constexpr std::string_view prefix = "history-charge-", suffix = ".dat";
    for (const auto& name : names) {
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        const std::string_view id =
            std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (belongs(id)) files.push_back(folder + "/" + name);
    }
    return files;
}

std::optional<std::string> LinuxPowerLog::log() {
    // A power manager's program placed at its own path (a stand-in) is run as everywhere else.
    if (tools_.locate("/usr/bin/pmset")) return std::nullopt;
    // The kernel's lines and systemd-sleep's, nothing else: the journal's indexes find them without reading
    // every entry of the month.
    // A month of the kernel's lines runs long: the entries are read as journalctl prints them, and only the
    // events are kept.
    linuxpower::JournalReader reader;
    // Only what the nights of the month need, and nothing dated after now (a clock set wrong for a while).
    const double now = clock_.now().secondsSince1970;
    const double since = now - linuxpower::window;
    reader.keepBetween(since, now);
    const auto run = tools_.stream("/usr/bin/journalctl",
                                   {"--output=json", "--since=-30d", "--no-pager", "--quiet",
                                    "--output-fields=MESSAGE,_TRANSPORT,SYSLOG_IDENTIFIER,_UID,_BOOT_ID",
                                    "_TRANSPORT=kernel", "+", "SYSLOG_IDENTIFIER=systemd-sleep", "+",
                                    "SYSLOG_IDENTIFIER=systemd-logind"},
                                   ToolRun::Capture::standardOutput, 30.0,
                                   [&](std::string_view bytes) { reader.add(bytes); });
    if (!run.started) return std::string();
    const auto events = reader.finish();
    if (events.empty()) return std::string();

    std::vector<std::vector<linuxpower::ChargeRecord>> batteries;
    for (const auto& file : batteryHistoryFiles()) {
        // UPower appends: past the size read, the oldest rows are the ones left out.
        const auto text = linuxpower::historyTail(file, historyBytes);
        if (!text) continue;  // not ours to read: no figures from it
        auto records = linuxpower::chargeHistory(*text);
        // The charge at the month's first sleep is the last row before it; older rows tell nothing.
        const auto first = std::upper_bound(records.begin(), records.end(), since,
                                            [](double t, const linuxpower::ChargeRecord& r) { return t < r.time; });
        if (first != records.begin()) records.erase(records.begin(), std::prev(first));
        if (!records.empty()) batteries.push_back(std::move(records));
    }
    return linuxpower::logLines(events, batteries, roots_.sys);
}

}  // namespace kestrovane
