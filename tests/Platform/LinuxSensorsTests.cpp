#include "Platform/Linux/LinuxSensors.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "Core/Measurement/GPUSampler.h"
#include "Core/Measurement/PowerSampler.h"
#include "Core/Measurement/SMC.h"
#include "Core/Measurement/TemperatureSampler.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace linuxSensorsTests {

using namespace kestrovane;
using kestrovane::testing::FakePlatform;
using kestrovane::testing::fixturesDir;
using kestrovane::testing::TempDir;
namespace fs = std::filesystem;

namespace {

LinuxRoots fixture(const std::string& name) { return LinuxRoots::under((fixturesDir() / "sensors" / name).string()); }

// A writable copy of a fixture tree, so a test can move counters and states between two readings.
struct Copy {
    TempDir dir;
    explicit Copy(const std::string& name) {
        fs::copy(fixturesDir() / "sensors" / name, dir.path(),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    void set(const std::string& relative, const std::string& text) const { dir.write(relative, text + "\n"); }
    LinuxRoots roots() const { return LinuxRoots::under(dir.path().string()); }
};

// The fake platform's clock with the Linux sensors of a fixture tree.
struct SensorPlatform : FakePlatform {
    LinuxSensors linuxSensors;
    // The sensors measure time on the fake clock, so cycle counters turn into time over its intervals.
    explicit SensorPlatform(LinuxRoots roots)
        : linuxSensors(std::move(roots), [this] { return clockFake.uptimeValue; }) {}
    SensorSource& sensors() override { return linuxSensors; }
};

const EnergyChannel* channel(const std::vector<EnergyChannel>& list, const std::string& name, size_t nth = 0) {
    for (const auto& c : list)
        if (c.name == name && nth-- == 0) return &c;
    return nullptr;
}

std::map<std::string, TemperatureSensor> byName(const std::vector<TemperatureSensor>& sensors) {
    std::map<std::string, TemperatureSensor> out;
    for (const auto& s : sensors) out[s.name] = s;
    return out;
}

}  // namespace

TEST(LinuxSensorsHelpers, CPUListsAndHints) {
    EXPECT_EQ(LinuxSensors::parseCPUList("0-3,8,10-11\n"), (std::vector<uint32_t>{0, 1, 2, 3, 8, 10, 11}));
    EXPECT_EQ(LinuxSensors::parseCPUList(""), std::vector<uint32_t>{});
    EXPECT_FALSE(LinuxSensors::parseCPUList("3-1"));
    EXPECT_FALSE(LinuxSensors::parseCPUList("a"));
    EXPECT_FALSE(LinuxSensors::parseCPUList("0-4000000000"));

    const std::pair<const char*, std::optional<SensorKindHint>> hints[] = {
        {"coretemp", SensorKindHint::cpu}, {"k10temp", SensorKindHint::cpu}, {"zenpower", SensorKindHint::cpu},
        {"cpu_thermal", SensorKindHint::cpu}, {"cpu-thermal", SensorKindHint::cpu},
        {"amdgpu", SensorKindHint::gpu}, {"nouveau", SensorKindHint::gpu}, {"i915", SensorKindHint::gpu},
        {"nvme", SensorKindHint::ssd}, {"drivetemp", SensorKindHint::ssd}, {"BAT0", SensorKindHint::battery},
        {"acpitz", std::nullopt}, {"iwlwifi_1", std::nullopt},
    };
    for (const auto& [name, hint] : hints) EXPECT_EQ(LinuxSensors::hintFor(name), hint) << name;
}

// ---------------------------------------------------------------------------------------------------------------
// Intel laptop: RAPL package with core, uncore and dram; coretemp; nvme; a battery; hybrid cpufreq; i915 clients.

TEST(LinuxSensorsIntel, EnergyChannelsFromRAPL) {
    LinuxSensors sensors(fixture("intel-laptop"));
    EXPECT_TRUE(sensors.powerAvailable());
    const auto s = sensors.energySample();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->keys.size(), s->channels.size());
    // Package as CPU, uncore as GPU, dram as memory; psys, core (inside the package) and the MMIO view are
    // not separate channels.
    std::vector<std::pair<std::string, std::string>> energy;
    for (size_t i = 0; i < s->channels.size(); ++i)
        if (s->channels[i].group == "Energy Model") energy.emplace_back(*s->channels[i].name, s->keys[i]);
    EXPECT_EQ(energy, (std::vector<std::pair<std::string, std::string>>{
                          {"CPU Energy", "intel-rapl:0"}, {"GPU Energy", "intel-rapl:0:1"}, {"DRAM", "intel-rapl:0:2"}}));
    EXPECT_EQ(channel(s->channels, "CPU Energy")->unit, "uJ");
}

TEST(LinuxSensorsIntel, DeltaWrapsAtTheRangeAndTakesTheGPUOutOfThePackage) {
    Copy copy("intel-laptop");
    LinuxSensors sensors(copy.roots());
    const auto before = sensors.energySample();
    // The package counter (262,143,000,000 of a 262,143,328,850 range) wraps to 9,671,150: 10 J later.
    copy.set("sys/class/powercap/intel-rapl:0/energy_uj", "9671150");
    copy.set("sys/class/powercap/intel-rapl:0:1/energy_uj", "32000000");   // uncore +2 J
    copy.set("sys/class/powercap/intel-rapl:0:2/energy_uj", "51000000");   // dram +1 J
    const auto after = sensors.energySample();
    ASSERT_TRUE(before && after);
    const auto d = sensors.energyDelta(*before, *after);
    ASSERT_TRUE(d);
    EXPECT_EQ(channel(*d, "CPU Energy")->value, 8'000'000);
    EXPECT_EQ(channel(*d, "GPU Energy")->value, 2'000'000);
    EXPECT_EQ(channel(*d, "DRAM")->value, 1'000'000);
}

TEST(LinuxSensorsIntel, CounterBelowEarlierWithoutRangeIsLeftOut) {
    LinuxSensors sensors(fixture("intel-laptop"));
    EnergySample a, b;
    EnergyChannel c;
    c.name = "CPU Energy";
    c.value = 500;
    a.channels = {c};
    a.keys = {"intel-rapl:0"};
    a.wrapsAt = {0};
    a.instantaneous = {false};
    b = a;
    b.channels[0].value = 100;
    const auto d = sensors.energyDelta(a, b);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->empty()) << "no range to wrap at: the interval is not measured rather than negative";
}

