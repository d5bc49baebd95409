/*
 * Turns a process, or an owner's group of processes, into one short line saying where it came from
 * and how long it has run. The path of the executable or bundle passes through ordered location
 * rules to give an install source, while parent links in the process map are walked upward to give
 * a chain of names. These pieces are gathered as text parts, where an empty part means nothing to
 * say, and one helper drops the empties and joins the rest. Results are not kept between calls;
 * home folder, process map and machine words come in as arguments.
 */
#include "Core/Attribution/Origin.h"

#include <algorithm>
#include <set>

#include "Core/Attribution/Attributor.h"
#include "Core/Text/Fmt.h"
#include "Core/Support/Checked.h"
#include "Core/Support/Text.h"
#include "Platform/Platform.h"

namespace kestrovane {

std::string Origin::home(Platform& platform) { return platform.environment().homeDirectory().value_or(""); }

std::string_view Origin::trimmedHome(std::string_view home) {
    // A home of "/" becomes empty here, so callers need just one test for both an unknown home and
    // the root folder.
    if (home.ends_with('/')) home.remove_suffix(1);
    return home;
}

std::string Origin::abbreviate(std::string_view path, std::string_view home) {
    // An unknown home, or a home of "/" (system accounts), must not turn every absolute path into "~/...".
    const auto h = trimmedHome(home);
    if (h.empty()) return std::string(path);
    if (path == h) return "~";
    // The character after the prefix must be a slash, or a sibling folder would match: with home
    // "/Users/a", "/Users/a/x" gives "~/x" while "/Users/ab/x" stays as it is.
    if (path.size() > h.size() && path.starts_with(h) && path[h.size()] == '/')
        return "~" + std::string(path.substr(h.size()));
    return std::string(path);
}

}  // namespace kestrovane

namespace kestrovane {

namespace {

// Executables that only start others and say nothing about where a process comes from.
const std::set<std::string, std::less<>>& noise() {
    static const std::set<std::string, std::less<>> names{"launchd", "kernel_task", "login", "xpcproxy"};
    return names;
}

// Launch phrases written with a capital when they open a line.
const std::set<std::string, std::less<>>& phrases() {
    // These must equal the phrases that line() builds, letter for letter; one reworded there but
    // not here would open its line in lower case.
    static const std::set<std::string, std::less<>> texts{"opened as an app", "launched by launchd",
                                                           "launched by the service manager",
                                                           "left running after its terminal closed"};
    return texts;
}

// The parts that are not empty (an absent part is empty), joined with " · ", a leading launch phrase capitalised.
std::string sentence(const std::vector<std::string>& parts) {
    std::vector<std::string> kept;
    for (const auto& p : parts) {
        if (!p.empty()) kept.push_back(p);
    }
    if (kept.empty()) return "";
    // Every phrase starts with an ASCII lower-case letter.
    if (phrases().contains(kept.front())) kept.front()[0] = static_cast<char>(kept.front()[0] - 'a' + 'A');
    std::string out;
    for (size_t i = 0; i < kept.size(); ++i) out += (i > 0 ? " \u00b7 " : "") + kept[i];
    return out;
}

std::string joined(const std::vector<std::string>& names, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += separator;
        out += names[i];
    }
    return out;
}

// One process or none gives an empty text, which sentence() then drops.
std::string countText(size_t processes) {
    if (processes < 2) return "";
    return std::to_string(processes) + " processes";
}

// `home` must already be trimmed and `rest` must begin with "/", so that the match ends on a
// folder boundary.
bool startsWithHome(std::string_view path, std::string_view home, std::string_view rest) {
    return path.starts_with(home) && path.substr(home.size()).starts_with(rest);
}

bool plainSource(const std::optional<InstallSource>& source) { return source && !source->isUnusual(); }

// The oldest of the processes that pass `keep`; the earliest in list order on a tie.
template <class Keep>
std::optional<ProcActivity> oldest(const std::vector<ProcActivity>& processes, Keep keep) {
    const ProcActivity* best = nullptr;
    for (const auto& p : processes) {
        if (!keep(p)) continue;
        if (!best || p.record.ageSeconds > best->record.ageSeconds) best = &p;
    }
    if (!best) return std::nullopt;
    return *best;
}

}  // namespace

