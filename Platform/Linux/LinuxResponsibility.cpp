#include "Platform/Linux/LinuxResponsibility.h"

#include <sys/stat.h>
#include <algorithm>
#include <unistd.h>

#include "Core/Support/Text.h"
#include "Platform/Files.h"
#include "Platform/Linux/LinuxFiles.h"

namespace kestrovane {

namespace {

// A tab's unit and the units inside it are searched this deep for its processes.
constexpr int maxCgroupDepth = 4;
// A terminal tab whose parent sits in another tab (tmux in a terminal, tmux in tmux) is followed this far.
constexpr int maxTabDepth = 4;
// Units with more processes than this are read only in part for their oldest (a build with thousands of jobs).
constexpr size_t maxUnitProcesses = 4096;
// Units whose oldest process is kept at once.
constexpr size_t maxKeptUnits = 1024;

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool isSlice(std::string_view c) { return endsWith(c, ".slice"); }
bool isUnit(std::string_view c) { return endsWith(c, ".scope") || endsWith(c, ".service"); }

// "user-1000.slice", "user@1000.service", "session-3.scope", "session-c2.scope".
bool startsAndEnds(std::string_view c, std::string_view prefix, std::string_view suffix) {
    return c.size() > prefix.size() + suffix.size() && c.starts_with(prefix) && c.ends_with(suffix);
}

// A terminal's tab: "vte-spawn-<uuid>.scope" (GNOME Terminal, Tilix, xfce4-terminal, Console), "tmux-spawn-<uuid>.scope"
// and the like.
bool isTerminalTab(std::string_view c) {
    return endsWith(c, ".scope") && c.find("-spawn-") != std::string_view::npos && !c.starts_with("app-");
}

std::optional<ResponsibleUnit> unitOfPath(std::string_view path, bool unified) {
    if (path.empty() || path.front() != '/' || path.find("/..") != std::string_view::npos) return std::nullopt;
    const auto parts = splitNonEmpty(path, '/');
    // Only a user's processes have someone responsible: /system.slice (services), /init.scope (the manager),
    // /machine.slice (virtual machines and containers) and anything that is not systemd's layout have nobody.
    if (parts.size() < 3 || parts[0] != "user.slice" || !startsAndEnds(parts[1], "user-", ".slice")) return std::nullopt;
    std::string prefix = "/" + std::string(parts[0]) + "/" + std::string(parts[1]);
    size_t i = 2;
    // Slices a user's units may be grouped in directly under the user's slice.
    while (i < parts.size() && isSlice(parts[i])) prefix += "/" + std::string(parts[i++]);
    if (i >= parts.size()) return std::nullopt;
    const std::string_view unit = parts[i];
    prefix += "/" + std::string(unit);
    if (startsAndEnds(unit, "session-", ".scope")) return ResponsibleUnit{ResponsibleUnit::Kind::session, prefix, unified};
    if (!startsAndEnds(unit, "user@", ".service")) return std::nullopt;
    // Inside the user's service manager: its slices, then the unit.
    ++i;
    bool session = false;
    while (i < parts.size() && isSlice(parts[i])) {
        session = session || parts[i] == "session.slice";
        prefix += "/" + std::string(parts[i++]);
    }
    if (i >= parts.size() || !isUnit(parts[i])) return std::nullopt;
    const std::string_view inner = parts[i];
    // The user's service manager itself runs in init.scope.
    if (inner == "init.scope") return std::nullopt;
    prefix += "/" + std::string(inner);
    const auto kind = isTerminalTab(inner) ? ResponsibleUnit::Kind::terminalTab
                      : session            ? ResponsibleUnit::Kind::system
                                           : ResponsibleUnit::Kind::app;
    return ResponsibleUnit{kind, prefix, unified};
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "app-gnome-org.gnome.Terminal-4242.scope" without its type suffix.
std::string_view withoutSuffix(std::string_view unit) {
    for (std::string_view suffix : {".scope", ".service", ".slice"})
        if (unit.ends_with(suffix)) return unit.substr(0, unit.size() - suffix.size());
    return unit;
}

bool isHexDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return hexValue(c) >= 0; });
}