TEST(LinuxSensorsIntel, PowerSamplerOverTheFixture) {
    Copy copy("intel-laptop");
    SensorPlatform platform(copy.roots());
    PowerSampler sampler(platform);
    ASSERT_TRUE(sampler.isAvailable());
    // Hybrid: CPUs 0-1 are performance cores, 2-3 efficiency cores; tables in kHz become MHz, lowest first.
    EXPECT_EQ(sampler.frequencies().p, (std::vector<double>{400, 2000, 4000}));
    EXPECT_EQ(sampler.frequencies().e, (std::vector<double>{400, 1800}));
    EXPECT_FALSE(sampler.sample());

    copy.set("sys/class/powercap/intel-rapl:0/energy_uj", "9671150");        // +10 J, past the wrap
    copy.set("sys/class/powercap/intel-rapl:0:1/energy_uj", "32000000");     // +2 J
    copy.set("sys/class/powercap/intel-rapl:0:2/energy_uj", "51000000");     // +1 J
    // policy0: 100 ticks more at 2 GHz, policy1: 100 more at 4 GHz, policy2: 300 more at 400 MHz and 100 at
    // 1.8 GHz; policy3 idle at its lowest clock.
    copy.set("sys/devices/system/cpu/cpufreq/policy0/stats/time_in_state", "400000 1000\n2000000 400\n4000000 100");
    copy.set("sys/devices/system/cpu/cpufreq/policy1/stats/time_in_state", "400000 1000\n2000000 300\n4000000 200");
    copy.set("sys/devices/system/cpu/cpufreq/policy2/stats/time_in_state", "400000 2300\n1800000 600");
    platform.clockFake.uptimeValue += 2;
    const auto r = sampler.sample();
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->first.cpu, 4.0);
    EXPECT_DOUBLE_EQ(r->first.gpu, 1.0);
    EXPECT_DOUBLE_EQ(r->first.memory, 0.5);
    EXPECT_DOUBLE_EQ(r->first.neuralEngine, 0.0);
    ASSERT_TRUE(r->second);
    EXPECT_DOUBLE_EQ(*r->second->performanceMHz, 3000.0);
    EXPECT_DOUBLE_EQ(*r->second->efficiencyMHz, 400.0 * 0.75 + 1800.0 * 0.25);
}

