/*
 * Turns the measurements of one pass into a list of diagnoses and a one-line verdict.
 * Diagnoser::run() applies its rules in a fixed order: most append to a shared list, while
 * simulators() and memory() hand back a diagnosis that run() adds itself. A stable sort by
 * severity then keeps that order among equals. verdict() does not use the list: it judges load,
 * power and temperature on its own and names the owners behind them. Nothing is kept between
 * passes. Ids consist of the rule's name, plus a pid, process name or owner id where a rule can
 * report several subjects.
 */
#include "Core/Diagnosis/Diagnoser.h"


#include <algorithm>
#include <cmath>
#include <string>

#include "Core/Attribution/Encyclopedia.h"
#include "Core/Text/Fmt.h"
#include "Core/Diagnosis/Report.h"
#include "Core/Support/Checked.h"
#include "Core/Support/Unicode.h"

namespace kestrovane {

namespace {

// The share of the whole Mac (n logical cores) that x cores are.
std::string pct(double cores, int64_t n) { return Fmt::cpuPercent(cores, n); }

// The entry of a process, its texts for a user of this machine; a name in brackets is the kernel's only for its
// own threads.
const EncyclopediaEntry* entryFor(const ProcRecord& record, const MachineWords& words) {
    return Encyclopedia::shared(words).entry(record.name(), record.kernelThread);
}

// Diagnoses name a process by its encyclopedia title when it has one (the title is the same on any system).
std::string titleOf(const ProcRecord& record) {
    const EncyclopediaEntry* entry = Encyclopedia::shared().entry(record.name(), record.kernelThread);
    return entry ? entry->title : record.name();
}

// Absent both when the process has no entry and when its entry has no worry, so a caller needs
// only one fallback.
std::optional<std::string> worryOf(const ProcRecord& record, const MachineWords& words) {
    const EncyclopediaEntry* entry = entryFor(record, words);
    if (!entry) return std::nullopt;
    return entry->worry;
}

// The processes of the sample in map order, sorted by `key` highest first; ties keep map (pid) order.
template <typename Key>
std::vector<const ProcActivity*> sortedBy(const std::vector<const ProcActivity*>& processes, Key key) {
    // Only pointers are copied, so the sample must outlive the result.
    std::vector<const ProcActivity*> sorted = processes;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&key](const ProcActivity* a, const ProcActivity* b) { return key(*a) > key(*b); });
    return sorted;
}

// Locale-aware case-insensitive containment, by full Unicode case folding.
bool containsIgnoringCase(const std::string& text, const std::string& needle) {
    return containsFoldingCase(text, needle);
}

// At most one finding, since all states share the id "thermal". Serious and critical pressure get
// the same severity and differ only in one word of the text; states not listed add nothing.
void thermalRule(const Vitals& vitals, const MachineWords& words, std::vector<Diagnosis>& out) {
    switch (vitals.thermal) {
        case ThermalState::serious:
        case ThermalState::critical: {
            Diagnosis d;
            d.id = "thermal";
            d.severity = Severity::critical;
            d.title = "Your " + words.machine + " is slowing itself down to cool off";
            d.explanation = words.systemName + " reports " +
                            (vitals.thermal == ThermalState::critical ? "critical" : "serious") +
                            " thermal pressure. Everything runs slower until the heat goes down.";
            d.fix = "Reduce the biggest users below.";
            out.push_back(std::move(d));
            break;
        }
        case ThermalState::fair: {
            Diagnosis d;
            d.id = "thermal";
            d.severity = Severity::warning;
            d.title = "Your " + words.machine + " is getting hot";
            d.explanation =
                words.systemName + " reports elevated thermal pressure. It may start slowing down soon.";
            out.push_back(std::move(d));
            break;
        }
        default:
            break;
    }
}

