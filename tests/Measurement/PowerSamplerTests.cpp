/*
 * Checks how energy counters become watts and cluster state times become average clocks, using a
 * fake clock and fake sensors. The first sample() only stores a baseline; a later one asks the
 * sensors for the delta since then and divides it by the elapsed time. Channel names decide which
 * component or cluster a reading belongs to, and frequency tables loaded at construction give the
 * active states their clocks. The static steps are tested directly, the rest through sample().
 * Several tests also pin down which calls replace the baseline, since that sets the interval of
 * the next result.
 */
#include "Core/Measurement/PowerSampler.h"

#include <gtest/gtest.h>

#include "tests/helpers/FakePlatform.h"

namespace powerSamplerTests {

using namespace kestrovane;
using kestrovane::testing::FakePlatform;
using kestrovane::testing::FakeSensors;

namespace {

using Channels = std::vector<EnergyChannel>;

// A sampler on an available fake whose delta is `delta`, already holding a baseline; the next sample() is
// `seconds` later.
struct Rig {
    FakePlatform platform;
    std::unique_ptr<PowerSampler> sampler;

    explicit Rig(Channels delta, double seconds = 1.0) {
        // The fake is set up before the sampler is built, and the baseline is taken before the
        // clock moves, so the next sample() sees exactly the given interval.
        platform.sensorsFake.power = true;
        platform.sensorsFake.deltas.push_back(std::move(delta));
        sampler = std::make_unique<PowerSampler>(platform);
        EXPECT_FALSE(sampler->sample());
        platform.clockFake.uptimeValue += seconds;
    }
};

}  // namespace

TEST(PowerSampler, FirstCallIsABaselineAndTheSecondReportsOverTheInterval) {
    Rig rig({FakeSensors::energy("CPU Energy", 1000, "mJ")});
    const auto r = rig.sampler->sample();
    ASSERT_TRUE(r);
    // 1000 mJ over the default 1 second is 1 W.
    EXPECT_DOUBLE_EQ(r->first.cpu, 1.0);
    EXPECT_FALSE(r->second) << "no cluster channels, no clocks";
}

TEST(PowerSampler, CallWithin50msRestartsTheInterval) {
    Rig rig({FakeSensors::energy("CPU Energy", 3000, "mJ")}, 0.03);
    EXPECT_FALSE(rig.sampler->sample());
    // The early call returns before asking for a delta, so the queued one is still there for the
    // next call.
    EXPECT_EQ(rig.platform.sensorsFake.deltaCalls, 0);
    rig.platform.clockFake.uptimeValue += 1.0;
    const auto r = rig.sampler->sample();
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->first.cpu, 3.0) << "measured over the 1 s since the restart, not 1.03 s";
}

TEST(PowerSampler, UnitScaling) {
    struct Case {
        std::optional<std::string> unit;
        double watts;
    };
    // Each case is 2000 units over 2 seconds, or 1000 units per second. Blanks around a unit are
    // ignored, and an unknown unit (kJ) or a missing one is read as mJ.
    const Case cases[] = {
        {"mJ", 1.0}, {"nJ", 0.000001}, {" uJ ", 0.001}, {"\u00B5J", 0.001}, {"J", 1000.0},
        {"kJ", 1.0}, {std::nullopt, 1.0},
    };
    for (const auto& c : cases) {
        Rig rig({FakeSensors::energy("CPU Energy", 2000, c.unit)}, 2.0);
        const auto r = rig.sampler->sample();
        ASSERT_TRUE(r);
        // The expected values run from a millionth of a watt to 1000 W, so the tolerance scales
        // with each of them.
        EXPECT_NEAR(r->first.cpu, c.watts, c.watts * 1e-12) << c.unit.value_or("(none)");
    }
}

TEST(PowerSampler, ChannelNamesDecideTheComponent) {
    EnergyChannel unnamed = FakeSensors::energy("x", 1000);
    unnamed.name.reset();
    EnergyChannel noGroup = FakeSensors::energy("DRAM1", 1000);
    noGroup.group.reset();
    // The amounts differ so that a wrongly counted channel shows in the sums. Names must match
    // exactly for the GPU and CPU: "GPU0 Energy" and "CPU Energy " with its trailing blank count
    // for nothing, and neither does the channel without a name.
    Rig rig({FakeSensors::energy("ANE0", 1000), FakeSensors::energy("ANE1", 2000), FakeSensors::energy("DRAM0", 4000),
             FakeSensors::energy("GPU Energy", 8000), FakeSensors::energy("GPU0 Energy", 16000),
             FakeSensors::energy("CPU Energy ", 32000), unnamed, noGroup});
    const auto r = rig.sampler->sample();
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->first.neuralEngine, 3.0);
    // DRAM0 gives 4 and DRAM1 gives 1; a missing group does not exclude a channel.
    EXPECT_DOUBLE_EQ(r->first.memory, 5.0);
    EXPECT_DOUBLE_EQ(r->first.gpu, 8.0);
    EXPECT_DOUBLE_EQ(r->first.cpu, 0.0);
    // The sum of the counted components only: 3 + 5 + 8 + 0.
    EXPECT_DOUBLE_EQ(r->first.chip(), 16.0);
}