std::string InstallSource::label(const MachineWords& words) const {
    switch (kind) {
        case Kind::macOS: return "Part of " + words.systemName;
        case Kind::app: return "/Applications";
        case Kind::homebrew: return "Homebrew";
        case Kind::xcode: return "Xcode";
        case Kind::npm: return "npm";
        case Kind::unusual: return "Runs from " + place;
    }
    return "";
}

std::string InstallSource::installer(const MachineWords& words) const {
    switch (kind) {
        case Kind::macOS: return words.systemName;
        case Kind::app: return "An app in /Applications";
        case Kind::homebrew: return "Homebrew";
        case Kind::xcode: return "Xcode";
        case Kind::npm: return "npm";
        case Kind::unusual: return "Unknown (unusual location)";
    }
    return "";
}

// The first matching rule wins, so the order matters:
// "/Applications/Xcode.app/Contents/MacOS/Xcode" is Xcode rather than an app, and
// "/opt/homebrew/lib/node_modules/x" is npm rather than Homebrew. Moving the broad prefixes up
// would hide the narrower ones.
std::optional<InstallSource> Origin::installSource(std::string_view path, std::string_view home) {
    const auto h = trimmedHome(home);
    const auto contains = [&](std::string_view text) { return path.find(text) != std::string_view::npos; };
    // An unknown home folder matches none of the home rules.
    const auto underHome = [&](std::string_view rest) { return !h.empty() && startsWithHome(path, h, rest); };
    if (contains("/Xcode.app/") || contains("/Xcode-beta.app/") || contains("CoreSimulator") ||
        underHome("/Library/Developer/"))
        return InstallSource{InstallSource::Kind::xcode, ""};
    if (contains("/node_modules/") || underHome("/.npm/") || underHome("/.nvm/"))
        return InstallSource{InstallSource::Kind::npm, ""};
    if (path.starts_with("/opt/homebrew/") || path.starts_with("/usr/local/Cellar/") ||
        path.starts_with("/usr/local/Homebrew/"))
        return InstallSource{InstallSource::Kind::homebrew, ""};
    // "/usr/local/" is cut out of the system's "/usr/", so "/usr/local/bin/x" falls through to the
    // later rules and ends with no source.
    if (path.starts_with("/System/") || (path.starts_with("/usr/") && !path.starts_with("/usr/local/")) ||
        path.starts_with("/bin/") || path.starts_with("/sbin/") || path.starts_with("/Library/Apple/"))
        return InstallSource{InstallSource::Kind::macOS, ""};
    if (path.starts_with("/Applications/") || underHome("/Applications/"))
        return InstallSource{InstallSource::Kind::app, ""};
    // Prefers the enclosing app bundle, so that the text names the app and not an executable deep
    // inside it. Called just by the rules that show a path.
    const auto bundleOrPath = [&] {
        const auto bundle = appBundle(path);
        return bundle ? bundle->path : std::string(path);
    };
    if (underHome("/Downloads/")) return InstallSource::unusual(abbreviate(bundleOrPath(), home));
    if (path.starts_with("/tmp/") || path.starts_with("/private/tmp/")) return InstallSource::unusual(bundleOrPath());
    if (path.starts_with("/private/var/folders/") || path.starts_with("/var/folders/"))
        return InstallSource::unusual("a temporary folder");
    return std::nullopt;
}

