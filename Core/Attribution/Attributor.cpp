#include "Core/Attribution/Attributor.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "Core/Attribution/Characters.h"
#include "Core/Attribution/Encyclopedia.h"
#include "Core/Attribution/Origin.h"
#include "Core/Attribution/SessionIndex.h"
#include "Core/Attribution/Simulators.h"
#include "Core/Attribution/VersionIndex.h"
#include "Core/Text/Fmt.h"
#include "Core/Support/Text.h"
#include "Platform/Platform.h"

namespace kestrovane {

namespace {

using attribution::lastComponent;

// The executable name of a login shell ("-zsh") without its dash.
std::string_view shellName(std::string_view path) {
    std::string_view name = lastComponent(path);
    if (name.starts_with('-')) name.remove_prefix(1);
    return name;
}

bool isShell(const ProcRecord& r) { return Attributor::shells().contains(shellName(r.path)); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }


Owner makeOwner(std::string id, std::string name, OwnerKind kind) {
    Owner o;
    o.id = std::move(id);
    o.name = std::move(name);
    o.kind = kind;
    return o;
}

}  // namespace

const Attributor::NameSet& Attributor::terminalApps() {
    static const NameSet names{"Ghostty", "ghostty", "Terminal", "iTerm2", "iTerm", "WezTerm", "wezterm-gui",
                               "kitty", "Alacritty", "Warp", "Hyper", "Tabby", "Rio", "rio",
                               // Linux terminals; the SSH server for logins over the network (its
                               // per-session process is "sshd-session" since OpenSSH 9.8) and login for those
                               // on a text console, which start a login's first process.
                               "gnome-terminal-server", "konsole", "xfce4-terminal", "tilix", "terminator",
                               "foot", "xterm", "alacritty", "sshd", "sshd-session", "login"};
    return names;
}

const Attributor::NameSet& Attributor::shells() {
    static const NameSet names{"zsh", "bash", "fish", "sh",     "dash",  "tcsh",
                                                       "nu",  "login", "tmux", "screen", "sudo"};
    return names;
}

const Attributor::NameSet& Attributor::commandInterpreters() {
    static const NameSet names{"node", "bun",  "deno", "python", "python3",
                                                       "Python", "ruby", "java", "perl"};
    return names;
}

bool Attributor::isUnderSystemFolders(std::string_view path, const std::vector<std::string>& folders) {
    // A kernel thread has no executable: the process table names it "[name]". It is part of the system too.
    if (path.size() > 2 && path.front() == '[' && path.back() == ']') return true;
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string& folder) { return !folder.empty() && path.starts_with(folder); });
}

bool Attributor::isUnderSystemFolders(std::string_view path) const { return isUnderSystemFolders(path, systemFolders_); }

Attributor::Attributor(std::map<int32_t, ProcActivity> procs, SessionIndex& sessions, Platform& platform)
    : Attributor(std::move(procs), sessions, platform, Services()) {}

Attributor::Attributor(std::map<int32_t, ProcActivity> procs, SessionIndex& sessions, Platform& platform,
                       Services services)
    : procs_(std::move(procs)),
      sessions_(sessions),
      platform_(platform),
      ownSimulators_(services.simulators ? nullptr
                                         : std::make_unique<Simulators>(Simulators::devicesFolder(platform), platform)),
      simulators_(services.simulators ? *services.simulators : *ownSimulators_),
      ownVersions_(services.versions ? nullptr : std::make_unique<VersionIndex>()),
      versions_(services.versions ? *services.versions : *ownVersions_),
      encyclopedia_(services.encyclopedia ? *services.encyclopedia : Encyclopedia::shared()),
      home_(services.home ? *services.home : Origin::home(platform)),
      responsible_(DarwinProc::respFn(platform_)),
      systemFolders_(platform_.tools().systemFolders()) {
    for (const auto& [pid, activity] : procs_) {
        if (lastComponent(activity.record.path) != "launchd_sim") continue;
        if (auto udid = simulators_.udidFromLaunchdSim(pid)) simUdids_.emplace(pid, std::move(*udid));
    }
}

Attributor::~Attributor() = default;

const ProcRecord* Attributor::record(int32_t pid) const {
    const auto it = procs_.find(pid);
    return it == procs_.end() ? nullptr : &it->second.record;
}

std::vector<const ProcRecord*> Attributor::chainOf(int32_t pid) const {
    std::vector<const ProcRecord*> chain;
    chain.reserve(8);
    const ProcRecord* current = record(pid);
    while (current) {
        // Chains are short; a linear look at the pids seen so far is cheaper than a set.
        if (std::any_of(chain.begin(), chain.end(), [&](const ProcRecord* r) { return r->pid == current->pid; }))
            break;
        chain.push_back(current);
        if (current->ppid < 2) break;
        current = record(current->ppid);
    }
    return chain;
}

