/*
 * Builds one set of machine-wide counters from two sources: the platform gives task counts and
 * boot time, while the per-process rates are summed from the sample the caller passes in.
 */
#include "Core/Measurement/SystemCounters.h"

#include <cmath>

namespace kestrovane {

SystemCounters SystemCounters::read(const ProcessSample& sample, std::vector<double> fans, Platform& platform) {
    SystemCounters c;
    if (auto counts = platform.machine().taskCounts()) {
        c.tasks = counts->tasks;
        c.threads = counts->threads;
    }
    for (const auto& [pid, activity] : sample.processes) {
        (void)pid;
        // The sum starts at the first process that has a rate, so with no rates the field stays
        // absent instead of 0.
        if (activity.contextSwitchesPerSec)
            c.contextSwitchesPerSec = c.contextSwitchesPerSec.value_or(0) + *activity.contextSwitchesPerSec;
        if (activity.wakeupsPerSec) c.wakeupsPerSec = c.wakeupsPerSec.value_or(0) + *activity.wakeupsPerSec;
    }
    // Whole seconds: the fraction is dropped.
    if (auto boot = platform.clock().bootTime(); boot && std::isfinite(boot->secondsSince1970))
        c.bootDate = Date{std::floor(boot->secondsSince1970)};
    c.fans = std::move(fans);
    return c;
}

}  // namespace kestrovane
