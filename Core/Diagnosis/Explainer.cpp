/*
 * Splits the busy cores of a pass into parts, and says for each why it uses CPU and, where there
 * is advice, what to do about it. explain() hands each owner of at least 0.02 cores to monitor,
 * work, app or system, pools the smaller ones, and adds a part for cores that no owner accounts
 * for. A part travels by value: it goes in with id, title, cores and perhaps an inspect action,
 * and comes back with its texts and further actions. The summary is written last, because it
 * relies on the parts being sorted by cores. Thresholds are in cores, while the texts show shares
 * of the whole machine.
 */
#include "Core/Diagnosis/Explainer.h"

#include <algorithm>
#include <map>

#include "Core/Attribution/Encyclopedia.h"
#include "Core/Attribution/Origin.h"
#include "Core/Text/Fmt.h"
#include "Core/Diagnosis/Report.h"
#include "Core/Measurement/Vitals.h"
#include "Core/Support/Checked.h"
#include "Core/Support/Text.h"

namespace kestrovane::Explainer {

namespace {

// Shares of the whole Mac of n logical cores.
std::string percent(double cores, int64_t n) { return Fmt::cpuPercent(cores, n); }

std::string bandText(const Usual& band, int64_t n) { return percent(band.lo, n) + "\u2013" + percent(band.hi, n); }

// False without a band or when its top is zero, which also protects the division in timesUsual.
// With a top of 0.5 cores, usage has to pass 0.9 to count.
bool farAboveUsual(double cores, const std::optional<Usual>& band) {
    return band && band->hi > 0 && cores > 1.8 * band->hi;
}

// "3× its usual at this hour (4%–9%)."
std::string timesUsual(double cores, const Usual& band, int64_t n) {
    // Call only after farAboveUsual has said yes, so that band.hi is above zero. 1.5 cores against
    // a top of 0.5 gives 3.
    return Fmt::number(cores / band.hi, 0) + "\u00d7 its usual at this hour (" + bandText(band, n) + ").";
}

std::string executableName(const ProcActivity& p) { return lastPathComponent(p.record.path); }

// The entry of the owner's first process, its texts for a user of this machine (the title is the same on any).
const EncyclopediaEntry* entryOfFirst(const OwnerActivity& owner, const MachineWords& words) {
    // The front process stands for the whole owner, so the order of owner.processes decides which
    // entry is found.
    if (owner.processes.empty()) return nullptr;
    const ProcRecord& first = owner.processes.front().record;
    return Encyclopedia::shared(words).entry(executableName(owner.processes.front()), first.kernelThread);
}

// Goes ahead of the inspect action that explain() has already put in the list.
void addFront(Breakdown::Part& part, FixAction action) { part.actions.insert(part.actions.begin(), std::move(action)); }

}  // namespace

const std::unordered_set<std::string>& monitors() {
    // Compared exactly with an owner's name and with the file name of its first process. A name
    // added here gets the last, general text in monitor() unless it has a branch of its own there.
    static const std::unordered_set<std::string> names{
        "Kestrovane", "kestrovane-cli", "Activity Monitor", "top",        "htop",  "btop",
        "powermetrics", "sysmond",     "iStat Menus",      "iStatMenusAgent", "Stats", "MenuMeters",
    };
    return names;
}

// Three items give "A, B and C", two give "A and B".
std::string list(const std::vector<std::string>& items) {
    if (items.empty()) return "";
    if (items.size() == 1) return items.front();
    std::string text;
    for (size_t i = 0; i + 1 < items.size(); ++i) {
        if (i > 0) text += ", ";
        text += items[i];
    }
    return text + " and " + items.back();
}

// The process to quit when the whole app should go: the oldest one started from the bundle's
// Contents/MacOS folder. Helpers that run from elsewhere in the bundle don't count. Absent for
// owners that aren't apps, have no bundle path or have no such process, and callers then offer no
// quit action.
std::optional<int32_t> mainPid(const OwnerActivity& owner) {
    if (owner.owner.kind != OwnerKind::app || !owner.owner.bundlePath) return std::nullopt;
    const std::string prefix = *owner.owner.bundlePath + "/Contents/MacOS/";
    const ProcActivity* best = nullptr;
    for (const auto& p : owner.processes) {
        if (!p.record.path.starts_with(prefix)) continue;
        // Strictly older, so among equal ages the first one listed is kept.
        if (!best || p.record.ageSeconds > best->record.ageSeconds) best = &p;
    }
    if (!best) return std::nullopt;
    return best->record.pid;
}

// Looks at the names of all the owner's processes, not just the first. The order of the branches
// decides when several match: an owner with both powermetrics and sysmond gets the powermetrics
// text.
Breakdown::Part monitor(Breakdown::Part part, const OwnerActivity& owner, const MachineWords& words) {
    part.kind = Breakdown::Kind::monitor;
    std::unordered_set<std::string> names{owner.owner.name};
    for (const auto& p : owner.processes) names.insert(executableName(p));
    if (names.contains("powermetrics")) {
        part.why = "powermetrics reads the chip's power every few seconds for a menu-bar monitor such as iStat Menus. "
                   "It never stops.";
        part.fix = "Hide the power and GPU items you don't look at in iStat Menus.";
    } else if (names.contains("Kestrovane") || names.contains("kestrovane-cli")) {
        part.why = "Kestrovane measuring your " + words.machine + ".";
    } else if (names.contains("sysmond")) {
        part.why = "Gathers process lists for Activity Monitor and top while they're open.";
        part.fix = "Close Activity Monitor when you aren't looking at it.";
    } else {
        part.why = "Measuring the " + words.machine +
                   " costs CPU too. It refreshes every few seconds while open.";
        part.fix = "Close it when you aren't looking at it.";
        // A monitor run as a command, such as top in a terminal, has no main pid, so it gets the
        // advice without a quit action.
        if (auto pid = mainPid(owner)) addFront(part, FixAction::quit(*pid, owner.owner.name));
    }
    return part;
}

// Decides whether the owner's CPU use will end by itself. That choice matters beyond the text:
// summary() subtracts the cores of Kind::work parts to say how far the total will drop, so
// whatever keeps running has to leave here as Kind::app.
Breakdown::Part work(Breakdown::Part part, const OwnerActivity& owner, const ProcessSample& sample,
                     std::string_view home) {
    const Owner& o = owner.owner;
    const double cores = owner.cores();
    part.kind = Breakdown::Kind::work;
    if (o.kind == OwnerKind::command && o.project) {
        part.title += " \u00b7 " + Origin::abbreviate(*o.project, home);
    }

    // The root process tells how long the command has run. When it isn't in the sample, the oldest
    // remaining process stands in for it.
    double age = 0;
    const ProcActivity* root = nullptr;
    if (o.rootPid) {
        if (auto it = sample.processes.find(*o.rootPid); it != sample.processes.end()) root = &it->second;
    }
    if (root) {
        age = root->record.ageSeconds;
    } else {
        for (const auto& p : owner.processes) age = std::max(age, p.record.ageSeconds);
    }

    // The encyclopedia's title for the first process, or its file name when there is no entry.
    // Stays absent without processes, and the sentences below then leave that clause out.
    std::optional<std::string> whatRuns;
    if (!owner.processes.empty()) {
        if (const auto* entry = entryOfFirst(owner, MachineWords::macOS())) {  // its title only
            whatRuns = entry->title;
        } else {
            whatRuns = executableName(owner.processes.front());
        }
    }

    // Applies to commands only; an agent is judged by whether it is working, whatever its age. At
    // exactly 3600 seconds a command still counts as work that will finish.
    if (o.kind == OwnerKind::command && age > 3600) {
        part.kind = Breakdown::Kind::app;  // a server or watcher does not end by itself
        part.why = "Running for " + Fmt::duration(age) + (whatRuns ? ", mostly " + *whatRuns : "") +
                   ": a server or watcher, which keeps going until you stop it.";
        part.notable = !owner.processes.empty() && cores >= 0.1;
    } else if (o.kind == OwnerKind::agent && !owner.agentWorking()) {
        // An agent that waits has no end in sight, so its cores must not be part of the promised
        // drop.
        part.kind = Breakdown::Kind::app;
        // Judged by the front process: when it is the root, the session itself is taken to be what
        // uses the CPU.
        const bool onlyTheSession =
            owner.processes.empty() || (o.rootPid && owner.processes.front().record.pid == *o.rootPid);
        if (onlyTheSession) {
            part.why = o.name + " is waiting for you. The session itself uses a little CPU while it waits.";
        } else {
            part.why = o.name + " is waiting for you, but something it started is still running" +
                       (whatRuns ? ": " + *whatRuns : "") + ".";
        }
    } else if (o.kind == OwnerKind::agent) {
        part.why = o.name + " is working" + (whatRuns ? ", mostly running " + *whatRuns : "") + ".";
    } else {
        part.why = "Started " + Fmt::duration(age) + " ago" + (whatRuns ? ", mostly " + *whatRuns : "") +
                   ". It stops using CPU when it finishes.";
    }

    // Comes after the branches so that it adds to whichever text was chosen. A closed terminal
    // makes the part notable however little CPU it uses.
    if (o.orphaned) {
        part.why += " Its terminal has closed.";
        part.fix = "Stop it if you're done with it.";
        part.notable = true;
        if (o.rootPid) addFront(part, FixAction::terminate(*o.rootPid, o.name));
    }
    return part;
}

// The texts are tried in order: far above usual, within usual, then the app's own lifetime
// average, then just its age. Usage between the band's top and 1.8 times that top matches neither
// of the first two and is explained by lifetime or age.
Breakdown::Part app(Breakdown::Part part, const OwnerActivity& owner, const std::optional<Usual>& usual,
                    int64_t logicalCores) {
    const int64_t n = logicalCores;
    const double cores = owner.cores();
    double lifetime = 0;
    double oldest = 0;
    bool hasOld = false;
    double anyOldest = 0;
    for (const auto& p : owner.processes) {
        anyOldest = std::max(anyOldest, p.record.ageSeconds);
        // Only processes older than an hour have an average worth comparing. anyOldest covers the
        // younger ones too and is used when none is that old.
        if (p.record.ageSeconds > 3600) {
            hasOld = true;
            lifetime += p.lifetimeCores;
            oldest = std::max(oldest, p.record.ageSeconds);
        }
    }

    if (farAboveUsual(cores, usual)) {
        part.why = timesUsual(cores, *usual, n);
        // A jump over the usual is worth showing from 0.05 cores, while the steady use below needs
        // 0.1.
        part.notable = !owner.processes.empty() && cores >= 0.05;
    } else if (usual && cores <= usual->hi) {
        part.why = "About its usual at this hour (" + bandText(*usual, n) + ").";
    } else if (hasOld) {
        // Using 1.0 core now with a lifetime average of 0.7 is steady, since 0.7 is at least 0.6;
        // an average of 0.3 makes it a burst.
        if (lifetime >= 0.6 * cores) {
            part.why = "Steady: it has averaged " + percent(lifetime, n) + " since it opened " + Fmt::duration(oldest) +
                       " ago, even when you weren't using it.";
            part.notable = cores >= 0.1;
        } else {
            part.why = "A burst: it averages " + percent(lifetime, n) + " since it opened " + Fmt::duration(oldest) +
                       " ago.";
        }
    } else {
        part.why = "Opened " + Fmt::duration(anyOldest) + " ago.";
    }

    std::optional<double> wakeups;
    for (const auto& p : owner.processes) {
        // Keeps the highest rate of a single process, not the sum: three processes at 200 wakeups
        // each add no sentence. Processes without a reading are passed over.
        if (p.wakeupsPerSec && (!wakeups || *p.wakeupsPerSec > *wakeups)) wakeups = *p.wakeupsPerSec;
    }
    if (wakeups && *wakeups >= 500) {
        part.why += " It wakes the processor " + std::to_string(saturatingInt<int64_t>(*wakeups)) +
                    " times a second, usually a timer or polling, which keeps it from resting.";
    }

    // Has to follow the branches that set notable. A part within its usual, or a burst, gets no
    // advice to quit.
    if (part.notable) {
        part.fix = "If you aren't using it, quitting it frees " + percent(cores, n) + ".";
        if (auto pid = mainPid(owner)) addFront(part, FixAction::quit(*pid, owner.owner.name));
    }
    return part;
}

// What a part of the system is when the encyclopedia has no entry for it. Only the system's own programs are
// part of it: elsewhere an unknown program (kind other) is said to be outside it.
static std::string fallbackExplanation(OwnerKind kind, const MachineWords& words) {
    if (words.system == MachineWords::System::macOS) return "A " + words.systemName + " background service.";
    if (kind == OwnerKind::other) return "A background process that isn't part of " + words.systemName + ".";
    return "A background process that is part of " + words.systemName + ".";
}

// Starts from the encyclopedia's text, lets a few processes replace it with a cause read from the
// vitals, and adds the comparison with the usual last, so that no replacement can wipe it out.
Breakdown::Part system(Breakdown::Part part, const OwnerActivity& owner, const std::vector<OwnerActivity>& owners,
                       const Vitals& vitals, const std::optional<Usual>& usual, const MachineWords& words) {
    const double cores = owner.cores();
    part.kind = Breakdown::Kind::system;
    const EncyclopediaEntry* entry = entryOfFirst(owner, words);
    const bool farAbove = farAboveUsual(cores, usual);
    // Either condition is enough: a process with a usual top of 0.1 cores stands out at 0.2, well
    // under 0.3.
    const bool standsOut = cores >= 0.3 || farAbove;
    part.why = entry ? entry->what : fallbackExplanation(owner.owner.kind, words);
    part.fix = (entry && standsOut) ? entry->fix : std::nullopt;

    const std::string name = owner.processes.empty() ? std::string() : executableName(owner.processes.front());
    // From 0.5 cores the encyclopedia's worry text, if it has one, takes the place of the plain
    // description. kernel_task doesn't use this, as its causes come from memory and heat.
    const auto generalRule = [&] {
        if (cores >= 0.5 && entry && entry->worry) part.why = *entry->worry;
    };

    if (name == "kernel_task") {
        // A rate that wasn't measured counts as zero, so without readings only the memory pressure
        // can make memory tight.
        const double swapRate = vitals.swapOutRate.value_or(0) + vitals.swapInRate.value_or(0);
        const bool swapping = swapRate >= Vitals::activeSwapRate;
        const bool tight = vitals.memoryPressure == MemoryPressure::warning ||
                           vitals.memoryPressure == MemoryPressure::critical || swapping;
        if (tight) {
            // Swapping takes precedence when the memory pressure is raised as well.
            part.why = swapping ? "Mostly moving memory to and from disk (swap). A symptom, not a cause."
                                : "Mostly compressing memory to make room. A symptom, not a cause.";
            // Sorting pointers leaves the caller's list and its order untouched. Owners with equal
            // memory keep their order, and the first three are named.
            std::vector<const OwnerActivity*> byMemory;
            for (const auto& o : owners) byMemory.push_back(&o);
            std::stable_sort(byMemory.begin(), byMemory.end(), [](const OwnerActivity* a, const OwnerActivity* b) {
                return a->memoryBytes() > b->memoryBytes();
            });
            std::string holders;
            for (size_t i = 0; i < byMemory.size() && i < 3; ++i) {
                if (i > 0) holders += ", ";
                holders += byMemory[i]->owner.name + " (" + Fmt::bytes(byMemory[i]->memoryBytes()) + ")";
            }
            part.fix = "Quit the biggest memory users you don't need: " + holders + ".";
            // Heat is considered only when memory isn't tight.
            part.notable = true;
        } else if (vitals.thermal != ThermalState::nominal) {
            part.why = "Keeping the processor busy with nothing so it cools down. A symptom of the heat, not a cause.";
        }
    } else if (name == "coreaudiod") {
        // A sleep blocker names just the pid it acts for, so this index leads back to the owner.
        // If a pid occurs twice, the first owner keeps it.
        std::map<int32_t, const OwnerActivity*> byPid;
        for (const auto& o : owners) {
            for (const auto& p : o.processes) byPid.try_emplace(p.record.pid, &o);
        }
        std::vector<const OwnerActivity*> users;
        for (const auto& blocker : vitals.sleepBlockers) {
            if (blocker.process != "coreaudiod" || !blocker.onBehalfOf) continue;
            const auto it = byPid.find(*blocker.onBehalfOf);
            if (it == byPid.end()) continue;
            // An app can hold several audio blockers through different processes; comparing owner
            // ids lists it once.
            const bool taken = std::any_of(users.begin(), users.end(), [&](const OwnerActivity* u) {
                return u->owner.id == it->second->owner.id;
            });
            if (!taken) users.push_back(it->second);
        }
        if (users.empty()) {
            generalRule();
        } else {
            std::vector<std::string> userNames;
            std::vector<const OwnerActivity*> apps;
            for (const auto* u : users) {
                userNames.push_back(u->owner.name);
                // System and kernel owners are named as users of the sound, but the advice never
                // tells anyone to quit them.
                if (u->owner.kind != OwnerKind::system && u->owner.kind != OwnerKind::kernel) apps.push_back(u);
            }
            part.why = "Audio is open for " + list(userNames) +
                       ", even if nothing is playing. That keeps the sound system running.";
            if (!apps.empty()) {
                std::vector<std::string> appNames;
                std::vector<FixAction> quits;
                for (const auto* a : apps) {
                    appNames.push_back(a->owner.name);
                    if (auto pid = mainPid(*a)) quits.push_back(FixAction::quit(*pid, a->owner.name));
                }
                part.fix = "Quit " + list(appNames) + ", or close the call or tab that uses sound.";
                // Replaces the whole list, including the inspect action for coreaudiod itself,
                // because the apps are what can be acted on.
                part.actions = std::move(quits);
                part.notable = true;
            }
        }
    } else if (name == "WindowServer") {
        generalRule();
        if (standsOut) {
            addFront(part, FixAction::openSettings(displayAccessibilitySettingsURL, "Display Accessibility Settings"));
        }
    } else {
        generalRule();
    }

    // farAbove implies standsOut, so it is tested first; otherwise the sentence about the usual
    // would be lost.
    if (farAbove) {
        part.why += " " + timesUsual(cores, *usual, vitals.logicalCores);
        part.notable = true;
    } else if (standsOut) {
        part.notable = true;
    }
    return part;
}

Breakdown explain(const Report& report, const std::optional<SystemUsual>& usual) {
    return explain(report.busyCores(), report.owners, report.sample, report.vitals, usual, report.words, report.home);
}

// `total` is measured apart from the owners, and the gap between the two becomes the "unseen"
// part. For example, a total of 2.0 with owners adding up to 1.7 leaves 0.3 unseen.
Breakdown explain(double total, const std::vector<OwnerActivity>& owners, const ProcessSample& sample,
                  const Vitals& vitals, const std::optional<SystemUsual>& usual, const MachineWords& words,
                  std::string_view home) {
    Breakdown breakdown;
    breakdown.total = total;
    double restCores = 0;
    int64_t smallOwners = 0;
    double ownersCores = 0;

    for (const auto& owner : owners) {
        const double c = owner.cores();
        // Added before the small owners are set aside; otherwise their cores would turn up again
        // as unseen.
        ownersCores += c;
        if (!(c > 0)) continue;
        // This is 2% of one core, not of the whole machine.
        if (c < 0.02) {
            restCores += c;
            ++smallOwners;
            continue;
        }
        // Bands are kept under the history key, while the part is identified by the owner's id. An
        // owner without a recorded band is explained without a comparison.
        std::optional<Usual> band;
        if (usual) {
            if (auto it = usual->owners.find(owner.owner.historyKey()); it != usual->owners.end()) band = it->second;
        }
        Breakdown::Part part;
        part.id = owner.owner.id;
        part.kind = Breakdown::Kind::app;
        part.title = owner.owner.causeName();
        part.cores = c;
        if (!owner.processes.empty()) part.actions.push_back(FixAction::inspect(owner.processes.front().record.pid));

        // Checked before the kind, so that a monitoring app gets the text about measuring instead
        // of the general one for apps.
        const bool isMonitor =
            monitors().contains(owner.owner.name) ||
            (!owner.processes.empty() && monitors().contains(executableName(owner.processes.front())));
        // Each call takes the part by move and assigns the result back, so `part` is whole again
        // when it is pushed.
        switch (owner.owner.kind) {
            case OwnerKind::system:
            case OwnerKind::kernel:
            case OwnerKind::other:
                part = isMonitor ? monitor(std::move(part), owner, words)
                                 : system(std::move(part), owner, owners, vitals, band, words);
                break;
            case OwnerKind::app:
            case OwnerKind::simulator:
                part = isMonitor ? monitor(std::move(part), owner, words) : app(std::move(part), owner, band, vitals.logicalCores);
                break;
            case OwnerKind::command:
            case OwnerKind::agent:
                part = isMonitor ? monitor(std::move(part), owner, words) : work(std::move(part), owner, sample, home);
                break;
        }
        breakdown.parts.push_back(std::move(part));
    }

    const double unseen = total - ownersCores;
    // A gap under 0.02 cores, or a negative one, gives no part.
    if (unseen >= 0.02) {
        Breakdown::Part part;
        part.id = "unseen";
        part.kind = Breakdown::Kind::unseen;
        part.title = "Short-lived processes";
        part.cores = unseen;
        part.why = "Processes that started and exited between two readings, so no process list shows them.";
        if (!sample.spawned.empty()) {
            int64_t started = 0;
            // Copied so that it can be sorted by count; names with equal counts keep the order
            // they had in the sample.
            std::vector<std::pair<std::string, int64_t>> names(sample.spawned.begin(), sample.spawned.end());
            for (const auto& [name, count] : names) started += count;
            std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
            std::vector<std::string> top;
            for (size_t i = 0; i < names.size() && i < 3; ++i) top.push_back(names[i].first);
            part.why += " " + std::to_string(started) + " started in " +
                        std::to_string(saturatingInt<int64_t>(sample.interval)) + " s, mostly " + list(top) + ".";
        }
        breakdown.parts.push_back(std::move(part));
    }

    // The unseen part takes its place by size. The rest is added after the sort, so it stays last
    // even when the small owners together outweigh a named part.
    std::stable_sort(breakdown.parts.begin(), breakdown.parts.end(),
                     [](const Breakdown::Part& a, const Breakdown::Part& b) { return a.cores > b.cores; });

    if (restCores > 0) {
        Breakdown::Part part;
        part.id = "rest";
        part.kind = Breakdown::Kind::rest;
        part.title = std::to_string(smallOwners) + " other thing" + (smallOwners == 1 ? "" : "s");
        part.cores = restCores;
        part.why = "Each under " + percent(0.02, vitals.logicalCores) + ". Normal background work.";
        breakdown.parts.push_back(std::move(part));
    }

    // Must be set before the summary, which takes it as an argument. Without history both the
    // field and the closing sentence are left out.
    if (usual) breakdown.usual = usual->cores;
    breakdown.summary = summary(total, breakdown.parts, breakdown.usual, vitals.logicalCores, words);
    return breakdown;
}

// Expects parts sorted by cores, most first, and builds up to four sentences: the total with its
// biggest part, the drop when work ends, and the comparison with the usual.
std::string summary(double total, const std::vector<Breakdown::Part>& parts, const std::optional<Usual>& usual,
                    int64_t logicalCores, const MachineWords& words) {
    const auto pct = [&](double cores) { return Fmt::cpuPercent(cores, logicalCores); };
    std::string text = pct(total);
    const std::string& machine = words.machine;
    // On 8 logical cores this is anything under 0.16 cores. The text ends here, with no cause and
    // no comparison.
    if (total < 0.02 * static_cast<double>(logicalCores)) return text + " of your " + machine + ": it's resting.";

    text += " of your " + machine;
    // The pooled rest is skipped because it is no single cause; the unseen part can be the one
    // named.
    const auto first = std::find_if(parts.begin(), parts.end(),
                                    [](const Breakdown::Part& p) { return p.kind != Breakdown::Kind::rest; });
    // Titles are names, which a process chooses: made safe (and cut) as they enter the sentence.
    const auto name = [](const std::string& title) { return cutText(terminalSafe(title), nameColumnWidth); };
    if (first != parts.end()) text += ", mostly " + name(first->title) + " (" + pct(first->cores) + ")";
    text += ".";

    // Names only work that makes up at least a tenth of the total, yet subtracts all work. With a
    // total of 4.0 and work of 1.5 and 0.2, only the first is named, but the drop is to 2.3.
    std::vector<std::string> bigWork;
    double allWork = 0;
    for (const auto& p : parts) {
        if (p.kind != Breakdown::Kind::work) continue;
        allWork += p.cores;
        if (p.cores >= 0.1 * total) bigWork.push_back(name(p.title));
    }
    if (!bigWork.empty()) {
        // The floor at zero matters when the parts add up to more than the separately measured
        // total.
        text += " When " + list(bigWork) + " finish" + (bigWork.size() == 1 ? "es" : "") + ", it drops to about " +
                pct(std::max(0.0, total - allWork)) + ".";
    }

    if (usual) {
        const std::string range = pct(usual->lo) + "\u2013" + pct(usual->hi);
        // With a band of 1.0 to 2.0 cores, 2.1 is above it, 0.5 is less than usual, and 0.8 still
        // passes as usual because only values under 0.6 count as low.
        if (total > usual->hi) {
            text += " Usual for this hour is " + range + ".";
        } else if (total < 0.6 * usual->lo) {
            text += " Less than usual for this hour (" + range + ").";
        } else {
            text += " That's usual for this hour (" + range + ").";
        }
    }
    return text;
}

}  // namespace kestrovane::Explainer
