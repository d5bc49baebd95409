/*
 * Fills in process, owner and sample records from a few arguments, so a test states only the
 * values it is about. Processes made by proc can go into an owner through ownerOf or into a sample
 * through sampleOf, and startingPart derives a breakdown part from such an owner. Each builder
 * returns a new value and keeps no state between calls.
 */
#pragma once
// Small builders of processes, samples and owners for the tests of judging and explaining.
#include <optional>
#include <string>
#include <vector>

#include "Core/Attribution/Owner.h"
#include "Core/Diagnosis/Breakdown.h"
#include "Core/Measurement/ProcessSampler.h"

namespace kestrovane::testing {

inline ProcActivity proc(int32_t pid, const std::string& path, double cores, double ageSeconds = 10,
                         double lifetimeCores = 0, std::optional<double> wakeups = std::nullopt) {
    ProcActivity p;
    p.record.pid = pid;
    p.record.ppid = 1;
    p.record.path = path;
    p.record.ageSeconds = ageSeconds;
    p.record.residentBytes = 100u << 20;
    p.cores = cores;
    p.lifetimeCores = lifetimeCores;
    p.wakeupsPerSec = wakeups;
    return p;
}

inline OwnerActivity ownerOf(const std::string& id, const std::string& name, OwnerKind kind,
                             std::vector<ProcActivity> processes = {}) {
    OwnerActivity a;
    a.owner.id = id;
    a.owner.name = name;
    a.owner.kind = kind;
    a.processes = std::move(processes);
    return a;
}

// A sample of these processes over `interval` seconds.
inline ProcessSample sampleOf(const std::vector<ProcActivity>& processes, double interval = 2.0) {
    ProcessSample s;
    // The pid is the key, so of two processes with the same pid only the later one stays.
    for (const auto& p : processes) s.processes[p.record.pid] = p;
    s.interval = interval;
    return s;
}

// The part the breakdown starts every owner with.
inline Breakdown::Part startingPart(const OwnerActivity& a) {
    Breakdown::Part part;
    part.id = a.owner.id;
    part.kind = Breakdown::Kind::app;
    part.title = a.owner.causeName();
    part.cores = a.cores();
    // front() on an empty vector is undefined, so an owner without processes gets no inspect
    // action.
    if (!a.processes.empty()) part.actions.push_back(FixAction::inspect(a.processes.front().record.pid));
    return part;
}

}  // namespace kestrovane::testing