TEST(LinuxSensorsIntel, OrdinaryUserGetsNoPower) {
    // Since Linux 5.10 energy_uj is readable by root only; without it there is no power reading at all.
    Copy copy("intel-laptop");
    for (const char* zone : {"intel-rapl:0", "intel-rapl:0:0", "intel-rapl:0:1", "intel-rapl:0:2", "intel-rapl:1"}) {
        const auto file = copy.dir.path() / "sys/class/powercap" / zone / "energy_uj";
        // Root reads files whatever their mode: there the counter is made unreadable by taking it away.
        if (::geteuid() == 0) fs::remove(file);
        else fs::permissions(file, fs::perms::owner_write);
    }
    SensorPlatform platform(copy.roots());
    EXPECT_FALSE(platform.linuxSensors.powerAvailable());
    PowerSampler sampler(platform);
    EXPECT_FALSE(sampler.isAvailable());
    EXPECT_FALSE(sampler.sample());
}

TEST(LinuxSensorsIntel, GPUClientsFromFdinfo) {
    LinuxSensors sensors(fixture("intel-laptop"));
    const auto clients = sensors.gpuClients();
    ASSERT_TRUE(clients);
    // Client 7 is open twice in 1234 and inherited by 2001: one client. /dev/null is no GPU client.
    ASSERT_EQ(clients->size(), 3u);
    EXPECT_EQ((*clients)[0].creator, "pid 1234, firefox");
    ASSERT_TRUE((*clients)[0].usage);
    EXPECT_EQ((*clients)[0].usage->size(), 1u) << "one record per client: its busiest engine";
    EXPECT_EQ((*clients)[1].creator, "pid 2000, Xorg");
    EXPECT_EQ((*clients)[2].creator, "pid 3000, compositor");
    EXPECT_FALSE((*clients)[2].usage) << "a client without engine times has no usage";

    const auto times = GPUSampler::times(*clients);
    ASSERT_TRUE(times);
    EXPECT_EQ(times->at(1234), 5'000'000'000u);   // render 5 s; video 1 s on two engines
    EXPECT_EQ(times->at(2000), 200u);
    EXPECT_EQ(times->at(3000), 0u);
    EXPECT_FALSE(times->contains(2001));
}

TEST(LinuxSensorsIntel, GPUSamplerRatesOverTheFixture) {
    Copy copy("intel-laptop");
    SensorPlatform platform(copy.roots());
    GPUSampler sampler(platform);
    EXPECT_FALSE(sampler.sample());
    copy.set("proc/1234/fdinfo/5",
             "drm-driver:\ti915\ndrm-pdev:\t0000:00:02.0\ndrm-client-id:\t7\ndrm-engine-render:\t5500000000 ns\n"
             "drm-engine-video:\t1000000000 ns");
    platform.clockFake.uptimeValue += 1;
    const auto r = sampler.sample();
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->at(1234), 0.5);
    EXPECT_DOUBLE_EQ(r->at(2000), 0.0);
}

