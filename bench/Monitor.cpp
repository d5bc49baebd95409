// The cost of a measurement pass beyond its window: CPU time of this process (every thread) and wall time, for
// measure(seconds) and tick(detailed), on the live machine and on a fake platform with 2,000 (and 500)
// processes whose window sleep is instant. Goal: measure(2 s) with 500 processes under 30 ms of CPU, a tick
// under 15 ms.
#include <time.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "Core/Attribution/Attributor.h"
#include "Core/Attribution/Encyclopedia.h"
#include "Core/Attribution/Origin.h"
#include "Core/Attribution/SessionIndex.h"
#include "Core/Diagnosis/Diagnoser.h"
#include "Core/Text/Fmt.h"
#include "Core/Diagnosis/Monitor.h"
#include "Core/Measurement/SystemCounters.h"
#include "tests/helpers/FakePlatform.h"

using namespace kestrovane;

namespace {

// Sums the CPU time of all threads of this process, so sleeping adds nothing. The clock's seconds
// and nanoseconds are folded into milliseconds: 1 s and 500,000,000 ns give 1000 + 500 = 1500.
double processCPUms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The steady clock's epoch is arbitrary, so only the difference of two readings means anything. It
// does not jump when the system time is set.
double wallMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One entry per run in both lists, in the order of the runs.
struct Figures {
    std::vector<double> cpu;
    std::vector<double> wall;
};

// Takes a copy, because sorting would otherwise reorder the caller's runs. With an even count it
// returns the upper of the two middle values: 10 runs give v[5], the sixth smallest.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double maximum(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// Runs `pass` `runs` times; `window` is subtracted from the wall time (the sleep of a measure pass).
Figures timed(int runs, double windowMs, const std::function<void()>& pass,
              const std::function<void()>& between = nullptr) {
    Figures f;
    for (int i = 0; i < runs; ++i) {
        // Runs before the clocks are read, so the waiting or the advancing of the fake machine is
        // not charged to the pass.
        if (between) between();
        const double c0 = processCPUms();
        const double w0 = wallMs();
        pass();
        // The window is a nominal length, so this is only the time beyond it: a pass of 2035 ms
        // with a window of 2000 records 35. CPU time needs no such correction, as a sleeping
        // thread uses none.
        f.wall.push_back(wallMs() - w0 - windowMs);
        f.cpu.push_back(processCPUms() - c0);
    }
    return f;
}

// A goal of 0 means none and prints nothing. Only the CPU median is judged, and strictly: against
// a goal of 30, a median of 29.9 is met and 30.0 is missed.
void print(const std::string& what, const Figures& f, double goalMs = 0) {
    fmt::print("{:<58} CPU median {:7.2f} ms  max {:7.2f} ms | wall beyond window median {:7.2f} ms{}\n", what,
               median(f.cpu), maximum(f.cpu), median(f.wall),
               goalMs > 0 ? fmt::format("  (goal < {:.0f} ms CPU: {})", goalMs, median(f.cpu) < goalMs ? "met" : "MISSED")
                          : "");
}

// A platform whose window sleep is instant and advances every process's CPU time by its share.
class HookClock : public testing::FakeClock {
public:
    std::function<void(double)> onSleep;
    // The base clock sleeps first and the callback follows, so by the time the caller wakes, the
    // counters have moved by the same span.
    void sleep(double seconds) override {
        FakeClock::sleep(seconds);
        if (onSleep) onSleep(seconds);
    }
};

class BenchPlatform : public testing::FakePlatform {
public:
    HookClock hook;
    Clock& clock() override { return hook; }
};

struct FakeMachine {
    BenchPlatform platform;
    // Cores each process keeps busy, which is also the CPU seconds it gains per second of fake
    // time.
    std::map<int32_t, double> coresByPid;
    // Processes really loaded, which is below the limit when the fixture holds fewer.
    size_t count = 0;

