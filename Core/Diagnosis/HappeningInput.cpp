/*
 * Reduces a report to maps keyed by owner id, pid and diagnosis id, leaving out one process tree.
 * The constructor first asks descendants for the pids to exclude, then filters each owner's
 * processes through that set. An owner with no process left gets no entry, so a process kept here
 * has its owner in the owner map too.
 */
#include "Core/Diagnosis/HappeningInput.h"

#include <algorithm>
#include <vector>

namespace kestrovane {

std::set<int32_t> HappeningInput::descendants(int32_t root, const std::map<int32_t, ProcActivity>& all) {
    std::set<int32_t> result{root};
    std::set<int32_t> frontier{root};
    while (!frontier.empty()) {
        std::set<int32_t> next;
        // Parents are known only from each record's ppid, so every round scans the whole map for
        // children of the last level. With 1 starting 5 and 5 starting 9, the rounds add 5, then
        // 9, then nothing, which ends the loop.
        for (const auto& [pid, process] : all) {
            if (frontier.contains(process.record.ppid) && !result.contains(pid)) next.insert(pid);
        }
        result.insert(next.begin(), next.end());
        frontier = std::move(next);
    }
    return result;
}

HappeningInput::HappeningInput(const Report& report, const std::optional<SystemUsual>& usual, int32_t ownPid) {
    logicalCores = report.vitals.logicalCores;
    words = report.words;
    const std::set<int32_t> excluded = descendants(ownPid, report.sample.processes);
    for (const OwnerActivity& activity : report.owners) {
        std::vector<const ProcActivity*> counted;
        for (const ProcActivity& process : activity.processes) {
            if (!excluded.contains(process.pid())) counted.push_back(&process);
        }
        if (counted.empty()) continue;
        Owner entry;
        entry.id = activity.owner.id;
        entry.name = activity.owner.name;
        entry.kind = activity.owner.kind;
        entry.processCount = static_cast<int64_t>(counted.size());
        bool first = true;
        for (const ProcActivity* process : counted) {
            entry.cores += process->cores;
            entry.ageSeconds = first ? process->record.ageSeconds
                                     : std::max(entry.ageSeconds, process->record.ageSeconds);
            first = false;
        }
        // History is looked up by historyKey(), not by the id that keys the maps here. Without a
        // match the usual stays empty.
        if (usual) {
            auto found = usual->owners.find(activity.owner.historyKey());
            if (found != usual->owners.end()) entry.usual = found->second;
        }
        owners.insert_or_assign(entry.id, entry);
        for (const ProcActivity* process : counted) {
            processes.insert_or_assign(process->pid(), Process(process->name(), activity.owner.id, process->isNew,
                                                               process->record.ageSeconds));
        }
    }
    for (const Diagnosis& diagnosis : report.diagnoses) {
        if (diagnosis.severity <= Severity::info) continue;
        // The first of two diagnoses with one id keeps its title and summary.
        if (diagnoses.emplace(diagnosis.id, diagnosis.title).second) {
            diagnosisDetails.emplace(diagnosis.id, diagnosis.summary());
        }
    }
    at = report.sample.takenAt;
}

}  // namespace kestrovane