// "telegram-desktop-2b8d6b3e-5f8a-4c1e-9d7a-0c1d2e3f4a5b" -> "telegram-desktop": the tail snapd adds to a scope's
// name, a UUID or a shorter random hex word, after the last dash that starts it.
std::string_view withoutRandomTail(std::string_view name) {
    // A whole UUID: 8-4-4-4-12 hex digits.
    if (name.size() > 37 && name[name.size() - 37] == '-') {
        const std::string_view uuid = name.substr(name.size() - 36);
        const auto groups = splitNonEmpty(uuid, '-');
        static constexpr size_t widths[] = {8, 4, 4, 4, 12};
        bool isUuid = groups.size() == 5;
        for (size_t k = 0; isUuid && k < 5; ++k) isUuid = groups[k].size() == widths[k] && isHexDigits(groups[k]);
        if (isUuid) return name.substr(0, name.size() - 37);
    }
    const auto dash = name.rfind('-');
    if (dash == std::string_view::npos || dash == 0) return name;
    return name.substr(0, dash);
}

// A D-Bus activated app's id carries the bus's unique name first: "dbus-:1.2-org.gnome.Terminal".
std::string withoutBusName(std::string id) {
    if (!id.starts_with("dbus-:")) return id;
    const auto dash = id.find('-', 6);
    return dash == std::string::npos ? id : id.substr(dash + 1);
}

// The id of "app[-<launcher>]-<id>[-<random>|@<random>]": the id's own dashes are escaped, so the unescaped
// ones part launcher, id and the random tail. A launcher has no dot; reverse-domain ids do.
std::optional<std::string> appUnitId(std::string_view unit) {
    const bool scope = unit.ends_with(".scope"), slice = unit.ends_with(".slice");
    std::string_view body = withoutSuffix(unit);
    if (!body.starts_with("app-")) return std::nullopt;
    body.remove_prefix(4);
    if (const auto at = body.find('@'); at != std::string_view::npos) body = body.substr(0, at);
    auto parts = splitNonEmpty(body, '-');
    if (scope && parts.size() >= 2) parts.pop_back();
    if (parts.size() >= 2 && parts.front().find('.') == std::string_view::npos && !slice)
        parts.erase(parts.begin());
    std::string id;
    for (size_t k = 0; k < parts.size(); ++k) id += (k ? "-" : "") + std::string(parts[k]);
    id = withoutBusName(decodeUnitName(id));
    if (id.empty()) return std::nullopt;
    return id;
}

// An id names a file in a folder of desktop files: nothing that could lead out of it.
bool isSafeFileName(std::string_view name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && name.size() <= 255;
}

struct StatLine {
    int32_t ppid = 0;
    uint64_t start = 0;
};

// The parent and start time of /proc/<pid>/stat; the command name may hold blanks and ")", so fields are counted
// after the last ")".
std::optional<StatLine> parseStatLine(std::string_view text) {
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    const auto fields = splitNonEmpty(trimWhitespace(text.substr(close + 1)), ' ');
    if (fields.size() < 20) return std::nullopt;
    const auto ppid = linuxfs::parseSigned(fields[1]);
    const auto start = linuxfs::parseUnsigned(fields[19]);
    if (!ppid || *ppid < 0 || *ppid > INT32_MAX || !start) return std::nullopt;
    return StatLine{static_cast<int32_t>(*ppid), *start};
}

}  // namespace

std::optional<ResponsibleUnit> responsibleUnit(std::string_view cgroupText) {
    std::optional<std::string_view> unified, systemd;
    for (std::string_view line : splitNonEmpty(cgroupText, '\n')) {
        // "hierarchy:controllers:path"
        const auto a = line.find(':');
        const auto b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        const std::string_view hierarchy = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
        const std::string_view path = trimWhitespace(line.substr(b + 1));
        if (hierarchy == "0" && controllers.empty()) unified = path;
        else if (controllers == "name=systemd") systemd = path;
    }
    // systemd's own v1 hierarchy, where it keeps one, is where it places units; otherwise the unified one.
    if (systemd) return unitOfPath(*systemd, false);
    if (unified) return unitOfPath(*unified, true);
    return std::nullopt;
}

std::string decodeUnitName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t k = 0; k < name.size(); ++k) {
        if (name[k] == '\\' && k + 3 < name.size() && name[k + 1] == 'x') {
            const int hi = hexValue(name[k + 2]), lo = hexValue(name[k + 3]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                k += 3;
                continue;
            }
        }
        out += name[k];
    }
    return out;
}

