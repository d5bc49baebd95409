#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>


#include "Core/Measurement/CoreLoad.h"
#include "Core/Measurement/SMC.h"
#include "Core/Measurement/SystemCounters.h"
#include "Core/Measurement/Vitals.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "tests/helpers/Fixtures.h"

namespace kestrovane {
namespace linuxMachineTests {

using testing::fixturesDir;

LinuxRoots rootsOf(const std::string& name) {
    return LinuxRoots::under((fixturesDir() / "machine" / name).string());
}

TEST(LinuxMachine, LaptopBatteryWhileDischarging) {
    LinuxPlatform platform(rootsOf("laptop"));
    const auto props = platform.machine().batteryProperties();
    ASSERT_TRUE(props);
    EXPECT_EQ((*props)["CurrentCapacity"], 87);   // BAT0, not the mouse listed before it
    EXPECT_EQ((*props)["Voltage"], 12'500);
    // Charges hold at the design voltage of 11.4 V: 4 Ah is 45.6 Wh, 3648 mAh at the present 12.5 V, and
    // 5 Ah is 57 Wh, 4560 mAh.
    EXPECT_EQ((*props)["AppleRawCurrentCapacity"], 3648);
    EXPECT_EQ((*props)["DesignCapacity"], 4560);
    EXPECT_EQ((*props)["Temperature"], 3120);
    EXPECT_EQ((*props)["BatteryInstalled"], true);

    const auto b = BatteryInfo::read(platform);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->percent, 87);
    EXPECT_FALSE(b->charging);
    EXPECT_FALSE(b->onAC);
    EXPECT_EQ(b->systemWatts, 12.5);   // |−1 A| × 12.5 V
    EXPECT_EQ(b->minutesLeft, 240);    // 4 Ah at 1 A
    EXPECT_NEAR(*b->remainingWh, 45.6, 1e-9);
    EXPECT_EQ(BatteryInfo::readCapacityWh(platform), 57.0);
    EXPECT_DOUBLE_EQ(*BatteryInfo::temperature(platform), 31.2);
}

// The supply's type (and a mouse's scope) only in their attribute files: the uevent leaves them out.
TEST(LinuxMachine, BatteryKnownByItsTypeFile) {
    LinuxPlatform platform(rootsOf("battery-type-file"));
    const auto b = BatteryInfo::read(platform);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->percent, 60);   // the laptop's pack, not the mouse at 15%
    EXPECT_FALSE(b->onAC);       // the adapter's online file says 0
    EXPECT_EQ(b->systemWatts, 11.0);
    EXPECT_EQ(b->minutesLeft, 180);   // 33 Wh at 11 W
    EXPECT_NEAR(*b->remainingWh, 33.0, 0.01);
    EXPECT_NEAR(*BatteryInfo::readCapacityWh(platform), 57.0, 0.01);
    EXPECT_EQ(*BatteryInfo::costSentence(11.0, BatteryInfo::readCapacityWh(platform)),
              "On battery this would use about 12 min of battery per hour.");
}

// An internal pack idle and full beside a removable one that drains; a mouse's battery beside them.
TEST(LinuxMachine, AllBatteriesOfTheMachineCombine) {
    LinuxPlatform platform(rootsOf("two-batteries"));
    const auto b = BatteryInfo::read(platform);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->percent, 49);   // 45 of 92 Wh
    EXPECT_FALSE(b->onAC);
    EXPECT_FALSE(b->charging);
    EXPECT_EQ(b->systemWatts, 9.0);   // only the draining pack draws
    EXPECT_EQ(b->minutesLeft, 300);   // 45 Wh at 9 W
    EXPECT_NEAR(*b->remainingWh, 45.0, 0.01);
    EXPECT_NEAR(*BatteryInfo::readCapacityWh(platform), 96.0, 0.01);
}

