/*
 * Compares two snapshots and turns what differs into short weighted sentences. One pass over the
 * newer owners finds those that became busy or grew, a second over the older owners finds those
 * that stopped or calmed down, and the chip's temperature and thermal level follow. Each finding
 * goes into one list with a weight on a common scale, roughly cores, which is sorted and cut only
 * at the end.
 */
#include "Core/History/SinceDiff.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Core/Text/Fmt.h"
#include "Core/Support/Checked.h"
#include "Core/Support/Hashing.h"

namespace kestrovane {

namespace {

constexpr double busy = 0.3;        // cores from which an owner's change is worth a line
constexpr double present = 0.05;    // cores below which an owner counts as not running (as in the snapshot)
constexpr double minTemperatureStep = 5;  // degrees Celsius

}  // namespace

std::vector<SinceChange> SinceDiff::changes(const LookSnapshot& old, const LookSnapshot& now,
                                            const std::unordered_map<std::string, double>& ages, std::size_t limit,
                                            std::int64_t logicalCores, const MachineWords& words) {
    const auto share = [logicalCores](double cores) { return Fmt::cpuPercent(cores, logicalCores); };
    const double elapsed = now.date.since(old.date);
    std::vector<SinceChange> out;

    // The negated comparison also skips a NaN reading.
    for (const auto& [key, entry] : now.owners) {
        const double n = entry.cores;
        if (!(n >= busy)) continue;
        const LookSnapshot::Entry* before = old.owners.find(key);
        if (!before || before->cores < present) {
            const auto age = ages.find(key);
            // A start is claimed only if the owner is younger than the gap between the snapshots:
            // with 3600 s elapsed, an age of 600 s reads "started", while 7200 s or an unknown age
            // reads "got busy".
            if (age != ages.end() && elapsed > age->second) {
                out.push_back({entry.name, "started " + Fmt::duration(age->second) + " ago", n + 1});
            } else {
                out.push_back({entry.name, "got busy (" + share(n) + " CPU)", n + 1});
            }
            continue;
        }
        const double o = before->cores;
        // Both tests must hold: 0.2 to 0.6 cores is reported, 0.1 to 0.4 is not, since it stays
        // under 0.5.
        if (n >= 3 * o && n >= 0.5) {
            out.push_back({entry.name, "went from " + share(o) + " to " + share(n) + " CPU", n});
        }
    }

    for (const auto& [key, entry] : old.owners) {
        const double o = entry.cores;
        if (!(o >= busy)) continue;
        const LookSnapshot::Entry* after = now.owners.find(key);
        if (!after) {
            out.push_back({entry.name, "stopped", o});
            continue;
        }
        const double n = after->cores;
        // A drop from 0.3 to 0.09 counts, one from 0.9 to 0.25 does not. The factor 0.8 ranks it
        // below an owner of equal size that stopped.
        if (n < o / 3 && n < 0.2) out.push_back({entry.name, "settled down", 0.8 * o});
    }

    if (old.temperature && now.temperature) {
        const double d = *now.temperature - *old.temperature;
        if (std::abs(d) >= minTemperatureStep) {
            // Rounding halves away from zero is symmetric, so the magnitude rounds alone.
            if (const auto magnitude = roundedInt<std::int64_t>(std::abs(d))) {
                out.push_back({"Chip", (d > 0 ? "+" : "\u2212") + std::to_string(*magnitude) + " \u00b0C",
                               static_cast<double>(*magnitude) / 5});
            }
        }
    }

    const int t0 = old.thermal;
    const int t1 = now.thermal;
    // Only crossing between levels 1 and 2 is worded; a move from 2 to 3 adds nothing.
    if (t1 >= 2 && t0 <= 1) {
        out.push_back({words.systemName, "started slowing the chip to cool it", 10});
    } else if (t1 <= 1 && t0 >= 2) {
        out.push_back({words.systemName, "stopped slowing the chip down", 2});
    }

    std::stable_sort(out.begin(), out.end(), [](const SinceChange& a, const SinceChange& b) { return a.weight > b.weight; });
    if (out.size() > limit) out.resize(limit);
    return out;
}

}  // namespace kestrovane

// Covers the same three fields that equality compares, so a field added to the struct should be
// considered here too.
std::size_t std::hash<kestrovane::SinceChange>::operator()(const kestrovane::SinceChange& c) const noexcept {
    return kestrovane::hashFields(c.subject, c.text, c.weight);
}