TEST(LinuxSensorsIntel, TemperatureSensors) {
    LinuxSensors sensors(fixture("intel-laptop"));
    const auto list = sensors.temperatureSensors();
    std::vector<std::string> names;
    for (const auto& s : list) names.push_back(s.name);
    // acpitz's zone has its own hwmon and x86_pkg_temp is coretemp's package sensor: each is listed once.
    // The mouse's battery is not the machine's.
    EXPECT_EQ(names, (std::vector<std::string>{"acpitz temp1", "nvme Composite", "nvme Sensor 1",
                                               "coretemp Package id 0", "coretemp Core 0", "coretemp Core 1",
                                               "coretemp Core 8", "INT3400 Thermal", "SEN1 1", "SEN1 2", "BAT0"}));
    const auto m = byName(list);
    EXPECT_EQ(m.at("coretemp Core 8").hint, SensorKindHint::cpu);
    EXPECT_EQ(m.at("nvme Composite").hint, SensorKindHint::ssd);
    EXPECT_EQ(m.at("BAT0").hint, SensorKindHint::battery);
    EXPECT_FALSE(m.at("acpitz temp1").hint);
    EXPECT_EQ(sensors.temperature(m.at("coretemp Core 8").id), 63.0);
    EXPECT_EQ(sensors.temperature(m.at("BAT0").id), 29.1);
    EXPECT_EQ(sensors.temperature(m.at("SEN1 2").id), 34.0);
    EXPECT_FALSE(sensors.temperature(999));
}

TEST(LinuxSensorsIntel, TemperatureSamplerOverTheFixture) {
    SensorPlatform platform(fixture("intel-laptop"));
    TemperatureSampler sampler(platform);   // the platform has no controller
    EXPECT_TRUE(sampler.isAvailable());
    EXPECT_TRUE(sampler.cpuKeys().empty());
    const auto t = sampler.read();
    ASSERT_TRUE(t);
    EXPECT_DOUBLE_EQ(*t->cpu, (62.0 + 58 + 61 + 63) / 4);
    EXPECT_DOUBLE_EQ(*t->cpuMax, 63.0);
    EXPECT_DOUBLE_EQ(*t->ssd, (38.85 + 40.85) / 2);
    EXPECT_DOUBLE_EQ(*t->battery, 29.1);
    EXPECT_FALSE(t->gpu);
    EXPECT_EQ(t->all.size(), 11u);
    EXPECT_TRUE(std::is_sorted(t->all.begin(), t->all.end(),
                               [](const SensorReading& a, const SensorReading& b) { return a.name < b.name; }));
}

// ---------------------------------------------------------------------------------------------------------------
// AMD desktop: RAPL package and core, k10temp, two amdgpu devices (one runtime-suspended), nvme, drivetemp.

TEST(LinuxSensorsAMD, EnergyChannelsAndTheGPUPower) {
    LinuxSensors sensors(fixture("amd-desktop"));
    EXPECT_TRUE(sensors.powerAvailable());
    const auto s = sensors.energySample();
    ASSERT_TRUE(s);
    // The package is the CPU (its core part is inside it); the awake GPU's average power is a GPU channel; the
    // suspended GPU is not read.
    ASSERT_TRUE(channel(s->channels, "CPU Energy"));
    EXPECT_FALSE(channel(s->channels, "CPU Energy", 1));
    const auto* gpu = channel(s->channels, "GPU Energy");
    ASSERT_TRUE(gpu);
    EXPECT_FALSE(channel(s->channels, "GPU Energy", 1));
    EXPECT_EQ(gpu->value, 35'000'000);
    EXPECT_FALSE(channel(s->channels, "DRAM"));

    // Average power over the two readings times the seconds between them, in microjoules.
    auto later = *s;
    later.takenAt = s->takenAt + 2;
    for (size_t i = 0; i < later.channels.size(); ++i)
        if (later.channels[i].name == "GPU Energy") later.channels[i].value = 45'000'000;
    const auto d = sensors.energyDelta(*s, later);
    ASSERT_TRUE(d);
    EXPECT_EQ(channel(*d, "GPU Energy")->value, 80'000'000);
    EXPECT_EQ(channel(*d, "CPU Energy")->value, 0);
}