TEST(PowerSampler, ClusterChannelNames) {
    struct Case {
        const char* name;
        std::optional<bool> efficiency;
    };
    // A cluster name is E or P, then CPU, then nothing or digits only. Anything else gives no
    // answer rather than false, which would mean a performance cluster.
    const Case cases[] = {{"ECPU", true},   {"PCPU1", false}, {"ECPU12", true}, {"PACC0", std::nullopt},
                          {"PCPUX", std::nullopt}, {"XCPU0", std::nullopt}, {"PCP", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(PowerSampler::clusterIsEfficiency(c.name), c.efficiency) << c.name;
}

TEST(PowerSampler, AverageClockOfActiveStates) {
    // IDLE and DOWN are skipped without using up a frequency, so V0 pairs with 600 and V1 with
    // 900: (300 * 600 + 100 * 900) / 400 = 675. V2 has no frequency left and drops out of the
    // active time too, which is 400 and not 500.
    const auto a = PowerSampler::averageMHz({{"IDLE", 500}, {"DOWN", 0}, {"V0", 300}, {"V1", 100}, {"V2", 100}},
                                            {600, 900});
    ASSERT_TRUE(a);
    EXPECT_DOUBLE_EQ(a->mhz, 675.0);
    EXPECT_DOUBLE_EQ(a->active, 400.0);
    // With no active time there is nothing to divide by, so the result is absent rather than 0
    // MHz.
    EXPECT_FALSE(PowerSampler::averageMHz({{"IDLE", 5}, {"OFF", 5}}, {600}));
    EXPECT_FALSE(PowerSampler::averageMHz({{"V0", 0}, {"V1", 0}}, {600, 900}));
    EXPECT_FALSE(PowerSampler::averageMHz({{"V0", 10}}, {})) << "no frequency to pair a state with";
}

TEST(PowerSampler, FrequencyTables) {
    // The size of the number decides its unit: 2'064'000 is taken as kHz and 2'064'000'000 as Hz,
    // and both come out as 2064 MHz.
    EXPECT_EQ(PowerSampler::table(FakeSensors::rawTable({2'064'000})), std::vector<double>{2064});
    EXPECT_EQ(PowerSampler::table(FakeSensors::rawTable({2'064'000'000})), std::vector<double>{2064});
    // 9 numbers: 4 complete pairs and one extra; a trailing 3 bytes are ignored.
    auto data = FakeSensors::rawTable({1'000'000, 2'000'000, 3'000'000, 4'000'000, 5'000'000});
    // Each number takes 4 bytes, so this cuts the fifth pair in half.
    data.resize(9 * 4);
    data.insert(data.end(), {1, 2, 3});
    EXPECT_EQ(PowerSampler::table(data), (std::vector<double>{1000, 2000, 3000, 4000}));
    EXPECT_TRUE(PowerSampler::table({}).empty());
}

TEST(PowerSampler, ClusterClocksWeightedByActiveTime) {
    FakePlatform platform;
    platform.sensorsFake.power = true;
    platform.sensorsFake.tables[ClusterKind::efficiency] = FakeSensors::rawTable({600'000, 900'000});
    // 3'000'000'000 is above the signed 32-bit limit of 2'147'483'647, so table entries have to be
    // read as unsigned.
    platform.sensorsFake.tables[ClusterKind::performance] = FakeSensors::rawTable({1'000'000'000, 3'000'000'000u});
    platform.sensorsFake.deltas.push_back(Channels{
        FakeSensors::cluster("ECPU", {{"IDLE", 500}, {"V0", 300}, {"V1", 100}}),   // 675 MHz over 400
        FakeSensors::cluster("PCPU", {{"V0", 100}, {"V1", 0}}),                    // 1000 MHz over 100
        FakeSensors::cluster("PCPU1", {{"V0", 0}, {"V1", 300}}),                   // 3000 MHz over 300
        FakeSensors::cluster("PACC0", {{"V0", 1000}}),                             // not a cluster
    });
    PowerSampler sampler(platform);
    EXPECT_EQ(sampler.frequencies().e, (std::vector<double>{600, 900}));
    EXPECT_EQ(sampler.frequencies().p, (std::vector<double>{1000, 3000}));
    sampler.sample();
    platform.clockFake.uptimeValue += 1;
    const auto r = sampler.sample();
    ASSERT_TRUE(r && r->second);
    EXPECT_DOUBLE_EQ(*r->second->efficiencyMHz, 675.0);
    // The two performance clusters are weighted by active time: (1000 * 100 + 3000 * 300) / 400 =
    // 2500. A plain mean of the two would give 2000.
    EXPECT_DOUBLE_EQ(*r->second->performanceMHz, 2500.0);
}

TEST(PowerSampler, MissingTableLeavesThatKindsClockAbsent) {
    FakePlatform platform;
    platform.sensorsFake.power = true;
    platform.sensorsFake.tables[ClusterKind::performance] = FakeSensors::rawTable({2'000'000});
    platform.sensorsFake.deltas.push_back(Channels{FakeSensors::cluster("ECPU0", {{"V0", 100}}),
                                                   FakeSensors::cluster("PCPU0", {{"V0", 100}})});
    PowerSampler sampler(platform);
    sampler.sample();
    platform.clockFake.uptimeValue += 1;
    const auto r = sampler.sample();
    ASSERT_TRUE(r && r->second);
    EXPECT_EQ(r->second->performanceMHz, 2000.0);
    // The cluster was active, but without a table its states have no clock. The other kind is
    // still reported.
    EXPECT_FALSE(r->second->efficiencyMHz);
}

TEST(PowerSampler, SystemDrawComesFromTheBattery) {
    Rig rig({FakeSensors::energy("CPU Energy", 4000, "mJ")});
    // Set after the baseline, so the battery has to be read by the reporting call itself. 12'500
    // is in milliwatts and becomes 12.5 W.
    rig.platform.machineFake.battery = nlohmann::json{{"PowerTelemetryData", {{"SystemLoad", 12'500}}}};
    const auto r = rig.sampler->sample();
    ASSERT_TRUE(r && r->first.system);
    EXPECT_DOUBLE_EQ(*r->first.system, 12.5);
    // The whole-machine figure wins over the 4 W of the chip.
    EXPECT_DOUBLE_EQ(r->first.best(), 12.5);
    EXPECT_TRUE(r->first.bestIsWholeMac());

    // Without a battery the whole-machine figure is absent and the chip is the best figure.
    Rig bare({FakeSensors::energy("CPU Energy", 4000, "mJ")});
    const auto b = bare.sampler->sample();
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->first.system);
    EXPECT_DOUBLE_EQ(b->first.best(), 4.0);
    EXPECT_FALSE(b->first.bestIsWholeMac());
}

TEST(PowerSampler, UnavailableAndFailedReads) {
    FakePlatform platform;   // the platform has no energy channels
    PowerSampler unavailable(platform);
    EXPECT_FALSE(unavailable.isAvailable());
    EXPECT_FALSE(unavailable.sample());
    platform.clockFake.uptimeValue += 1;
    EXPECT_FALSE(unavailable.sample());
    // An unavailable sampler never touches the sensors, not even for a baseline.
    EXPECT_EQ(platform.sensorsFake.sampleCalls, 0);

    // A failed delta still replaces the baseline: the next call reports over the time since the failed one.
    Rig rig({});
    rig.platform.sensorsFake.deltas.clear();
    EXPECT_FALSE(rig.sampler->sample());
    rig.platform.sensorsFake.deltas.push_back(Channels{FakeSensors::energy("CPU Energy", 2000, "mJ")});
    rig.platform.clockFake.uptimeValue += 2;
    const auto r = rig.sampler->sample();
    ASSERT_TRUE(r);
    // 2000 mJ over 2 seconds. Had the failed delta kept the old baseline, the interval would be 3
    // seconds.
    EXPECT_DOUBLE_EQ(r->first.cpu, 1.0);

    // A failed sample leaves the baseline alone.
    rig.platform.sensorsFake.sampleFails = true;
    rig.platform.clockFake.uptimeValue += 1;
    EXPECT_FALSE(rig.sampler->sample());
    rig.platform.sensorsFake.sampleFails = false;
    rig.platform.clockFake.uptimeValue += 1;
    const auto later = rig.sampler->sample();
    ASSERT_TRUE(later);
    EXPECT_DOUBLE_EQ(later->first.cpu, 1.0) << "2000 mJ over the 2 s since the last good sample";
}

TEST(PowerSampler, ClusterClocksHashAndCompareFieldWise) {
    const ClusterClocks a{1000.0, std::nullopt};
    const ClusterClocks b{1000.0, std::nullopt};
    EXPECT_EQ(a, b);
    // Equal values must hash alike for use as keys in unordered containers.
    EXPECT_EQ(std::hash<ClusterClocks>{}(a), std::hash<ClusterClocks>{}(b));
    // The same number in the other field makes a different value.
    EXPECT_NE(a, (ClusterClocks{std::nullopt, 1000.0}));
}

}  // namespace powerSamplerTests