void chipRule(const std::optional<Temperatures>& temps, bool fahrenheit, const MachineWords& words,
              std::vector<Diagnosis>& out) {
    // A missing sensor is no finding, not a temperature of zero.
    if (!temps || !temps->cpuMax) return;
    const double cpuMax = *temps->cpuMax;
    // Written as a negated comparison so that a reading that is not a number also leaves here.
    if (!(cpuMax >= 80)) return;
    Diagnosis d;
    d.id = "chip-temp";
    // From 80 up to just under 95 is a warning, from 95 on critical: 94.9 still warns.
    d.severity = cpuMax >= 95 ? Severity::critical : Severity::warning;
    d.title = "The chip is at " + Fmt::temperature(cpuMax, fahrenheit);
    d.explanation = words.processorAtStart() +
                    " runs safely up to about 100 °C, but at this temperature the fans run harder and " +
                    words.systemName + " starts holding performance back. It's caused by the work listed here.";
    d.fix = "Reduce the biggest users below.";
    out.push_back(std::move(d));
}

void batteryRule(const std::optional<Temperatures>& temps, bool fahrenheit, std::vector<Diagnosis>& out) {
    // The limit is 40 although the text names 35 as the level where ageing speeds up, so a battery
    // at 37 gives no finding.
    if (!temps || !temps->battery || !(*temps->battery >= 40)) return;
    Diagnosis d;
    d.id = "battery-temp";
    d.severity = Severity::warning;
    d.title = "The battery is warm (" + Fmt::temperature(*temps->battery, fahrenheit) + ")";
    d.explanation =
        "Batteries age faster when they're kept above about 35 °C. This is the heat you feel through the bottom "
        "case.";
    d.fix = "Lower the load, and keep vents and the underside uncovered.";
    out.push_back(std::move(d));
}

// Reports pid 0, which stands for the kernel here. peggedRule and chronicRule leave that pid out,
// so a busy kernel is not also shown as a stuck or draining process. The limit is low, 0.15 of one
// core, whatever the number of cores.
void kernelRule(const ProcessSample& sample, int64_t n, const MachineWords& words, std::vector<Diagnosis>& out) {
    const auto it = sample.processes.find(0);
    if (it == sample.processes.end() || !(it->second.cores > 0.15)) return;
    Diagnosis d;
    d.id = "kernel";
    d.severity = Severity::notice;
    d.title = "The " + words.systemName + " kernel is busy (" + pct(it->second.cores, n) + " CPU)";
    d.explanation =
        "This is a symptom, not the cause. The kernel works harder when memory is full (compressing and swapping) "
        "or when the " + words.machine + " needs to cool down.";
    d.fix = "Fix memory pressure or the top users and it settles on its own.";
    out.push_back(std::move(d));
}

// Reports every process that uses at least 0.9 of a core, busiest first and without a cap on their
// number. A process may also appear in chronicRule; the id prefixes keep the two findings apart.
void peggedRule(const std::vector<const ProcActivity*>& processes, int64_t n, const MachineWords& words,
                std::vector<Diagnosis>& out) {
    for (const ProcActivity* p : sortedBy(processes, [](const ProcActivity& a) { return a.cores; })) {
        // Skips instead of stopping, because pid 0 may come first in the sorted list with other
        // busy processes behind it.
        if (!(p->cores >= 0.9) || p->record.pid == 0) continue;
        const std::string exe = p->record.name();
        const std::string pid = std::to_string(p->record.pid);
        Diagnosis d;
        d.id = "pegged:" + pid;
        d.severity = Severity::warning;
        // From 0.9 to just under 1.5 cores reads "a core"; from 1.5 the measured number is shown.
        d.title = titleOf(p->record) + " is maxing out " + (p->cores >= 1.5 ? Fmt::cores(p->cores) + " cores" : "a core");
        // Two scales are given on purpose: the percentage is a share of the whole machine, so one
        // full core out of 8 is an eighth, while the bracket counts cores.
        d.explanation = exe + " (pid " + pid + ") used " + pct(p->cores, n) + " CPU (" + Fmt::cores(p->cores) +
                        " cores) for the whole sample. " +
                        worryOf(p->record, words).value_or("Sustained full usage can mean a stuck job or a busy loop.");
        d.actions = {FixAction::inspect(p->record.pid)};
        // The last field is memory, left absent because this finding is about processor use alone.
        d.impact = Impact{p->cores, p->watts, std::nullopt};
        out.push_back(std::move(d));
    }
}

