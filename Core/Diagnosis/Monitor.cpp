/*
 * Each pass reads the samplers in a fixed order and hands the readings to build(), which
 * attributes the processes to owners, runs the rules and fills a Report. measure() opens and
 * closes its own window around a blocking process sample, while tick() measures from wherever the
 * previous call left the samplers. Both use the same samplers and the same swap meter, whose state
 * carries over between calls, so the lock is held for a whole pass and build() relies on its
 * caller holding it.
 */
#include "Core/Diagnosis/Monitor.h"

#include <set>

#include "Core/Attribution/Attributor.h"
#include "Core/Attribution/Origin.h"
#include "Core/Attribution/SessionIndex.h"
#include "Core/Attribution/Simulators.h"
#include "Core/Attribution/VersionIndex.h"
#include "Core/Diagnosis/Diagnoser.h"
#include "Core/Text/Fmt.h"
#include "Core/Measurement/SystemCounters.h"

namespace kestrovane {

// The session index is built from the project index, so projects_ has to stay declared before
// sessions_ in the class: members are initialised in declaration order, whatever the order of this
// list.
Monitor::Monitor(Platform& platform, Sources sources)
    : platform_(platform),
      processes_(platform),
      power_(platform),
      coreLoad_(platform),
      gpu_(platform),
      connection_(sources.network ? std::make_unique<ConnectionMonitor>(platform) : nullptr),
      projects_(Origin::home(platform)),
      sessions_(platform, projects_),
      simulators_(Simulators::devicesFolder(platform), platform),
      words_(platform.environment().machineWords()),
      home_(Origin::home(platform)),
      os_(VersionIndex::os(platform)) {
    // One controller connection, shared by the thermometer and the fan reader.
    auto smc = std::make_shared<SMC>(platform);
    thermometer_ = std::make_unique<TemperatureSampler>(smc, platform);
    fans_ = std::make_unique<FanReader>(smc);
}

Monitor::~Monitor() = default;

bool Monitor::powerAvailable() const { return power_.isAvailable(); }

Report Monitor::measure(double seconds) {
    // Held through the sleep as well, so a tick from another thread waits until the window is over
    // instead of moving the samplers' starting points in the middle of it.
    std::lock_guard guard(lock_);
    // Prime the deltas that the process window does not cover by itself.
    (void)power_.sample();
    (void)coreLoad_.sample();
    // Only the swap counters of these vitals are kept (the rest is dropped), so only the memory is read.
    Vitals start;
    start.memory = MemoryBreakdown::read(platform_);
    // Gives the meter a starting point; the second update, in build(), then yields swap rates for
    // this window rather than for the time since some earlier pass.
    swap_.update(start, platform_.clock().now());
    if (connection_) (void)connection_->sample();

    // Blocks for the window, so it has to sit between the priming calls above and the closing
    // readings below.
    ProcessSample sample = processes_.sample(seconds);

    // Read right after the window and before build(), so the time spent on attribution does not
    // stretch the span these figures cover.
    const auto io = power_.sample();
    const auto cores = coreLoad_.sample();
    std::optional<NetworkStatus> status;
    if (connection_) status = connection_->sample();
    return build(std::move(sample), io, cores, status);
}

std::optional<Report> Monitor::tick(bool detailed) {
    std::lock_guard guard(lock_);
    // Tied to connection_, which is what makes the use of network_ further down valid: a status
    // exists only with a connection monitor, and by then the sampler has been made.
    if (connection_ && !network_) network_ = std::make_unique<NetworkSampler>(platform_);
    const auto io = power_.sample();
    const auto cores = coreLoad_.sample();
    std::optional<NetworkStatus> status;
    if (connection_) status = connection_->sample();
    std::optional<ProcessSample> sample = processes_.sample();
    // The power, core and connection samplers were read before this return, so a first tick primes
    // them along with the processes. Returning earlier would leave the next tick without their
    // starting points.
    if (!sample) return std::nullopt;

    if (status && status->connection) {
        std::optional<std::map<int32_t, double>> gpu;
        if (detailed) gpu = gpu_.sample();
        std::set<int32_t> living;
        // The end hint makes each insertion cheap when the pids arrive in ascending order; another
        // order is slower but gives the same set.
        for (const auto& [pid, activity] : sample->processes) living.insert(living.end(), pid);
        const auto traffic = network_->sample(living);
        *sample = adding(gpu, traffic, std::move(*sample));
    } else if (detailed) {
        const auto gpu = gpu_.sample();
        *sample = adding(gpu, std::nullopt, std::move(*sample));
    }
    return build(std::move(*sample), io, cores, status);
}

ProcessSample Monitor::adding(const std::optional<std::map<int32_t, double>>& gpu,
                              const std::optional<NetworkSampler::Rates>& network, ProcessSample sample) {
    // With neither map the sample goes back untouched, so figures that were not measured are not
    // turned into zeros.
    if (!gpu && !network) return sample;
    for (auto& [pid, activity] : sample.processes) {
        if (gpu) {
            const auto it = gpu->find(pid);
            activity.gpu = it == gpu->end() ? 0.0 : it->second;
        }
        if (network) {
            const auto it = network->find(pid);
            // The total holds both directions and the second field the upload alone: 3000 down and
            // 500 up give 3500 and 500.
            activity.networkBytesPerSec = it == network->end() ? 0.0 : it->second.down + it->second.up;
            activity.networkUpBytesPerSec = it == network->end() ? 0.0 : it->second.up;
        }
    }
    return sample;
}

Report Monitor::build(ProcessSample sample, const std::optional<PowerPair>& io,
                      const std::optional<std::vector<CoreLoad>>& cores,
                      const std::optional<NetworkStatus>& network) {
    Vitals vitals = Vitals::read(platform_);
    swap_.update(vitals, sample.takenAt);

    Attributor::Services services;
    services.simulators = &simulators_;
    services.versions = &versions_;
    services.home = home_;
    std::vector<OwnerActivity> owners = Attributor(sample.processes, sessions_, platform_, services).group();

    // Falls back to the processes' total when core loads are missing. The report gets the same
    // cores and sample, so its own busyCores() agrees with the figure the verdict was judged on.
    const double busy = Report::busyCores(cores.value_or(std::vector<CoreLoad>{}), sample);

    std::optional<Temperatures> temperatures = thermometer_->read();
    std::vector<double> fanSpeeds = fans_->speeds();
    SystemCounters counters = SystemCounters::read(sample, std::move(fanSpeeds), platform_);

    std::optional<PowerReading> power;
    std::optional<ClusterClocks> clocks;
    if (io) {
        power = io->first;
        clocks = io->second;
    }
    // The unit follows the user's locale as it is at this pass.
    const bool fahrenheit = Fmt::prefersFahrenheit(platform_.environment());
    std::vector<Diagnosis> diagnoses = Diagnoser::run(vitals, temperatures, owners, sample, fahrenheit, words_);
    Verdict verdict = Diagnoser::verdict(vitals, power, temperatures, owners, busy, words_);

    // The moves come last because the rules, the verdict and the counters above still read these
    // locals.
    Report report;
    report.vitals = std::move(vitals);
    report.power = power;
    report.temperatures = std::move(temperatures);
    report.owners = std::move(owners);
    report.sample = std::move(sample);
    report.cores = cores.value_or(std::vector<CoreLoad>{});
    report.clocks = clocks;
    report.counters = std::move(counters);
    report.diagnoses = std::move(diagnoses);
    report.verdict = std::move(verdict);
    report.network = network;
    report.words = words_;
    report.home = home_;
    report.os = os_;
    return report;
}

}  // namespace kestrovane