// Capacities in µAh hold at the design voltage, whatever the present voltage is.
TEST(LinuxMachine, ChargeRatedCapacityAtTheDesignVoltage) {
    {
        LinuxPlatform platform(rootsOf("charge-rated"));
        EXPECT_NEAR(*BatteryInfo::readCapacityWh(platform), 46.2, 0.01);   // 4 Ah at 11.55 V, not at 13 V
        const auto b = BatteryInfo::read(platform);
        ASSERT_TRUE(b);
        EXPECT_NEAR(*b->remainingWh, 41.70, 0.01);   // 3.61 Ah at the design voltage too, below full's 43.89 Wh
        EXPECT_EQ(b->percent, 95);
        EXPECT_EQ(b->systemWatts, 13.0);             // the draw itself at the present voltage
        EXPECT_EQ(b->minutesLeft, 217);              // 3.61 Ah at 1 A
    }
    LinuxPlatform maxOnly(rootsOf("charge-rated-max-only"));
    EXPECT_NEAR(*BatteryInfo::readCapacityWh(maxOnly), 38.0, 0.01);   // 5 Ah at the 7.6 V maximum design
}

// A Dell XPS pack that gives no capacity file: the percent is its charge now over full, both in µAh, and the
// charge left never exceeds the full charge.
TEST(LinuxMachine, ChargeRatedPackWithoutCapacity) {
    LinuxPlatform platform(rootsOf("charge-rated-no-capacity"));
    const auto props = platform.machine().batteryProperties();
    ASSERT_TRUE(props);
    EXPECT_EQ((*props)["CurrentCapacity"], 98);   // 6.86 of 7 Ah, not 109 from 8.45 V against 7.6 V
    const auto b = BatteryInfo::read(platform);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->percent, 98);
    EXPECT_NEAR(*b->remainingWh, 52.14, 0.01);   // 6.86 Ah at 7.6 V; full is 7 Ah at 7.6 V, 53.2 Wh
    EXPECT_LE(*b->remainingWh, 53.2);
    EXPECT_NEAR(*BatteryInfo::readCapacityWh(platform), 60.0, 0.01);
    EXPECT_EQ(b->minutesLeft, 686);   // 6.86 Ah at 0.6 A
}

// Percentages above 100 (a driver's capacity file, or a charge now above the last full charge) read as 100.
TEST(LinuxMachine, ChargeNeverAboveFull) {
    struct Case {
        const char* uevent;
        int64_t percent;
    };
    const Case cases[] = {
        {"POWER_SUPPLY_CAPACITY=104\n", 100},
        {"POWER_SUPPLY_CHARGE_FULL=4000000\nPOWER_SUPPLY_CHARGE_NOW=4100000\n", 100},
        {"POWER_SUPPLY_ENERGY_FULL=40000000\nPOWER_SUPPLY_ENERGY_NOW=41000000\n", 100},
        {"POWER_SUPPLY_CHARGE_FULL=4000000\nPOWER_SUPPLY_CHARGE_NOW=3000000\n", 75},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        dir.write("sys/class/power_supply/BAT0/uevent",
                  std::string("POWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_STATUS=Discharging\n"
                              "POWER_SUPPLY_VOLTAGE_MIN_DESIGN=11000000\nPOWER_SUPPLY_VOLTAGE_NOW=12600000\n") +
                      c.uevent);
        LinuxRoots roots;
        roots.sys = dir.str() + "/sys";
        LinuxMachine machine(roots);
        const auto props = machine.batteryProperties();
        ASSERT_TRUE(props) << c.uevent;
        EXPECT_EQ((*props)["CurrentCapacity"], c.percent) << c.uevent;
    }
}

TEST(LinuxMachine, BatteryOnExternalPowerAndEnergyRated) {
    testing::TempDir dir;
    dir.write("sys/class/power_supply/ADP1/uevent", "POWER_SUPPLY_TYPE=Mains\nPOWER_SUPPLY_ONLINE=1\n");
    dir.write("sys/class/power_supply/BAT1/uevent",
              "POWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_STATUS=Charging\nPOWER_SUPPLY_VOLTAGE_NOW=10000000\n"
              "POWER_SUPPLY_POWER_NOW=20000000\nPOWER_SUPPLY_ENERGY_NOW=30000000\nPOWER_SUPPLY_ENERGY_FULL=60000000\n"
              "POWER_SUPPLY_ENERGY_FULL_DESIGN=70000000\n");
    LinuxRoots roots;
    roots.sys = dir.str() + "/sys";
    LinuxPlatform platform(roots);
    const auto b = BatteryInfo::read(platform);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->charging);
    EXPECT_TRUE(b->onAC);
    EXPECT_EQ(b->percent, 50);          // from energy now / full
    EXPECT_FALSE(b->systemWatts);       // the battery's figure is not the machine's on external power
    EXPECT_FALSE(b->minutesLeft);
    EXPECT_EQ(b->remainingWh, 30.0);    // 30 Wh at 10 V is 3000 mAh
    EXPECT_EQ(BatteryInfo::readCapacityWh(platform), 70.0);
}

