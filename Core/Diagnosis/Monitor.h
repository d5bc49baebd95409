#pragma once
// The spine of every answer: owns one of each live sampler and turns one measurement pass into a Report.
// No sampler owns a timer or a thread; the monitor calls them in a fixed order under one lock per pass.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Core/Attribution/SessionIndex.h"
#include "Core/Attribution/Simulators.h"
#include "Core/Attribution/VersionIndex.h"
#include "Core/Diagnosis/Report.h"
#include "Core/Measurement/ConnectionMonitor.h"
#include "Core/Measurement/CoreLoad.h"
#include "Core/Measurement/GPUSampler.h"
#include "Core/Measurement/NetworkSampler.h"
#include "Core/Measurement/PowerSampler.h"
#include "Core/Measurement/ProcessSampler.h"
#include "Core/Measurement/SMC.h"
#include "Core/Measurement/TemperatureSampler.h"
#include "Core/Measurement/Vitals.h"
#include "Platform/Platform.h"

namespace kestrovane {


class Monitor {
public:
    // A network rate (bytes per second) above which a caller may treat the network as busy.
    static constexpr double busyNetwork = 250000;

    // What the monitor follows besides the processes and the machine.
    struct Sources {
        // The network connection: its path monitor runs on a thread of its own from construction on. A caller
        // that reports no network (one answer of the command-line program) leaves it out: the reports then have
        // no network status and ticks no per-process network figures.
        bool network = true;
    };

    // Creates every sampler; nothing is measured yet. A sampler that cannot reach its platform source stays
    // unavailable; construction never fails.
    explicit Monitor(Platform& platform) : Monitor(platform, Sources{}) {}
    Monitor(Platform& platform, Sources sources);
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Whether power by component can be measured.
    bool powerAvailable() const;

    // One blocking pass over a window of about `seconds` (the lock is held throughout, the sleep included).
    // Never per-process GPU or network figures.
    Report measure(double seconds);
    // The activity since the previous tick; absent on the first call, which only primes the samplers. Adds
    // per-process network rates while a connection is up, and per-process GPU use when `detailed`.
    std::optional<Report> tick(bool detailed);

    // Merges per-process GPU use (GPU-seconds per second) and network rates into every activity of the sample:
    // a present map gives every process its figure, 0 for pids the map lacks; absent maps change nothing.
    static ProcessSample adding(const std::optional<std::map<int32_t, double>>& gpu,
                                const std::optional<NetworkSampler::Rates>& network, ProcessSample sample);

private:
    using PowerPair = std::pair<PowerReading, std::optional<ClusterClocks>>;

    // Turns the readings of one pass into a report; called with lock_ held.
    Report build(ProcessSample sample, const std::optional<PowerPair>& io,
                 const std::optional<std::vector<CoreLoad>>& cores, const std::optional<NetworkStatus>& network);

    Platform& platform_;
    ProcessSampler processes_;
    PowerSampler power_;
    std::unique_ptr<TemperatureSampler> thermometer_;
    CPULoadSampler coreLoad_;
    std::unique_ptr<FanReader> fans_;
    GPUSampler gpu_;
    // Made by the first tick: a measuring pass never uses network figures, and building the sampler queues a
    // socket dump of the whole machine.
    std::unique_ptr<NetworkSampler> network_;
    // Absent when the network is left out.
    std::unique_ptr<ConnectionMonitor> connection_;
    std::mutex lock_;
    SwapMeter swap_;
    // What attribution consults, kept from pass to pass.
    ProjectIndex projects_;
    SessionIndex sessions_;
    Simulators simulators_;
    VersionIndex versions_;
    // The machine's words, the home folder and the system's version line, read once from the platform and
    // carried by every report.
    MachineWords words_;
    std::string home_;
    std::string os_;
};

}  // namespace kestrovane