std::vector<ProcRecord> Attributor::ancestors(int32_t pid) const {
    std::vector<ProcRecord> out;
    for (const ProcRecord* r : chainOf(pid)) out.push_back(*r);
    return out;
}

std::optional<SimulatorDevice> Attributor::simulator(int32_t pid) {
    if (simUdids_.empty()) return std::nullopt;
    for (const ProcRecord* r : chainOf(pid))
        if (const auto it = simUdids_.find(r->pid); it != simUdids_.end()) return simulators_.device(it->second);
    return std::nullopt;
}

Owner Attributor::owner(int32_t pid) { return ownerRef(pid); }

const Owner& Attributor::ownerRef(int32_t pid) {
    if (const auto it = cache_.find(pid); it != cache_.end()) return *it->second;
    // Rule 6.1 hands a process to its parent's owner. Done as a loop rather than recursion so a deep tree
    // cannot exhaust the stack; `working` holds the pids being worked out, so a parent loop (a table read
    // while pids were reused) ends instead of circling.
    std::vector<int32_t> deferred;
    std::unordered_set<int32_t> working;
    int32_t current = pid;
    const Owner* resolved = nullptr;
    for (;;) {
        working.insert(current);
        Step step = firstRules(current, working);
        if (auto* found = std::get_if<Owner>(&step)) {
            resolved = &owners_.emplace_back(std::move(*found));
            cache_.insert_or_assign(current, resolved);
            break;
        }
        const int32_t parent = std::get<int32_t>(step);
        deferred.push_back(current);
        if (const auto it = cache_.find(parent); it != cache_.end()) {
            resolved = it->second;
            break;
        }
        current = parent;
    }
    for (const int32_t p : deferred) cache_.insert_or_assign(p, resolved);
    return *resolved;
}

Attributor::Step Attributor::firstRules(int32_t pid, const std::unordered_set<int32_t>& working) {
    const ProcRecord* rec = record(pid);
    if (!rec) {
        const std::string text = std::to_string(pid);
        return makeOwner("pid:" + text, "pid " + text, OwnerKind::other);
    }
    if (rec->pid == 0) {
        Owner o = makeOwner("kernel", Fmt::words().systemName + " kernel", OwnerKind::kernel);
        o.detail = "kernel_task";
        o.rootPid = 0;
        return o;
    }
    if (auto device = simulator(pid)) {
        Owner o = makeOwner("sim:" + device->udid, device->name, OwnerKind::simulator);
        o.detail = device->runtime;
        o.simulator = std::move(*device);
        return o;
    }
    if (contains(rec->path, "CoreSimulator") || lastComponent(rec->path) == "Simulator") {
        Owner o = makeOwner("xcode-sim", "Simulator (shared services)", OwnerKind::app);
        o.bundlePath = "/Applications/Xcode.app/Contents/Developer/Applications/Simulator.app";
        o.detail = "Xcode";
        return o;
    }
    if (auto agent = agentSession(*rec)) return std::move(*agent);

    const int32_t answer = responsible_ ? responsible_(pid) : 0;
    if (answer < 1) {
        if (rec->ppid > 1 && record(rec->ppid) && !working.contains(rec->ppid)) return rec->ppid;
        return lastRules(*rec);
    }
    const ProcRecord* responsible = answer == pid ? nullptr : record(answer);
    if (!responsible) return lastRules(*rec);

    const auto bundle = appBundle(responsible->path);
    const std::string responsibleName(lastComponent(responsible->path));
    const std::string appName = bundle ? bundle->name : responsibleName;
    if (terminalApps().contains(appName) || terminalApps().contains(responsibleName))
        return terminalOwner(*rec, appName, bundle ? std::optional(bundle->path) : std::nullopt);
    if (bundle) {
        Owner o = makeOwner("app:" + bundle->name, bundle->name, OwnerKind::app);
        o.bundlePath = bundle->path;
        o.version = appVersion(bundle->path);
        return o;
    }
    if (!isUnderSystemFolders(responsible->path))
        return makeOwner("app:" + responsibleName, responsibleName, OwnerKind::app);
    return lastRules(*rec);
}

Owner Attributor::lastRules(const ProcRecord& rec) {
    if (const auto bundle = appBundle(rec.path)) {
        Owner o = makeOwner("app:" + bundle->name, bundle->name, OwnerKind::app);
        o.bundlePath = bundle->path;
        o.version = appVersion(bundle->path);
        return o;
    }
    const OwnerKind kind = isUnderSystemFolders(rec.path) ? OwnerKind::system : OwnerKind::other;
    const std::string executable(lastComponent(rec.path));
    const EncyclopediaEntry* entry = encyclopedia_.entry(executable);
    if (entry && entry->groups()) {
        Owner o = makeOwner("kb:" + entry->title, entry->title, kind);
        o.detail = executable;
        return o;
    }
    Owner o = makeOwner("proc:" + executable, executable, kind);
    if (entry) o.detail = entry->title;
    return o;
}

