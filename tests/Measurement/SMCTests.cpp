/*
 * Checks that hardware readings which cannot be had come back as absent or empty, not as made-up
 * numbers. A test fills the fake controller's tables with key bytes, sizes and refusals, and SMC
 * reads them back through the platform. FanReader sits on top of SMC, taking a fan count and then
 * one speed key per fan. The last test sums per-process rates and adds machine-wide figures from
 * the platform's other fakes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Core/Measurement/SMC.h"
#include "Core/Measurement/SystemCounters.h"
#include "tests/helpers/FakePlatform.h"

namespace kestrovane {
namespace smcTests {

using testing::FakeController;
using testing::FakePlatform;

// The controller is attached in the constructor, so an SMC built in a test body finds it. The test
// shares it with the platform and can change values after opening.
struct SMCTest : ::testing::Test {
    FakePlatform platform;
    std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
    SMCTest() { platform.machineFake.controller = controller; }
};

// Each character takes one byte, so '#', 'K', 'E', 'Y' give 23, 4B, 45, 59 in hex.
TEST(SMCCode, PacksFirstCharacterHighest) {
    EXPECT_EQ(SMC::code("#KEY"), 0x234B4559u);
    EXPECT_EQ(SMC::code("FNum"), 0x464E756Du);
    EXPECT_EQ(SMC::code("ABCDE"), SMC::code("BCDE"));  // a longer key keeps its last four bytes
    EXPECT_EQ(SMC::code(""), 0u);
}

TEST(SMCCode, NoControllerMeansEverythingAbsent) {
    FakePlatform platform;
    auto smc = std::make_shared<SMC>(platform);
    EXPECT_FALSE(smc->isOpen());
    EXPECT_FALSE(smc->read("FNum"));
    EXPECT_TRUE(smc->allKeys().empty());
    FanReader fans(smc);
    EXPECT_EQ(fans.count(), 0);
    EXPECT_TRUE(fans.speeds().empty());
}

TEST_F(SMCTest, ReadsValuesOfTheReportedSize) {
    controller->values["TC0P"] = std::vector<uint8_t>(40, 7);
    controller->values["ZERO"] = {1, 2};
    // A reported size of zero is still a successful read: the result is present but empty, unlike
    // the unknown key below.
    controller->reportedSize["ZERO"] = 0;
    controller->values["SHRT"] = {1, 2, 3, 4};
    controller->reportedSize["SHRT"] = 2;
    SMC smc(platform);
    ASSERT_TRUE(smc.isOpen());
    EXPECT_EQ(smc.read("TC0P"), std::vector<uint8_t>(32, 7));  // size 40 gives only 32 bytes
    const auto zero = smc.read("ZERO");
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->empty());
    EXPECT_EQ(smc.read("SHRT"), (std::vector<uint8_t>{1, 2}));
    EXPECT_FALSE(smc.read("NONE"));
}

TEST_F(SMCTest, RefusedOrFailedExchangesAreAbsent) {
    controller->values["INFO"] = {1};
    controller->refuseInfo.insert("INFO");
    controller->values["READ"] = {1};
    controller->refuseRead.insert("READ");
    SMC smc(platform);
    EXPECT_FALSE(smc.read("INFO"));
    EXPECT_FALSE(smc.read("READ"));
    controller->values["GOOD"] = {1};
    EXPECT_TRUE(smc.read("GOOD"));
    // GOOD was readable a moment ago, so its absence now shows that read() asks the controller
    // again and keeps no old value.
    controller->failCalls = true;
    EXPECT_FALSE(smc.read("GOOD"));
}

TEST_F(SMCTest, KeyListIsCappedAndSkipsBadIndices) {
    controller->setKeyCount(15'000);
    for (int i = 0; i < 15'000; ++i) controller->keyOrder.push_back(i % 2 ? "TC0P" : "FNum");
    controller->keyOrder[4] = std::string("\xC3\xA9xy", 4);  // not ASCII
    controller->refuseIndex.insert(6);
    SMC smc(platform);
    const auto keys = smc.allKeys();
    EXPECT_EQ(controller->indexCalls, 10'000);
    // Of the 10,000 indices asked for, 4 and 6 yield no key, which leaves 9,998. Later keys move
    // up, so position 4 holds index 5.
    EXPECT_EQ(keys.size(), 9'998u);
    EXPECT_EQ(keys[0], "FNum");
    EXPECT_EQ(keys[1], "TC0P");
    EXPECT_EQ(keys[4], "TC0P");  // index 4 skipped

    controller->indexCalls = 0;
    controller->setKeyCount(0);
    EXPECT_TRUE(smc.allKeys().empty());
    EXPECT_EQ(controller->indexCalls, 0);
    controller->values["#KEY"] = {0, 1};  // not exactly 4 bytes
    EXPECT_TRUE(smc.allKeys().empty());
}

// Zero is a valid speed for a standing fan, while 20,000, NaN and negative values are dropped. The
// speeds are read afresh on each call, so fan 3 appears once its value is plausible.
TEST_F(SMCTest, FanSpeedsKeepPlausibleValuesInOrder) {
    controller->values["FNum"] = {5};
    controller->setFloat("F0Ac", 0.0f);
    controller->values["F1Ac"] = {1, 2, 3};  // wrong size: skipped
    controller->setFloat("F2Ac", 19'999.5f);
    controller->setFloat("F3Ac", 20'000.0f);
    controller->setFloat("F4Ac", std::numeric_limits<float>::quiet_NaN());
    FanReader fans(std::make_shared<SMC>(platform));
    EXPECT_EQ(fans.count(), 5);
    EXPECT_EQ(fans.speeds(), (std::vector<double>{0.0, 19'999.5}));
    controller->setFloat("F4Ac", -1.0f);
    controller->setFloat("F3Ac", 2400.0f);
    EXPECT_EQ(fans.speeds(), (std::vector<double>{0.0, 19'999.5, 2400.0}));
}

TEST_F(SMCTest, FanCountIsReadOnce) {
    controller->values["FNum"] = {2};
    controller->setFloat("F0Ac", 1200.0f);
    controller->values["F1Ac"] = {0, 0, 0};
    FanReader fans(platform);
    EXPECT_EQ(fans.speeds(), (std::vector<double>{1200.0}));
    // The count of 2 is kept, so the new third fan is never listed. Fan 1 has a three-byte value
    // and is skipped, leaving one speed.
    controller->values["FNum"] = {3};
    controller->setFloat("F2Ac", 900.0f);
    EXPECT_EQ(fans.count(), 2);
    EXPECT_EQ(fans.speeds().size(), 1u);
}

TEST(SystemCounters, SumsRatesThatExist) {
    FakePlatform platform;
    ProcessSample sample;
    sample.processes[1].wakeupsPerSec = 100;
    sample.processes[2].wakeupsPerSec = 50;
    // Indexing alone inserts a process with neither rate; it must not disturb the sum of 100 and
    // 50.
    sample.processes[3];
    auto c = SystemCounters::read(sample, {1200, 800}, platform);
    EXPECT_EQ(c.wakeupsPerSec, 150.0);
    EXPECT_FALSE(c.contextSwitchesPerSec);  // none has one: absent, not 0
    EXPECT_EQ(c.fans, (std::vector<double>{1200, 800}));
    EXPECT_FALSE(c.tasks);
    EXPECT_FALSE(c.threads);
    EXPECT_FALSE(c.bootDate);

    sample.processes[3].contextSwitchesPerSec = 12.5;
    platform.machineFake.tasks = TaskCounts{412, 2301};
    // The fraction is dropped, not rounded: .9 still gives 1,700,000,000.
    platform.clockFake.bootTimeValue = Date{1'700'000'000.9};
    c = SystemCounters::read(sample, {}, platform);
    EXPECT_EQ(c.contextSwitchesPerSec, 12.5);
    EXPECT_EQ(c.tasks, 412);
    EXPECT_EQ(c.threads, 2301);
    EXPECT_EQ(c.bootDate, Date{1'700'000'000});
}

}  // namespace
}  // namespace kestrovane
