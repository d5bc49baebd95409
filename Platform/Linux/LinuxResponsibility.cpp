#include "Platform/Linux/LinuxResponsibility.h"

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <initializer_list>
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

// Words an app id ends in that say nothing of which app it is ("com.spotify.Client").
bool isGenericIdWord(std::string_view part) {
    static constexpr std::string_view words[] = {"client", "desktop", "app", "application", "gui", "qt", "gtk",
                                                 "launcher", "main", "linux", "flatpak", "snap", "bin"};
    std::string lower(part);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::find(std::begin(words), std::end(words), lower) != std::end(words);
}

// An id names a file in a folder of desktop files: nothing that could lead out of it.
bool isSafeFileName(std::string_view name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && name.size() <= 255;
}

struct StatLine {
    int32_t ppid = 0;
    uint64_t start = 0;
    uint64_t flags = 0;
    std::string comm;
};

// The kernel's flag for its own threads (PF_KTHREAD).
constexpr uint64_t kernelThreadStatFlag = 0x00200000;

// The parent and start time of /proc/<pid>/stat; the command name may hold blanks and ")", so fields are counted
// after the last ")".
std::optional<StatLine> parseStatLine(std::string_view text) {
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    const auto fields = splitNonEmpty(trimWhitespace(text.substr(close + 1)), ' ');
    if (fields.size() < 20) return std::nullopt;
    const auto ppid = linuxfs::parseSigned(fields[1]);
    const auto start = linuxfs::parseUnsigned(fields[19]);
    const auto flags = linuxfs::parseUnsigned(fields[6]);
    if (!ppid || *ppid < 0 || *ppid > INT32_MAX || !start) return std::nullopt;
    const auto open = text.find('(');
    std::string comm = open != std::string_view::npos && open < close ? std::string(text.substr(open + 1, close - open - 1))
                                                                      : std::string();
    return StatLine{static_cast<int32_t>(*ppid), *start, flags.value_or(0), std::move(comm)};
}

// The kernel keeps 15 bytes of a command name: a name is matched whole, or by those bytes when only they are known.
bool named(std::string_view name, bool whole, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
        if (whole ? name == n : name == n.substr(0, 15)) return true;
    return false;
}

// The desktop session's own programs: its session manager, compositor and shell, panels, window managers and the
// launchers they run. What one of them starts is an app.
bool isSessionProgram(std::string_view name, bool whole) {
    return named(name, whole,
                 {"gnome-session-binary", "gnome-session", "gnome-shell", "mutter", "plasmashell", "krunner",
                  "kwin_wayland", "kwin_x11", "kwin_wayland_wrapper", "ksmserver", "startplasma-wayland",
                  "startplasma-x11", "plasma_session", "xfce4-session", "xfce4-panel", "xfdesktop", "xfce4-appfinder",
                  "xfwm4", "lxsession", "lxpanel", "lxqt-session", "lxqt-panel", "lxqt-runner", "mate-session",
                  "mate-panel", "marco", "cinnamon", "cinnamon-session", "cinnamon-launcher", "muffin",
                  "budgie-panel", "budgie-wm", "budgie-daemon", "cosmic-session", "cosmic-comp", "cosmic-launcher",
                  "cosmic-panel", "sway", "Hyprland", "river", "labwc", "wayfire", "niri", "weston", "i3", "openbox",
                  "awesome", "bspwm", "dwm", "fluxbox", "icewm", "herbstluftwm", "qtile", "xmonad", "rofi", "wofi",
                  "fuzzel", "dmenu", "bemenu", "xinit", "Xwayland", "Xorg", "X"});
}

bool isMessageBus(std::string_view name, bool whole) {
    return named(name, whole, {"dbus-daemon", "dbus-broker", "dbus-broker-launch"});
}

// Programs that let a person in: what they start is a login.
bool isLoginProgram(std::string_view name, bool whole) {
    return named(name, whole,
                 {"sshd", "sshd-session", "login", "gdm-session-worker", "sddm-helper", "lightdm", "mosh-server",
                  "dropbear", "xrdp-sesman"});
}

