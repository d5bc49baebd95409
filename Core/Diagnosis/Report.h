#pragma once
// One complete reading of the machine: what was measured in one pass, the owners its processes were grouped
// into, the problems found and the verdict. A plain value that the monitor makes and everyone else copies.
#include <optional>
#include <ranges>
#include <vector>

#include "Core/Attribution/Owner.h"
#include "Core/Diagnosis/Diagnosis.h"
#include "Core/Measurement/ConnectionMonitor.h"
#include "Core/Measurement/CoreLoad.h"
#include "Core/Measurement/PowerSampler.h"
#include "Core/Measurement/ProcessSampler.h"
#include "Core/Measurement/SystemCounters.h"
#include "Core/Measurement/TemperatureSampler.h"
#include "Core/Measurement/Vitals.h"
#include "Platform/Environment.h"

namespace kestrovane {

struct Report {
    Vitals vitals;                              // swap rates filled in
    std::optional<PowerReading> power;          // absent when power was not measured
    std::optional<Temperatures> temperatures;   // absent when no sensor could be read
    std::vector<OwnerActivity> owners;          // busiest first
    ProcessSample sample;
    std::vector<CoreLoad> cores;                // empty when per-core load was not measured
    std::optional<ClusterClocks> clocks;
    SystemCounters counters;
    std::vector<Diagnosis> diagnoses;           // most severe first, then whatever adding() appended
    Verdict verdict;
    std::optional<NetworkStatus> network;
    // Whose machine the reading is of, as the monitor's platform gave them: the words its texts name the machine
    // and its system in, the user's home folder (empty when unknown) and the system's version line (empty when
    // unknown). Carried with the reading so that nothing process-wide decides them.
    MachineWords words;
    std::string home;
    std::string os;

    // Cores busy over the pass: the per-core user + system total, or the processes' total when per-core load
    // was not measured.
    double busyCores() const;
    static double busyCores(const std::vector<CoreLoad>& cores, const ProcessSample& sample);
    // The processes' own cores (the kernel row included, unseen coalition CPU not).
    double processCores() const;
    static double processCores(const ProcessSample& sample);
    // A copy with these diagnoses appended in their order; nothing is re-sorted and the verdict stays.
    Report adding(const std::vector<Diagnosis>& more) const;
};

// The sum of the measured watts of these activities; absent when none has a measured value.
template <std::ranges::input_range R>
    requires std::same_as<std::ranges::range_value_t<R>, ProcActivity>
std::optional<double> measuredWatts(const R& activities) {
    std::optional<double> total;
    for (const ProcActivity& activity : activities) {
        if (activity.watts) total = total.value_or(0.0) + *activity.watts;
    }
    return total;
}

}  // namespace kestrovane