std::optional<UnitApp> unitApp(std::string_view unitPath) {
    const auto parts = splitNonEmpty(unitPath, '/');
    if (parts.empty()) return std::nullopt;
    const std::string_view unit = parts.back();
    // The slice that holds the unit, when it is an app's own ("app-org.gnome.Terminal.slice").
    std::optional<std::string> sliceId;
    if (parts.size() >= 2 && parts[parts.size() - 2] != "app.slice") sliceId = appUnitId(parts[parts.size() - 2]);
    UnitApp app;
    if (startsAndEnds(unit, "session-", ".scope")) return std::nullopt;
    if (isTerminalTab(unit)) {
        if (!sliceId) return std::nullopt;
        app.id = *sliceId;
    } else if (auto id = appUnitId(unit)) {
        app.id = std::move(*id);
    } else if (const std::string_view snapBody = withoutSuffix(unit); snapBody.starts_with("snap.")) {
        // "snap.<snap>.<app>-<uuid>.scope", "snap.<snap>.<app>.service"; a unit named plain "snap" is a
        // person's own service like any other.
        const std::string_view body = snapBody.substr(5);
        const auto dot = body.find('.');
        const std::string snap(body.substr(0, dot));
        if (snap.empty()) return std::nullopt;
        app.id = snap;
        if (dot != std::string_view::npos) {
            std::string_view rest = body.substr(dot + 1);
            // Snap and app names hold dashes of their own ("telegram-desktop"): only the scope's random tail goes.
            if (unit.ends_with(".scope")) rest = withoutRandomTail(rest);
            if (!rest.empty()) app.desktopFile = snap + "_" + std::string(rest) + ".desktop";
            if (!isSafeFileName(app.desktopFile)) app.desktopFile.clear();
        }
        return isSafeFileName(app.id) ? std::optional(app) : std::nullopt;
    } else if (sliceId) {
        // A terminal's server in the terminal's slice.
        app.id = *sliceId;
    } else {
        // A service of the user's own: its name, without the instance.
        std::string_view body = withoutSuffix(unit);
        if (const auto at = body.find('@'); at != std::string_view::npos) body = body.substr(0, at);
        app.id = withoutBusName(decodeUnitName(body));
        if (app.id.empty()) return std::nullopt;
        app.service = true;
        return app;
    }
    if (isSafeFileName(app.id)) app.desktopFile = app.id + ".desktop";
    return app;
}

std::optional<std::string> desktopEntryName(std::string_view text) {
    bool inEntry = false;
    for (std::string_view line : linuxfs::lines(text)) {
        line = trimWhitespace(line);
        if (line.starts_with('[')) {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry || !line.starts_with("Name")) continue;
        std::string_view rest = trimWhitespace(line.substr(4));
        if (!rest.starts_with('=')) continue;   // Name[de]=, NameX=
        rest = trimWhitespace(rest.substr(1));
        std::string name;
        for (size_t k = 0; k < rest.size(); ++k) {
            const char c = rest[k];
            const auto control = [](char b) { return static_cast<unsigned char>(b) < 0x20 || b == 0x7f; };
            if (c == '\\' && k + 1 < rest.size()) {
                // An escaped control character is a control character all the same.
                const char e = rest[++k];
                name += e == 's' || e == 'n' || e == 't' || e == 'r' || control(e) ? ' ' : e;
            } else if (control(c)) {
                name += ' ';
            } else {
                name += c;
            }
        }
        const std::string trimmed(trimWhitespace(name));
        if (trimmed.empty() || trimmed.size() > 200 || !isValidUTF8(trimmed)) return std::nullopt;
        return trimmed;
    }
    return std::nullopt;
}

