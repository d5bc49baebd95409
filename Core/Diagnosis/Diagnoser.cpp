#include "Core/Diagnosis/Diagnoser.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <string>

#include "Core/Attribution/Encyclopedia.h"
#include "Core/Diagnosis/Fmt.h"
#include "Core/Diagnosis/Report.h"
#include "Core/Support/Checked.h"

namespace kestrovane {

namespace {

// The share of the whole Mac that x cores are.
std::string pct(double cores) { return Fmt::cpu(cores); }

const EncyclopediaEntry* entryFor(const std::string& exe) { return Encyclopedia::shared().entry(exe); }

// Diagnoses name a process by its encyclopedia title when it has one.
std::string titleOf(const std::string& exe) {
    const EncyclopediaEntry* entry = entryFor(exe);
    return entry ? entry->title : exe;
}

std::optional<std::string> worryOf(const std::string& exe) {
    const EncyclopediaEntry* entry = entryFor(exe);
    if (!entry) return std::nullopt;
    return entry->worry;
}

// The processes of the sample in map order, sorted by `key` highest first; ties keep map (pid) order.
template <typename Key>
std::vector<const ProcActivity*> sortedBy(const std::vector<const ProcActivity*>& processes, Key key) {
    std::vector<const ProcActivity*> sorted = processes;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&key](const ProcActivity* a, const ProcActivity* b) { return key(*a) > key(*b); });
    return sorted;
}

// Locale-aware case-insensitive containment, by full Unicode case folding.
bool containsIgnoringCase(const std::string& text, const std::string& needle) {
    icu::UnicodeString haystack = icu::UnicodeString::fromUTF8(text);
    icu::UnicodeString wanted = icu::UnicodeString::fromUTF8(needle);
    haystack.foldCase();
    wanted.foldCase();
    return haystack.indexOf(wanted) >= 0;
}

void thermalRule(const Vitals& vitals, std::vector<Diagnosis>& out) {
    switch (vitals.thermal) {
        case ThermalState::serious:
        case ThermalState::critical: {
            Diagnosis d;
            d.id = "thermal";
            d.severity = Severity::critical;
            d.title = "Your Mac is slowing itself down to cool off";
            d.explanation = std::string("macOS reports ") +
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
            d.title = "Your Mac is getting hot";
            d.explanation = "macOS reports elevated thermal pressure. It may start slowing down soon.";
            out.push_back(std::move(d));
            break;
        }
        default:
            break;
    }
}

void chipRule(const std::optional<Temperatures>& temps, std::vector<Diagnosis>& out) {
    if (!temps || !temps->cpuMax) return;
    const double cpuMax = *temps->cpuMax;
    if (!(cpuMax >= 80)) return;
    Diagnosis d;
    d.id = "chip-temp";
    d.severity = cpuMax >= 95 ? Severity::critical : Severity::warning;
    d.title = "The chip is at " + Fmt::temperature(cpuMax);
    d.explanation =
        "Apple silicon runs safely up to about 100 °C, but at this temperature the fans run harder and macOS starts "
        "holding performance back. It's caused by the work listed here.";
    d.fix = "Reduce the biggest users below.";
    out.push_back(std::move(d));
}

void batteryRule(const std::optional<Temperatures>& temps, std::vector<Diagnosis>& out) {
    if (!temps || !temps->battery || !(*temps->battery >= 40)) return;
    Diagnosis d;
    d.id = "battery-temp";
    d.severity = Severity::warning;
    d.title = "The battery is warm (" + Fmt::temperature(*temps->battery) + ")";
    d.explanation =
        "Batteries age faster when they're kept above about 35 °C. This is the heat you feel through the bottom "
        "case.";
    d.fix = "Lower the load, and keep vents and the underside uncovered.";
    out.push_back(std::move(d));
}

void kernelRule(const ProcessSample& sample, std::vector<Diagnosis>& out) {
    const auto it = sample.processes.find(0);
    if (it == sample.processes.end() || !(it->second.cores > 0.15)) return;
    Diagnosis d;
    d.id = "kernel";
    d.severity = Severity::notice;
    d.title = "The macOS kernel is busy (" + pct(it->second.cores) + " CPU)";
    d.explanation =
        "This is a symptom, not the cause. The kernel works harder when memory is full (compressing and swapping) "
        "or when the Mac needs to cool down.";
    d.fix = "Fix memory pressure or the top users and it settles on its own.";
    out.push_back(std::move(d));
}

void peggedRule(const std::vector<const ProcActivity*>& processes, std::vector<Diagnosis>& out) {
    for (const ProcActivity* p : sortedBy(processes, [](const ProcActivity& a) { return a.cores; })) {
        if (!(p->cores >= 0.9) || p->record.pid == 0) continue;
        const std::string exe = p->record.name();
        const std::string pid = std::to_string(p->record.pid);
        Diagnosis d;
        d.id = "pegged:" + pid;
        d.severity = Severity::warning;
        d.title = titleOf(exe) + " is maxing out " + (p->cores >= 1.5 ? Fmt::cores(p->cores) + " cores" : "a core");
        d.explanation = exe + " (pid " + pid + ") used " + pct(p->cores) + " CPU (" + Fmt::cores(p->cores) +
                        " cores) for the whole sample. " +
                        worryOf(exe).value_or("Sustained full usage can mean a stuck job or a busy loop.");
        d.actions = {FixAction::inspect(p->record.pid)};
        d.impact = Impact{p->cores, p->watts, std::nullopt};
        out.push_back(std::move(d));
    }
}

