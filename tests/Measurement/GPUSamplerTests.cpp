/*
 * Checks how the GPU time of clients becomes a usage rate per process. times() takes the pid from
 * each creator text and adds up that process's clients, rates() divides the growth between two
 * such maps by the seconds between them, and sample() joins both by keeping its last reading as
 * the baseline. Tests of sample() therefore go in steps: set clients and clock, sample once for
 * the baseline, change both, sample again. Times are in nanoseconds, so growth of 1'000'000'000
 * over one second is a rate of 1.
 */
#include "Core/Measurement/GPUSampler.h"

#include <gtest/gtest.h>

#include "tests/helpers/FakePlatform.h"

namespace gpuSamplerTests {

using namespace kestrovane;
using kestrovane::testing::FakePlatform;

namespace {

// Passing nullopt leaves usage absent, which is not the same as an empty list: times() gives
// nothing when no client has usage. Each given time becomes a record of its own.
GPUClient client(std::string creator, std::optional<std::vector<uint64_t>> times) {
    GPUClient c;
    c.creator = std::move(creator);
    if (times) {
        c.usage.emplace();
        for (uint64_t t : *times) c.usage->push_back({{"accumulatedGPUTime", t}});
    }
    return c;
}

}  // namespace

TEST(GPUSamplerTimes, CreatorTextsNameThePid) {
    struct Case {
        std::string creator;
        bool counted;
    };
    // The number must follow "pid " directly, and the comma and name may be missing. 99999999999
    // does not fit in 32 bits and is dropped, not cut to some other pid.
    const Case cases[] = {
        {"pid 123, WindowServer", true},
        {"pid 123", true},
        {"pid abc, Name", false},
        {"process 123", false},
        {"pid ", false},
        {"pid 99999999999, Big", false},
    };
    for (const auto& c : cases) {
        const auto t = GPUSampler::times({client(c.creator, std::vector<uint64_t>{7})});
        // The client has usage, so an unreadable creator leaves an empty map, not an absent one.
        ASSERT_TRUE(t.has_value()) << c.creator;
        EXPECT_EQ(t->size(), c.counted ? 1u : 0u) << c.creator;
        if (c.counted) {
            EXPECT_EQ(t->at(123), 7u);
        }
    }
}

TEST(GPUSamplerTimes, ClientsOfOneProcessAddUp) {
    // The sum of 6'000'000'000 is beyond 32 bits, so the totals have to be 64-bit.
    const auto t = GPUSampler::times({client("pid 123, A", std::vector<uint64_t>{5'000'000'000}),
                                      client("pid 123, A", std::vector<uint64_t>{1'000'000'000}),
                                      client("pid 7, B", std::nullopt)});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->at(123), 6'000'000'000u);
    // A process whose clients carry no usage is still listed, with 0.
    EXPECT_EQ(t->at(7), 0u);
}

TEST(GPUSamplerTimes, RecordsWithoutTheTimeCountZeroAndSumsWrap) {
    // UINT64_MAX + 2 wraps round to 1. The record added next must contribute 0, or the sum would
    // be 100.
    GPUClient c = client("pid 5, X", std::vector<uint64_t>{UINT64_MAX, 2});
    c.usage->push_back({{"somethingElse", 99}});
    const auto t = GPUSampler::times({c});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->at(5), 1u);
}

TEST(GPUSamplerTimes, NoUsageAnywhereIsAbsent) {
    // Absent means that there was no reading, which callers can tell from a process listed with 0.
    EXPECT_FALSE(GPUSampler::times({}));
    EXPECT_FALSE(GPUSampler::times({client("pid 1, A", std::nullopt)}));
}

TEST(GPUSamplerRates, GrowthOverTheInterval) {
    // Pid 123 grew by 500'000'000 ns in one second, a rate of 0.5.
    const GPUSampler::Times from = {{123, 6'000'000'000}, {9, 50}};
    const GPUSampler::Times to = {{123, 6'500'000'000}, {456, 2'000'000'000}};
    const auto r = GPUSampler::rates(from, to, 1.0);
    EXPECT_DOUBLE_EQ(r.at(123), 0.5);
    // Only in the later reading: its whole time over the interval.
    EXPECT_DOUBLE_EQ(r.at(456), 2.0);
    // A pid found only in the earlier reading has gone and gets no entry.
    EXPECT_FALSE(r.contains(9));

    // A restarted pid (its time went down) gives 0.
    EXPECT_DOUBLE_EQ(GPUSampler::rates({{123, 6'500'000'000}}, {{123, 100}}, 1.0).at(123), 0.0);
    // An interval of zero or less gives no rates at all, which also avoids a division by zero.
    EXPECT_TRUE(GPUSampler::rates(from, to, 0).empty());
    EXPECT_TRUE(GPUSampler::rates(from, to, -1).empty());
}

TEST(GPUSamplerSample, StrictWindowBetweenCalls) {
    struct Case {
        double gap;
        bool rates;
    };
    // Both ends are exclusive: a gap of exactly 0.2 s or 15 s gives no rates, while 0.21 s and
    // 14.9 s do.
    const Case cases[] = {{0.2, false}, {0.21, true}, {14.9, true}, {15.0, false}};
    for (const auto& c : cases) {
        FakePlatform platform;
        platform.clockFake.uptimeValue = 0;   // so the gaps are exact in binary
        platform.sensorsFake.clients = std::vector<GPUClient>{client("pid 1, A", std::vector<uint64_t>{0})};
        GPUSampler sampler(platform);
        EXPECT_FALSE(sampler.sample()) << "the first call only records a baseline";
        platform.clockFake.uptimeValue += c.gap;
        platform.sensorsFake.clients = std::vector<GPUClient>{client("pid 1, A", std::vector<uint64_t>{1'000'000'000})};
        const auto r = sampler.sample();
        EXPECT_EQ(r.has_value(), c.rates) << c.gap;
        if (r) {
            // One second of GPU time over the gap: at 0.21 s the rate is about 4.76, so rates are
            // not capped at 1.
            EXPECT_NEAR(r->at(1), 1.0 / c.gap, 1e-9);
        }
        // The baseline is replaced either way.
        ASSERT_TRUE(sampler.last());
        EXPECT_EQ(sampler.last()->times.at(1), 1'000'000'000u);
    }
}

TEST(GPUSamplerSample, FailedReadDropsTheBaseline) {
    FakePlatform platform;
    platform.sensorsFake.clients = std::vector<GPUClient>{client("pid 1, A", std::vector<uint64_t>{0})};
    GPUSampler sampler(platform);
    // Called only to store the baseline that the failed read must then drop.
    sampler.sample();
    // No client has usage records: the read gives nothing and the baseline goes.
    platform.sensorsFake.clients = std::vector<GPUClient>{client("pid 1, A", std::nullopt)};
    // One second lies inside the accepted window, so only the failed read can explain the missing
    // rates.
    platform.clockFake.uptimeValue += 1;
    EXPECT_FALSE(sampler.sample());
    EXPECT_FALSE(sampler.last());
    // The next good read only records a new baseline.
    platform.sensorsFake.clients = std::vector<GPUClient>{client("pid 1, A", std::vector<uint64_t>{5})};
    // The first baseline would be 2 s old here, still inside the window, so rates would appear if
    // it had survived.
    platform.clockFake.uptimeValue += 1;
    EXPECT_FALSE(sampler.sample());
    EXPECT_TRUE(sampler.last());
}

TEST(GPUSamplerSample, NoGPUDeviceIsAbsent) {
    // No clients are set on the fake, so read() gives nothing and sample() has nothing to keep as
    // a baseline.
    FakePlatform platform;
    GPUSampler sampler(platform);
    EXPECT_FALSE(GPUSampler::read(platform));
    EXPECT_FALSE(sampler.sample());
    EXPECT_FALSE(sampler.last());
}

}  // namespace gpuSamplerTests