TEST(LinuxMachine, ZeroDischargeGivesNoTimeRemaining) {
    testing::TempDir dir;
    dir.write("sys/class/power_supply/BAT0/uevent",
              "POWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_STATUS=Discharging\nPOWER_SUPPLY_VOLTAGE_NOW=12000000\n"
              "POWER_SUPPLY_CURRENT_NOW=0\nPOWER_SUPPLY_CHARGE_NOW=-5\nPOWER_SUPPLY_CAPACITY=40\n");
    LinuxRoots roots;
    roots.sys = dir.str() + "/sys";
    LinuxMachine machine(roots);
    const auto props = machine.batteryProperties();
    ASSERT_TRUE(props);
    // An infinite time and a negative charge never become integers.
    EXPECT_FALSE(props->contains("TimeRemaining"));
    EXPECT_FALSE(props->contains("AppleRawCurrentCapacity"));
    EXPECT_EQ((*props)["ExternalConnected"], false);
}

TEST(LinuxMachine, ABatteryTemperatureOutOfRangeIsLeftOut) {
    testing::TempDir dir;
    LinuxRoots roots;
    roots.sys = dir.str() + "/sys";
    LinuxMachine machine(roots);
    for (const char* temp : {"9223372036854775807", "-9223372036854775808", "922337203685477581"}) {
        dir.write("sys/class/power_supply/BAT0/uevent",
                  std::string("POWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_STATUS=Full\nPOWER_SUPPLY_TEMP=") + temp + "\n");
        const auto props = machine.batteryProperties();
        ASSERT_TRUE(props);
        EXPECT_FALSE(props->contains("Temperature")) << temp;
    }
    dir.write("sys/class/power_supply/BAT0/uevent", "POWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_TEMP=-52\n");
    EXPECT_EQ((*machine.batteryProperties())["Temperature"], -520);
}

