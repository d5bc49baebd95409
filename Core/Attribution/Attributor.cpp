#include "Core/Attribution/Attributor.h"

#include <algorithm>
#include <array>
#include <cctype>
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

// Shells proper, which read commands from a person or a script (the session programs among `shells` do not).
bool isRealShell(std::string_view name) {
    static const Attributor::NameSet names{"zsh", "bash", "fish", "sh", "dash", "tcsh", "nu", "ksh", "mksh", "csh"};
    return names.contains(name);
}

// Interpreters whose first operand is the program they run: named by it. Versioned names ("python3.11",
// "perl5.36") count as their interpreter. Java is left out: its first operand is as often an option's value.
bool isScriptInterpreter(std::string_view name) {
    static const Attributor::NameSet names{"node", "bun", "deno", "python", "python3", "Python", "ruby", "perl",
                                           "sh", "bash", "dash", "zsh", "gjs"};
    if (names.contains(name)) return true;
    while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '.'))
        name.remove_suffix(1);
    return names.contains(name);
}

// Commands read from a descriptor or the standard input, not from a file on disk.
bool isDescriptor(std::string_view operand) {
    return operand.starts_with("/dev/fd/") || operand.starts_with("/proc/self/fd/") || operand == "/dev/stdin";
}

// A cluster of short options ("-c", "-lc", "-ec") that gives the shell its commands as text.
bool hasCommandOption(std::string_view a) {
    return a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('c') != std::string_view::npos;
}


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
                               "gnome-terminal-server", "gnome-terminal", "kgx", "ptyxis", "konsole",
                               "xfce4-terminal", "mate-terminal", "tilix", "terminator", "foot", "footclient",
                               "xterm", "uxterm", "alacritty", "wezterm", "lxterminal", "qterminal", "sakura",
                               "guake", "tilda", "terminology", "urxvt", "blackbox", "contour",
                               "sshd", "sshd-session", "login"};
    return names;
}

const Attributor::NameSet& Attributor::shells() {
    static const NameSet names{"zsh", "bash", "fish", "sh",     "dash",  "tcsh",
                                                       "nu",  "login", "tmux", "screen", "sudo"};
    return names;
}

const Attributor::NameSet& Attributor::logins() {
    static const NameSet names{"login", "sshd", "sshd-session", "su", "mosh-server", "dropbear"};
    return names;
}

const Attributor::NameSet& Attributor::commandInterpreters() {
    static const NameSet names{"node", "bun",  "deno", "python", "python3",
                                                       "Python", "ruby", "java", "perl"};
    return names;
}

bool Attributor::isUnderSystemFolders(std::string_view path, const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string& folder) { return !folder.empty() && path.starts_with(folder); });
}

bool Attributor::isUnderSystemFolders(std::string_view path) const { return isUnderSystemFolders(path, systemFolders_); }

bool Attributor::isSystemProgram(std::string_view path) const {
    return std::find(systemPrograms_.begin(), systemPrograms_.end(), path) != systemPrograms_.end();
}

bool Attributor::isPartOfSystem(std::string_view path) const {
    return isUnderSystemFolders(path) || isSystemProgram(path);
}

const std::optional<std::vector<std::string>>& Attributor::argumentsOf(int32_t pid) {
    if (const auto it = arguments_.find(pid); it != arguments_.end()) return it->second;
    return arguments_.emplace(pid, DarwinProc::arguments(pid, platform_)).first->second;
}

std::optional<Attributor::Script> Attributor::scriptOf(const ProcRecord& rec) {
    if (!isScriptInterpreter(lastComponent(rec.path))) return std::nullopt;
    const auto& args = argumentsOf(rec.pid);
    if (!args) return std::nullopt;
    for (size_t i = 1; i < args->size(); ++i) {
        const std::string& a = (*args)[i];
        if (a == "-m" && i + 1 < args->size() && !(*args)[i + 1].empty()) return Script{(*args)[i + 1], true};
        if (a == "-e" || hasCommandOption(a)) return std::nullopt;   // a program given as text
        if (a.starts_with('-') || a.starts_with('+')) continue;
        if (isDescriptor(a)) return std::nullopt;
        return Script{a, false};
    }
    return std::nullopt;
}

std::string Attributor::programName(const ProcRecord& rec) {
    const std::string executable(lastComponent(rec.path));
    const auto script = scriptOf(rec);
    if (!script) return executable;
    if (script->module) return script->operand;   // python -m
    const std::string name(lastComponent(script->operand));
    return name.empty() ? executable : name;
}