// Looks at the average since the process started, not at this sample, so it can report a process
// that is quiet right now. At most three are named, the highest averages first.
void chronicRule(const std::vector<const ProcActivity*>& processes, int64_t n, const MachineWords& words,
                 std::vector<Diagnosis>& out) {
    std::vector<const ProcActivity*> candidates;
    for (const ProcActivity* p : processes) {
        // Both limits must be passed: 1800 seconds is half an hour, which keeps a busy start from
        // counting as a lasting drain. Together they mean more than 450 seconds of processor time
        // (1800 × 0.25).
        if (p->record.ageSeconds > 1800 && p->lifetimeCores > 0.25 && p->record.pid != 0) candidates.push_back(p);
    }
    const auto sorted = sortedBy(candidates, [](const ProcActivity& a) { return a.lifetimeCores; });
    for (size_t i = 0; i < sorted.size() && i < 3; ++i) {
        const ProcActivity* p = sorted[i];
        const std::string exe = p->record.name();
        const EncyclopediaEntry* entry = entryFor(p->record, words);
        Diagnosis d;
        d.id = "chronic:" + std::to_string(p->record.pid);
        d.severity = Severity::notice;
        d.title = (entry ? entry->title : exe) + " has been busy for " + Fmt::duration(p->record.ageSeconds);
        // Unlike peggedRule there is no general sentence to fall back on: without a worry the text
        // ends here.
        d.explanation = exe + " averages " + pct(p->lifetimeCores, n) +
                        " CPU since it started, which is a steady drain and not just a spike. " +
                        (entry && entry->worry ? *entry->worry : std::string());
        if (entry) d.fix = entry->fix;
        d.actions = {FixAction::inspect(p->record.pid)};
        d.impact = Impact{p->lifetimeCores, p->watts, std::nullopt};
        out.push_back(std::move(d));
    }
}

