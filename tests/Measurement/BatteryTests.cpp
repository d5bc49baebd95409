/*
 * Pins how battery figures come out of a JSON dictionary of system properties, with hand-built
 * dictionaries in place of real hardware. A figure whose key is missing, of the wrong kind or out
 * of range comes back absent, while the rest of the result stays usable. The read functions take
 * the same kind of dictionary from a fake platform and give nothing when it holds none. The last
 * tests cover plain arithmetic on watts and watt-hours and the sentence built from it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Core/Measurement/Battery.h"
#include "tests/helpers/FakePlatform.h"

namespace kestrovane {
namespace batteryTests {

using nlohmann::json;

json telemetry(int64_t milliwatts) { return {{"PowerTelemetryData", {{"SystemLoad", milliwatts}}}}; }

TEST(BatteryInfo, SystemLoadIsTakenOnlyInsideItsBounds) {
    struct Case { int64_t mw; std::optional<double> watts; };
    // Both bounds are exclusive: 500 and 300'000 mW are rejected, while their inner neighbours 501
    // and 299'999 are taken and divided by 1000.
    for (const Case& c : {Case{500, std::nullopt}, Case{501, 0.501}, Case{299'999, 299.999}, Case{300'000, std::nullopt}}) {
        const auto b = BatteryInfo::fromProperties(telemetry(c.mw));
        ASSERT_TRUE(b);
        // This compares doubles exactly. Dividing 501 by 1000.0 gives the same double as the
        // literal 0.501, which multiplying by 0.001 need not do.
        EXPECT_EQ(b->systemWatts, c.watts) << c.mw;
    }
    EXPECT_FALSE(BatteryInfo::fromProperties(json::object())->systemWatts);
    // The right key with the wrong kind counts as missing.
    EXPECT_FALSE(BatteryInfo::fromProperties({{"PowerTelemetryData", 12}})->systemWatts);
    // 9000 would be in range as a number, so only its being a string makes the value absent.
    EXPECT_FALSE(BatteryInfo::fromProperties({{"PowerTelemetryData", {{"SystemLoad", "9000"}}}})->systemWatts);
}

TEST(BatteryInfo, TimeRemainingOnlyOnBatteryAndInRange) {
    struct Case { int64_t minutes; bool onAC; std::optional<int64_t> expected; };
    // Accepted minutes run from 1 to 65'534. The 90-minute pair differs only in external power,
    // which alone is enough to drop the value.
    for (const Case& c : {Case{90, false, 90}, Case{90, true, std::nullopt}, Case{65'535, false, std::nullopt},
                          Case{65'534, false, 65'534}, Case{0, false, std::nullopt}, Case{1, false, 1},
                          Case{-5, false, std::nullopt}}) {
        const auto b = BatteryInfo::fromProperties({{"TimeRemaining", c.minutes}, {"ExternalConnected", c.onAC}});
        EXPECT_EQ(b->minutesLeft, c.expected) << c.minutes << " onAC " << c.onAC;
        EXPECT_EQ(b->onAC, c.onAC);
    }
}

TEST(BatteryInfo, RemainingEnergyFallsBackToBatteryData) {
    // Energy is capacity times voltage divided by 1,000,000: 4000 × 12'500 / 1,000,000 = 50 Wh.
    auto b = BatteryInfo::fromProperties({{"BatteryData", {{"RemainingCapacity", 4000}}}, {"Voltage", 12'500}});
    EXPECT_EQ(b->remainingWh, 50.0);
    b = BatteryInfo::fromProperties(
        {{"AppleRawCurrentCapacity", 2000}, {"BatteryData", {{"RemainingCapacity", 4000}}}, {"Voltage", 12'500}});
    // The raw top-level capacity wins over the nested one, so 2000 gives 25 Wh rather than 50.
    EXPECT_EQ(b->remainingWh, 25.0);
    // A raw capacity of the wrong kind falls back as if missing.
    b = BatteryInfo::fromProperties(
        {{"AppleRawCurrentCapacity", true}, {"BatteryData", {{"RemainingCapacity", 4000}}}, {"Voltage", 12'500}});
    EXPECT_EQ(b->remainingWh, 50.0);
    // Capacity without a voltage can't become energy, so the result is absent and not zero.
    EXPECT_FALSE(BatteryInfo::fromProperties({{"AppleRawCurrentCapacity", 2000}})->remainingWh);
    // Zero and negative capacities count as no reading.
    EXPECT_FALSE(BatteryInfo::fromProperties({{"AppleRawCurrentCapacity", 0}, {"Voltage", 12'500}})->remainingWh);
    EXPECT_FALSE(BatteryInfo::fromProperties({{"AppleRawCurrentCapacity", -4}, {"Voltage", 12'500}})->remainingWh);
}

TEST(BatteryInfo, PercentAndFlagsAreTakenAsTheyAre) {
    const auto b = BatteryInfo::fromProperties({{"CurrentCapacity", 104}, {"IsCharging", true}});
    EXPECT_EQ(b->percent, 104);  // no clamping
    EXPECT_TRUE(b->charging);
    EXPECT_FALSE(b->onAC);
    // Kinds are strict: 50.5 is not a whole number and 1 is not a boolean. The percentage turns
    // absent, but the charging flag has no absent state here and falls to false.
    const auto missing = BatteryInfo::fromProperties({{"CurrentCapacity", 50.5}, {"IsCharging", 1}});
    EXPECT_FALSE(missing->percent);
    EXPECT_FALSE(missing->charging);
}

TEST(BatteryInfo, ReadIsAbsentWithoutABatteryOrDictionary) {
    testing::FakePlatform platform;
    EXPECT_FALSE(BatteryInfo::read(platform));
    // A battery value that isn't a dictionary is treated like no battery at all.
    platform.machineFake.battery = json::array({1, 2});
    EXPECT_FALSE(BatteryInfo::read(platform));
    platform.machineFake.battery = json{{"CurrentCapacity", 40}};
    ASSERT_TRUE(BatteryInfo::read(platform));
    EXPECT_EQ(BatteryInfo::read(platform)->percent, 40);
}

TEST(BatteryInfo, DesignCapacity) {
    EXPECT_EQ(BatteryInfo::capacityWhFrom({{"DesignCapacity", 4000}, {"Voltage", 12'500}}), 50.0);
    EXPECT_EQ(BatteryInfo::capacityWhFrom({{"BatteryData", {{"DesignCapacity", 4000}}}, {"Voltage", 12'500}}), 50.0);
    // Only an explicit false withholds the capacity; the cases above lack the key and still get 50
    // Wh.
    EXPECT_FALSE(BatteryInfo::capacityWhFrom({{"DesignCapacity", 4000}, {"Voltage", 12'500}, {"BatteryInstalled", false}}));
    EXPECT_EQ(BatteryInfo::capacityWhFrom({{"DesignCapacity", 4000}, {"Voltage", 12'500}, {"BatteryInstalled", true}}),
              50.0);
    EXPECT_FALSE(BatteryInfo::capacityWhFrom({{"Voltage", 12'500}}));
    EXPECT_FALSE(BatteryInfo::capacityWhFrom({{"DesignCapacity", 4000}}));
    EXPECT_FALSE(BatteryInfo::capacityWhFrom({{"DesignCapacity", -4000}, {"Voltage", 12'500}}));

    testing::FakePlatform platform;
    EXPECT_FALSE(BatteryInfo::readCapacityWh(platform));
    platform.machineFake.battery = json{{"DesignCapacity", 5000}, {"Voltage", 11'400}};
    // 5000 × 11'400 / 1,000,000 = 57 Wh, by the same formula as the remaining energy.
    EXPECT_DOUBLE_EQ(*BatteryInfo::readCapacityWh(platform), 57.0);
}

TEST(BatteryInfo, Temperature) {
    testing::FakePlatform platform;
    EXPECT_FALSE(BatteryInfo::temperature(platform));
    platform.machineFake.battery = json{{"Temperature", 3012}};
    // The raw value counts hundredths of a degree, so 3012 becomes 30.12.
    EXPECT_DOUBLE_EQ(*BatteryInfo::temperature(platform), 30.12);
}

TEST(BatteryInfo, Minutes) {
    // 10 W drains 10/50 of a 50 Wh battery in an hour, and a fifth of 60 minutes is 12.
    EXPECT_DOUBLE_EQ(BatteryInfo::minutesPerHour(10, 50), 12.0);
    EXPECT_EQ(BatteryInfo::minutesPerHour(10, 0), 0.0);
    EXPECT_EQ(BatteryInfo::minutesGained(5, 5, 50), 0.0);
    // 50 Wh lasts 10 hours at 5 W and 5 hours at 10 W; the difference is 300 minutes. Equal loads
    // therefore gain nothing.
    EXPECT_DOUBLE_EQ(BatteryInfo::minutesGained(5, 10, 50), 300.0);
    EXPECT_EQ(BatteryInfo::minutesGained(5, 10, 0), 0.0);
    // A zero or NaN load gives 0 instead of letting a division spread infinity or NaN into the
    // result.
    EXPECT_EQ(BatteryInfo::minutesGained(0, 10, 50), 0.0);
    EXPECT_EQ(BatteryInfo::minutesGained(std::nan(""), 10, 50), 0.0);
}

TEST(BatteryInfo, CostSentence) {
    const std::string less = "On battery this would use less than a minute of battery per hour.";
    EXPECT_EQ(BatteryInfo::costSentence(0.0, 50.0), less);
    EXPECT_EQ(BatteryInfo::costSentence(0.8, 50.0), less);  // 0.96 minutes
    EXPECT_EQ(BatteryInfo::costSentence(10.0, 50.0), "On battery this would use about 12 min of battery per hour.");
    // 7.5 minutes round away from zero.
    EXPECT_EQ(BatteryInfo::costSentence(1.0, 8.0), "On battery this would use about 8 min of battery per hour.");
    // A cost of zero still earns a sentence, but a negative, NaN or missing one earns none.
    EXPECT_FALSE(BatteryInfo::costSentence(-1.0, 50.0));
    EXPECT_FALSE(BatteryInfo::costSentence(std::nan(""), 50.0));
    EXPECT_FALSE(BatteryInfo::costSentence(std::nullopt, 50.0));
    EXPECT_FALSE(BatteryInfo::costSentence(10.0, std::nullopt));
    EXPECT_FALSE(BatteryInfo::costSentence(10.0, 0.0));
    // Minutes too large for a whole number never reach an integer conversion.
    EXPECT_FALSE(BatteryInfo::costSentence(std::numeric_limits<double>::infinity(), 50.0));
    // Both inputs are finite here, yet their quotient overflows to infinity, so checking the
    // inputs alone would not be enough.
    EXPECT_FALSE(BatteryInfo::costSentence(1e300, 1e-300));
}

}  // namespace
}  // namespace kestrovane