    explicit FakeMachine(size_t limit) {
        std::ifstream in(std::string(KESTROVANE_FIXTURES) + "/attribution/sample-2000.json");
        // A file that is absent or malformed makes the parser throw, and at() throws on a missing
        // key, so a broken fixture ends the benchmark instead of timing an empty machine.
        const auto doc = nlohmann::json::parse(in);
        platform.environmentFake.home = doc.at("home").get<std::string>();
        platform.processesFake.responsibleLookup = true;
        platform.machineFake.activeProcessors = 10;
        platform.machineFake.ticks = std::vector<CPUTickCounters>(10, CPUTickCounters{});
        for (const auto& p : doc.at("processes")) {
            // Keeps the first entries in file order, so the 500-process machine is a prefix of the
            // 2,000-process one.
            if (count == limit) break;
            ProcRecord r;
            r.pid = p.at("pid").get<int32_t>();
            r.ppid = p.at("ppid").get<int32_t>();
            r.path = p.at("path").get<std::string>();
            r.uid = 501;
            r.state.assign(1, 'S');  // (a plain literal assignment trips a GCC 12 -Wrestrict false positive)
            r.residentBytes = 50 << 20;
            r.ageSeconds = 3600;
            // The same start as the usage record below; advance() adds equal amounts to both, so
            // the two readings of a process stay in step.
            r.cpuSeconds = 10;
            coresByPid[r.pid] = p.at("cores").get<double>();
            platform.processesFake.put(r);
            DarwinProc::Usage u;
            u.cpuSeconds = 10;
            u.footprint = 40 << 20;
            u.wakeups = 100;
            platform.processesFake.usages[r.pid] = u;
            // These keys are optional. The check must come first, because operator[] on a const
            // JSON object may not be used with an absent key.
            if (p.contains("args")) platform.processesFake.argumentLists[r.pid] = p["args"];
            if (p.contains("cwd")) platform.processesFake.workingDirectories[r.pid] = p["cwd"];
            if (p.contains("responsible"))
                platform.processesFake.responsible[r.pid] = p["responsible"].get<int32_t>();
            ++count;
        }
        // The callback holds this object's address, so a FakeMachine must stay where it was built;
        // a copy or a move would go on advancing the old one.
        platform.hook.onSleep = [this](double seconds) { advance(seconds); };
    }