// Finds names under which new processes keep appearing. The counts come from the sample's spawn
// table, so processes that have already exited again can still show up here.
void churnRule(const ProcessSample& sample, const MachineWords& words, std::vector<Diagnosis>& out) {
    std::vector<std::pair<std::string, int64_t>> spawned(sample.spawned.begin(), sample.spawned.end());
    // Stable, so names with equal counts keep the order of the spawn table and the list does not
    // jump about.
    std::stable_sort(spawned.begin(), spawned.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // Only the three highest counts are examined, even if some of them fail the test below.
    // Nothing faster is missed, since all counts share one interval and a lower count means a
    // lower rate.
    for (size_t i = 0; i < spawned.size() && i < 3; ++i) {
        const auto& [name, count] = spawned[i];
        // Four starts in 10 seconds make 24 a minute and qualify; three make 18 and do not. The
        // minimum count covers short samples, where two starts in 2 seconds would already be 60 a
        // minute.
        const double perMinute = static_cast<double>(count) / sample.interval * 60.0;
        // A rate that is not a number fails the comparison; a zero interval gives infinity, which qualifies.
        if (count < 3 || !(perMinute >= 20)) continue;
        Diagnosis d;
        d.id = "churn:" + name;
        d.severity = Severity::notice;
        d.title = name + " keeps restarting";
        d.explanation = std::to_string(count) + " new " + name + " processes started in " +
                        std::to_string(saturatingInt<int64_t>(sample.interval)) +
                        " seconds. Something is launching it in a loop, or it keeps crashing.";
        d.fix = "Check " + words.crashReports + " for crash reports.";
        out.push_back(std::move(d));
    }
}

// Reports owners marked as orphaned, but only those that cost something.
void orphanRule(const std::vector<OwnerActivity>& owners, int64_t n, std::vector<Diagnosis>& out) {
    constexpr uint64_t threshold = 314'572'800;  // 300 MiB
    for (const OwnerActivity& activity : owners) {
        if (!activity.owner.orphaned) continue;
        const double cores = activity.cores();
        const uint64_t memory = activity.memoryBytes();
        // Either cost is enough: an idle leftover holding 400 MiB is reported, and so is a small
        // one using 0.1 core. One below both limits is passed over.
        if (!(cores > 0.05) && !(memory > threshold)) continue;
        Diagnosis d;
        d.id = "orphan:" + activity.owner.id;
        d.severity = Severity::notice;
        d.title = activity.owner.name + " is still running after its terminal closed";
        d.explanation = "Leftover dev servers and watchers keep using CPU and memory (" + pct(cores, n) + " CPU, " +
                        Fmt::bytes(memory) + ").";
        // Both actions need a pid, so an owner without a root process still gets the finding, but
        // with nothing to click.
        if (activity.owner.rootPid) {
            d.actions = {FixAction::terminate(*activity.owner.rootPid, activity.owner.name),
                         FixAction::inspect(*activity.owner.rootPid)};
        }
        d.impact = Impact{cores, measuredWatts(activity.processes), memory};
        out.push_back(std::move(d));
    }
}

// Names at most two processes, those with the highest wakeup rates above 1000 a second.
void wakeupsRule(const std::vector<const ProcActivity*>& processes, std::vector<Diagnosis>& out) {
    std::vector<const ProcActivity*> candidates;
    for (const ProcActivity* p : processes) {
        // Processes without a rate are dropped here, which is what allows the sort key and the
        // title below to dereference it unchecked.
        if (p->wakeupsPerSec && *p->wakeupsPerSec > 1000) candidates.push_back(p);
    }
    const auto sorted = sortedBy(candidates, [](const ProcActivity& a) { return *a.wakeupsPerSec; });
    for (size_t i = 0; i < sorted.size() && i < 2; ++i) {
        const ProcActivity* p = sorted[i];
        Diagnosis d;
        d.id = "wakeups:" + std::to_string(p->record.pid);
        d.severity = Severity::info;
        // An infinite rate has no whole-number form; it is shown at the largest one.
        d.title = p->record.name() + " wakes the CPU " + std::to_string(saturatingInt<int64_t>(*p->wakeupsPerSec)) +
                  " times a second";
        d.explanation =
            "Frequent wakeups keep the processor from resting even at low CPU usage. Timers and polling often cause "
            "this.";
        d.actions = {FixAction::inspect(p->record.pid)};
        out.push_back(std::move(d));
    }
}

// Folds all sleep blockers into one finding, with one line of text for each.
void sleepRule(const Vitals& vitals, const MachineWords& words, std::vector<Diagnosis>& out) {
    std::vector<const SleepBlocker*> kept;
    for (const SleepBlocker& blocker : vitals.sleepBlockers) {
        // A blocker whose reason says the display is on is left out, in upper or lower case. If no
        // others remain, there is no finding.
        if (!containsIgnoringCase(blocker.reason, "display is on")) kept.push_back(&blocker);
    }
    if (kept.empty()) return;
    Diagnosis d;
    d.id = "sleep";
    d.severity = Severity::info;
    d.title = (kept.size() == 1 ? std::string("1 app is") : std::to_string(kept.size()) + " apps are") +
              " keeping your " + words.machine + " awake";
    // The title counts all kept blockers but the text lists only the first four: with six, it says
    // "6 apps are" above four lines.
    for (size_t i = 0; i < kept.size() && i < 4; ++i) {
        if (i > 0) d.explanation += "\n";
        d.explanation += kept[i]->process + ": " + kept[i]->reason;
    }
    out.push_back(std::move(d));
}

}  // namespace

// Each rule decides for itself whether it has anything to say, so an empty result means that no
// limit was passed. The inputs are only read.
std::vector<Diagnosis> Diagnoser::run(const Vitals& vitals,
                                      const std::optional<Temperatures>& temps,
                                      const std::vector<OwnerActivity>& owners, const ProcessSample& sample,
                                      bool fahrenheit, const MachineWords& words) {
    const int64_t n = vitals.logicalCores;
    std::vector<const ProcActivity*> processes;
    processes.reserve(sample.processes.size());
    // These pointers lead into `sample` and are used only during this call. Map order is what
    // later serves as the tie-break in sortedBy().
    for (const auto& [pid, activity] : sample.processes) processes.push_back(&activity);

    // The order of these calls is visible to the user: among findings of equal severity the
    // earlier rule stays on top, so heat comes before single processes.
    std::vector<Diagnosis> out;
    thermalRule(vitals, words, out);
    chipRule(temps, fahrenheit, words, out);
    batteryRule(temps, fahrenheit, out);
    if (auto d = simulators(owners, sample, n)) out.push_back(std::move(*d));
    // One of these two conditions must hold for memory(), whose opening sentence depends on them.
    if (vitals.memoryTight() || vitals.swappingNow()) out.push_back(memory(vitals, owners, words));
    kernelRule(sample, n, words, out);
    peggedRule(processes, n, words, out);
    chronicRule(processes, n, words, out);
    churnRule(sample, words, out);
    orphanRule(owners, n, out);
    wakeupsRule(processes, out);
    sleepRule(vitals, words, out);

    // Highest severity first. It must stay stable, or findings of equal severity would lose the
    // rule order and each rule's own ranking.
    std::stable_sort(out.begin(), out.end(),
                     [](const Diagnosis& a, const Diagnosis& b) { return a.severity > b.severity; });
    return out;
}