// Collects from the process upward and reverses at the end: 300 with parent 200 with parent 1 is
// gathered as 300, 200, 1 and returned as 1, 200, 300. A pid missing from the map gives an empty
// list.
std::vector<ProcRecord> Origin::lineage(int32_t pid, const ProcessMap& processes) {
    std::vector<ProcRecord> out;
    auto it = processes.find(pid);
    std::set<int32_t> visited;
    while (it != processes.end()) {
        const ProcRecord& record = it->second.record;
        // The map is a sample whose parent links may form a ring; without this check the walk
        // would not end.
        if (!visited.insert(record.pid).second) break;  // a loop in the table
        out.push_back(record);
        if (record.pid <= 1) break;
        it = processes.find(record.ppid);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::string Origin::displayName(const ProcRecord& record) {
    if (const auto bundle = appBundle(record.path)) {
        // A helper elsewhere in the bundle, such as under Contents/Frameworks, keeps its own
        // executable name instead of passing for the app.
        if (std::string_view(record.path).starts_with(bundle->path + "/Contents/MacOS/")) return bundle->name;
    }
    return lastPathComponent(record.path);
}

std::vector<std::string> Origin::chain(int32_t pid, const ProcessMap& processes, int maxHops,
                                       const std::map<int32_t, std::string>& rename) {
    std::vector<std::string> names;
    for (const auto& record : lineage(pid, processes)) {
        // Skipped before the comparison with the previous name, so two equal names separated only
        // by such a process still collapse into one.
        if (noise().contains(lastPathComponent(record.path))) continue;
        const auto renamed = rename.find(record.pid);
        std::string label = renamed != rename.end() ? renamed->second : displayName(record);
        // Compares labels after renaming, so a renamed process also merges with a neighbour that
        // shows the same name.
        if (!names.empty() && names.back() == label) continue;
        names.push_back(std::move(label));
    }
    // With maxHops 4, the names A B C D E F become A, …, D, E, F: five entries, counting the
    // ellipsis. Exactly four names stay whole. Testing for 2 first keeps a negative limit from
    // turning into a huge unsigned number in the cast.
    if (maxHops >= 2 && names.size() > static_cast<size_t>(maxHops)) {
        std::vector<std::string> shortened{names.front(), "\u2026"};
        shortened.insert(shortened.end(), names.end() - (maxHops - 1), names.end());
        return shortened;
    }
    return names;
}

std::string Origin::uptime(double seconds) {
    // Not a number counts as 0; a time beyond any clock stays as large as a count can be.
    const int64_t s = seconds > 0 ? saturatingInt<int64_t>(seconds) : 0;
    // Each division rounds down, so 90 seconds is "1 min" and 86399 seconds is "23 h".
    if (s <= 59) return "up " + std::to_string(s) + " s";
    if (s <= 3599) return "up " + std::to_string(s / 60) + " min";
    if (s <= 86399) return "up " + std::to_string(s / 3600) + " h";
    // The plural starts at two full days: 172799 seconds gives "1 day", 172800 gives "2 days".
    return "up " + std::to_string(s / 86400) + " day" + (s - 86400 >= 86400 ? "s" : "");
}

std::optional<ProcActivity> Origin::root(const Owner& owner, const std::vector<ProcActivity>& processes) {
    // A root pid that is not in the list is no failure; the search goes on with the rules below.
    if (owner.rootPid) {
        for (const auto& p : processes) {
            if (p.record.pid == *owner.rootPid) return p;
        }
    }
    if (owner.bundlePath) {
        const std::string prefix = *owner.bundlePath + "/Contents/MacOS/";
        if (auto p = oldest(processes, [&](const ProcActivity& a) { return a.record.path.starts_with(prefix); }))
            return p;
    }
    // A process whose parent is not in the group is where the group was entered from outside. If
    // the parent links form a closed ring, none qualifies and the first process stands in.
    std::set<int32_t> pids;
    for (const auto& p : processes) pids.insert(p.record.pid);
    if (auto p = oldest(processes, [&](const ProcActivity& a) { return !pids.contains(a.record.ppid); })) return p;
    if (processes.empty()) return std::nullopt;
    return processes.front();
}

// Simulators, agents and the kernel return from the switch with lines of their own; the other
// kinds leave it and share the code below.
std::string Origin::line(const Owner& owner, const std::vector<ProcActivity>& processes, const ProcessMap& all,
                         std::string_view home, const MachineWords& words) {
    switch (owner.kind) {
        case OwnerKind::simulator:
            return sentence({"From Xcode's Simulator",
                             owner.simulator ? owner.simulator->runtime : owner.detail.value_or(""),
                             countText(processes.size())});
        case OwnerKind::agent: {
            std::optional<ProcRecord> rootRecord;
            if (owner.rootPid) {
                // Looked up in the whole sample rather than in the owner's processes, because the
                // walk to the host needs ancestors outside the group.
                if (auto it = all.find(*owner.rootPid); it != all.end()) rootRecord = it->second.record;
            }
            std::string host;
            if (rootRecord) {
                auto ancestors = lineage(rootRecord->pid, all);
                // lineage() puts the process itself last. Left in, an agent that runs from a
                // bundle could be named as its own host.
                if (!ancestors.empty()) ancestors.pop_back();  // the root itself
                // Walks from the nearest ancestor outward, so the innermost enclosing app is the
                // one named.
                for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
                    if (const auto bundle = appBundle(it->path)) {
                        host = "in " + bundle->name;
                        break;
                    }
                }
            }
            return sentence({"Agent session", owner.project ? abbreviate(*owner.project, home) : "", host,
                             countText(processes.size()), rootRecord ? uptime(rootRecord->ageSeconds) : ""});
        }
        case OwnerKind::kernel: return "The core of " + words.systemName;
        case OwnerKind::app:
        case OwnerKind::command:
        case OwnerKind::system:
        case OwnerKind::other: break;
    }
    const auto r = root(owner, processes);
    // root() finds nothing only for an empty list, so there is no chain or uptime to show and the
    // bundle's source has to do.
    if (!r) {
        const auto source = owner.bundlePath ? installSource(*owner.bundlePath, home) : std::nullopt;
        return sentence({source ? source->label(words) : "", countText(processes.size())});
    }
    const auto source = installSource(owner.bundlePath ? std::string_view(*owner.bundlePath) : r->record.path, home);
    std::vector<std::string> parts;
    // An unusual place leads the line; an ordinary source is added after the launch part further
    // down.
    if (source && source->isUnusual()) parts.push_back(source->label(words));
    if (owner.orphaned) {
        parts.push_back("left running after its terminal closed");
    } else {
        std::map<int32_t, std::string> rename;
        // Shows the root process under the owner's name in the chain, in place of its executable's
        // name.
        if (owner.rootPid) rename[*owner.rootPid] = owner.name;
        const auto names = chain(r->record.pid, all, 4, rename);
        // A single name would be the process alone, with no starter to point to, so a launch
        // phrase is used instead.
        if (names.size() >= 2) {
            parts.push_back(joined(names, " \u2192 "));
        } else {
            parts.push_back(owner.kind == OwnerKind::app && owner.bundlePath ? "opened as an app"
                                                                              : "launched by " + words.serviceManager);
        }
    }
    if (plainSource(source)) {
        parts.push_back(source->label(words));
    } else if (!source && owner.kind == OwnerKind::app && owner.bundlePath) {
        // For an app that no location rule knows, the containing folder takes the source's place:
        // with home "/Users/a", "/Users/a/dev/T.app" gives "~/dev". A bundle directly under "/"
        // gives an empty folder, which sentence() drops.
        const auto slash = owner.bundlePath->rfind('/');
        const std::string folder = slash == std::string::npos ? "" : owner.bundlePath->substr(0, slash);
        parts.push_back(abbreviate(folder, home));
    }
    parts.push_back(countText(processes.size()));
    parts.push_back(uptime(r->record.ageSeconds));
    return sentence(parts);
}

// Follows the owner's line but judges the source by the executable's path, renames nothing in the
// chain and has no process count.
std::string Origin::line(const ProcRecord& process, const ProcessMap& all, std::string_view home,
                         const MachineWords& words) {
    const auto source = installSource(process.path, home);
    std::vector<std::string> parts;
    if (source && source->isUnusual()) parts.push_back(source->label(words));
    const auto names = chain(process.pid, all, 4, {});
    parts.push_back(names.size() >= 2 ? joined(names, " \u2192 ") : "launched by " + words.serviceManager);
    if (plainSource(source)) parts.push_back(source->label(words));
    parts.push_back(uptime(process.ageSeconds));
    return sentence(parts);
}

// An empty list of names joins to an empty text and leaves no gap in the line.
std::string Origin::simulatorsLine(const std::vector<std::string>& names, int64_t processes) {
    return sentence({"From Xcode's Simulator", joined(names, ", "), std::to_string(processes) + " processes"});
}

}  // namespace kestrovane