TEST(LinuxSensorsAMD, ClustersWithoutHybridAreAllPerformance) {
    LinuxSensors sensors(fixture("amd-desktop"));
    EXPECT_FALSE(sensors.frequencyTable(ClusterKind::efficiency));
    const auto p = sensors.frequencyTable(ClusterKind::performance);
    ASSERT_TRUE(p);
    EXPECT_EQ(PowerSampler::table(*p), (std::vector<double>{2200, 2800, 3400}));
    const auto s = sensors.energySample();
    ASSERT_TRUE(s);
    const auto* c = channel(s->channels, "PCPU1");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->group, "CPU Stats");
    // States follow the table's order, whatever order the driver listed them in.
    EXPECT_EQ(c->states, (std::vector<EnergyState>{{"2200000", 850}, {"2800000", 50}, {"3400000", 100}}));
}

TEST(LinuxSensorsAMD, SuspendedDeviceIsNotRead) {
    Copy copy("amd-desktop");
    LinuxSensors sensors(copy.roots());
    const auto list = sensors.temperatureSensors();
    std::vector<std::string> names;
    for (const auto& s : list) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"k10temp Tctl", "k10temp Tccd1", "amdgpu edge", "amdgpu junction",
                                               "amdgpu mem", "amdgpu edge", "nvme Composite", "drivetemp temp1"}));
    const uint64_t sleeping = list[5].id;
    EXPECT_EQ(list[5].hint, SensorKindHint::gpu);
    EXPECT_FALSE(sensors.temperature(sleeping));
    copy.set("sys/class/hwmon/hwmon2/device/power/runtime_status", "active");
    EXPECT_EQ(sensors.temperature(sleeping), 30.0);
}

TEST(LinuxSensorsAMD, TemperatureSamplerOverTheFixture) {
    SensorPlatform platform(fixture("amd-desktop"));
    TemperatureSampler sampler(platform);
    const auto t = sampler.read();
    ASSERT_TRUE(t);
    EXPECT_DOUBLE_EQ(*t->cpu, (55.25 + 50) / 2);
    EXPECT_DOUBLE_EQ(*t->cpuMax, 55.25);
    EXPECT_DOUBLE_EQ(*t->gpu, (45.0 + 47 + 52) / 3);
    EXPECT_DOUBLE_EQ(*t->ssd, (41.85 + 35) / 2);
    EXPECT_FALSE(t->battery);
    EXPECT_EQ(t->all.size(), 7u) << "the sleeping GPU gives no reading";
}

TEST(LinuxSensorsAMD, GPUClients) {
    LinuxSensors sensors(fixture("amd-desktop"));
    const auto clients = sensors.gpuClients();
    ASSERT_TRUE(clients);
    ASSERT_EQ(clients->size(), 1u);
    EXPECT_EQ(clients->front().creator, "pid 4321, blender");
    EXPECT_EQ(GPUSampler::times(*clients)->at(4321), 8'000'000'000u);   // gfx, the busiest engine
}

// ---------------------------------------------------------------------------------------------------------------
// Older hwmon drivers and AMD's package sensors.

TEST(LinuxSensorsHwmon, TemperaturesOfOlderDriversInTheDeviceFolder) {
    LinuxSensors sensors(LinuxRoots::under((fixturesDir() / "machine" / "old-hwmon").string()));
    const auto list = sensors.temperatureSensors();
    std::vector<std::string> names;
    for (const auto& s : list) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"applesmc TC0P", "applesmc TB0T", "it8728 temp1",
                                               "coretemp Package id 0"}));
    const auto m = byName(list);
    EXPECT_EQ(sensors.temperature(m.at("applesmc TC0P").id), 51.25);
    EXPECT_EQ(sensors.temperature(m.at("it8728 temp1").id), 42.0);
    EXPECT_EQ(sensors.temperature(m.at("coretemp Package id 0").id), 55.0);
}