// The two rules that look at groups of owners: booted simulators, and memory running out or overflowing to disk.

std::optional<Diagnosis> Diagnoser::simulators(const std::vector<OwnerActivity>& owners,
                                               const ProcessSample& sample, int64_t logicalCores) {
    std::vector<const OwnerActivity*> sims;
    for (const OwnerActivity& activity : owners) {
        if (activity.owner.kind == OwnerKind::simulator) sims.push_back(&activity);
    }
    // No simulator owner means no finding, even if the disk image reader is busy.
    if (sims.empty()) return std::nullopt;

    double simCores = 0;
    size_t processCount = 0;
    uint64_t simMemory = 0;
    std::vector<const OwnerActivity*> idle;
    for (const OwnerActivity* sim : sims) {
        const double cores = sim->cores();
        simCores += cores;
        processCount += sim->processes.size();
        simMemory += sim->memoryBytes();
        // Idle means no processes at all or under 0.05 of a core. This list later decides what the
        // fix and the action aim at.
        if (sim->processes.empty() || cores < 0.05) idle.push_back(sim);
    }
    // The disk image reader feeds every simulator, whoever owns it.
    double readerCores = 0;
    for (const auto& [pid, activity] : sample.processes) {
        if (activity.record.name() == "diskimagesiod") readerCores += activity.cores;
    }
    const double total = simCores + readerCores;
    const bool one = sims.size() == 1;
    const std::string count = std::to_string(sims.size());

    Diagnosis d;
    d.id = "simulators";
    d.explanation = (one ? std::string("A simulator is") : count + " simulators are") + " booted, running " +
                    std::to_string(processCount) + " processes " + "and using " + Fmt::bytes(simMemory) +
                    " of memory. ";
    if (readerCores > 0.1) d.explanation += "The disk image reader adds " + pct(readerCores, logicalCores) + " CPU to feed them. ";
    // Idle devices are named only when others are working; if all are idle, the names would single
    // out nothing.
    if (!idle.empty() && idle.size() < sims.size()) {
        for (size_t i = 0; i < idle.size(); ++i) {
            if (i > 0) d.explanation += ", ";
            d.explanation += idle[i]->owner.name;
        }
        d.explanation += std::string(" ") + (idle.size() == 1 ? "is" : "are") + " idle but still using memory.";
    }
    // The reader's work counts towards this limit, so simulators using 0.1 core with a reader at
    // 0.2 or more get the CPU title. Below 0.3 the title speaks of memory instead.
    if (total >= 0.3) {
        d.title = count + " simulator" + (one ? "" : "s") + " using " + pct(total, logicalCores) + " CPU";
    } else {
        d.title = count + " simulator" + (one ? " is" : "s are") + " booted and using " + Fmt::bytes(simMemory) +
                  " of memory";
    }
    constexpr uint64_t threeGiB = 3'221'225'472;
    d.severity = (total > 1.0 || simMemory > threeGiB) ? Severity::warning : Severity::notice;

    // Idle simulators are the target when there are any, otherwise all of them. With two at 0.6
    // and 0.02 cores and a reader at 0.5, the total of 1.12 makes it a warning, yet only the
    // second is offered for shutdown and the impact is 0.02 cores.
    const std::vector<const OwnerActivity*>& target = idle.empty() ? sims : idle;
    d.fix = idle.empty() ? "Shut down the simulators you're done with." : "Shut down the idle ones.";
    std::vector<SimulatorDevice> devices;
    Impact impact;
    double targetCores = 0;
    uint64_t targetMemory = 0;
    std::vector<ProcActivity> targetProcesses;
    for (const OwnerActivity* sim : target) {
        if (sim->owner.simulator) devices.push_back(*sim->owner.simulator);
        targetCores += sim->cores();
        targetMemory += sim->memoryBytes();
        // Collected into one list so that measuredWatts() gives a figure for the whole target
        // rather than one per simulator.
        targetProcesses.insert(targetProcesses.end(), sim->processes.begin(), sim->processes.end());
    }
    d.actions = {FixAction::shutdownSimulators(std::move(devices))};
    // Shutting every simulator down also stops the disk image reader's work for them.
    impact.cores = targetCores + (idle.empty() ? readerCores : 0.0);
    impact.watts = measuredWatts(targetProcesses);
    impact.memory = targetMemory;
    d.impact = impact;
    return d;
}

