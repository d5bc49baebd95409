#pragma once
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Processes.h"

namespace kestrovane::testing {

// A sleeping process of user 501, started 4000 s ago, as the process table lists it.
inline ProcRecord sleepingProcess(int32_t pid, int32_t ppid, std::string path) {
    ProcRecord r;
    r.pid = pid;
    r.ppid = ppid;
    r.uid = 501;
    r.state = "S";
    r.ageSeconds = 4000;
    r.path = std::move(path);
    return r;
}

// A scripted stand-in for the platform's Processes area; unset answers stay absent.
class FakeProcesses : public ProcessSource {
public:
    // The native table; absent makes callers run the process-status tool instead.
    std::optional<std::vector<ProcRecord>> table;
    std::map<int32_t, ProcessUsage> usages;
    std::map<int32_t, uint64_t> coalitions;
    std::map<uint64_t, double> coalitionCPUs;
    std::map<int32_t, std::vector<std::string>> argumentLists;
    std::map<int32_t, std::string> workingDirectories;
    std::map<int32_t, std::vector<ProcessThreadInfo>> threadLists;
    std::map<int32_t, Date> startTimes;
    std::map<int32_t, int32_t> parents;
    // With a responsible lookup, pids missing from `responsible` answer 0.
    bool responsibleLookup = false;
    std::map<int32_t, int32_t> responsible;
    // The party named for each pid, where the records name one.
    std::map<int32_t, ResponsibleParty> parties;
    std::optional<uint32_t> uid = 501u;
    // This program's own pid; absent unless a test sets it.
    std::optional<int32_t> ownPid;
    // Pids that exist; when unset, a pid exists when the table (or `usages`) holds it.
    std::optional<std::set<int32_t>> alive;

    std::map<int32_t, uint64_t> startMarks;
    // The user each process runs as; absent when not listed.
    std::map<int32_t, uint32_t> owners;
    // Pids whose signals fail; every signal asked for, delivered or not, in order.
    std::set<int32_t> refuseSignals;
    std::vector<std::pair<int32_t, ProcessSignal>> signalsSent;

    // How often each question was asked (tests that count calls).
    int tableCalls = 0;
    std::map<int32_t, int> usageCalls;
    std::map<uint64_t, int> coalitionCPUCalls;

    std::optional<ProcessTable> processTable(const std::function<bool(const ProcRecord&)>& wantsUsage) override {
        std::lock_guard g(mutex_);
        ++tableCalls;
        if (!table) return std::nullopt;
        ProcessTable t;
        t.records = *table;
        for (const auto& r : *table) {
            if (wantsUsage(r))
                if (auto it = usages.find(r.pid); it != usages.end()) t.usage[r.pid] = it->second;
            if (auto it = coalitions.find(r.pid); it != coalitions.end()) t.coalitionOf[r.pid] = it->second;
        }
        return t;
    }
    std::optional<ProcessUsage> usage(int32_t pid) override {
        std::lock_guard g(mutex_);
        ++usageCalls[pid];
        return find(usages, pid);
    }
    std::optional<uint64_t> coalition(int32_t pid) override { return find(coalitions, pid); }
    std::optional<double> coalitionCPU(uint64_t id) override {
        std::lock_guard g(mutex_);
        ++coalitionCPUCalls[id];
        return find(coalitionCPUs, id);
    }
    std::optional<std::vector<std::string>> arguments(int32_t pid) override { return find(argumentLists, pid); }
    std::optional<std::string> workingDirectory(int32_t pid) override { return find(workingDirectories, pid); }
    std::optional<std::vector<ProcessThreadInfo>> threads(int32_t pid) override { return find(threadLists, pid); }
    std::optional<Date> startTime(int32_t pid) override { return find(startTimes, pid); }
    std::optional<int32_t> parentPid(int32_t pid) override {
        if (auto p = find(parents, pid)) return p;
        if (table)
            for (const auto& r : *table)
                if (r.pid == pid) return r.ppid;
        return std::nullopt;
    }
    bool hasResponsibleLookup() override { return responsibleLookup; }
    int32_t responsiblePid(int32_t pid) override {
        auto r = find(responsible, pid);
        return r ? *r : 0;
    }
    std::optional<ResponsibleParty> responsibleParty(int32_t pid) override { return find(parties, pid); }
    std::optional<int32_t> currentPid() override { return ownPid; }
    std::optional<uint32_t> currentUid() override { return uid; }
    std::optional<bool> exists(int32_t pid) override {
        if (alive) return alive->count(pid) > 0;
        if (table)
            for (const auto& r : *table)
                if (r.pid == pid) return true;
        return usages.count(pid) > 0;
    }

    bool signal(int32_t pid, ProcessSignal which) override {
        std::lock_guard g(mutex_);
        signalsSent.emplace_back(pid, which);
        return pid >= 1 && refuseSignals.count(pid) == 0;
    }
    std::optional<uint64_t> startMark(int32_t pid) override { return find(startMarks, pid); }
    std::optional<uint32_t> ownerUid(int32_t pid) override { return find(owners, pid); }

    // Adds or replaces a row of the native table (creating the table when there is none).
    void put(const ProcRecord& r) {
        if (!table) table.emplace();
        for (auto& x : *table)
            if (x.pid == r.pid) {
                x = r;
                return;
            }
        table->push_back(r);
    }
    void remove(int32_t pid) {
        if (!table) return;
        std::erase_if(*table, [&](const ProcRecord& r) { return r.pid == pid; });
        usages.erase(pid);
        coalitions.erase(pid);
    }

private:
    template <class M, class K>
    static std::optional<typename M::mapped_type> find(const M& m, const K& k) {
        auto it = m.find(k);
        if (it == m.end()) return std::nullopt;
        return it->second;
    }
    std::mutex mutex_;
};

}  // namespace kestrovane::testing
