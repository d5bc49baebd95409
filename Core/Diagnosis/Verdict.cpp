// The one-line judgement of a pass: calm, busy or working hard, why, and who is behind it.
#include <algorithm>
#include <string>

#include "Core/Diagnosis/Diagnoser.h"

namespace kestrovane {

Verdict Diagnoser::verdict(const Vitals& vitals, const std::optional<PowerReading>& power,
                           const std::optional<Temperatures>& temps, const std::vector<OwnerActivity>& owners,
                           double busy) {
    // The share of the whole machine: 3.5 busy cores out of 8 give about 0.44, enough for hot. A
    // core count of zero is treated as one to keep the division valid.
    const double frac = busy / static_cast<double>(std::max<int64_t>(vitals.logicalCores, 1));
    const double watts = power ? power->chip() : 0.0;
    const bool throttled = vitals.thermal == ThermalState::serious || vitals.thermal == ThermalState::critical;

    HeatLevel level = HeatLevel::calm;
    // The tests run from mild to severe and later ones overwrite earlier ones, so the busy tests
    // must stay above the hot ones. A missing reading raises nothing.
    if (frac > 0.15 || watts > 8) level = HeatLevel::busy;
    if (temps && temps->cpu && *temps->cpu >= 60) level = HeatLevel::busy;
    if (frac > 0.4 || watts > 20 || throttled) level = HeatLevel::hot;
    if (temps && temps->cpuMax && *temps->cpuMax >= 85) level = HeatLevel::hot;

    // Candidates: the first four non-simulator owners by attribution order, and every simulator pooled as one.
    std::vector<Cause> candidates;
    std::vector<std::string> simKeys;
    double simCores = 0;
    size_t others = 0;
    for (const OwnerActivity& activity : owners) {
        if (activity.owner.kind == OwnerKind::simulator) {
            simKeys.push_back(activity.owner.historyKey());
            simCores += activity.cores();
        } else if (others < 4) {
            // Simulators do not use up these four places, as they are pooled below.
            ++others;
            candidates.push_back(Cause{activity.owner.causeName(), {activity.owner.historyKey()}, activity.cores()});
        }
    }
    if (!simKeys.empty()) {
        const std::string name = simKeys.size() == 1 ? "a simulator" : std::to_string(simKeys.size()) + " simulators";
        // The name is formed first because this call moves the keys away.
        candidates.push_back(Cause{name, std::move(simKeys), simCores});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Cause& a, const Cause& b) { return a.cores > b.cores; });
    // A cause needs 15% of the busy cores and at least 0.2 of a core. With 4 busy cores the bar is
    // 0.6, so causes at 1.8 and 0.9 both pass, and both are named since 1.8 is not more than half
    // of 4. With 1 busy core the floor of 0.2 applies.
    const double threshold = std::max(0.2, 0.15 * busy);
    std::vector<Cause> causes;
    for (Cause& cause : candidates) {
        if (cause.cores >= threshold) causes.push_back(std::move(cause));
    }
    if (causes.size() > 2) causes.resize(2);
    // A cause that carries more than half of the busy cores is named alone.
    if (causes.size() == 2 && causes[0].cores > 0.5 * busy) causes.resize(1);

    Verdict v;
    v.level = level;
    switch (level) {
        case HeatLevel::calm: v.headline = "Your Mac is calm"; break;
        case HeatLevel::busy: v.headline = "Your Mac is busy"; break;
        case HeatLevel::hot: v.headline = "Your Mac is working hard"; break;
    }
    // A calm verdict carries no causes, even when some passed the threshold.
    if (level == HeatLevel::calm) {
        v.reason = "Nothing is using much of the processor right now.";
    } else if (!causes.empty()) {
        v.reason = "Mostly because of " + causes[0].name;
        if (causes.size() == 2) v.reason += " and " + causes[1].name;
        v.reason += ".";
        // Moved only after the names have been read for the reason.
        v.causes = std::move(causes);
    } else {
        v.reason = "The work is spread across many small processes.";
    }
    return v;
}

}  // namespace kestrovane