// Expects memory to be tight or swapping to be under way, as run() checks first. With neither, the
// opening stays empty and the explanation would begin with "That costs", referring to nothing.
Diagnosis Diagnoser::memory(const Vitals& vitals, const std::vector<OwnerActivity>& owners,
                             const MachineWords& words) {
    // Sorting pointers leaves the caller's owners in their own order, which verdict() relies on
    // for its candidates.
    std::vector<const OwnerActivity*> top;
    top.reserve(owners.size());
    for (const OwnerActivity& activity : owners) top.push_back(&activity);
    std::stable_sort(top.begin(), top.end(), [](const OwnerActivity* a, const OwnerActivity* b) {
        return a->memoryBytes() > b->memoryBytes();
    });
    if (top.size() > 3) top.resize(3);

    std::string opening;
    // Swapping is tested first, so when memory is also tight the text gives the swap rate while
    // the title still says that memory is running out.
    if (vitals.swappingNow()) {
        // Both directions are added, and a missing one counts as zero: 3 MB out and 1 MB in read
        // as 4 MB a second.
        const double rate = vitals.swapOutRate.value_or(0.0) + vitals.swapInRate.value_or(0.0);
        // The swap meter gives finite rates; anything else shows as the largest count.
        opening = words.systemName + " is moving " + Fmt::bytes(saturatingInt<uint64_t>(rate)) +
                  " a second between memory and disk (swap). ";
    } else if (vitals.memoryTight()) {
        opening = words.systemName + " is compressing memory to make room";
        // Swap already in use is mentioned here only; the branch above talks about the rate
        // instead.
        if (vitals.swapUsed != 0) opening += ", and has " + Fmt::bytes(vitals.swapUsed) + " on disk (swap)";
        opening += ". ";
    }
    std::string users;
    for (size_t i = 0; i < top.size(); ++i) {
        if (i > 0) users += ", ";
        users += top[i]->owner.name + " (" + Fmt::bytes(top[i]->memoryBytes()) + ")";
    }

    Diagnosis d;
    d.id = "memory";
    d.explanation = opening + "That costs CPU time and heat, and shows up as the " + words.systemName +
                    " kernel. Biggest users: " +
                    users + ".";
    constexpr uint64_t tenGiB = 10'737'418'240;
    // An unknown amount of free space is treated like enough: no disk warning and the shorter fix.
    // Low space changes the text but not the severity.
    if (vitals.diskFree && *vitals.diskFree < tenGiB) {
        d.explanation += " Only " + Fmt::bytes(*vitals.diskFree) +
                         " is free on the disk, and swap needs room to grow: when it runs out, " +
                         (words.system == MachineWords::System::macOS
                              ? words.systemName + " asks you to quit apps."
                              : words.systemName + " stops apps to get memory back.");
        d.fix = "Quit the biggest memory users you don't need, and free up disk space.";
    } else {
        d.fix = "Quit the biggest memory users you don't need.";
    }
    d.title = vitals.memoryTight() ? "Memory is running out" : "Memory is overflowing to disk";
    // Only critical memory pressure raises this above a warning; swapping alone does not, however
    // fast it is.
    d.severity = vitals.memoryPressure == MemoryPressure::critical ? Severity::critical : Severity::warning;
    return d;
}

// The one-line judgement of a pass: calm, busy or working hard, why, and who is behind it.