    void advance(double seconds) {
        for (auto& r : *platform.processesFake.table) {
            // A process at 0.5 cores gains 1.0 CPU second over a 2 s window.
            const double c = coresByPid[r.pid] * seconds;
            r.cpuSeconds += c;
            r.ageSeconds += seconds;
            auto& u = platform.processesFake.usages[r.pid];
            u.cpuSeconds += c;
            *u.wakeups += 10;
        }
        for (auto& t : *platform.machineFake.ticks) {
            // Each processor gets 30 user and 70 idle ticks per second, whatever the processes
            // use: 2 s add 60 and 140, which is 30% busy. The cast drops fractions.
            t.user += static_cast<uint32_t>(seconds * 30);
            t.idle += static_cast<uint32_t>(seconds * 70);
        }
    }
    void wait(double seconds) {
        // Names the base sleep to bypass the callback. Going through the hook would advance the
        // counters there and again on the next line, 4 s of activity for 2 s of time.
        platform.hook.FakeClock::sleep(seconds);
        advance(seconds);
    }
};

void fakeScenario(size_t processes) {
    FakeMachine machine(processes);
    Monitor monitor(machine.platform);
    const std::string n = std::to_string(machine.count);
    // Has to come before the other passes, which reuse this monitor. With a single run the median
    // and the maximum are the same figure.
    print("fake " + n + " procs: first measure(2 s) (cold caches)", timed(1, 0, [&] { (void)monitor.measure(2.0); }));
    // The window is 0 because the fake sleep takes no real time. Goals apply up to 500 processes;
    // the larger machine passes 0 and prints figures alone.
    print("fake " + n + " procs: measure(2 s)", timed(15, 0, [&] { (void)monitor.measure(2.0); }),
          processes <= 500 ? 30 : 0);
    (void)monitor.tick(false);
    // The untimed tick above gives the first timed one a predecessor, and each wait puts two
    // seconds of activity between ticks.
    print("fake " + n + " procs: tick(detailed: false)",
          timed(15, 0, [&] { (void)monitor.tick(false); }, [&] { machine.wait(2.0); }), processes <= 500 ? 15 : 0);
    print("fake " + n + " procs: tick(detailed: true)",
          timed(15, 0, [&] { (void)monitor.tick(true); }, [&] { machine.wait(2.0); }), processes <= 500 ? 15 : 0);

    // Where a pass goes: its main stages alone, on the same processes.
    ProcessSampler sampler(machine.platform);
    print("  stage: ProcessSampler.sample(over: 2 s)", timed(15, 0, [&] { (void)sampler.sample(2.0); }));
    // One sample is kept so that the stages below all work on the same input.
    const ProcessSample sample = sampler.sample(2.0);
    ProjectIndex projects(machine.platform.environmentFake.home.value_or("/"));
    SessionIndex sessions(machine.platform, projects);
    (void)Attributor(sample.processes, sessions, machine.platform).group();
    // Filled by the timed runs, the last one staying, and then read by the diagnosis stage; the
    // same goes for the vitals, so these stages must keep their order.
    std::vector<OwnerActivity> owners;
    print("  stage: Attributor.group()",
          timed(15, 0, [&] { owners = Attributor(sample.processes, sessions, machine.platform).group(); }));
    Vitals vitals;
    print("  stage: Vitals.read()", timed(15, 0, [&] { vitals = Vitals::read(machine.platform); }));
    print("  stage: Diagnoser.run + verdict", timed(15, 0, [&] {
              auto d = Diagnoser::run(vitals, std::nullopt, owners, sample, false, MachineWords::forLinux());
              auto v = Diagnoser::verdict(vitals, std::nullopt, std::nullopt, owners, 3.0, MachineWords::forLinux());
              (void)d;
              (void)v;
          }));
}

void liveScenario() {
    // The real machine.
    const std::unique_ptr<Platform> real = makeSystemPlatform();
    // The owning pointer is declared first and so destroyed last, after the monitor and samplers
    // that were given this reference.
    Platform& platform = *real;
    Monitor monitor(platform);
    Report report = monitor.measure(2.0);  // the first pass also loads the process-wide caches
    fmt::print("live machine: {} processes, {} logical cores, {} owners; busy {} cores ({}), verdict {} \"{}\"\n",
               report.sample.processes.size(), report.vitals.logicalCores, report.owners.size(),
               Fmt::cores(report.busyCores()), Fmt::cpuPercent(report.busyCores(), report.vitals.logicalCores),
               caseName(report.verdict.level), report.verdict.reason);
    for (size_t i = 0; i < report.owners.size() && i < 5; ++i) {
        fmt::print("  owner {}: {} ({}) {} cores\n", i + 1, report.owners[i].owner.name, report.owners[i].owner.id,
                   Fmt::cores(report.owners[i].cores()));
    }
    // The 2000 ms must match the 2.0 s passed to measure(); changing one alone shifts the wall
    // figure by the difference.
    print("live: measure(2 s)", timed(5, 2000, [&] { report = monitor.measure(2.0); }), 30);

    // Where a live pass goes.
    ProcessSampler sampler(platform);
    print("  stage: ProcessSampler.sample(over: 0.2 s)", timed(5, 200, [&] { (void)sampler.sample(0.2); }));
    const ProcessSample sample = sampler.sample(0.2);
    ProjectIndex projects(Origin::home(platform));
    SessionIndex sessions(platform, projects);
    print("  stage: Attributor.group()",
          timed(5, 0, [&] { (void)Attributor(sample.processes, sessions, platform).group(); }));
    print("  stage: Vitals.read()", timed(5, 0, [&] { (void)Vitals::read(platform); }));
    // Like the samplers below, built outside the timed call, so its construction is not in the
    // figure.
    TemperatureSampler thermometer(platform);
    print("  stage: TemperatureSampler.read()", timed(5, 0, [&] { (void)thermometer.read(); }));
    FanReader fans(platform);
    // The fan speeds are read inside the timed call, so their cost counts in this stage.
    print("  stage: fans + SystemCounters.read()",
          timed(5, 0, [&] { (void)SystemCounters::read(sample, fans.speeds(), platform); }));
    CPULoadSampler coreLoad(platform);
    print("  stage: CPULoadSampler.sample()", timed(5, 0, [&] { (void)coreLoad.sample(); }));
    PowerSampler power(platform);
    print("  stage: PowerSampler.sample()", timed(5, 0, [&] { (void)power.sample(); }));
    ConnectionMonitor connection(platform);
    print("  stage: ConnectionMonitor.sample()", timed(5, 0, [&] { (void)connection.sample(); }));
    GPUSampler gpu(platform);
    print("  stage: GPUSampler.sample()", timed(5, 0, [&] { (void)gpu.sample(); }));
    NetworkSampler network(platform);
    print("  stage: NetworkSampler.sample(living:)", timed(5, 0, [&] { (void)network.sample(std::nullopt); }));
    (void)monitor.tick(false);
    // The live machine has to be given real time between ticks; the sleep runs outside the clocks,
    // so ten runs take over ten seconds but none of it shows in the figures.
    print("live: tick(detailed: false), 1 s apart",
          timed(10, 0, [&] { (void)monitor.tick(false); },
                [] { std::this_thread::sleep_for(std::chrono::seconds(1)); }),
          15);
    print("live: tick(detailed: true), 1 s apart",
          timed(10, 0, [&] { (void)monitor.tick(true); },
                [] { std::this_thread::sleep_for(std::chrono::seconds(1)); }),
          15);
}

}  // namespace

int main(int argc, char** argv) {
    // Recognised only as the first argument; anything else runs the live part too.
    const bool fakeOnly = argc > 1 && std::string(argv[1]) == "--fake-only";
    // Called ahead of all timing, so whatever its first use costs stays out of the first pass.
    Encyclopedia::shared();
    fakeScenario(2000);
    fakeScenario(500);
    if (!fakeOnly) liveScenario();
    // The exit status is 0 whether goals are met or missed; only the printed lines tell.
    return 0;
}