TEST(LinuxMachine, DesktopHasNoBatteryAndTwoFans) {
    LinuxPlatform platform(rootsOf("desktop"));
    EXPECT_FALSE(platform.machine().batteryProperties());
    EXPECT_FALSE(BatteryInfo::read(platform));
    EXPECT_FALSE(BatteryInfo::readCapacityWh(platform));

    auto smc = std::make_shared<SMC>(platform);
    ASSERT_TRUE(smc->isOpen());
    EXPECT_EQ(smc->allKeys(), (std::vector<std::string>{"#KEY", "FNum", "F0Ac", "F1Ac"}));
    EXPECT_EQ(smc->read("FNum"), (std::vector<uint8_t>{2}));
    EXPECT_FALSE(smc->read("TC0P"));  // no other keys
    EXPECT_FALSE(smc->read("F2Ac"));
    FanReader fans(smc);
    EXPECT_EQ(fans.count(), 2);
    EXPECT_EQ(fans.speeds(), (std::vector<double>{1180, 845}));

    const Vitals v = Vitals::read(platform);
    EXPECT_EQ(v.chip, "AMD Ryzen 5 5600X 6-Core Processor");
    EXPECT_EQ(v.logicalCores, 2);
    EXPECT_EQ(v.performanceCores, 0);  // not hybrid
    EXPECT_EQ(v.thermal, ThermalState::nominal);  // no thermal zones
    EXPECT_TRUE(v.sleepBlockers.empty());         // no logind
    EXPECT_FALSE(v.battery);
    EXPECT_EQ(v.memoryTotal, 32'000'000ull * 1024);
    EXPECT_EQ(v.memoryAvailablePercent, 94);  // 30,000,000 of 32,000,000 kB
    EXPECT_EQ(v.memoryPressure, MemoryPressure::unknown);  // no PSI

    const auto counters = SystemCounters::read(ProcessSample{}, fans.speeds(), platform);
    EXPECT_EQ(counters.threads, 200);
    EXPECT_EQ(counters.tasks, 2);  // the process folders 1 and 77
    EXPECT_EQ(counters.bootDate, Date{1'700'000'500});
}

// applesmc and an it87 Super I/O chip keep name and fan*_input in hwmonN/device/.
TEST(LinuxMachine, FansOfOlderDriversInTheDeviceFolder) {
    LinuxPlatform platform(rootsOf("old-hwmon"));
    auto smc = std::make_shared<SMC>(platform);
    ASSERT_TRUE(smc->isOpen());
    FanReader fans(smc);
    EXPECT_EQ(fans.count(), 3);
    EXPECT_EQ(fans.speeds(), (std::vector<double>{2160, 1998, 1250}));
}

TEST(LinuxMachine, NoFansMeansNoController) {
    LinuxPlatform platform(rootsOf("laptop"));
    EXPECT_FALSE(SMC(platform).isOpen());
    EXPECT_TRUE(FanReader(platform).speeds().empty());
}

TEST(LinuxMachine, LaptopVitals) {
    LinuxPlatform platform(rootsOf("laptop"));
    const Vitals v = Vitals::read(platform);
    EXPECT_EQ(v.chip, "Intel(R) Core(TM) i7-8565U CPU @ 1.80GHz");
    EXPECT_EQ(v.logicalCores, 4);
    EXPECT_EQ(v.loadAverage, (std::array<double, 3>{1.25, 0.80, 0.50}));
    EXPECT_EQ(v.thermal, ThermalState::fair);  // 91 °C, passive trip at 95 °C
    EXPECT_EQ(v.memoryPressure, MemoryPressure::normal);
    EXPECT_EQ(v.memoryAvailablePercent, 50);
    EXPECT_EQ(v.swapTotal, 2'000'000ull * 1024);
    EXPECT_EQ(v.swapUsed, 0u);
    ASSERT_TRUE(v.memory);
    EXPECT_EQ(v.memory->app, 2'000'000ull * 1024);
    EXPECT_EQ(v.memory->cached, 3'000'000ull * 1024);
    EXPECT_EQ(v.memory->wired, 200'000ull * 1024);
    EXPECT_EQ(v.memory->compressed, 0u);
    ASSERT_TRUE(v.battery);
    EXPECT_EQ(v.battery->percent, 87);
    EXPECT_EQ(sysctlString("kern.osversion", platform), "6.1.0-18-amd64");
    EXPECT_FALSE(sysctlInt("hw.not.in.the.table", platform));
    const auto boot = platform.machine().namedValue("kern.boottime");
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->size(), 16u);
    EXPECT_EQ(sysctlInt("hw.memsize", platform), 8'000'000ll * 1024);

    ASSERT_EQ(v.sleepBlockers.size(), 3u);
    // Block-mode inhibitors only, each kind of "sleep:idle" listed, by pid.
    EXPECT_EQ(v.sleepBlockers[0], (SleepBlocker{812, "Backup\ttool", "PreventSystemSleep", "Copying files", std::nullopt}));
    EXPECT_EQ(v.sleepBlockers[1].kind, "PreventUserIdleSystemSleep");
    EXPECT_EQ(v.sleepBlockers[2],
              (SleepBlocker{4242, "firefox-esr", "PreventSystemSleep", "Playing a video", std::nullopt}));
}

TEST(LinuxMachine, PressureUnderLoad) {
    LinuxPlatform platform(rootsOf("pressure"));
    const Vitals v = Vitals::read(platform);
    EXPECT_EQ(v.memoryPressure, MemoryPressure::warning);  // some 24.5 %, full 3.2 %
    EXPECT_TRUE(v.memoryTight());
    EXPECT_EQ(v.memoryAvailablePercent, 5);
    EXPECT_EQ(v.swapUsed, 3'000'000ull * 1024);
    EXPECT_EQ(v.thermal, ThermalState::serious);  // past the passive trip point
    ASSERT_TRUE(v.memory);
    EXPECT_EQ(v.memory->compressed, 262'144ull * 1024);
    EXPECT_EQ(v.memory->stored, 786'432ull * 1024);
    EXPECT_EQ(v.memory->compressionRatio(), 3.0);
    const uint64_t page = platform.machine().vmStatistics()->pageSize;
    EXPECT_EQ(v.memory->swapIns, 150'000 * page);
    EXPECT_EQ(v.memory->swapOuts, 420'000 * page);
    EXPECT_EQ(v.memory->wired, 100'000ull * 1024);
}

TEST(LinuxMachine, PressureMapping) {
    struct Case { const char* text; std::optional<int64_t> level; };
    const Case cases[] = {
        {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", 1},
        {"some avg10=9.99 avg60=0 avg300=0 total=0\nfull avg10=0.99 avg60=0 avg300=0 total=0\n", 1},
        {"some avg10=10.00 avg60=0 avg300=0 total=0\nfull avg10=0.00 avg60=0 avg300=0 total=0\n", 2},
        {"some avg10=2.00 avg60=0 avg300=0 total=0\nfull avg10=1.00 avg60=0 avg300=0 total=0\n", 2},
        {"some avg10=40.00 avg60=0 avg300=0 total=0\nfull avg10=0.00 avg60=0 avg300=0 total=0\n", 4},
        {"some avg10=12.00 avg60=0 avg300=0 total=0\nfull avg10=10.00 avg60=0 avg300=0 total=0\n", 4},
        {"some avg10=5.00 avg60=0 avg300=0 total=0\n", 1},  // kernels without a "full" line
        {"", std::nullopt},
        {"some avg10=nan\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(LinuxMachine::pressureLevel(c.text), c.level) << c.text;
}

TEST(LinuxMachine, ThermalMapping) {
    using Zone = LinuxMachine::ThermalZone;
    struct Case { std::vector<Zone> zones; int level; };
    const std::vector<Case> cases{
        {{}, 0},
        {{Zone{90'000, {}}}, 0},  // no trip points
        {{Zone{84'000, {{"passive", 95'000}}}}, 0},
        {{Zone{85'000, {{"passive", 95'000}}}}, 1},
        {{Zone{95'000, {{"passive", 95'000}, {"critical", 105'000}}}}, 2},
        {{Zone{105'000, {{"passive", 95'000}, {"critical", 105'000}}}}, 3},
        {{Zone{99'000, {{"hot", 99'000}}}}, 3},
        {{Zone{60'000, {{"active", 50'000}, {"active", 60'000}}}}, 1},
        {{Zone{55'000, {{"active", 50'000}, {"active", 60'000}}}}, 0},
        {{Zone{50'000, {{"critical", 0}, {"passive", -273'200}}}}, 0},  // disabled trip points
        {{Zone{40'000, {{"passive", 95'000}}}, Zone{96'000, {{"passive", 95'000}}}}, 2},  // hottest zone decides
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(LinuxMachine::thermalLevelOf(cases[i].zones), cases[i].level) << i;
}

// A board zone whose "critical" trip is 20.8 °C, a zone wired to nothing (255 °C) and a cool package.
TEST(LinuxMachine, BogusTripPointsAndZonesAreIgnored) {
    LinuxPlatform platform(rootsOf("bogus-trip"));
    EXPECT_EQ(platform.machine().thermalLevel(), 0);
    EXPECT_EQ(Vitals::read(platform).thermal, ThermalState::nominal);

    using Zone = LinuxMachine::ThermalZone;
    struct Case { std::vector<Zone> zones; int level; };
    const std::vector<Case> cases{
        {{Zone{16'800, {{"critical", 20'800}}}}, 0},
        {{Zone{45'000, {{"passive", 39'999}}}}, 0},
        {{Zone{45'000, {{"passive", 40'000}}}}, 2},              // the lowest trip point that can be real
        {{Zone{255'000, {{"critical", 105'000}}}}, 0},           // not wired to a sensor
        {{Zone{129'000, {{"critical", 105'000}}}}, 3},
        {{Zone{10'000, {{"active", 40'000}}}}, 0},
        {{Zone{-273'200, {{"active", 40'000}}}}, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(LinuxMachine::thermalLevelOf(cases[i].zones), cases[i].level) << i;
}

TEST(LinuxMachine, CPUListsAndTicks) {
    EXPECT_EQ(LinuxMachine::cpuList("0-3,8,10-11\n"), (std::vector<uint32_t>{0, 1, 2, 3, 8, 10, 11}));
    EXPECT_EQ(LinuxMachine::cpuList(""), std::vector<uint32_t>{});
    EXPECT_FALSE(LinuxMachine::cpuList("3-1"));
    EXPECT_FALSE(LinuxMachine::cpuList("a"));

    LinuxMachine laptop(rootsOf("laptop"));
    const auto ticks = laptop.cpuTicks();
    ASSERT_TRUE(ticks);
    ASSERT_EQ(ticks->size(), 4u);
    // cpu0: irq and softirq join system, iowait joins idle.
    EXPECT_EQ((*ticks)[0], (CPUTickCounters{100, 60, 2025, 10}));
    EXPECT_EQ((*ticks)[1], (CPUTickCounters{100, 50, 2025, 10}));
    EXPECT_TRUE(laptop.cpuClusterTypes().empty());
}

TEST(LinuxMachine, HybridCoreKinds) {
    LinuxPlatform platform(rootsOf("hybrid"));
    const Vitals v = Vitals::read(platform);
    EXPECT_EQ(v.logicalCores, 8);
    EXPECT_EQ(v.performanceCores, 4);
    EXPECT_EQ(v.efficiencyCores, 4);
    CPULoadSampler sampler(platform);
    using K = CoreKind;
    EXPECT_EQ(sampler.kinds(), (std::vector<K>{K::performance, K::performance, K::performance, K::performance,
                                               K::efficiency, K::efficiency, K::efficiency, K::efficiency}));
    EXPECT_FALSE(sampler.sample());
    const auto loads = sampler.sample();
    ASSERT_TRUE(loads);
    ASSERT_EQ(loads->size(), 8u);
    EXPECT_EQ((*loads)[4].label(), "E1");
    EXPECT_EQ((*loads)[4].idle, 0.0);  // same counters twice: no ticks, every fraction 0
}

TEST(LinuxMachine, FilesOfOneReadingAreReadOnceAndTheCoreTypesForGood) {
    // Several figures of one reading come from the same file: it is read once for them. The next reading reads
    // it again; which processors are of which type cannot change, so that is read only once.
    testing::TempDir dir;
    std::filesystem::copy(fixturesDir() / "machine" / "hybrid", dir.path(), std::filesystem::copy_options::recursive);
    dir.write("proc/loadavg", "1.00 0.50 0.25 2/300 4242\n");
    dir.write("proc/1/stat", "");
    dir.write("proc/stat", "cpu0 1 0 1 1 0 0 0\nbtime 1700000000\n");
    LinuxPlatform platform(LinuxRoots::under(dir.str()));
    MachineSource& machine = platform.machine();
    const auto before = std::chrono::steady_clock::now();
    // The process table's listing of /proc is the task count of the same reading.
    ASSERT_TRUE(platform.processes().processTable([](const ProcRecord&) { return false; }));
    const Vitals first = Vitals::read(platform);
    const auto firstBoot = platform.clock().bootTime();
    EXPECT_EQ(first.logicalCores, 8);
    EXPECT_EQ(first.performanceCores, 4);
    EXPECT_EQ(first.loadAverage, (std::array<double, 3>{1.0, 0.5, 0.25}));
    ASSERT_TRUE(firstBoot);
    EXPECT_EQ(firstBoot->secondsSince1970, 1700000000);

    dir.write("proc/loadavg", "3.00 2.00 1.00 5/900 4243\n");
    dir.write("sys/devices/system/cpu/online", "0-5\n");
    dir.write("proc/stat", "cpu0 1 0 1 1 0 0 0\nbtime 1700000100\n");
    dir.write("sys/devices/cpu_core/cpus", "0-1\n");
    dir.write("sys/devices/cpu_atom/cpus", "2-5\n");
    dir.write("proc/2/stat", "");
    const auto counts = machine.taskCounts();
    const auto online = machine.activeProcessorCount();
    const auto boot = platform.clock().bootTime();
    if (std::chrono::steady_clock::now() - before < std::chrono::milliseconds(40)) {
        // Within one reading: the figures the reading began with.
        ASSERT_TRUE(counts);
        EXPECT_EQ(counts->threads, 300);
        EXPECT_EQ(counts->tasks, 1);
        EXPECT_EQ(online, 8);
        EXPECT_EQ(boot, firstBoot);
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const Vitals next = Vitals::read(platform);
    EXPECT_EQ(next.loadAverage, (std::array<double, 3>{3.0, 2.0, 1.0}));
    EXPECT_EQ(next.logicalCores, 6);
    EXPECT_EQ(machine.taskCounts()->threads, 900);
    EXPECT_EQ(machine.taskCounts()->tasks, 2);
    EXPECT_EQ(platform.clock().bootTime()->secondsSince1970, 1700000100);
    EXPECT_EQ(next.performanceCores, 4);
    EXPECT_EQ(next.efficiencyCores, 4);
    EXPECT_EQ(machine.cpuClusterTypes().size(), 8u);
}

TEST(LinuxMachine, LiveReadOfThisMachine) {
    LinuxPlatform platform;
    const Vitals v = Vitals::read(platform);
    EXPECT_GE(v.logicalCores, 1);
    EXPECT_GT(v.memoryTotal, 64ull << 20);
    ASSERT_TRUE(v.memory);
    EXPECT_LE(v.memory->used(), v.memoryTotal);
    ASSERT_TRUE(v.memoryAvailablePercent);
    EXPECT_LE(*v.memoryAvailablePercent, 100);
    EXPECT_GT(v.uptime, 0);
    EXPECT_FALSE(v.chip.empty());
    EXPECT_TRUE(v.diskFree);

    const auto counters = SystemCounters::read(ProcessSample{}, {}, platform);
    ASSERT_TRUE(counters.bootDate);
    const Date now = platform.clock().now();
    EXPECT_LT(counters.bootDate->secondsSince1970, now.secondsSince1970);
    EXPECT_GT(counters.bootDate->secondsSince1970, 1'000'000'000.0);  // after 2001
    ASSERT_TRUE(counters.tasks);
    EXPECT_GE(*counters.tasks, 1);
    ASSERT_TRUE(counters.threads);
    EXPECT_GE(*counters.threads, *counters.tasks);

    CPULoadSampler sampler(platform);
    EXPECT_EQ(static_cast<int64_t>(sampler.kinds().size()), v.logicalCores);
    sampler.sample();
    platform.clock().sleep(0.05);
    const auto loads = sampler.sample();
    ASSERT_TRUE(loads);
    EXPECT_EQ(static_cast<int64_t>(loads->size()), v.logicalCores);
    for (const auto& l : *loads) {
        EXPECT_GE(l.busy(), 0.0);
        EXPECT_LE(l.busy() + l.idle, 1.0 + 1e-9);
    }
}

}  // namespace
}  // namespace kestrovane

namespace kestrovane {
namespace linuxMachineTests {

// The login name is the password database's name of the real user, whatever USER or LOGNAME say.
TEST(LinuxEnvironment, LoginNameOfTheRealUser) {
    LinuxPlatform platform;
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(platform.environment().loginName(), std::string(pw->pw_name));
}

// A plain computer running Linux; where a text shows the version, the release's PRETTY_NAME names the system.
TEST(LinuxEnvironment, MachineWordsAndTheReleaseName) {
    testing::TempDir root;
    LinuxPlatform platform(LinuxRoots::under(root.str()));
    const MachineWords words = platform.environment().machineWords();
    EXPECT_EQ(words, MachineWords::forLinux());
    EXPECT_EQ(words.machine, "computer");
    EXPECT_EQ(words.machineAtStart(), "Computer");
    EXPECT_EQ(words.systemName, "Linux");
    EXPECT_EQ(words.processorAtStart(), "The processor");
    EXPECT_EQ(platform.environment().osVersion(), std::nullopt);
    EXPECT_EQ(words.systemWithVersion(platform.environment().osVersion().value_or("")), "Linux");

    root.write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    const auto release = platform.environment().osVersion();
    EXPECT_EQ(release, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(words.systemWithVersion(*release), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(MachineWords::macOS().systemWithVersion("15.1 (24B83)"), "macOS 15.1 (24B83)");
    EXPECT_EQ(MachineWords::macOS().machineAtStart(), "Mac");
    EXPECT_EQ(MachineWords::macOS().processorAtStart(), "Apple silicon");
}

}  // namespace
}  // namespace kestrovane
