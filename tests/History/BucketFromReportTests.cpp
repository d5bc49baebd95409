/*
 * Builds a Bucket, the history record, from one Report and checks each field against hand-worked
 * figures. The helpers give a bare report and simple owners; a test fills in the parts it needs
 * and constructs the Bucket anew, so nothing is shared between tests. Along the way rates become
 * amounts by multiplying with an interval, the owner and memory lists are cut to their limits, and
 * network shares are fitted to the machine's counters. A value the report lacks must stay absent
 * in the Bucket, not turn into zero.
 */
#include <gtest/gtest.h>

#include <string>

#include "Core/Attribution/Origin.h"
#include "Core/Attribution/VersionIndex.h"
#include "Core/Diagnosis/Report.h"
#include "Core/History/Bucket.h"

namespace bucketFromReportTests {

using namespace kestrovane;

namespace {

constexpr double MiB = 1048576.0;

// One process carries all the figures, so the owner's totals are that process's values. rate
// covers both directions and up is the upload part, which makes the download their difference;
// left out, both stay absent rather than zero.
OwnerActivity owner(const std::string& name, double cores, uint64_t bytes = 0,
                    std::optional<double> rate = std::nullopt, std::optional<double> up = std::nullopt) {
    OwnerActivity a;
    a.owner.id = "app:" + name;
    a.owner.name = name;
    a.owner.kind = OwnerKind::app;
    ProcActivity p;
    p.record.pid = 100;
    p.record.path = "/Applications/" + name + ".app/Contents/MacOS/" + name;
    p.cores = cores;
    p.footprintBytes = bytes;
    p.networkBytesPerSec = rate;
    p.networkUpBytesPerSec = up;
    a.processes.push_back(p);
    return a;
}

// Power, temperatures, network and owners stay unset, so the matching Bucket fields are absent or
// empty until a test fills them. The 2 s interval is a factor in several expected amounts.
Report reading() {
    Report r;
    r.sample.takenAt = Date::fromSecondsSince1970(1'800'000'123.5);
    r.sample.interval = 2;
    r.os = "Debian GNU/Linux 12 (bookworm)";
    ProcActivity busy;
    busy.record.pid = 1;
    busy.cores = 1.5;
    r.sample.processes[1] = busy;
    r.vitals.swapUsed = 4096;
    return r;
}

}  // namespace

TEST(BucketFromReport, MachineFieldsComeFromTheReading) {
    Report r = reading();
    r.vitals.thermal = ThermalState::serious;
    r.vitals.memoryAvailablePercent = 37;
    r.vitals.swapOutRate = 1000;
    r.temperatures = Temperatures{};
    r.temperatures->cpu = 55;
    Bucket b(r, std::uint64_t{8'000'000'000});
    EXPECT_EQ(b.start, r.sample.takenAt);
    EXPECT_EQ(b.seconds, 2);
    EXPECT_EQ(b.cores, r.busyCores());
    EXPECT_EQ(b.peakCores, b.cores);
    EXPECT_EQ(b.thermal, 2);
    EXPECT_EQ(b.memoryUsed, 8e9);
    EXPECT_EQ(b.temperature, 55);
    EXPECT_FALSE(b.peakTemperature);
    EXPECT_EQ(b.memoryAvailable, 37);
    EXPECT_EQ(b.swapUsed, 4096);
    // 1000 bytes per second over the 2 s interval.
    EXPECT_EQ(b.swappedOut, 2000);
    EXPECT_EQ(b.os, "Debian GNU/Linux 12 (bookworm)");  // the version line the reading carries
    // Present but empty, since the report has no owners. The network list is absent instead,
    // because no counters were read.
    ASSERT_TRUE(b.memory);
    EXPECT_TRUE(b.memory->empty());
    EXPECT_FALSE(b.netDown || b.netUp || b.network);
    EXPECT_FALSE(Bucket(reading(), std::nullopt).memoryUsed);
}

TEST(BucketFromReport, PowerFields) {
    Report r = reading();
    const Bucket none(r, std::nullopt);
    EXPECT_FALSE(none.chipWatts || none.systemWatts || none.cpuWatts || none.gpuWatts || none.memoryWatts);
    r.power = PowerReading{};
    r.power->cpu = 3;
    r.power->gpu = 1.5;
    r.power->neuralEngine = 0.25;
    r.power->memory = 0.5;
    const Bucket chip(r, std::nullopt);
    // 3 + 1.5 + 0.25 + 0.5. These figures are exact in binary, so an exact comparison holds.
    EXPECT_EQ(chip.chipWatts, 5.25);
    EXPECT_FALSE(chip.systemWatts);
    EXPECT_EQ(chip.cpuWatts, 3);
    EXPECT_EQ(chip.gpuWatts, 1.5);
    EXPECT_EQ(chip.memoryWatts, 0.5);
    r.power->system = 12;
    EXPECT_EQ(Bucket(r, std::nullopt).systemWatts, 12);
}

TEST(BucketFromReport, MemoryPressureGivesTightSeconds) {
    // The pressure stands for the whole interval: warning and critical both give the full 2 s.
    // Unknown stays absent, because 0 would claim that memory was known to be ample.
    const std::pair<MemoryPressure, std::optional<double>> cases[] = {
        {MemoryPressure::normal, 0.0},
        {MemoryPressure::warning, 2.0},
        {MemoryPressure::critical, 2.0},
        {MemoryPressure::unknown, std::nullopt},
    };
    for (const auto& [pressure, tight] : cases) {
        Report r = reading();
        r.vitals.memoryPressure = pressure;
        EXPECT_EQ(Bucket(r, std::nullopt).memoryTightSeconds, tight);
    }
}

TEST(BucketFromReport, OwnerAndMemoryLists) {
    Report r = reading();
    r.home = "/Users/tester";  // the home folder the reading carries
    // Cores fall from 1 to 1/12, so the list arrives in order. The first eight enter by position;
    // of the rest, o10 and o12 stay for their project while o9 and o11 drop out.
    for (int i = 1; i <= 12; ++i) {
        OwnerActivity a = owner("o" + std::to_string(i), 1.0 / i, 200 * MiB);
        if (i == 10) a.owner.project = "/Users/tester/src/shop";
        if (i == 12) a.owner.project = "/opt/elsewhere";
        r.owners.push_back(a);
    }
    r.owners[0].processes[0].watts = 2;
    r.owners[0].owner.version = "1.0 (5)";
    r.owners.push_back(owner("faint", 0.0099, 900 * MiB));
    // One byte short of 100 MiB. Its full core does not bring it into b.owners either: it stands
    // past the eighth place without a project, and the incoming order is not sorted again.
    r.owners.push_back(owner("small", 1, 104857599));
    const Bucket b(r, std::nullopt);
    ASSERT_EQ(b.owners.size(), 10u);
    EXPECT_EQ(b.owners[0].id, "app:o1");
    EXPECT_EQ(b.owners[0].watts, 2);
    EXPECT_EQ(b.owners[0].version, "1.0 (5)");
    EXPECT_FALSE(b.owners[1].watts);
    EXPECT_EQ(b.owners[8].id, "app:o10");
    EXPECT_EQ(b.owners[8].project, "~/src/shop");
    EXPECT_EQ(b.owners[9].id, "app:o12");
    EXPECT_EQ(b.owners[9].project, "/opt/elsewhere");

    ASSERT_TRUE(b.memory);
    ASSERT_EQ(b.memory->size(), 6u);
    EXPECT_EQ((*b.memory)[0].id, "app:faint");  // below the cores threshold, still a memory holder
    // Five places are left of six, and holders of equal size keep their incoming order.
    for (int i = 1; i < 6; ++i) EXPECT_EQ((*b.memory)[i].id, "app:o" + std::to_string(i));
}

TEST(BucketFromReport, NetworkSharesAreScaledDownToTheCounters) {
    Report r = reading();
    r.network = NetworkStatus{};
    r.network->throughput = Throughput{};
    // These 10 s, not the sample's 2 s, turn the owners' rates into bytes.
    r.network->throughput->seconds = 10;
    r.network->throughput->downBytes = 1000;
    r.network->throughput->upBytes = 500;
    r.owners = {owner("quiet", 1)};
    Bucket idle(r, std::nullopt);
    EXPECT_EQ(idle.netDown, 1000);
    EXPECT_EQ(idle.netUp, 500);
    ASSERT_TRUE(idle.network);
    EXPECT_TRUE(idle.network->empty());

    // Estimated download (100 + 100 - 10) x 10 = 1,900: the uploader's negative difference lowers it too.
    r.owners = {owner("a", 1, 0, 110, 10), owner("b", 1, 0, 100, 0), owner("up", 1, 0, 10, 20), owner("quiet", 1)};
    const Bucket b(r, std::nullopt);
    ASSERT_TRUE(b.network);
    ASSERT_EQ(b.network->size(), 3u);
    const double downScale = 1000.0 / 1900.0;
    EXPECT_DOUBLE_EQ((*b.network)[0].down, 1000 * downScale);
    EXPECT_DOUBLE_EQ((*b.network)[1].down, 1000 * downScale);
    EXPECT_EQ((*b.network)[2].down, 0);
    EXPECT_DOUBLE_EQ((*b.network)[2].up, 200);
    EXPECT_DOUBLE_EQ((*b.network)[0].up, 100);  // upload estimate 300 is below the counter: left as estimated

    // Twice the counter: halved.
    r.owners = {owner("a", 1, 0, 200, 0)};
    EXPECT_DOUBLE_EQ((*Bucket(r, std::nullopt).network)[0].down, 1000);
}

}  // namespace bucketFromReportTests
