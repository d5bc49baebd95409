// The history record of one reading.
#include <algorithm>
#include <tuple>

#include "Core/Attribution/Origin.h"
#include "Core/Attribution/VersionIndex.h"
#include "Core/Diagnosis/Report.h"
#include "Core/History/Bucket.h"

namespace kestrovane {

namespace {

// The totals are the interface's own counts, while the owners hold estimates, so the owners' sum
// can fall short of the totals.
struct NetworkShares {
    double down = 0;
    double up = 0;
    std::vector<NetShare> owners;
};

// Each owner's bytes estimated from its rates over the interface's interval, scaled down (never up) so the
// owners do not add up to more than the interface counted.
std::optional<NetworkShares> networkShares(const Report& report) {
    // Without a throughput reading there is no result at all, which the constructor keeps apart
    // from a measured zero.
    if (!report.network || !report.network->throughput) return std::nullopt;
    const Throughput& throughput = *report.network->throughput;
    // The throughput's own interval, not the sample's: the byte counts were taken over it, so the
    // estimates must cover the same time.
    const double t = throughput.seconds;
    const double D = static_cast<double>(throughput.downBytes);
    const double U = static_cast<double>(throughput.upBytes);

    // Points into report.owners, which outlives this call. r covers both directions and u the
    // upload part, so r - u is the download rate.
    struct Active {
        const OwnerActivity* owner;
        double r;
        double u;
    };
    std::vector<Active> active;
    double downRates = 0;
    double upRates = 0;
    for (const OwnerActivity& o : report.owners) {
        const auto rate = o.networkBytesPerSec();
        // Written as a negation so that a NaN rate is skipped too and cannot spoil the sums.
        if (!rate || !(*rate > 0)) continue;
        const double u = o.networkUpBytesPerSec().value_or(0.0);
        active.push_back({&o, *rate, u});
        downRates += *rate - u;  // not clipped per owner
        upRates += u;
    }
    const double estimatedDown = downRates * t;
    const double estimatedUp = upRates * t;
    // With 600 bytes counted and 1000 estimated the scale is 0.6; with 1500 counted it stays 1 and
    // 500 bytes go to no owner. An estimate of zero gives 0 rather than a division by zero.
    const double downScale = estimatedDown > 0 ? std::min(1.0, D / estimatedDown) : 0.0;
    const double upScale = estimatedUp > 0 ? std::min(1.0, U / estimatedUp) : 0.0;

    NetworkShares shares{D, U, {}};
    for (const Active& a : active) {
        const double down = std::max(0.0, a.r - a.u) * t * downScale;
        const double up = a.u * t * upScale;
        // An owner whose scaled bytes are zero in both directions is left out, as when the
        // interface counted nothing.
        if (down + up > 0) shares.owners.emplace_back(a.owner->owner.historyKey(), a.owner->owner.causeName(), down, up);
    }
    return shares;
}

}  // namespace

Bucket::Bucket(const Report& report, std::optional<std::uint64_t> memoryUsedBytes) {
    const double s = report.sample.interval;
    start = report.sample.takenAt;
    seconds = s;
    cores = report.busyCores();
    // One reading has a single value, so it is both mean and peak; they part only when
    // BucketAccumulator folds several records.
    peakCores = cores;
    if (report.power) {
        const PowerReading& p = *report.power;
        chipWatts = p.cpu + p.gpu + p.neuralEngine + p.memory;
        systemWatts = p.system;
        cpuWatts = p.cpu;
        gpuWatts = p.gpu;
        memoryWatts = p.memory;
    }
    if (report.temperatures) {
        temperature = report.temperatures->cpu;
        peakTemperature = report.temperatures->cpuMax;
    }
    if (memoryUsedBytes) memoryUsed = static_cast<double>(*memoryUsedBytes);
    thermal = thermalLevel(report.vitals.thermal);

    std::vector<OwnerShare> shares;
    const std::string& home = report.home;
    for (const OwnerActivity& o : report.owners) {
        const double c = o.cores();
        // The threshold itself is kept; the negated test also drops NaN.
        if (!(c >= minOwnerCores)) continue;
        OwnerShare share;
        share.id = o.owner.historyKey();
        share.name = o.owner.causeName();
        share.cores = c;
        share.watts = measuredWatts(o.processes);
        share.version = o.owner.version;
        if (o.owner.project) share.project = Origin::abbreviate(*o.owner.project, home);
        shares.push_back(std::move(share));
    }
    owners = keep(std::move(shares));

    os = report.os;
    if (report.vitals.memoryAvailablePercent) memoryAvailable = static_cast<double>(*report.vitals.memoryAvailablePercent);
    // Pressure counts for the whole interval: a 5-second reading under warning gives 5, a normal
    // one 0. Unknown sets nothing, so an unmeasured state is not recorded as no pressure.
    switch (report.vitals.memoryPressure) {
        case MemoryPressure::warning:
        case MemoryPressure::critical: memoryTightSeconds = s; break;
        case MemoryPressure::normal: memoryTightSeconds = 0.0; break;
        case MemoryPressure::unknown: break;
    }
    swapUsed = static_cast<double>(report.vitals.swapUsed);
    // Stored as an amount, not a rate, so that records can be added up: 200 per second over 5
    // seconds gives 1000.
    if (report.vitals.swapOutRate) swappedOut = *report.vitals.swapOutRate * s;

    std::vector<MemoryShare> holders;
    holders.reserve(report.owners.size());
    // No minimum is applied here, unlike for cores: keepMemory receives every owner.
    for (const OwnerActivity& o : report.owners) {
        holders.emplace_back(o.owner.historyKey(), o.owner.causeName(), static_cast<double>(o.memoryBytes()));
    }
    memory = keepMemory(std::move(holders));

    // The three network fields are set together or not at all; the owner list may be empty beside
    // measured totals.
    if (auto net = networkShares(report)) {
        netDown = net->down;
        netUp = net->up;
        network = std::move(net->owners);
    }
}

}  // namespace kestrovane