TEST(LinuxSensorsHwmon, RyzenPackageOnceAndChipletsAsCores) {
    SensorPlatform platform(fixture("ryzen"));
    TemperatureSampler sampler(platform);
    const auto t = sampler.read();
    ASSERT_TRUE(t);
    // Tctl and Tdie are one package reading (68.5); Tccd1 and Tccd2 are the cores.
    EXPECT_DOUBLE_EQ(*t->cpu, (68.5 + 61.25 + 57) / 3);
    EXPECT_DOUBLE_EQ(*t->cpuMax, 68.5);
    EXPECT_EQ(t->all.size(), 4u) << "Tctl is still listed";

    using Readings = std::vector<std::tuple<std::string, uint64_t, std::string>>;
    const Readings offsetPart{{"k10temp Tctl", 1, "temp1_input"}, {"k10temp Tdie", 2, "temp2_input"}};
    const Readings modern{{"zenpower Tctl", 1, "temp1_input"}, {"zenpower Tccd1", 3, "temp3_input"}};
    const auto cpu = std::optional(SensorKindHint::cpu);
    EXPECT_FALSE(LinuxSensors::hintOfReading("k10temp", "k10temp Tctl", cpu, offsetPart));
    EXPECT_EQ(LinuxSensors::hintOfReading("k10temp", "k10temp Tdie", cpu, offsetPart), cpu);
    EXPECT_EQ(LinuxSensors::hintOfReading("zenpower", "zenpower Tctl", cpu, modern), cpu);   // the only package
    EXPECT_EQ(LinuxSensors::hintOfReading("zenpower", "zenpower Tccd1", cpu, modern), cpu);
    EXPECT_EQ(LinuxSensors::hintOfReading("coretemp", "coretemp Core 0", cpu, modern), cpu);
}

// ---------------------------------------------------------------------------------------------------------------
// GPU engines: a client's share is its busiest engine, never the engines added.

std::string mpvFdinfo(uint64_t renderNs, uint64_t videoNs) {
    return "drm-driver:\ti915\ndrm-pdev:\t0000:00:02.0\ndrm-client-id:\t11\ndrm-engine-render:\t" +
           std::to_string(renderNs) + " ns\ndrm-engine-copy:\t0 ns\ndrm-engine-video:\t" + std::to_string(videoNs) +
           " ns\ndrm-engine-capacity-video:\t2\ndrm-engine-video-enhance:\t0 ns";
}

TEST(LinuxSensorsGPU, BusiestEngineOfAClientNotTheSum) {
    Copy copy("gpu-engines");
    SensorPlatform platform(copy.roots());
    const auto first = platform.linuxSensors.gpuClients();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(GPUSampler::times(*first)->at(5000), 10'000'000'000u);   // render 10 s; video 4 s over two engines

    GPUSampler sampler(platform);
    EXPECT_FALSE(sampler.sample());
    // One second: render busy 60% of it, the two video engines 1.2 s between them (60% of their capacity).
    copy.set("proc/5000/fdinfo/9", mpvFdinfo(10'600'000'000, 5'200'000'000));
    platform.clockFake.uptimeValue += 1;
    auto r = sampler.sample();
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->at(5000), 0.6, 1e-9);
    // The next second the video engines are the busiest (1.8 s of two engines: 90%).
    copy.set("proc/5000/fdinfo/9", mpvFdinfo(10'800'000'000, 7'000'000'000));
    platform.clockFake.uptimeValue += 1;
    r = sampler.sample();
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->at(5000), 0.9, 1e-9);
}

std::string xeFdinfo(uint64_t rcs, uint64_t ccs, uint64_t total) {
    const std::string t = std::to_string(total);
    return "drm-driver:\txe\ndrm-client-id:\t52\ndrm-pdev:\t0000:00:02.0\ndrm-cycles-rcs:\t" + std::to_string(rcs) +
           "\ndrm-total-cycles-rcs:\t" + t + "\ndrm-cycles-bcs:\t0\ndrm-total-cycles-bcs:\t" + t +
           "\ndrm-cycles-ccs:\t" + std::to_string(ccs) + "\ndrm-total-cycles-ccs:\t" + t +
           "\ndrm-engine-capacity-ccs:\t4";
}

