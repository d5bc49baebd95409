#pragma once
// The judging of one pass: twelve rules that turn the readings into diagnoses, and the calm/busy/hot verdict.
// Pure functions of their arguments; their only outside read is the encyclopedia. Shares of the Mac are of the
// vitals' logical cores.
#include <optional>
#include <vector>

#include "Core/Attribution/Owner.h"
#include "Core/Diagnosis/Diagnosis.h"
#include "Core/Measurement/PowerSampler.h"
#include "Core/Measurement/ProcessSampler.h"
#include "Core/Measurement/TemperatureSampler.h"
#include "Core/Measurement/Vitals.h"
#include "Platform/Environment.h"

namespace kestrovane {

struct Diagnoser {
    // Every rule in its fixed order, then a stable sort most severe first (equal severities keep rule order).
    // Temperatures are written in Fahrenheit when `fahrenheit` (the user's locale, Fmt::prefersFahrenheit); the
    // machine and its system are named in `words` (the platform's).
    static std::vector<Diagnosis> run(const Vitals& vitals, const std::optional<Temperatures>& temps,
                                      const std::vector<OwnerActivity>& owners, const ProcessSample& sample,
                                      bool fahrenheit, const MachineWords& words);

    // The "simulators" diagnosis: what booted simulators cost, as shares of `logicalCores`; absent when no owner
    // is a simulator.
    static std::optional<Diagnosis> simulators(const std::vector<OwnerActivity>& owners, const ProcessSample& sample,
                                               int64_t logicalCores);

    // The "memory" diagnosis; asked for only when memory is tight or the Mac is swapping now.
    static Diagnosis memory(const Vitals& vitals, const std::vector<OwnerActivity>& owners,
                            const MachineWords& words);

    // Calm, busy or working hard, why, and up to two causes. `busy` is the pass's busy cores.
    static Verdict verdict(const Vitals& vitals, const std::optional<PowerReading>& power,
                           const std::optional<Temperatures>& temps, const std::vector<OwnerActivity>& owners,
                           double busy, const MachineWords& words);
};

}  // namespace kestrovane
