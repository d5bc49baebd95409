// The two rules that look at groups of owners: booted simulators, and memory running out or overflowing to disk.
#include <algorithm>
#include <cmath>
#include <string>

#include "Core/Diagnosis/Diagnoser.h"
#include "Core/Diagnosis/Fmt.h"
#include "Core/Diagnosis/Report.h"
#include "Core/Support/Checked.h"

namespace kestrovane {

// Pools the simulator owners into one diagnosis, or none when there are no simulators. The idle
// ones, if there are some, become the target of the fix, its action and its impact; otherwise the
// whole group does.
std::optional<Diagnosis> Diagnoser::simulators(const std::vector<OwnerActivity>& owners,
                                               const ProcessSample& sample) {
    std::vector<const OwnerActivity*> sims;
    for (const OwnerActivity& activity : owners) {
        if (activity.owner.kind == OwnerKind::simulator) sims.push_back(&activity);
    }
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
        // A simulator without processes counts as idle, and so does one at 0.04 cores; one at
        // exactly 0.05 does not.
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
    // The threshold governs the sentence alone: a reader at 0.08 cores goes unmentioned but still
    // counts in the total that picks the title and severity.
    if (readerCores > 0.1) d.explanation += "The disk image reader adds " + Fmt::cpu(readerCores) + " CPU to feed them. ";
    // Names are listed only when idle and working simulators are mixed. When the whole group is
    // idle there is nobody to tell apart, and the fix text covers it.
    if (!idle.empty() && idle.size() < sims.size()) {
        for (size_t i = 0; i < idle.size(); ++i) {
            if (i > 0) d.explanation += ", ";
            d.explanation += idle[i]->owner.name;
        }
        d.explanation += std::string(" ") + (idle.size() == 1 ? "is" : "are") + " idle but still using memory.";
    }
    // Simulators at 0.2 cores plus a reader at 0.15 make 0.35, so the title speaks of CPU; below
    // 0.3 memory is the more telling figure.
    if (total >= 0.3) {
        d.title = count + " simulator" + (one ? "" : "s") + " using " + Fmt::cpu(total) + " CPU";
    } else {
        d.title = count + " simulator" + (one ? " is" : "s are") + " booted and using " + Fmt::bytes(simMemory) +
                  " of memory";
    }
    constexpr uint64_t threeGiB = 3'221'225'472;
    // Both limits are strict: exactly one core together with exactly 3 GiB stays a notice.
    d.severity = (total > 1.0 || simMemory > threeGiB) ? Severity::warning : Severity::notice;

    // Refers to one of the two local lists without copying it. The devices, cores, memory and
    // watts below are all taken from this list, so the promised impact matches what the action
    // shuts down.
    const std::vector<const OwnerActivity*>& target = idle.empty() ? sims : idle;
    d.fix = idle.empty() ? "Shut down the simulators you're done with." : "Shut down the idle ones.";
    std::vector<SimulatorDevice> devices;
    Impact impact;
    double targetCores = 0;
    uint64_t targetMemory = 0;
    std::vector<ProcActivity> targetProcesses;
    for (const OwnerActivity* sim : target) {
        // An owner without a device record adds nothing to the action, though its cores and memory
        // still count in the impact.
        if (sim->owner.simulator) devices.push_back(*sim->owner.simulator);
        targetCores += sim->cores();
        targetMemory += sim->memoryBytes();
        // Gathered into one list because measuredWatts() sums a single range, and it stays absent
        // if no process in it has a measured value.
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

// Builds the text without testing whether memory is short at all, so deciding that the rule
// applies is up to the caller.
Diagnosis Diagnoser::memory(const Vitals& vitals, const std::vector<OwnerActivity>& owners) {
    std::vector<const OwnerActivity*> top;
    top.reserve(owners.size());
    for (const OwnerActivity& activity : owners) top.push_back(&activity);
    // Sorts pointers, which leaves the owners' own order alone; owners with equal memory keep that
    // order among themselves.
    std::stable_sort(top.begin(), top.end(), [](const OwnerActivity* a, const OwnerActivity* b) {
        return a->memoryBytes() > b->memoryBytes();
    });
    if (top.size() > 3) top.resize(3);

    std::string opening;
    // Swapping in progress takes precedence over compression here, while the title below looks at
    // memoryTight() alone. A machine that is both gets the swap sentence under "Memory is running
    // out".
    if (vitals.swappingNow()) {
        // Either direction may be absent and then counts as zero, so one known rate is enough for
        // a figure.
        const double rate = vitals.swapOutRate.value_or(0.0) + vitals.swapInRate.value_or(0.0);
        // The swap meter gives finite rates; anything else shows as the largest count.
        opening = "macOS is moving " + Fmt::bytes(saturatingInt<uint64_t>(rate)) +
                  " a second between memory and disk (swap). ";
    } else if (vitals.memoryTight()) {
        opening = "macOS is compressing memory to make room";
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
    d.explanation = opening + "That costs CPU time and heat, and shows up as the macOS kernel. Biggest users: " +
                    users + ".";
    constexpr uint64_t tenGiB = 10'737'418'240;
    // An unknown amount of free space adds no warning, and neither does exactly 10 GiB. Below that
    // both the explanation and the fix change, but not the severity.
    if (vitals.diskFree && *vitals.diskFree < tenGiB) {
        d.explanation += " Only " + Fmt::bytes(*vitals.diskFree) +
                         " is free on the disk, and swap needs room to grow: when it runs out, macOS " +
                         "asks you to quit apps.";
        d.fix = "Quit the biggest memory users you don't need, and free up disk space.";
    } else {
        d.fix = "Quit the biggest memory users you don't need.";
    }
    d.title = vitals.memoryTight() ? "Memory is running out" : "Memory is overflowing to disk";
    // Pressure alone makes this critical; heavy swapping or a nearly full disk leaves it a
    // warning.
    d.severity = vitals.memoryPressure == MemoryPressure::critical ? Severity::critical : Severity::warning;
    return d;
}

}  // namespace kestrovane
