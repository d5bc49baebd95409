/*
 * Checks which temperatures TemperatureSampler accepts from a fake machine and how it turns them
 * into CPU, GPU, battery and SSD figures. A test usually fills a Rig first and calls sampler()
 * afterwards, because a sensor added later is not read. The sampler then combines controller keys
 * with platform sensors, both served by the fakes the test has set up. The static key and range
 * helpers and the level functions are called directly, without a platform.
 */
#include "Core/Measurement/TemperatureSampler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <thread>

#include "Core/Measurement/SMC.h"
#include "tests/helpers/FakePlatform.h"

namespace temperatureSamplerTests {

using namespace kestrovane;
using kestrovane::testing::FakeController;
using kestrovane::testing::FakePlatform;

namespace {

// A platform with a controller whose listed keys read as the given temperatures.
struct Rig {
    FakePlatform platform;
    // Shared between the test and the fake machine, so keys added after the constructor has run
    // still reach the sampler.
    std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();

    Rig() { platform.machineFake.controller = controller; }
    void brand(const std::string& text) { platform.machineFake.setText("machdep.cpu.brand_string", text); }
    // With listed set to false, the key can be read by name but is missing from the key list, so a
    // key walk cannot find it. The count is taken from keyOrder on each call and therefore leaves
    // unlisted keys out.
    void key(const std::string& k, float celsius, bool listed = true) {
        controller->setFloat(k, celsius);
        if (listed) controller->keyOrder.push_back(k);
        controller->setKeyCount(static_cast<uint32_t>(controller->keyOrder.size()));
    }
    // The id ties a listed sensor to its value, so each sensor in a test needs its own. With no
    // temperature, the sensor is listed but has no reading.
    void sensor(uint64_t id, std::string name, std::optional<double> celsius,
                std::optional<SensorKindHint> hint = std::nullopt) {
        platform.sensorsFake.sensors.push_back({std::move(name), hint, id});
        if (celsius) platform.sensorsFake.celsius[id] = *celsius;
    }
    std::unique_ptr<TemperatureSampler> sampler() {
        return std::make_unique<TemperatureSampler>(std::make_shared<SMC>(platform), platform);
    }
};

}  // namespace

// A suffix such as "Pro" or "Max" still finds the row of its chip family. The match is
// case-sensitive, and a brand without a row gives no value instead of an empty row.
TEST(TemperatureSamplerKeys, ChipRowsByBrandPrefix) {
    const auto m3 = TemperatureSampler::smcKeys("Apple M3 Pro");
    ASSERT_TRUE(m3);
    EXPECT_EQ(m3->cpu.front(), "Te05");
    EXPECT_EQ(m3->cpu.size(), 16u);
    EXPECT_EQ(m3->gpu.back(), "Tf2A");
    EXPECT_EQ(TemperatureSampler::smcKeys("Apple M1")->gpu, (std::vector<std::string>{"Tg05", "Tg0D", "Tg0L", "Tg0T"}));
    EXPECT_EQ(TemperatureSampler::smcKeys("Apple M2 Max")->cpu.front(), "Tp1h");
    EXPECT_EQ(TemperatureSampler::smcKeys("Apple M4")->gpu.size(), 10u);
    EXPECT_FALSE(TemperatureSampler::smcKeys("Intel(R) Core(TM) i7-8559U CPU @ 2.70GHz"));
    EXPECT_FALSE(TemperatureSampler::smcKeys("apple m1"));

    // Sorting by name uses the first two letters: "Tp" and "Te" go to the CPU, "Tg" to the GPU.
    // Input order is kept, and "TP01" is dropped because case counts.
    const auto named = TemperatureSampler::smcKeysNamed({"Tp01", "TB0T", "Tg0f", "Te05", "FNum", "Tg1a", "TP01"});
    EXPECT_EQ(named.cpu, (std::vector<std::string>{"Tp01", "Te05"}));
    EXPECT_EQ(named.gpu, (std::vector<std::string>{"Tg0f", "Tg1a"}));
}

TEST(TemperatureSamplerKeys, ControllerTemperatureBounds) {
    // Copies the float's bytes in the machine's own order, the form in which the function under
    // test takes a raw controller value.
    const auto bytes = [](float f) {
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &f, 4);
        return std::optional<std::vector<uint8_t>>(b);
    };
    // Both limits are exclusive: exactly 10 and exactly 130 are refused, while 10.5 passes.
    EXPECT_FALSE(TemperatureSampler::controllerTemperature(bytes(10.0f)));
    EXPECT_FALSE(TemperatureSampler::controllerTemperature(bytes(130.0f)));
    // NaN compares false with both limits, so a check that only rejects values outside them would
    // let it through.
    EXPECT_FALSE(TemperatureSampler::controllerTemperature(bytes(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ(TemperatureSampler::controllerTemperature(bytes(10.5f)), 10.5);
    // Three bytes are too short for a float and must give no value.
    EXPECT_FALSE(TemperatureSampler::controllerTemperature(std::vector<uint8_t>{0, 0, 0x40}));
    EXPECT_FALSE(TemperatureSampler::controllerTemperature(std::nullopt));
}

TEST(TemperatureSamplerKeys, KnownChipKeepsOnlyKeysThatReadNow) {
    Rig rig;
    rig.brand("Apple M1 Pro");
    rig.key("Tp09", 50);
    rig.key("Tp01", 130);   // out of range: never tried again
    rig.key("Tg05", 40);
    // Readable but unlisted: finding it shows that the keys of a known chip are tried by name,
    // without the key list.
    rig.key("Tp0T", 55, false);
    auto s = rig.sampler();
    EXPECT_EQ(s->cpuKeys(), (std::vector<std::string>{"Tp09", "Tp0T"}));
    EXPECT_EQ(s->gpuKeys(), (std::vector<std::string>{"Tg05"}));
    EXPECT_EQ(rig.controller->indexCalls, 0) << "a known chip with a valid key needs no key walk";
    EXPECT_TRUE(s->isAvailable());
}

// With no valid CPU key on the chip's row, the key walk supplies both lists, even though a GPU key
// from the row does read.
TEST(TemperatureSamplerKeys, FallsBackToTheKeyListWhenNoRowKeyReads) {
    Rig rig;
    rig.brand("Apple M2");
    rig.key("Tp01", 0.5f);   // on the M2 row, but not a valid temperature
    rig.key("Tp3z", 45);
    rig.key("Te99", 46);
    rig.key("Tg0f", 47);     // on the M2 row: valid, but replaced by the key walk's list
    // Reads as a valid 48 but is not listed, so the walk cannot return it.
    rig.key("Tg0j", 48, false);
    rig.key("Tg77", 200);
    rig.key("TB0T", 30);
    auto s = rig.sampler();
    // The order is that of the key list; sorting would put "Te99" first.
    EXPECT_EQ(s->cpuKeys(), (std::vector<std::string>{"Tp3z", "Te99"}));
    EXPECT_EQ(s->gpuKeys(), (std::vector<std::string>{"Tg0f"}));

    // An unknown processor walks the key list as well.
    Rig other;
    other.brand("AMD Ryzen 9 7950X");
    other.key("Tp05", 60);
    EXPECT_EQ(other.sampler()->cpuKeys(), (std::vector<std::string>{"Tp05"}));
}

TEST(TemperatureSamplerRead, ControllerCPUValuesWinOverSensors) {
    Rig rig;
    rig.brand("Apple M1");
    rig.key("Tp09", 50);
    rig.key("Tp0T", 60);
    rig.sensor(1, "PMU tdie1", 70);
    auto s = rig.sampler();
    const auto t = s->read();
    ASSERT_TRUE(t);
    // The mean of the two controller keys, (50 + 60) / 2 = 55. Counting the 70 degree sensor too
    // would give a mean of 60 and a maximum of 70. That sensor still appears in the full list
    // below.
    EXPECT_DOUBLE_EQ(*t->cpu, 55);
    EXPECT_DOUBLE_EQ(*t->cpuMax, 60);
    EXPECT_FALSE(t->gpu);
    ASSERT_EQ(t->all.size(), 3u);
    EXPECT_EQ(t->all[0], (SensorReading{"CPU core (SMC Tp09)", 50}));
    EXPECT_EQ(t->all[1], (SensorReading{"CPU core (SMC Tp0T)", 60}));
    EXPECT_EQ(t->all[2], (SensorReading{"PMU tdie1", 70}));
}

TEST(TemperatureSamplerRead, SensorsAloneAndTheirKinds) {
    Rig rig;
    rig.sensor(1, "PMU tdie1", 40);
    rig.sensor(2, "PMU tdie2", 50);
    rig.sensor(3, "gas gauge battery", 30);
    rig.sensor(4, "Battery 1", 32);
    rig.sensor(5, "NAND CH0 temp", 41);
    rig.sensor(6, "GPU MTR Temp Sensor1", 45);
    rig.sensor(7, "Something else", 44);
    // Sensor limits are wider than those for controller keys, and again exclusive: 0 and 150 are
    // dropped, 149.9 is kept.
    rig.sensor(8, "Zero", 0);
    rig.sensor(9, "Too hot", 150);
    rig.sensor(10, "Almost", 149.9);
    rig.sensor(11, "Silent", std::nullopt);
    auto s = rig.sampler();
    const auto t = s->read();
    ASSERT_TRUE(t);
    // Each kind gets its own mean: CPU (40 + 50) / 2 = 45, battery (30 + 32) / 2 = 31. "Almost"
    // and "Something else" match no kind, so they are listed but change no mean.
    EXPECT_DOUBLE_EQ(*t->cpu, 45);
    EXPECT_DOUBLE_EQ(*t->cpuMax, 50);
    EXPECT_DOUBLE_EQ(*t->battery, 31);
    EXPECT_DOUBLE_EQ(*t->ssd, 41);
    EXPECT_DOUBLE_EQ(*t->gpu, 45);
    std::vector<std::string> names;
    for (const auto& r : t->all) names.push_back(r.name);
    // Sorted by name in byte order, not in order of creation, which is why the lower-case "gas
    // gauge battery" comes last.
    EXPECT_EQ(names, (std::vector<std::string>{"Almost", "Battery 1", "GPU MTR Temp Sensor1", "NAND CH0 temp",
                                               "PMU tdie1", "PMU tdie2", "Something else", "gas gauge battery"}));
}

TEST(TemperatureSamplerRead, PlatformHintOnlyWhereTheNameTellsNothing) {
    Rig rig;
    rig.sensor(1, "coretemp Package id 0", 70, SensorKindHint::cpu);
    rig.sensor(2, "amdgpu edge", 50, SensorKindHint::gpu);
    rig.sensor(3, "nvme Composite", 38, SensorKindHint::ssd);
    rig.sensor(4, "BAT0", 29, SensorKindHint::battery);
    // The name says CPU ("tdie"): the GPU hint is not used.
    rig.sensor(5, "k10temp Tdie", 60, SensorKindHint::gpu);
    auto s = rig.sampler();
    const auto t = s->read();
    ASSERT_TRUE(t);
    // (70 + 60) / 2 = 65 counts the "Tdie" sensor as CPU. Had its hint won, the CPU mean would be
    // 70 and the GPU mean 55.
    EXPECT_DOUBLE_EQ(*t->cpu, 65);
    EXPECT_DOUBLE_EQ(*t->cpuMax, 70);
    EXPECT_DOUBLE_EQ(*t->gpu, 50);
    EXPECT_DOUBLE_EQ(*t->ssd, 38);
    EXPECT_DOUBLE_EQ(*t->battery, 29);
}

TEST(TemperatureSamplerRead, NothingAcceptedIsAbsent) {
    Rig rig;
    rig.sensor(1, "Too cold", -5);
    auto s = rig.sampler();
    // Being available does not promise a reading: the sensor exists, but its -5 is out of range,
    // so read() gives nothing.
    EXPECT_TRUE(s->isAvailable());
    EXPECT_FALSE(s->read());

    FakePlatform bare;
    TemperatureSampler none(bare);
    EXPECT_FALSE(none.isAvailable());
    EXPECT_FALSE(none.read());
}

TEST(TemperatureSamplerRead, SensorsAreFixedAtCreation) {
    Rig rig;
    auto s = rig.sampler();
    rig.sensor(1, "Late", 40);
    // 40 degrees would be accepted, so only the late arrival explains the missing reading.
    EXPECT_FALSE(s->read());
}

TEST(TemperatureSamplerRead, ConcurrentReadsWithTheFanReader) {
    Rig rig;
    rig.brand("Apple M1");
    rig.key("Tp09", 50);
    rig.controller->values["FNum"] = {1};
    rig.key("F0Ac", 1200, false);
    // One SMC serves both readers, so the two threads below really compete for the same controller
    // connection.
    auto smc = std::make_shared<SMC>(rig.platform);
    TemperatureSampler sampler(smc, rig.platform);
    FanReader fans(smc);
    std::thread t([&] {
        for (int i = 0; i < 200; ++i) EXPECT_EQ(fans.speeds().size(), 1u);
    });
    for (int i = 0; i < 200; ++i) EXPECT_EQ(sampler.read()->cpu, 50.0);
    // The thread uses fans by reference, so it must end before the local objects are destroyed.
    t.join();
}

// Each limit belongs to the level above it: a chip at 59.99 is cool and at 60 warm. Batteries have
// lower limits, so 45 degrees is already veryHot for a battery but still cool for a chip.
TEST(TemperatureLevels, Thresholds) {
    EXPECT_EQ(chipTemperatureLevel(59.99), TemperatureLevel::cool);
    EXPECT_EQ(chipTemperatureLevel(60), TemperatureLevel::warm);
    EXPECT_EQ(chipTemperatureLevel(79.99), TemperatureLevel::warm);
    EXPECT_EQ(chipTemperatureLevel(80), TemperatureLevel::hot);
    EXPECT_EQ(chipTemperatureLevel(95), TemperatureLevel::veryHot);
    EXPECT_EQ(batteryTemperatureLevel(35.9), TemperatureLevel::cool);
    EXPECT_EQ(batteryTemperatureLevel(36), TemperatureLevel::warm);
    EXPECT_EQ(batteryTemperatureLevel(40), TemperatureLevel::hot);
    EXPECT_EQ(batteryTemperatureLevel(45), TemperatureLevel::veryHot);
    EXPECT_LT(TemperatureLevel::cool, TemperatureLevel::warm);
    EXPECT_LT(TemperatureLevel::warm, TemperatureLevel::hot);
    EXPECT_LT(TemperatureLevel::hot, TemperatureLevel::veryHot);
    // 3 is the highest raw value; numbers outside the range give no level instead of being
    // clamped.
    EXPECT_EQ(temperatureLevelFromRawValue(3), TemperatureLevel::veryHot);
    EXPECT_FALSE(temperatureLevelFromRawValue(4));
    EXPECT_FALSE(temperatureLevelFromRawValue(-1));
    EXPECT_EQ(caseName(TemperatureLevel::veryHot), "veryHot");
}

}  // namespace temperatureSamplerTests
