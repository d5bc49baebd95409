#pragma once
// Machine-wide counters of one pass: tasks, threads, context switches and wakeups per second, boot date, fans.
#include <cstdint>
#include <optional>
#include <vector>

#include "Core/Measurement/ProcessSampler.h"
#include "Core/Support/Date.h"
#include "Platform/Platform.h"

namespace kestrovane {

struct SystemCounters {
    std::optional<int64_t> tasks;
    std::optional<int64_t> threads;
    std::optional<double> contextSwitchesPerSec;  // sum over the sample's processes that have a rate
    std::optional<double> wakeupsPerSec;          // likewise
    std::optional<Date> bootDate;                 // whole seconds
    std::vector<double> fans;                     // RPM, in fan order

    bool operator==(const SystemCounters&) const = default;

    static SystemCounters read(const ProcessSample& sample, std::vector<double> fans,
                               Platform& platform);
};

}  // namespace kestrovane
