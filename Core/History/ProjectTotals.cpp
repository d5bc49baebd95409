/*
 * Adds up recorded CPU and energy use per project folder, with a breakdown by contributor. One
 * pass over the buckets accumulates running sums, and a second turns them into results, dropping
 * tiny projects and sorting both levels by core-hours. Battery minutes are derived later, on
 * request, from a finished result.
 */
#include "Core/History/ProjectTotals.h"

#include <algorithm>
#include <cmath>

#include "Core/Support/Hashing.h"
#include "Core/Support/OrderedMap.h"

namespace kestrovane {

namespace {

constexpr double minCoreHours = 0.01;

}  // namespace

// With 10 Wh used and a capacity of 50 Wh this gives 12 minutes. The negated test also turns away
// a NaN capacity.
std::optional<double> ProjectUsage::batteryMinutes(std::optional<double> capacityWh) const {
    if (!wattHours || !capacityWh || !(*capacityWh > 0)) return std::nullopt;
    return *wattHours / *capacityWh * 60;
}

std::vector<ProjectUsage> ProjectTotals::since(Date start, const std::vector<Bucket>& buckets) {
    struct Running {
        double coreHours = 0;
        double wattHours = 0;
        // Tells a measured total of 0 Wh from no measurement at all.
        bool hasWatts = false;
        OrderedMap<double> sources;  // contributor name -> core-hours
    };
    OrderedMap<Running> projects;
    for (const Bucket& b : buckets) {
        // A bucket counts by its start alone: one that began earlier is left out whole, even if it
        // reaches past the moment.
        if (b.start < start) continue;
        for (const OwnerShare& share : b.owners) {
            if (!share.project) continue;
            // Two cores over 900 seconds make 0.5 core-hours.
            const double h = share.cores * b.seconds / 3600;
            // A record that carries a number that is not one adds nothing rather than spoiling the whole project.
            if (!std::isfinite(h)) continue;
            Running& total = projects[*share.project];
            total.coreHours += h;
            if (share.watts) {
                const double wh = *share.watts * b.seconds / 3600;
                // Unusable watts lose only the energy; the core-hours of the same share still
                // count.
                if (std::isfinite(wh)) {
                    total.wattHours += wh;
                    total.hasWatts = true;
                }
            }
            // Shares with the same name merge into one contributor.
            total.sources[share.name] += h;
        }
    }

    std::vector<ProjectUsage> result;
    for (auto& [project, total] : projects) {
        if (!(total.coreHours >= minCoreHours)) continue;
        ProjectUsage usage;
        usage.project = project;
        usage.coreHours = total.coreHours;
        if (total.hasWatts) usage.wattHours = total.wattHours;
        for (const auto& [name, coreHours] : total.sources) usage.sources.push_back({name, coreHours});
        // Contributors with equal core-hours keep the order in which the map yields them.
        std::stable_sort(usage.sources.begin(), usage.sources.end(),
                         [](const ProjectUsage::Source& a, const ProjectUsage::Source& b) { return a.coreHours > b.coreHours; });
        result.push_back(std::move(usage));
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const ProjectUsage& a, const ProjectUsage& b) { return a.coreHours > b.coreHours; });
    return result;
}

}  // namespace kestrovane

std::size_t std::hash<kestrovane::ProjectUsage::Source>::operator()(const kestrovane::ProjectUsage::Source& s) const noexcept {
    return kestrovane::hashFields(s.name, s.coreHours);
}

std::size_t std::hash<kestrovane::ProjectUsage>::operator()(const kestrovane::ProjectUsage& u) const noexcept {
    return kestrovane::hashFields(u.project, u.coreHours, u.wattHours, u.sources);
}
