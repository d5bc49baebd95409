/*
 * Gives owners their stored and displayed names, and adds up the figures of an owner's processes
 * for one pass. The totals are computed afresh from the process list at each call, so they follow
 * any change to it. Optional figures stay absent when no process supplies them, which keeps "not
 * measured" apart from zero.
 */
#include "Core/Attribution/Owner.h"

#include "Core/Support/Text.h"

namespace kestrovane {

std::string rawValue(OwnerKind kind) {
    for (const auto& [k, name] : ownerKindNames)
        if (k == kind) return std::string(name);
    return "other";
}

std::optional<OwnerKind> ownerKindFromRawValue(std::string_view raw) {
    for (const auto& [k, name] : ownerKindNames)
        if (name == raw) return k;
    return std::nullopt;
}

std::string Owner::historyKey() const {
    switch (kind) {
        case OwnerKind::agent: return "agent:" + name + "@" + project.value_or("");
        case OwnerKind::command: return "cmd:" + name;
        default: return id;
    }
}

std::string Owner::causeName() const {
    if (kind == OwnerKind::agent && project) return name + " in " + lastPathComponent(*project);
    return name;
}

double OwnerActivity::cores() const {
    double total = 0;
    for (const auto& p : processes) {
        total += p.cores;
        total += p.unseenCores;
    }
    return total;
}

uint64_t OwnerActivity::memoryBytes() const {
    uint64_t total = 0;
    for (const auto& p : processes) total += p.footprintBytes ? *p.footprintBytes : p.record.residentBytes;
    return total;
}

namespace {

// Values absent, 0.2 and 0.3 give 0.5; the total comes into being with the first present value, so
// a list without one stays absent.
template <typename Member>
std::optional<double> sumPresent(const std::vector<ProcActivity>& processes, Member member) {
    std::optional<double> total;
    for (const auto& p : processes)
        if (const auto& v = p.*member) total = total.value_or(0) + *v;
    return total;
}

}  // namespace

std::optional<double> OwnerActivity::gpu() const { return sumPresent(processes, &ProcActivity::gpu); }

std::optional<double> OwnerActivity::networkBytesPerSec() const {
    return sumPresent(processes, &ProcActivity::networkBytesPerSec);
}

std::optional<double> OwnerActivity::networkUpBytesPerSec() const {
    return sumPresent(processes, &ProcActivity::networkUpBytesPerSec);
}

std::optional<double> OwnerActivity::networkDownBytesPerSec() const {
    const auto total = networkBytesPerSec();
    if (!total) return std::nullopt;
    // An absent upload figure counts as 0, so the whole total is then reported as download.
    return *total - networkUpBytesPerSec().value_or(0);
}

bool OwnerActivity::agentWorking() const {
    if (owner.kind != OwnerKind::agent) return false;
    bool rootBusy = false;
    if (owner.rootPid) {
        for (const auto& p : processes) {
            if (p.record.pid == *owner.rootPid) {
                rootBusy = p.cores >= 0.25;
                break;
            }
        }
    }
    // Without a root pid, every process counts here. A root at 0.10 cores is not busy by itself,
    // but helpers at 0.03 each reach 0.06 and make the session count as working.
    double others = 0;
    for (const auto& p : processes) {
        if (owner.rootPid && p.record.pid == *owner.rootPid) continue;
        others += p.cores + p.unseenCores;
    }
    return others >= 0.05 || rootBusy;
}

}  // namespace kestrovane