bool LinuxResponsibility::available() const {
    struct stat sb {};
    return ::stat((roots_.run + "/systemd/system").c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

int32_t LinuxResponsibility::responsiblePid(int32_t pid) { return responsible(pid, 0); }

std::optional<ResponsibleUnit> LinuxResponsibility::unitOf(int32_t pid) const {
    if (pid < 1) return std::nullopt;
    const auto text = linuxfs::readFile(roots_.proc + "/" + std::to_string(pid) + "/cgroup", 64 * 1024);
    if (!text) return std::nullopt;
    return responsibleUnit(*text);
}

std::optional<ResponsibleParty> LinuxResponsibility::responsibleParty(int32_t pid) {
    const auto unit = unitOf(pid);
    if (!unit) return std::nullopt;
    ResponsibleParty party;
    switch (unit->kind) {
        case ResponsibleUnit::Kind::session: party.kind = ResponsibleParty::Kind::login; return party;
        case ResponsibleUnit::Kind::system: party.kind = ResponsibleParty::Kind::system; break;
        case ResponsibleUnit::Kind::terminalTab: party.kind = ResponsibleParty::Kind::terminalTab; break;
        case ResponsibleUnit::Kind::app: party.kind = ResponsibleParty::Kind::app; break;
    }
    if (auto app = unitApp(unit->path)) {
        party.name = appName(*unit, *app);
        if (app->service && party.kind == ResponsibleParty::Kind::app) party.kind = ResponsibleParty::Kind::service;
    } else if (unit->kind == ResponsibleUnit::Kind::terminalTab) {
        // A tab outside its terminal's slice: the terminal's own unit names it.
        const int32_t terminal = responsiblePid(pid);
        if (const auto own = unitOf(terminal); own && own->kind == ResponsibleUnit::Kind::app)
            if (auto app = unitApp(own->path)) party.name = appName(*own, *app);
    }
    return party;
}

std::string LinuxResponsibility::appName(const ResponsibleUnit& unit, const UnitApp& app) {
    std::optional<uint32_t> uid;
    // "/user.slice/user-<uid>.slice/...": whose home folder may hold the app's desktop file.
    const auto parts = splitNonEmpty(unit.path, '/');
    if (parts.size() >= 2 && startsAndEnds(parts[1], "user-", ".slice")) {
        const auto n = linuxfs::parseUnsigned(parts[1].substr(5, parts[1].size() - 11));
        if (n && *n <= UINT32_MAX) uid = static_cast<uint32_t>(*n);
    }
    if (!app.desktopFile.empty())
        if (auto name = desktopName(app.desktopFile, uid)) return *name;
    // Without a desktop file, a reverse-domain id is named by its last part ("org.gimp.GIMP" is "GIMP").
    if (std::count(app.id.begin(), app.id.end(), '.') >= 2) {
        const std::string last = app.id.substr(app.id.rfind('.') + 1);
        if (!last.empty()) return last;
    }
    return app.id;
}

std::optional<std::string> LinuxResponsibility::homeOf(uint32_t uid) const {
    const auto text = linuxfs::readFile(roots_.etc + "/passwd", 4 << 20);
    if (!text) return std::nullopt;
    for (std::string_view line : linuxfs::lines(*text)) {
        // name:password:uid:gid:comment:home:shell
        std::vector<std::string_view> fields;
        size_t start = 0;
        for (size_t k = 0; k <= line.size(); ++k)
            if (k == line.size() || line[k] == ':') {
                fields.push_back(line.substr(start, k - start));
                start = k + 1;
            }
        if (fields.size() < 7 || linuxfs::parseUnsigned(fields[2]) != uid) continue;
        if (fields[5].empty() || fields[5].front() != '/' || fields[5].find("/..") != std::string_view::npos)
            return std::nullopt;
        return std::string(fields[5]);
    }
    return std::nullopt;
}

std::optional<std::string> LinuxResponsibility::desktopName(const std::string& file, std::optional<uint32_t> uid) {
    const std::string key = (uid ? std::to_string(*uid) : std::string("-")) + "/" + file;
    {
        std::lock_guard guard(mutex_);
        if (const auto it = names_.find(key); it != names_.end()) return it->second;
    }
    // The places desktop files are installed, the user's own first as the desktop reads them.
    std::vector<std::string> folders;
    if (uid)
        if (const auto home = homeOf(*uid)) {
            folders.push_back(*home + "/.local/share/applications");
            folders.push_back(*home + "/.local/share/flatpak/exports/share/applications");
        }
    for (const char* f : {"/usr/local/share/applications", "/usr/share/applications",
                          "/var/lib/flatpak/exports/share/applications", "/var/lib/snapd/desktop/applications"})
        folders.emplace_back(f);
    std::optional<std::string> name;
    for (const auto& folder : folders) {
        const auto text = files::readRegularFile(roots_.files + folder + "/" + file, 256 * 1024);
        if (text && (name = desktopEntryName(*text))) break;
    }
    std::lock_guard guard(mutex_);
    if (names_.size() >= maxKeptUnits) names_.clear();
    names_[key] = name;
    return name;
}

int32_t LinuxResponsibility::responsible(int32_t pid, int depth) {
    if (pid < 1 || depth > maxTabDepth) return 0;
    const auto unit = unitOf(pid);
    if (!unit) return 0;
    const int32_t first = oldestProcess(*unit);
    if (first < 1 || unit->kind != ResponsibleUnit::Kind::terminalTab) return first;
    // A tab's terminal started its first process.
    const auto terminal = parentOf(first);
    if (!terminal || *terminal < 2) return 0;
    // A tmux server runs in the tab or login it was started from: the terminal is that one's.
    const int32_t further = responsible(*terminal, depth + 1);
    return further > 0 ? further : *terminal;
}

std::optional<std::string> LinuxResponsibility::hierarchyRoot(bool unified) const {
    const std::string root = roots_.sys + "/fs/cgroup";
    if (!unified) return root + "/systemd";
    if (::access((root + "/cgroup.controllers").c_str(), F_OK) == 0) return root;
    if (::access((root + "/unified/cgroup.controllers").c_str(), F_OK) == 0) return root + "/unified";
    return std::nullopt;
}

int32_t LinuxResponsibility::oldestProcess(const ResponsibleUnit& unit) {
    // A unit's oldest process stays its oldest until it exits (a process that joins later started later), so
    // the answer is kept while that process lives: the processes of one unit cost one search per pass.
    const std::string key = (unit.unified ? "2" : "1") + unit.path;
    {
        std::lock_guard guard(mutex_);
        if (const auto it = oldest_.find(key); it != oldest_.end()) {
            if (startTicks(it->second.first) == it->second.second) return it->second.first;
            oldest_.erase(it);
        }
    }
    const int32_t found = searchOldest(unit);
    if (found < 1) return 0;
    if (const auto start = startTicks(found)) {
        std::lock_guard guard(mutex_);
        if (oldest_.size() >= maxKeptUnits) oldest_.clear();
        oldest_[key] = {found, *start};
    }
    return found;
}

int32_t LinuxResponsibility::searchOldest(const ResponsibleUnit& unit) {
    const auto root = hierarchyRoot(unit.unified);
    if (!root) return 0;
    int32_t oldest = 0;
    uint64_t oldestStart = 0;
    size_t read = 0;
    // The unit's folder and the cgroups it made below itself (a delegated unit, a browser's sandbox).
    std::vector<std::pair<std::string, int>> folders{{*root + unit.path, 0}};
    while (!folders.empty() && read < maxUnitProcesses) {
        auto [dir, depth] = std::move(folders.back());
        folders.pop_back();
        if (const auto procs = linuxfs::readFile(dir + "/cgroup.procs")) {
            for (std::string_view line : splitNonEmpty(*procs, '\n')) {
                if (++read > maxUnitProcesses) break;
                const auto n = linuxfs::parseUnsigned(line);
                if (!n || *n < 1 || *n > INT32_MAX) continue;
                const auto pid = static_cast<int32_t>(*n);
                const auto start = startTicks(pid);
                if (!start) continue;   // gone since the list was read
                if (oldest == 0 || *start < oldestStart || (*start == oldestStart && pid < oldest)) {
                    oldest = pid;
                    oldestStart = *start;
                }
            }
        }
        if (depth >= maxCgroupDepth) continue;
        for (const auto& name : linuxfs::listDirectory(dir)) {
            struct stat sb {};
            const std::string child = dir + "/" + name;
            if (::lstat(child.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) folders.emplace_back(child, depth + 1);
        }
    }
    return oldest;
}

std::optional<uint64_t> LinuxResponsibility::startTicks(int32_t pid) const {
    const auto text = linuxfs::readFile(roots_.proc + "/" + std::to_string(pid) + "/stat", 4096);
    if (!text) return std::nullopt;
    const auto st = parseStatLine(*text);
    if (!st) return std::nullopt;
    return st->start;
}

std::optional<int32_t> LinuxResponsibility::parentOf(int32_t pid) const {
    const auto text = linuxfs::readFile(roots_.proc + "/" + std::to_string(pid) + "/stat", 4096);
    if (!text) return std::nullopt;
    const auto st = parseStatLine(*text);
    if (!st) return std::nullopt;
    return st->ppid;
}

}  // namespace kestrovane