std::optional<Owner> Attributor::agentSession(const ProcRecord& rec) {
    const ProcRecord* outermost = nullptr;
    std::optional<std::string> product;
    for (const ProcRecord* r : chainOf(rec.pid)) {
        if (auto p = sessions_.agent(*r)) {
            outermost = r;
            product = std::move(p);
        }
    }
    if (!outermost) return std::nullopt;
    const std::string pid = std::to_string(outermost->pid);
    Owner o = makeOwner("agent:" + pid, *product, OwnerKind::agent);
    o.rootPid = outermost->pid;
    o.project = sessions_.project(*outermost);
    if (o.project) o.detail = Origin::abbreviate(*o.project, home_);
    o.version = VersionIndex::fromPath(outermost->path);
    return o;
}

Owner Attributor::terminalOwner(const ProcRecord& rec, const std::string& terminal,
                                const std::optional<std::string>& terminalBundle) {
    auto chain = chainOf(rec.pid);
    std::reverse(chain.begin(), chain.end());

    const auto commandOwner = [&](const ProcRecord& command, std::string detail, bool orphaned) {
        Owner o = makeOwner("cmd:" + std::to_string(command.pid), commandName(command), OwnerKind::command);
        o.detail = std::move(detail);
        o.rootPid = command.pid;
        o.orphaned = orphaned;
        o.project = sessions_.project(command);
        o.version = VersionIndex::fromPath(command.path);
        return o;
    };

    const auto shell = [](const ProcRecord* r) { return isShell(*r); };
    const auto firstShell = std::find_if(chain.begin(), chain.end(), shell);
    if (firstShell != chain.end()) {
        const auto command = std::find_if_not(firstShell + 1, chain.end(), shell);
        return commandOwner(command != chain.end() ? **command : **firstShell, "in " + terminal, false);
    }
    if (contains(rec.path, ".xpc/") || isUnderSystemFolders(rec.path)) {
        Owner o = makeOwner("app:" + terminal, terminal, OwnerKind::app);
        o.bundlePath = terminalBundle;
        return o;
    }
    const ProcRecord& command = chain.empty() ? rec : *chain.front();
    return commandOwner(command, "started from " + terminal, command.ppid == 1);
}

std::string Attributor::commandName(const ProcRecord& rec) {
    const std::string executable(lastComponent(rec.path));
    const auto args = DarwinProc::arguments(rec.pid, platform_);
    if (!args || args->size() < 2) return executable;

    const auto firstPlain = std::find_if(args->begin() + 1, args->end(),
                                         [](const std::string& a) { return !a.starts_with('-'); });
    if (commandInterpreters().contains(lastComponent(args->front())) ||
        commandInterpreters().contains(executable)) {
        if (firstPlain == args->end()) return executable;
        return executable + " " + std::string(lastComponent(*firstPlain));
    }
    if (firstPlain != args->end() && !contains(*firstPlain, "/") && attribution::characterCount(*firstPlain) <= 23)
        return executable + " " + *firstPlain;
    return executable;
}

std::optional<std::string> Attributor::appVersion(const std::string& bundlePath) {
    return versions_.app(bundlePath, platform_.clock().now());
}

std::vector<OwnerActivity> Attributor::group() {
    // Owners are kept at stable addresses, so groups can be found by owner without copying them first.
    std::unordered_map<const Owner*, size_t> byOwner;
    std::unordered_map<std::string_view, size_t> byId;
    std::vector<std::pair<const Owner*, std::vector<const ProcActivity*>>> entries;
    for (const auto& [pid, activity] : procs_) {
        const Owner& o = ownerRef(pid);
        auto known = byOwner.find(&o);
        if (known == byOwner.end()) {
            auto [it, added] = byId.try_emplace(o.id, entries.size());
            if (added) entries.emplace_back(&o, std::vector<const ProcActivity*>{});
            known = byOwner.emplace(&o, it->second).first;
        }
        entries[known->second].second.push_back(&activity);
    }

    std::vector<OwnerActivity> groups;
    groups.reserve(entries.size());
    for (auto& [o, list] : entries) {
        std::stable_sort(list.begin(), list.end(),
                         [](const ProcActivity* a, const ProcActivity* b) { return a->cores > b->cores; });
        OwnerActivity g{*o, {}};
        g.processes.reserve(list.size());
        for (const ProcActivity* a : list) g.processes.push_back(*a);
        groups.push_back(std::move(g));
    }
    std::vector<std::pair<double, size_t>> order;
    order.reserve(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) order.emplace_back(groups[i].cores(), i);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<OwnerActivity> sorted;
    sorted.reserve(groups.size());
    for (const auto& [cores, i] : order) sorted.push_back(std::move(groups[i]));
    return sorted;
}

}  // namespace kestrovane