bool Attributor::isSystemsProgram(const ProcRecord& rec) {
    if (rec.kernelThread) return true;
    // A script is where it lies, never where its interpreter does; a module or a relative path is the person's.
    std::string_view path = rec.path;
    const auto script = scriptOf(rec);
    if (script) {
        if (script->module || !script->operand.starts_with('/')) return false;
        path = script->operand;
    }
    if (path.find("/..") != std::string_view::npos) return false;
    return isPartOfSystem(path) ||
           std::any_of(packageFolders_.begin(), packageFolders_.end(),
                       [&](const std::string& folder) { return !folder.empty() && path.starts_with(folder); });
}

bool Attributor::isInteractiveShell(const ProcRecord& rec) {
    if (!isRealShell(shellName(rec.path))) return false;
    const auto& args = argumentsOf(rec.pid);
    if (!args || args->empty()) return false;
    if (args->front().starts_with('-')) return true;   // a login shell
    for (size_t i = 1; i < args->size(); ++i) {
        const std::string& a = (*args)[i];
        if (hasCommandOption(a)) return false;
        if (a == "-" || a == "--" || a.starts_with('-') || a.starts_with('+')) continue;
        // The first operand is a script, unless the commands come through a descriptor.
        return isDescriptor(a);
    }
    return true;
}

std::optional<Owner> Attributor::sessionCommand(const ProcRecord& rec) {
    auto chain = chainOf(rec.pid);
    std::reverse(chain.begin(), chain.end());
    const auto isLogin = [](const ProcRecord* r) { return logins().contains(lastComponent(r->path)); };
    // The session starts at the outermost interactive shell, or at what a login started.
    size_t anchor = chain.size();
    for (size_t i = 0; i < chain.size(); ++i) {
        if (isLogin(chain[i])) continue;
        if ((i > 0 && isLogin(chain[i - 1])) || isInteractiveShell(*chain[i])) {
            anchor = i;
            break;
        }
    }
    if (anchor == chain.size()) return std::nullopt;
    // Its command is the first process after the shells, as in a terminal's tab. A display server or compositor
    // started from the session is part of the system, and what it starts are commands of their own.
    size_t start = anchor, c = anchor;
    for (;;) {
        while (c < chain.size() && (isShell(*chain[c]) || isLogin(chain[c]))) ++c;
        if (c == chain.size()) {
            c = std::min(start, chain.size() - 1);
            break;
        }
        if (!isSystemProgram(chain[c]->path)) break;
        if (c + 1 == chain.size()) return lastRules(rec, true);
        start = ++c;
    }
    const ProcRecord& command = *chain[c];
    // Named after what holds the session: the login, terminal or compositor it runs in, else its own shell.
    const ProcRecord& host = start > 0 ? *chain[start - 1] : *chain[start];
    Owner o = makeOwner("cmd:" + std::to_string(command.pid), commandName(command), OwnerKind::command);
    o.detail = "in " + programName(host);
    o.rootPid = command.pid;
    o.project = sessions_.project(command);
    o.version = VersionIndex::fromPath(command.path);
    return o;
}

Owner Attributor::appOfUnit(const std::string& name) { return makeOwner("app:" + name, name, OwnerKind::app); }

Attributor::Attributor(const std::map<int32_t, ProcActivity>& procs, SessionIndex& sessions, Platform& platform)
    : Attributor(procs, sessions, platform, Services()) {}

