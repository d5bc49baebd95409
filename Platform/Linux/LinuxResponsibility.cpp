#include "Platform/Linux/LinuxResponsibility.h"

#include <sys/stat.h>
#include <unistd.h>

#include "Core/Support/Text.h"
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
    while (i < parts.size() && isSlice(parts[i])) prefix += "/" + std::string(parts[i++]);
    if (i >= parts.size() || !isUnit(parts[i])) return std::nullopt;
    const std::string_view inner = parts[i];
    // The user's service manager itself runs in init.scope.
    if (inner == "init.scope") return std::nullopt;
    prefix += "/" + std::string(inner);
    return ResponsibleUnit{isTerminalTab(inner) ? ResponsibleUnit::Kind::terminalTab : ResponsibleUnit::Kind::app,
                           prefix, unified};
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

bool LinuxResponsibility::available() const {
    struct stat sb {};
    return ::stat((roots_.run + "/systemd/system").c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

int32_t LinuxResponsibility::responsiblePid(int32_t pid) { return responsible(pid, 0); }

int32_t LinuxResponsibility::responsible(int32_t pid, int depth) {
    if (pid < 1 || depth > maxTabDepth) return 0;
    const auto text = linuxfs::readFile(roots_.proc + "/" + std::to_string(pid) + "/cgroup", 64 * 1024);
    if (!text) return 0;
    const auto unit = responsibleUnit(*text);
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