TEST(LinuxSensorsGPU, XeCyclesGiveTheBusyShare) {
    Copy copy("xe-cycles");
    SensorPlatform platform(copy.roots());
    GPUSampler sampler(platform);
    EXPECT_FALSE(sampler.sample());   // the first read only records the counters
    // Two seconds of 1,000,000,000 GPU cycles: the render engine busy for 300,000,000 of them (30%), the four
    // compute engines for 1,600,000,000 between them (40% of their capacity).
    copy.set("proc/6000/fdinfo/14", xeFdinfo(28'257'900 + 300'000'000, 1'600'000'000, 8'655'183'225));
    platform.clockFake.uptimeValue += 2;
    const auto r = sampler.sample();
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->at(6000), 0.4, 1e-9);
    // Counters that went back (the client was replaced under the same id) add nothing.
    copy.set("proc/6000/fdinfo/14", xeFdinfo(5, 5, 9'000'000'000));
    platform.clockFake.uptimeValue += 1;
    const auto again = sampler.sample();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->at(6000), 0.0);
}

// ---------------------------------------------------------------------------------------------------------------
// A machine with nothing, and this machine.

TEST(LinuxSensorsBare, EverythingAbsent) {
    SensorPlatform platform(fixture("bare"));
    auto& sensors = platform.linuxSensors;
    EXPECT_FALSE(sensors.powerAvailable());
    EXPECT_FALSE(sensors.energySample());
    EXPECT_FALSE(sensors.frequencyTable(ClusterKind::performance));
    EXPECT_FALSE(sensors.gpuClients()) << "no DRM device";
    EXPECT_TRUE(sensors.temperatureSensors().empty());

    PowerSampler power(platform);
    EXPECT_FALSE(power.isAvailable());
    EXPECT_FALSE(power.sample());
    GPUSampler gpu(platform);
    EXPECT_FALSE(gpu.sample());
    TemperatureSampler temperatures(platform);
    EXPECT_FALSE(temperatures.isAvailable());
    EXPECT_FALSE(temperatures.read());
}

TEST(LinuxSensorsLive, ReadsThisMachineWithoutCrashing) {
    LinuxPlatform platform;
    auto& sensors = platform.sensors();
    const bool hasPowercap = fs::exists("/sys/class/powercap");
    const bool hasDRM = fs::exists("/sys/class/drm") && !fs::is_empty("/sys/class/drm");
    const bool hasSensors = (fs::exists("/sys/class/hwmon") && !fs::is_empty("/sys/class/hwmon")) ||
                            (fs::exists("/sys/class/thermal") && !fs::is_empty("/sys/class/thermal")) ||
                            fs::exists("/sys/class/power_supply");

    PowerSampler power(platform);
    if (!hasPowercap) {
        EXPECT_FALSE(power.isAvailable());
    }
    power.sample();
    platform.clock().sleep(0.1);
    const auto reading = power.sample();
    if (!power.isAvailable()) {
        EXPECT_FALSE(reading);
    }
    if (reading) {
        EXPECT_GE(reading->first.cpu, 0);
        EXPECT_TRUE(std::isfinite(reading->first.chip()));
    }

    GPUSampler gpu(platform);
    const auto clients = sensors.gpuClients();
    if (!hasDRM) {
        EXPECT_FALSE(clients);
    }
    gpu.sample();

    auto smc = std::make_shared<SMC>(platform);
    TemperatureSampler temperatures(smc, platform);
    const auto t = temperatures.read();
    if (!hasSensors) {
        EXPECT_FALSE(temperatures.isAvailable());
        EXPECT_FALSE(t);
    }
    if (t)
        for (const auto& r : t->all) {
            EXPECT_GT(r.celsius, 0);
            EXPECT_LT(r.celsius, 150);
        }
}

}  // namespace linuxSensorsTests