Attributor::Attributor(const std::map<int32_t, ProcActivity>& procs, SessionIndex& sessions, Platform& platform,
                       Services services)
    : procs_(procs),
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
      systemFolders_(platform_.tools().systemFolders()),
      systemPrograms_(platform_.tools().systemPrograms()),
      packageFolders_(platform_.tools().packageFolders()) {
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
        Owner o = makeOwner("kernel", platform_.environment().machineWords().systemName + " kernel", OwnerKind::kernel);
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
        if (auto command = sessionCommand(*rec)) return std::move(*command);
        if (rec->ppid > 1 && record(rec->ppid) && !working.contains(rec->ppid)) return rec->ppid;
        // Nobody's and started by no one the pass knows: the system's service manager runs it. The programs the
        // system installed are its own services.
        return lastRules(*rec, responsible_ && isSystemsProgram(*rec));
    }
    // What the system's records say of the party beyond its process: an app's name, a terminal's tab, a part
    // of the desktop session.
    const auto party = platform_.processes().responsibleParty(pid);
    using Party = ResponsibleParty::Kind;
    if (party && party->kind == Party::system) return lastRules(*rec, true);
    // The login program's own processes (the SSH server's per-login ones) are the system's, not a command.
    if (party && party->kind == Party::login && logins().contains(lastComponent(rec->path))) return lastRules(*rec);
    if (party && party->kind == Party::login && !isPartOfSystem(rec->path)) {
        const ProcRecord* first = answer == pid ? rec : record(answer);
        // The login ended and left this command running: its first process is all that is left of it.
        if (first && !logins().contains(lastComponent(first->path)) && !isPartOfSystem(first->path)) {
            if (first != rec) {
                if (!working.contains(first->pid)) return first->pid;
            } else {
                Owner o = makeOwner("cmd:" + std::to_string(rec->pid), commandName(*rec), OwnerKind::command);
                o.detail = "started from " + (party->name.empty() ? std::string("a login") : party->name);
                o.rootPid = rec->pid;
                // A terminal multiplexer's server outlives its login on purpose.
                o.orphaned = !shells().contains(shellName(rec->path));
                o.project = sessions_.project(*rec);
                o.version = VersionIndex::fromPath(rec->path);
                return o;
            }
        }
    }
    // An app started from the desktop is its unit's whatever its programs are; a person's own service is, unless
    // it is one of the system's programs.
    const bool unitApp = party && party->kind == Party::app && !party->name.empty();
    const bool unitService = party && party->kind == Party::service && !party->name.empty();
    const ProcRecord* responsible = answer == pid ? nullptr : record(answer);
    // A service whose program the system installed (a desktop's indexer, its key agent, a shell's helper) is
    // the system's, known by its own name, whoever's service manager runs it.
    if (unitService && isSystemsProgram(responsible ? *responsible : *rec)) return lastRules(*rec, true);
    if (!responsible) {
        // An app's first process is the app as much as the helpers it started.
        if (!appBundle(rec->path) && (unitApp || (unitService && !isPartOfSystem(rec->path))))
            return appOfUnit(party->name);
        return lastRules(*rec);
    }

    const auto bundle = appBundle(responsible->path);
    const std::string responsibleName(lastComponent(responsible->path));
    const std::string appName = bundle ? bundle->name : responsibleName;
    const std::string program = bundle ? appName : programName(*responsible);
    if ((party && party->kind == Party::terminalTab) || terminalApps().contains(appName) ||
        terminalApps().contains(responsibleName) || terminalApps().contains(program)) {
        const std::string terminal = party && !party->name.empty() ? party->name : program;
        return terminalOwner(*rec, terminal, bundle ? std::optional(bundle->path) : std::nullopt, responsible->pid);
    }
    if (bundle) {
        Owner o = makeOwner("app:" + bundle->name, bundle->name, OwnerKind::app);
        o.bundlePath = bundle->path;
        o.version = appVersion(bundle->path);
        return o;
    }
    if (unitApp) return appOfUnit(party->name);
    if (party && party->kind == Party::login && isPartOfSystem(responsible->path)) {
        // A login the system's programs hold (a display manager's): a terminal multiplexer's server left to run
        // on its own holds its panes as a terminal does; a command a person started in a shell there; else the
        // session's own daemons.
        const auto chain = chainOf(rec->pid);
        const std::string_view top = shellName(chain.back()->path);
        if (chain.back()->ppid <= 1 && shells().contains(top) && !isRealShell(top))
            return terminalOwner(*rec, std::string(top), std::nullopt);
        if (auto command = sessionCommand(*rec)) return std::move(*command);
        return lastRules(*rec, isSystemsProgram(*rec));
    }
    if (!isPartOfSystem(responsible->path))
        return unitService ? appOfUnit(party->name) : makeOwner("app:" + program, program, OwnerKind::app);
    return lastRules(*rec);
}

Owner Attributor::lastRules(const ProcRecord& rec, bool partOfSystem) {
    if (const auto bundle = appBundle(rec.path)) {
        Owner o = makeOwner("app:" + bundle->name, bundle->name, OwnerKind::app);
        o.bundlePath = bundle->path;
        o.version = appVersion(bundle->path);
        return o;
    }
    // A kernel thread has no executable, and is part of the system; a program that merely took a name in
    // brackets is not.
    const OwnerKind kind =
        partOfSystem || rec.kernelThread || isPartOfSystem(rec.path) ? OwnerKind::system : OwnerKind::other;
    // A script is named by itself, never by the interpreter it shares with every other script.
    const std::string executable = programName(rec);
    const EncyclopediaEntry* entry = encyclopedia_.entry(executable, rec.kernelThread);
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
                                const std::optional<std::string>& terminalBundle, int32_t terminalPid) {
    auto chain = chainOf(rec.pid);
    std::reverse(chain.begin(), chain.end());
    // Only what runs below the terminal is its tab's: never the terminal itself or what started it.
    bool belowTerminal = false;
    if (terminalPid > 0) {
        const auto at = std::find_if(chain.begin(), chain.end(),
                                     [&](const ProcRecord* r) { return r->pid == terminalPid; });
        if (at != chain.end()) {
            chain.erase(chain.begin(), at + 1);
            belowTerminal = true;
        }
    }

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
    if (belowTerminal) return commandOwner(command, "in " + terminal, false);
    return commandOwner(command, "started from " + terminal, command.ppid == 1);
}

std::string Attributor::commandName(const ProcRecord& rec) {
    const std::string executable(lastComponent(rec.path));
    const auto& args = argumentsOf(rec.pid);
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