// The value of one variable in the text of /proc/<pid>/environ.
std::optional<std::string_view> environmentValue(std::string_view envText, std::string_view key) {
    size_t start = 0;
    while (start < envText.size()) {
        size_t end = envText.find('\0', start);
        if (end == std::string_view::npos) end = envText.size();
        const std::string_view entry = envText.substr(start, end - start);
        if (entry.size() > key.size() && entry.starts_with(key) && entry[key.size()] == '=')
            return entry.substr(key.size() + 1);
        start = end + 1;
    }
    return std::nullopt;
}

// The last component of a path.
std::string_view baseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The audit subsystem's mark for "not set" (a process no login started).
constexpr uint64_t unsetAuditId = 4294967295u;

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
    // Started on demand by the message bus ("dbus-:1.2-org.gnome.Terminal@0.service"), not by a person.
    app.activated = unit.starts_with("dbus-:") ||
                    (parts.size() >= 2 && parts[parts.size() - 2].starts_with("app-dbus\\x2d:"));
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

std::string nameOfId(const std::string& id) {
    if (std::count(id.begin(), id.end(), '.') < 2) return id;
    const auto parts = splitNonEmpty(id, '.');
    // The domain's first part ("com", "org") is never the name; the rest, most specific first.
    for (size_t k = parts.size(); k-- > 1;) {
        if (isGenericIdWord(parts[k])) continue;
        std::string name(parts[k]);
        // A word taken from inside the id is a name: "spotify" is shown as "Spotify".
        if (k + 1 < parts.size() && !name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = char(name[0] - 32);
        return name;
    }
    return parts.empty() ? id : std::string(parts.back());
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

bool LinuxResponsibility::systemd() const {
    struct stat sb {};
    return ::stat((roots_.run + "/systemd/system").c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

bool LinuxResponsibility::available() const {
    return systemd() || ::access((roots_.proc + "/1/stat").c_str(), R_OK) == 0;
}

int32_t LinuxResponsibility::responsiblePid(int32_t pid) {
    if (!systemd() || inGraphicalLogin(pid)) return sessionAnswerOf(pid).pid;
    return responsible(pid, 0);
}

LinuxResponsibility::Answer LinuxResponsibility::sessionAnswerOf(int32_t pid) {
    // The pid and the party of one process are asked one after the other: the walk is made once for both.
    const auto start = startTicks(pid);
    {
        std::lock_guard guard(mutex_);
        if (lastAnswer_ && lastAnswer_->pid == pid && lastAnswer_->start == start) return lastAnswer_->answer;
    }
    Answer answer = sessionAnswer(pid, 0);
    std::lock_guard guard(mutex_);
    lastAnswer_ = KeptAnswer{pid, start, answer};
    return answer;
}

std::optional<ResponsibleUnit> LinuxResponsibility::unitOf(int32_t pid) const {
    if (pid < 1) return std::nullopt;
    const auto text = linuxfs::readFile(roots_.proc + "/" + std::to_string(pid) + "/cgroup", 64 * 1024);
    if (!text) return std::nullopt;
    return responsibleUnit(*text);
}

std::optional<ResponsibleParty> LinuxResponsibility::responsibleParty(int32_t pid) {
    if (!systemd()) return sessionAnswerOf(pid).party;
    const auto unit = unitOf(pid);
    if (!unit) return std::nullopt;
    if (unit->kind == ResponsibleUnit::Kind::session && graphicalLogin(unit->path)) return sessionAnswerOf(pid).party;
    ResponsibleParty party;
    switch (unit->kind) {
        case ResponsibleUnit::Kind::session:
            party.kind = ResponsibleParty::Kind::login;
            party.name = loginService(unit->path).value_or("");
            return party;
        case ResponsibleUnit::Kind::system: party.kind = ResponsibleParty::Kind::system; break;
        case ResponsibleUnit::Kind::terminalTab: party.kind = ResponsibleParty::Kind::terminalTab; break;
        case ResponsibleUnit::Kind::app: party.kind = ResponsibleParty::Kind::app; break;
    }
    if (auto app = unitApp(unit->path)) {
        bool listed = false;
        party.name = appName(*unit, *app, &listed);
        // A service named after itself, or one the message bus started that no desktop file lists as an app.
        if ((app->service || (app->activated && !listed)) && party.kind == ResponsibleParty::Kind::app)
            party.kind = ResponsibleParty::Kind::service;
    } else if (unit->kind == ResponsibleUnit::Kind::terminalTab) {
        // A tab outside its terminal's slice: the terminal's own unit names it.
        const int32_t terminal = responsiblePid(pid);
        if (const auto own = unitOf(terminal); own && own->kind == ResponsibleUnit::Kind::app)
            if (auto app = unitApp(own->path)) party.name = appName(*own, *app);
    }
    return party;
}

bool LinuxResponsibility::inGraphicalLogin(int32_t pid) const {
    const auto unit = unitOf(pid);
    return unit && unit->kind == ResponsibleUnit::Kind::session && graphicalLogin(unit->path);
}

bool LinuxResponsibility::graphicalLogin(std::string_view scopePath) const {
    const auto parts = splitNonEmpty(scopePath, '/');
    if (parts.empty() || !startsAndEnds(parts.back(), "session-", ".scope")) return false;
    const std::string_view id = parts.back().substr(8, parts.back().size() - 8 - 6);
    if (!isSafeFileName(id)) return false;
    const auto text = linuxfs::readFile(roots_.run + "/systemd/sessions/" + std::string(id), 64 * 1024);
    if (!text) return false;
    for (std::string_view line : linuxfs::lines(*text))
        if (line.starts_with("TYPE=")) {
            const std::string_view type = trimWhitespace(line.substr(5));
            return type == "x11" || type == "wayland" || type == "mir";
        }
    return false;
}

std::optional<std::string> LinuxResponsibility::loginService(std::string_view scopePath) const {
    // "/user.slice/user-1000.slice/session-4.scope": logind keeps what let the login in under its id.
    const auto parts = splitNonEmpty(scopePath, '/');
    if (parts.empty() || !startsAndEnds(parts.back(), "session-", ".scope")) return std::nullopt;
    const std::string_view id = parts.back().substr(8, parts.back().size() - 8 - 6);
    if (!isSafeFileName(id)) return std::nullopt;
    const auto text = linuxfs::readFile(roots_.run + "/systemd/sessions/" + std::string(id), 64 * 1024);
    if (!text) return std::nullopt;
    for (std::string_view line : linuxfs::lines(*text)) {
        if (!line.starts_with("SERVICE=")) continue;
        const std::string_view service = trimWhitespace(line.substr(8));
        // A PAM service name: a word, nothing a terminal would act on.
        if (service.empty() || service.size() > 64 ||
            !std::all_of(service.begin(), service.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
            }))
            return std::nullopt;
        return std::string(service);
    }
    return std::nullopt;
}

std::string LinuxResponsibility::appName(const ResponsibleUnit& unit, const UnitApp& app, bool* listed) {
    std::optional<uint32_t> uid;
    // "/user.slice/user-<uid>.slice/...": whose home folder may hold the app's desktop file.
    const auto parts = splitNonEmpty(unit.path, '/');
    if (parts.size() >= 2 && startsAndEnds(parts[1], "user-", ".slice")) {
        const auto n = linuxfs::parseUnsigned(parts[1].substr(5, parts[1].size() - 11));
        if (n && *n <= UINT32_MAX) uid = static_cast<uint32_t>(*n);
    }
    return nameFor(app, uid, listed);
}

std::string LinuxResponsibility::nameFor(const UnitApp& app, std::optional<uint32_t> uid, bool* listed) {
    if (!app.desktopFile.empty())
        if (auto name = desktopName(app.desktopFile, uid)) {
            if (listed) *listed = true;
            return *name;
        }
    return nameOfId(app.id);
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


std::optional<LinuxResponsibility::Proc> LinuxResponsibility::procOf(int32_t pid) const {
    if (pid < 1) return std::nullopt;
    const std::string dir = roots_.proc + "/" + std::to_string(pid);
    const auto text = linuxfs::readFile(dir + "/stat", 4096);
    if (!text) return std::nullopt;
    const auto st = parseStatLine(*text);
    if (!st) return std::nullopt;
    Proc p;
    p.pid = pid;
    p.ppid = st->ppid;
    p.kernelThread = (st->flags & kernelThreadStatFlag) != 0;
    if (p.kernelThread) return p;
    char buffer[4096];
    const ssize_t n = ::readlink((dir + "/exe").c_str(), buffer, sizeof buffer - 1);
    if (n > 0) {
        std::string exe(buffer, static_cast<size_t>(n));
        constexpr std::string_view deleted = " (deleted)";
        if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
        if (exe.starts_with('/')) p.exe = std::move(exe);
    }
    p.name = p.exe.empty() ? st->comm : std::string(baseName(p.exe));
    return p;
}

std::optional<uint64_t> LinuxResponsibility::auditId(int32_t pid, const char* file) const {
    const auto text = linuxfs::readFile(roots_.proc + "/" + std::to_string(pid) + "/" + file, 64);
    if (!text) return std::nullopt;
    const auto value = linuxfs::parseUnsigned(trimWhitespace(*text));
    if (!value || *value == unsetAuditId) return std::nullopt;
    return value;
}

std::optional<uint32_t> LinuxResponsibility::uidOf(int32_t pid) const {
    const auto text = linuxfs::readFile(roots_.proc + "/" + std::to_string(pid) + "/status", 64 * 1024);
    if (!text) return std::nullopt;
    for (std::string_view line : linuxfs::lines(*text)) {
        if (!line.starts_with("Uid:")) continue;
        const auto fields = splitNonEmpty(trimWhitespace(line.substr(4)), '\t');
        if (fields.empty()) return std::nullopt;
        const auto uid = linuxfs::parseUnsigned(trimWhitespace(fields[0]));
        if (!uid || *uid > UINT32_MAX) return std::nullopt;
        return static_cast<uint32_t>(*uid);
    }
    return std::nullopt;
}

LinuxResponsibility::Proc LinuxResponsibility::loginStart(Proc login) const {
    // sshd's listener starts a process per login, which starts the user's: the login is the outermost one below
    // the listener (a child of the service manager).
    for (int k = 0; k < maxTabDepth; ++k) {
        const auto parent = procOf(login.ppid);
        if (!parent || parent->ppid <= 1 || !isLoginProgram(parent->name, !parent->exe.empty())) break;
        login = *parent;
    }
    return login;
}

int32_t LinuxResponsibility::liveLogin(uint64_t sessionId) {
    {
        std::lock_guard guard(mutex_);
        if (const auto it = logins_.find(sessionId); it != logins_.end()) {
            // An ended login never comes back; a live one holds while its first process does.
            if (it->second.first == 0) return 0;
            if (startTicks(it->second.first) == it->second.second) return it->second.first;
            logins_.erase(it);
        }
    }
    int32_t found = 0;
    for (const auto& entry : linuxfs::listDirectory(roots_.proc)) {
        const auto n = linuxfs::parseUnsigned(entry);
        if (!n || *n < 2 || *n > INT32_MAX) continue;
        const auto pid = static_cast<int32_t>(*n);
        if (auditId(pid, "sessionid") != sessionId) continue;
        const auto p = procOf(pid);
        if (!p || !isLoginProgram(p->name, !p->exe.empty())) continue;
        found = loginStart(*p).pid;
        break;
    }
    const auto start = found ? startTicks(found) : std::optional<uint64_t>(0);
    if (start) {
        std::lock_guard guard(mutex_);
        if (logins_.size() >= maxKeptUnits) logins_.clear();
        logins_[sessionId] = {found, *start};
    }
    return found;
}

std::optional<std::string> LinuxResponsibility::busServiceId(const std::string& exe, std::optional<uint32_t> uid) {
    if (exe.empty()) return std::nullopt;
    const std::string key = (uid ? std::to_string(*uid) : std::string("-")) + ":" + exe;
    {
        std::lock_guard guard(mutex_);
        if (const auto it = busIds_.find(key); it != busIds_.end()) return it->second;
    }
    // The message bus starts a service by the Exec= of the file that names it.
    std::vector<std::string> folders;
    if (uid)
        if (const auto home = homeOf(*uid)) {
            folders.push_back(*home + "/.local/share/dbus-1/services");
            folders.push_back(*home + "/.local/share/flatpak/exports/share/dbus-1/services");
        }
    for (const char* f : {"/usr/local/share/dbus-1/services", "/usr/share/dbus-1/services",
                          "/var/lib/flatpak/exports/share/dbus-1/services"})
        folders.emplace_back(f);
    std::optional<std::string> id;
    for (const auto& folder : folders) {
        for (const auto& file : linuxfs::listDirectory(roots_.files + folder)) {
            if (!file.ends_with(".service")) continue;
            const auto text = files::readRegularFile(roots_.files + folder + "/" + file, 64 * 1024);
            if (!text) continue;
            std::optional<std::string_view> name, program;
            for (std::string_view line : linuxfs::lines(*text)) {
                line = trimWhitespace(line);
                if (line.starts_with("Name=")) name = trimWhitespace(line.substr(5));
                if (line.starts_with("Exec=")) {
                    const std::string_view command = trimWhitespace(line.substr(5));
                    program = command.substr(0, command.find(' '));
                }
            }
            if (name && program && *program == exe && isSafeFileName(*name)) {
                id = std::string(*name);
                break;
            }
        }
        if (id) break;
    }
    std::lock_guard guard(mutex_);
    if (busIds_.size() >= maxKeptUnits) busIds_.clear();
    busIds_[key] = id;
    return id;
}

ResponsibleParty LinuxResponsibility::launchedParty(const Proc& first, bool byBus) {
    ResponsibleParty party;
    const auto uid = uidOf(first.pid);
    const auto envText = linuxfs::readFile(roots_.proc + "/" + std::to_string(first.pid) + "/environ", 256 * 1024);
    std::optional<std::string_view> file, launched;
    if (envText) {
        file = environmentValue(*envText, "GIO_LAUNCHED_DESKTOP_FILE");
        launched = environmentValue(*envText, "GIO_LAUNCHED_DESKTOP_FILE_PID");
    }
    // The desktop file the session launched it from, when it was this process that was launched (the variables
    // are inherited by whatever it starts in turn). Only the file's name is taken: it is looked for in the
    // folders of desktop files, never read where another process says it is.
    if (file && launched && linuxfs::parseUnsigned(*launched) == static_cast<uint64_t>(first.pid)) {
        const std::string_view name = baseName(*file);
        if (name.size() > 8 && name.ends_with(".desktop") && isSafeFileName(name)) {
            const std::string id(name.substr(0, name.size() - 8));
            if (file->find("/autostart/") != std::string_view::npos) {
                // Started with the session from its autostart folder: a service named after itself.
                party.kind = ResponsibleParty::Kind::service;
                party.name = id;
                return party;
            }
            UnitApp app{id, std::string(name), false, false};
            party.kind = ResponsibleParty::Kind::app;
            party.name = nameFor(app, uid, nullptr);
            return party;
        }
    }
    if (byBus)
        if (const auto id = busServiceId(first.exe, uid)) {
            bool listed = false;
            party.name = nameFor(UnitApp{*id, *id + ".desktop", false, true}, uid, &listed);
            party.kind = listed ? ResponsibleParty::Kind::app : ResponsibleParty::Kind::service;
            return party;
        }
    // Started by the session with nothing to say from where (Xfce's panel and session restore): an app when the
    // folders of desktop files list its program, else a service named after itself.
    if (!byBus && isSafeFileName(first.name)) {
        bool listed = false;
        party.name = nameFor(UnitApp{first.name, first.name + ".desktop", false, false}, uid, &listed);
        if (listed) {
            party.kind = ResponsibleParty::Kind::app;
            return party;
        }
    }
    party.kind = ResponsibleParty::Kind::service;
    party.name = first.name;
    return party;
}

LinuxResponsibility::Answer LinuxResponsibility::leftAnswer(const Proc& top, int depth) {
    const auto envText = linuxfs::readFile(roots_.proc + "/" + std::to_string(top.pid) + "/environ", 256 * 1024);
    // Left to the service manager by an app that is still running (a crash reporter, a language server): the
    // app's, which it names in the environment it passed on.
    if (envText && depth == 0)
        if (const auto launched = environmentValue(*envText, "GIO_LAUNCHED_DESKTOP_FILE_PID")) {
            const auto app = linuxfs::parseUnsigned(*launched);
            if (app && *app > 1 && *app <= INT32_MAX && static_cast<int32_t>(*app) != top.pid) {
                Answer answer = sessionAnswer(static_cast<int32_t>(*app), depth + 1);
                if (answer.pid > 0 && answer.party && answer.party->kind != ResponsibleParty::Kind::login)
                    return answer;
            }
        }
    // A process no login started is the system's.
    if (!auditId(top.pid, "loginuid")) return {};
    // A login's: the login's own while it lasts (a daemon it started, a multiplexer's server).
    ResponsibleParty party;
    party.kind = ResponsibleParty::Kind::login;
    if (const auto session = auditId(top.pid, "sessionid"))
        if (const int32_t login = liveLogin(*session); login > 0) return {login, party};
    // The login ended and left this running: it is all that is left of it.
    if (envText && environmentValue(*envText, "SSH_CONNECTION")) party.name = "sshd";
    return {top.pid, party};
}

LinuxResponsibility::Answer LinuxResponsibility::sessionAnswer(int32_t pid, int depth) {
    if (depth > 1) return {};
    auto current = procOf(pid);
    if (!current || current->kernelThread || current->ppid < 1) return {};
    std::optional<Proc> child;
    for (int step = 0; step < 256; ++step) {
        const bool whole = !current->exe.empty();
        const bool bus = isMessageBus(current->name, whole);
        if (bus || isSessionProgram(current->name, whole)) {
            // The system's message bus is the system's; only a session's bus starts a person's services.
            bool systemBus = false;
            if (bus) {
                const auto args = linuxfs::readFile(roots_.proc + "/" + std::to_string(current->pid) + "/cmdline",
                                                    64 * 1024);
                systemBus = !args || args->find("--system") != std::string::npos ||
                            args->find(std::string("--scope\0system", 14)) != std::string::npos;
            }
            if (systemBus) return {};
            if (!child) {
                ResponsibleParty party;
                party.kind = ResponsibleParty::Kind::system;
                party.name = current->name;
                return {current->pid, party};
            }
            return {child->pid, launchedParty(*child, bus)};
        }
        if (isLoginProgram(current->name, whole)) {
            // A login service's listener, which the service manager runs, is the system's.
            if (current->ppid <= 1 && !auditId(current->pid, "loginuid")) return {};
            ResponsibleParty party;
            party.kind = ResponsibleParty::Kind::login;
            return {loginStart(*current).pid, party};
        }
        if (current->ppid <= 1) break;
        auto parent = procOf(current->ppid);
        if (!parent) break;
        child = std::move(current);
        current = std::move(parent);
    }
    return leftAnswer(*current, depth);
}

}  // namespace kestrovane