void chronicRule(const std::vector<const ProcActivity*>& processes, std::vector<Diagnosis>& out) {
    std::vector<const ProcActivity*> candidates;
    for (const ProcActivity* p : processes) {
        if (p->record.ageSeconds > 1800 && p->lifetimeCores > 0.25 && p->record.pid != 0) candidates.push_back(p);
    }
    const auto sorted = sortedBy(candidates, [](const ProcActivity& a) { return a.lifetimeCores; });
    for (size_t i = 0; i < sorted.size() && i < 3; ++i) {
        const ProcActivity* p = sorted[i];
        const std::string exe = p->record.name();
        const EncyclopediaEntry* entry = entryFor(exe);
        Diagnosis d;
        d.id = "chronic:" + std::to_string(p->record.pid);
        d.severity = Severity::notice;
        d.title = (entry ? entry->title : exe) + " has been busy for " + Fmt::duration(p->record.ageSeconds);
        d.explanation = exe + " averages " + pct(p->lifetimeCores) +
                        " CPU since it started, which is a steady drain and not just a spike. " +
                        (entry && entry->worry ? *entry->worry : std::string());
        if (entry) d.fix = entry->fix;
        d.actions = {FixAction::inspect(p->record.pid)};
        d.impact = Impact{p->lifetimeCores, p->watts, std::nullopt};
        out.push_back(std::move(d));
    }
}

void churnRule(const ProcessSample& sample, std::vector<Diagnosis>& out) {
    std::vector<std::pair<std::string, int64_t>> spawned(sample.spawned.begin(), sample.spawned.end());
    std::stable_sort(spawned.begin(), spawned.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (size_t i = 0; i < spawned.size() && i < 3; ++i) {
        const auto& [name, count] = spawned[i];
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
        d.fix = "Check Console.app for crash reports.";
        out.push_back(std::move(d));
    }
}

void orphanRule(const std::vector<OwnerActivity>& owners, std::vector<Diagnosis>& out) {
    constexpr uint64_t threshold = 314'572'800;  // 300 MiB
    for (const OwnerActivity& activity : owners) {
        if (!activity.owner.orphaned) continue;
        const double cores = activity.cores();
        const uint64_t memory = activity.memoryBytes();
        if (!(cores > 0.05) && !(memory > threshold)) continue;
        Diagnosis d;
        d.id = "orphan:" + activity.owner.id;
        d.severity = Severity::notice;
        d.title = activity.owner.name + " is still running after its terminal closed";
        d.explanation = "Leftover dev servers and watchers keep using CPU and memory (" + pct(cores) + " CPU, " +
                        Fmt::bytes(memory) + ").";
        if (activity.owner.rootPid) {
            d.actions = {FixAction::terminate(*activity.owner.rootPid, activity.owner.name),
                         FixAction::inspect(*activity.owner.rootPid)};
        }
        d.impact = Impact{cores, measuredWatts(activity.processes), memory};
        out.push_back(std::move(d));
    }
}

void wakeupsRule(const std::vector<const ProcActivity*>& processes, std::vector<Diagnosis>& out) {
    std::vector<const ProcActivity*> candidates;
    for (const ProcActivity* p : processes) {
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

void sleepRule(const Vitals& vitals, std::vector<Diagnosis>& out) {
    std::vector<const SleepBlocker*> kept;
    for (const SleepBlocker& blocker : vitals.sleepBlockers) {
        if (!containsIgnoringCase(blocker.reason, "display is on")) kept.push_back(&blocker);
    }
    if (kept.empty()) return;
    Diagnosis d;
    d.id = "sleep";
    d.severity = Severity::info;
    d.title = (kept.size() == 1 ? std::string("1 app is") : std::to_string(kept.size()) + " apps are") +
              " keeping your Mac awake";
    for (size_t i = 0; i < kept.size() && i < 4; ++i) {
        if (i > 0) d.explanation += "\n";
        d.explanation += kept[i]->process + ": " + kept[i]->reason;
    }
    out.push_back(std::move(d));
}

}  // namespace

std::vector<Diagnosis> Diagnoser::run(const Vitals& vitals, const std::optional<PowerReading>& /*power*/,
                                      const std::optional<Temperatures>& temps,
                                      const std::vector<OwnerActivity>& owners, const ProcessSample& sample) {
    std::vector<const ProcActivity*> processes;
    processes.reserve(sample.processes.size());
    for (const auto& [pid, activity] : sample.processes) processes.push_back(&activity);

    std::vector<Diagnosis> out;
    thermalRule(vitals, out);
    chipRule(temps, out);
    batteryRule(temps, out);
    if (auto d = simulators(owners, sample)) out.push_back(std::move(*d));
    if (vitals.memoryTight() || vitals.swappingNow()) out.push_back(memory(vitals, owners));
    kernelRule(sample, out);
    peggedRule(processes, out);
    chronicRule(processes, out);
    churnRule(sample, out);
    orphanRule(owners, out);
    wakeupsRule(processes, out);
    sleepRule(vitals, out);

    std::stable_sort(out.begin(), out.end(),
                     [](const Diagnosis& a, const Diagnosis& b) { return a.severity > b.severity; });
    return out;
}

}  // namespace kestrovane