Verdict Diagnoser::verdict(const Vitals& vitals, const std::optional<PowerReading>& power,
                           const std::optional<Temperatures>& temps, const std::vector<OwnerActivity>& owners,
                           double busy, const MachineWords& words) {
    // The lower bound of 1 avoids a division by zero when the core count is missing or zero.
    const double frac = busy / static_cast<double>(std::max<int64_t>(vitals.logicalCores, 1));
    // Without a power reading the watts are 0 and simply never raise the level; load and
    // temperature still can.
    const double watts = power ? power->chip() : 0.0;
    const bool throttled = vitals.thermal == ThermalState::serious || vitals.thermal == ThermalState::critical;

    // The level only goes up from here, because both tests for hot come after those for busy;
    // swapping them would let busy overwrite hot. On 10 cores, 2 busy ones give 0.2 and so busy,
    // while 5 give 0.5 and so hot. One passed limit is enough, so an idle machine at 60 degrees is
    // still busy.
    HeatLevel level = HeatLevel::calm;
    if (frac > 0.15 || watts > 8) level = HeatLevel::busy;
    if (temps && temps->cpu && *temps->cpu >= 60) level = HeatLevel::busy;
    if (frac > 0.4 || watts > 20 || throttled) level = HeatLevel::hot;
    if (temps && temps->cpuMax && *temps->cpuMax >= 85) level = HeatLevel::hot;

    // Candidates: the first four non-simulator owners by attribution order, and every simulator pooled as one.
    std::vector<Cause> candidates;
    // Every simulator's history key is kept, so the pooled cause still leads back to each device.
    std::vector<std::string> simKeys;
    double simCores = 0;
    size_t others = 0;
    for (const OwnerActivity& activity : owners) {
        if (activity.owner.kind == OwnerKind::simulator) {
            simKeys.push_back(activity.owner.historyKey());
            simCores += activity.cores();
        } else if (others < 4) {
            ++others;
            candidates.push_back(Cause{activity.owner.causeName(), {activity.owner.historyKey()}, activity.cores()});
        }
    }
    if (!simKeys.empty()) {
        const std::string name = simKeys.size() == 1 ? "a simulator" : std::to_string(simKeys.size()) + " simulators";
        // The keys are moved away here, so the name above, which needs their number, has to be
        // built first.
        candidates.push_back(Cause{name, std::move(simKeys), simCores});
    }
    // Needed because the simulators were added last whatever their load. On a tie they stay behind
    // the other owners.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Cause& a, const Cause& b) { return a.cores > b.cores; });
    // A cause needs 15 percent of the busy cores, but at least 0.2 of a core: with 4 busy cores
    // the limit is 0.6, with 1 it is 0.2 and not 0.15.
    const double threshold = std::max(0.2, 0.15 * busy);
    std::vector<Cause> causes;
    for (Cause& cause : candidates) {
        if (cause.cores >= threshold) causes.push_back(std::move(cause));
    }
    // With 4 busy cores, causes of 2.5 and 1.0 leave only the first, as 2.5 is above 2. Causes of
    // 1.8 and 1.0 are both named.
    if (causes.size() > 2) causes.resize(2);
    // A cause that carries more than half of the busy cores is named alone.
    if (causes.size() == 2 && causes[0].cores > 0.5 * busy) causes.resize(1);

    Verdict v;
    v.level = level;
    switch (level) {
        case HeatLevel::calm: v.headline = "Your " + words.machine + " is calm"; break;
        case HeatLevel::busy: v.headline = "Your " + words.machine + " is busy"; break;
        case HeatLevel::hot: v.headline = "Your " + words.machine + " is working hard"; break;
    }
    // A calm verdict names nobody, even if some owner passed the limit, and its list of causes
    // stays empty.
    if (level == HeatLevel::calm) {
        v.reason = "Nothing is using much of the processor right now.";
    } else if (!causes.empty()) {
        v.reason = "Mostly because of " + causes[0].name;
        if (causes.size() == 2) v.reason += " and " + causes[1].name;
        v.reason += ".";
        // Moved only after the sentence has been built from the names.
        v.causes = std::move(causes);
    } else {
        // Reached when no candidate passes the limit, including when heat or power alone raised
        // the level.
        v.reason = "The work is spread across many small processes.";
    }
    return v;
}

}  // namespace kestrovane
