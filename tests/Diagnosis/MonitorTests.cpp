#include "Core/Diagnosis/Monitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "Platform/Linux/LinuxPlatform.h"
#include "tests/helpers/ChildClock.h"
#include "tests/helpers/FakePlatform.h"

namespace kestrovane {
namespace monitorTests {

// A fake clock that lets the test change the machine while a pass sleeps through its window.
class HookClock : public testing::FakeClock {
public:
    std::function<void(double)> onSleep;
    void sleep(double seconds) override {
        FakeClock::sleep(seconds);
        if (onSleep) onSleep(seconds);
    }
};

class RigPlatform : public testing::FakePlatform {
public:
    HookClock hook;
    Clock& clock() override { return hook; }
};

ProcRecord record(int32_t pid, int32_t ppid, const std::string& path, double cpuSeconds) {
    ProcRecord r;
    r.pid = pid;
    r.ppid = ppid;
    r.uid = 501;
    r.state = "R";
    r.residentBytes = 100 << 20;
    r.cpuSeconds = cpuSeconds;
    r.ageSeconds = 600;
    r.path = path;
    return r;
}

constexpr int32_t busyPid = 100;
constexpr int32_t idlePid = 200;

// Eight logical CPUs, a busy app at `busyCores`, an idle tool; everything else absent.
struct Rig {
    RigPlatform platform;
    double busyCores = 3.0;

    Rig() {
        platform.machineFake.activeProcessors = 8;
        platform.processesFake.put(record(1, 0, "/sbin/launchd", 50));
        platform.processesFake.put(record(busyPid, 1, "/Applications/Busy.app/Contents/MacOS/Busy", 100));
        platform.processesFake.put(record(idlePid, 1, "/usr/local/bin/idler", 1));
        platform.hook.onSleep = [this](double seconds) { advance(seconds); };
    }

    // The processes' CPU time (and the per-core ticks, when set) grow as `seconds` pass.
    void advance(double seconds) {
        for (auto& r : *platform.processesFake.table) {
            if (r.pid == busyPid) r.cpuSeconds += busyCores * seconds;
            r.ageSeconds += seconds;
        }
        if (auto& ticks = platform.machineFake.ticks) {
            const auto t = static_cast<uint32_t>(seconds * 100);
            for (size_t i = 0; i < ticks->size(); ++i) {
                if (i < 6) {
                    (*ticks)[i].user += t;
                } else {
                    (*ticks)[i].idle += t;
                }
            }
        }
    }
    // Time passing between ticks, outside any pass.
    void wait(double seconds) {
        platform.hook.FakeClock::sleep(seconds);
        advance(seconds);
    }
};

const OwnerActivity* ownerWith(const Report& report, int32_t pid) {
    for (const auto& o : report.owners) {
        for (const auto& p : o.processes) {
            if (p.record.pid == pid) return &o;
        }
    }
    return nullptr;
}

TEST(Monitor, MeasureWithoutOptionalSourcesStillBuildsAReport) {
    Rig rig;
    Monitor monitor(rig.platform);
    EXPECT_FALSE(monitor.powerAvailable());
    const Report report = monitor.measure(2.0);

    EXPECT_DOUBLE_EQ(report.sample.interval, 2.0);
    EXPECT_FALSE(report.power.has_value());
    EXPECT_FALSE(report.clocks.has_value());
    EXPECT_FALSE(report.temperatures.has_value());
    EXPECT_TRUE(report.cores.empty());
    EXPECT_FALSE(report.vitals.swapInRate.has_value());
    ASSERT_TRUE(report.network.has_value());
    EXPECT_FALSE(report.network->connection.has_value());
    for (const auto& [pid, p] : report.sample.processes) {
        EXPECT_FALSE(p.gpu.has_value());
        EXPECT_FALSE(p.networkBytesPerSec.has_value());
        EXPECT_FALSE(p.networkUpBytesPerSec.has_value());
    }
    // Without per-core load the busy number is the processes' own.
    EXPECT_DOUBLE_EQ(report.busyCores(), 3.0);
    ASSERT_FALSE(report.owners.empty());
    EXPECT_EQ(report.owners.front().owner.id, "app:Busy");
    EXPECT_DOUBLE_EQ(report.owners.front().cores(), 3.0);
    EXPECT_EQ(report.verdict.level, HeatLevel::busy);  // 3 of 8 cores
    ASSERT_EQ(report.verdict.causes.size(), 1u);
    EXPECT_EQ(report.verdict.causes[0].name, "Busy");
    bool pegged = false;
    for (const auto& d : report.diagnoses) pegged = pegged || d.id == "pegged:100";
    EXPECT_TRUE(pegged);
}

// A pass reads the swap counters before its window, so the pass itself carries swap rates.
TEST(Monitor, MeasureCarriesSwapRatesOverItsWindow) {
    Rig rig;
    rig.platform.machineFake.vm = VMPageCounts{.pageSize = 4096, .swapins = 100, .swapouts = 40};
    rig.platform.hook.onSleep = [&rig](double seconds) {
        rig.advance(seconds);
        rig.platform.machineFake.vm->swapins += 10;
    };
    Monitor monitor(rig.platform);
    const Report report = monitor.measure(2.0);
    ASSERT_TRUE(report.vitals.swapInRate.has_value());
    EXPECT_DOUBLE_EQ(*report.vitals.swapInRate, 10 * 4096 / 2.0);
    EXPECT_DOUBLE_EQ(report.vitals.swapOutRate.value_or(-1), 0.0);
}

TEST(Monitor, VerdictUsesPerCoreLoadWhenMeasured) {
    Rig rig;
    rig.platform.machineFake.ticks = std::vector<CPUTickCounters>(8, CPUTickCounters{1000, 0, 1000, 0});
    Monitor monitor(rig.platform);
    const Report report = monitor.measure(2.0);
    ASSERT_EQ(report.cores.size(), 8u);
    EXPECT_NEAR(report.busyCores(), 6.0, 1e-9);
    EXPECT_NEAR(report.processCores(), 3.0, 1e-9);
    EXPECT_EQ(report.verdict.level, HeatLevel::hot);  // 6 of 8 cores by the per-core counters
    EXPECT_EQ(report.verdict.headline, "Your Mac is working hard");
}

TEST(Monitor, FirstTickIsAbsentAndPrimesTheSamplers) {
    Rig rig;
    rig.platform.machineFake.ticks = std::vector<CPUTickCounters>(8, CPUTickCounters{});
    Monitor monitor(rig.platform);
    EXPECT_FALSE(monitor.tick(false).has_value());
    rig.wait(5.0);
    const auto report = monitor.tick(false);
    ASSERT_TRUE(report.has_value());
    EXPECT_DOUBLE_EQ(report->sample.interval, 5.0);
    EXPECT_EQ(report->cores.size(), 8u);  // the per-core sampler was primed by the first tick
    EXPECT_NEAR(report->busyCores(), 6.0, 1e-9);
}

TEST(Monitor, OnlyATickStartsTheSocketStatistics) {
    // A measuring pass never gives network figures, and the socket statistics dump the whole machine's sockets.
    // The statistics open on their own queue: give it time either way.
    Rig rig;
    rig.platform.networkFake.socketStatsAvailable = true;
    const auto openWithin = [&](double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!rig.platform.networkFake.sessionOpen() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return rig.platform.networkFake.sessionOpen();
    };
    Monitor monitor(rig.platform);
    (void)monitor.measure(1.0);
    EXPECT_FALSE(openWithin(0.5));
    (void)monitor.tick(false);
    EXPECT_TRUE(openWithin(10));
}

TEST(Monitor, WithoutTheNetworkFollowsNoConnection) {
    // An answer that reports no network starts no path monitor (a thread) and no socket statistics, and its
    // reports say nothing of a network they did not measure, even while a connection is up.
    Rig rig;
    rig.platform.networkFake.socketStatsAvailable = true;
    NetworkPath path;
    path.status = NetworkPath::Status::satisfied;
    path.availableInterfaces = {{"en0", NetworkInterface::Type::wiredEthernet}};
    rig.platform.networkFake.initialPath = path;
    Monitor monitor(rig.platform, {.network = false});
    const Report measured = monitor.measure(1.0);
    EXPECT_FALSE(measured.network.has_value());
    rig.wait(2.0);
    const auto ticked = monitor.tick(false);
    ASSERT_TRUE(ticked.has_value());
    EXPECT_FALSE(ticked->network.has_value());
    for (const auto& [pid, p] : ticked->sample.processes) EXPECT_FALSE(p.networkBytesPerSec.has_value());
    EXPECT_EQ(rig.platform.networkFake.monitorsStarted, 0);
    EXPECT_FALSE(rig.platform.networkFake.sessionOpen());
    EXPECT_DOUBLE_EQ(measured.busyCores(), 3.0);
}

TEST(Monitor, TickAfterMeasureCoversTheTimeSinceTheMeasure) {
    Rig rig;
    Monitor monitor(rig.platform);
    (void)monitor.measure(1.0);
    rig.wait(3.0);
    const auto report = monitor.tick(false);
    ASSERT_TRUE(report.has_value());
    EXPECT_DOUBLE_EQ(report->sample.interval, 3.0);
}

TEST(Monitor, DetailedTickWithoutConnectionAddsGpuToEveryProcess) {
    Rig rig;
    auto gpuTime = [&rig](uint64_t nanoseconds) {
        GPUClient c;
        c.creator = "pid " + std::to_string(busyPid) + ", Busy";
        c.usage = std::vector<std::map<std::string, uint64_t>>{{{"accumulatedGPUTime", nanoseconds}}};
        rig.platform.sensorsFake.clients = std::vector<GPUClient>{c};
    };
    gpuTime(0);
    Monitor monitor(rig.platform);
    EXPECT_FALSE(monitor.tick(true).has_value());
    rig.wait(1.0);
    // The GPU sampler's first read only takes its baseline.
    auto report = monitor.tick(true);
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(report->sample.processes.at(busyPid).gpu.has_value());
    rig.wait(2.0);
    gpuTime(1'000'000'000);  // one GPU-second over two seconds
    report = monitor.tick(true);
    ASSERT_TRUE(report.has_value());
    ASSERT_TRUE(report->sample.processes.at(busyPid).gpu.has_value());
    EXPECT_NEAR(*report->sample.processes.at(busyPid).gpu, 0.5, 1e-6);
    EXPECT_EQ(report->sample.processes.at(idlePid).gpu, 0.0);
    EXPECT_FALSE(report->sample.processes.at(idlePid).networkBytesPerSec.has_value());
    // A tick that is not detailed leaves GPU use out.
    rig.wait(2.0);
    report = monitor.tick(false);
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(report->sample.processes.at(busyPid).gpu.has_value());
}

TEST(Monitor, AddingMergesPresentMapsIntoEveryProcess) {
    ProcessSample sample;
    sample.interval = 2;
    sample.spawned = {{"x", 1}};
    sample.processes[1].record.pid = 1;
    sample.processes[2].record.pid = 2;

    EXPECT_EQ(Monitor::adding(std::nullopt, std::nullopt, sample), sample);

    NetworkSampler::Rates traffic{{1, {300, 100}}};
    auto merged = Monitor::adding(std::nullopt, traffic, sample);
    EXPECT_EQ(merged.processes[1].networkBytesPerSec, 400.0);
    EXPECT_EQ(merged.processes[1].networkUpBytesPerSec, 100.0);
    EXPECT_EQ(merged.processes[2].networkBytesPerSec, 0.0);
    EXPECT_EQ(merged.processes[2].networkUpBytesPerSec, 0.0);
    EXPECT_FALSE(merged.processes[1].gpu.has_value());
    EXPECT_EQ(merged.spawned, sample.spawned);
    EXPECT_EQ(merged.interval, sample.interval);

    merged = Monitor::adding(std::map<int32_t, double>{{2, 0.25}}, std::nullopt, sample);
    EXPECT_EQ(merged.processes[1].gpu, 0.0);
    EXPECT_EQ(merged.processes[2].gpu, 0.25);
    EXPECT_FALSE(merged.processes[2].networkBytesPerSec.has_value());
}

// A clock whose window sleep really blocks, so a second caller can arrive during a pass.
class SlowClock : public testing::FakeClock {
public:
    std::atomic<bool> sleeping{false};
    std::atomic<bool> slept{false};
    void sleep(double seconds) override {
        sleeping = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        FakeClock::sleep(seconds);
        slept = true;
    }
};

class SlowPlatform : public testing::FakePlatform {
public:
    SlowClock slow;
    Clock& clock() override { return slow; }
};

TEST(Monitor, TickWaitsForAMeasureInProgress) {
    SlowPlatform platform;
    platform.processesFake.put(record(1, 0, "/sbin/launchd", 50));
    Monitor monitor(platform);
    std::thread measuring([&monitor] { (void)monitor.measure(1.0); });
    while (!platform.slow.sleeping) std::this_thread::yield();
    (void)monitor.tick(false);
    // The tick got the lock only after the measure pass had slept through its window.
    EXPECT_TRUE(platform.slow.slept.load());
    measuring.join();
}

// The real machine: a child process spinning on one core. What the report gives it is checked against what the
// kernel gave it (its own CPU clock) over the span around the measurement, not against a share of a core: a
// machine busy with other work may give the loop anything from a sliver to a whole core, and other owners may
// then be busier.
TEST(MonitorLive, BusyChildShowsWithTheCPUItGot) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Spin until killed; bounded so an aborted test leaves nothing behind for long.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        volatile uint64_t n = 0;
        while (std::chrono::steady_clock::now() < end) n = n + 1;
        _exit(0);
    }
    clockid_t clock{};
    ASSERT_EQ(clock_getcpuclockid(child, &clock), 0);
    const auto cpuNow = [clock] { return kestrovane::testing::cpuSeconds(clock); };
    LinuxPlatform machine;  // this test watches a real busy child
    Monitor monitor(machine);
    const double before = cpuNow();
    const auto wallBefore = std::chrono::steady_clock::now();
    const Report report = monitor.measure(1.0);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double used = cpuNow() - before;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    const OwnerActivity* owner = ownerWith(report, child);
    ASSERT_NE(owner, nullptr) << "the child is in the report";
    const double interval = report.sample.interval;
    const double childCores = report.sample.processes.at(child).cores;
    constexpr double tick = 0.03;  // 10-ms ticks, read twice
    EXPECT_LE(childCores * interval, used + tick) << "used " << used << " s of CPU over " << wall << " s";
    EXPECT_GE(childCores * interval, used - std::max(0.0, wall - interval) - 0.1 * interval - tick)
        << "used " << used << " s of CPU over " << wall << " s";
    // Its owner holds at least the child, owners come busiest first, and the Mac at least its owners.
    EXPECT_GE(owner->cores() + 1e-9, childCores);
    for (std::size_t i = 1; i < report.owners.size(); ++i) {
        EXPECT_GE(report.owners[i - 1].cores(), report.owners[i].cores()) << i;
    }
    EXPECT_GE(report.busyCores(), childCores * 0.8);
    const double share = childCores / static_cast<double>(std::max<int64_t>(report.vitals.logicalCores, 1));
    if (share > 0.15) {
        EXPECT_NE(report.verdict.level, HeatLevel::calm) << "child share " << share;
    }
}

}  // namespace
}  // namespace kestrovane
