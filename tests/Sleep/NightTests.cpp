#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

#include "Core/Sleep/Night.h"
#include "Core/Sleep/SleepLog.h"

namespace nightTests {

using namespace kestrovane;

namespace {

constexpr double h = 3600;
constexpr double t0 = 1'714'600'800.0;  // 2024-05-01 22:00 UTC

Date at(double hoursAfter) { return Date{t0 + hoursAfter * h}; }

Night night(double hours, bool onBattery, std::vector<Night::Charge> charges = {}) {
    Night n;
    n.start = at(0);
    n.end = at(hours);
    n.onBattery = onBattery;
    n.charges = std::move(charges);
    return n;
}

// A night on battery throughout, with `drop` points lost over `batteryHours`.
Night rated(double start, double batteryHours, int64_t drop) {
    Night n;
    n.start = Date{t0 + start};
    n.end = n.start.adding(batteryHours * h);
    n.onBattery = true;
    n.charges = {Night::Charge(n.start, 90, std::nullopt), Night::Charge(n.end, 90 - drop, std::nullopt)};
    return n;
}

}  // namespace

TEST(Night, OnMainsAllNightHasNoBatteryFigures) {
    const Night n = night(8, false, {Night::Charge(at(0), 80, true), Night::Charge(at(8), 100, true)});
    EXPECT_FALSE(n.drop());
    EXPECT_EQ(n.batteryHours(), 0);
    EXPECT_FALSE(n.dropPerHour());
    EXPECT_FALSE(n.partlyOnBattery());
    EXPECT_FALSE(SleepLog::isUnusual(n, 0.1));
}

TEST(Night, ReadingsWithoutAPowerSourceCountTheWholeNight) {
    const Night n = night(8, true, {Night::Charge(at(1), 80, std::nullopt), Night::Charge(at(7), 72, std::nullopt)});
    EXPECT_EQ(n.drop(), 8);
    EXPECT_DOUBLE_EQ(n.batteryHours(), n.hours());
    EXPECT_DOUBLE_EQ(*n.dropPerHour(), 1.0);
    // A rise counts as nothing; one reading alone loses nothing.
    EXPECT_EQ(night(8, true, {Night::Charge(at(1), 70, std::nullopt), Night::Charge(at(7), 75, std::nullopt)}).drop(), 0);
    EXPECT_EQ(night(8, true, {Night::Charge(at(1), 70, std::nullopt)}).drop(), 0);
    // No readings at all: no drop, but the night was on battery.
    EXPECT_FALSE(night(8, true).drop());
    EXPECT_DOUBLE_EQ(night(8, true).batteryHours(), 8);
}

TEST(Night, MixedReadingsCountOnlyTheTimeOnBattery) {
    // 80 % on battery at 23:00, 75 % on mains at 02:00, 90 % on mains at 05:00; the night ends at 07:00.
    Night n = night(9, true,
                    {Night::Charge(at(1), 80, false), Night::Charge(at(4), 75, true), Night::Charge(at(7), 90, true)});
    EXPECT_EQ(n.drop(), 5);
    EXPECT_DOUBLE_EQ(n.batteryHours(), 3.0);
    EXPECT_TRUE(n.partlyOnBattery());
    EXPECT_EQ(n.unpluggedAt(), at(1));

    // A rise after a battery reading is no negative loss; a last battery reading counts until the end.
    n.charges = {Night::Charge(at(1), 60, true), Night::Charge(at(2), 70, false), Night::Charge(at(3), 75, false),
                 Night::Charge(at(5), 71, false)};
    EXPECT_EQ(n.drop(), 4);
    EXPECT_DOUBLE_EQ(n.batteryHours(), 7.0);  // from the first battery reading to the end of the night
}

TEST(Night, SingleReadingWithAKnownSourceGivesNoDrop) {
    EXPECT_FALSE(night(8, true, {Night::Charge(at(1), 70, false)}).drop());
    EXPECT_DOUBLE_EQ(night(8, true, {Night::Charge(at(1), 70, false)}).batteryHours(), 7.0);
    // Unplugged is only told for a night that was also on mains power.
    EXPECT_FALSE(night(8, true, {Night::Charge(at(1), 70, false)}).unpluggedAt());
    EXPECT_FALSE(night(8, true, {Night::Charge(at(1), 70, true), Night::Charge(at(2), 70, std::nullopt)}).unpluggedAt());
}

TEST(Night, DropPerHourDividesByAtLeastATenthOfAnHour) {
    // On battery, but the only battery reading is at the very end: a drop over no time at all.
    Night n = night(8, true, {Night::Charge(at(8), 70, false), Night::Charge(at(8), 60, true)});
    EXPECT_EQ(n.drop(), 10);
    EXPECT_DOUBLE_EQ(n.batteryHours(), 0);
    EXPECT_DOUBLE_EQ(*n.dropPerHour(), 100.0);
}

TEST(Night, ReadingsFarApartNeverOverflowTheDrop) {
    constexpr int64_t big = std::numeric_limits<int64_t>::max();
    Night n = night(8, true,
                    {Night::Charge(at(1), big, false), Night::Charge(at(2), 0, false), Night::Charge(at(3), big, false),
                     Night::Charge(at(4), 0, false), Night::Charge(at(5), -big, false)});
    EXPECT_EQ(n.drop(), big);
    n.charges = {Night::Charge(at(1), big, std::nullopt), Night::Charge(at(2), -big, std::nullopt)};
    EXPECT_EQ(n.drop(), big);
}

TEST(Night, DerivedWakeEndAndAwakeSecondsAndCulpritId) {
    Night n = night(8, false);
    n.wakes = {Night::Wake{at(1), 30, "powerd", SleepCulprit::Kind::scheduled, std::nullopt},
               Night::Wake{at(2), 12.5, "Wi-Fi or Bluetooth", SleepCulprit::Kind::network, std::nullopt}};
    EXPECT_DOUBLE_EQ(n.awakeSeconds(), 42.5);
    EXPECT_EQ(n.wakes[0].end(), at(1).adding(30));
    EXPECT_EQ((SleepCulprit{"Wi-Fi or Bluetooth", SleepCulprit::Kind::network, std::nullopt, 3, 9}.id()),
              "network:Wi-Fi or Bluetooth");
    EXPECT_DOUBLE_EQ(night(8, false).awakeSeconds(), 0);
}

TEST(SleepLogBattery, UsualDropIsTheMedianOfQualifyingNights) {
    std::vector<Night> nights{rated(0, 8, 8), rated(1e5, 8, 16), rated(2e5, 8, 32), rated(3e5, 8, 72)};
    // Rates 1, 2, 4, 9: the mean of the middle two.
    EXPECT_DOUBLE_EQ(*SleepLog::usualDropPerHour(nights, std::nullopt), 3.0);
    // Odd count: the middle one. The excluded night is matched by its start alone.
    Night excluded = rated(3e5, 1, 0);
    EXPECT_DOUBLE_EQ(*SleepLog::usualDropPerHour(nights, excluded), 2.0);
    // Under 3 hours on battery, on mains power, or no drop: not counted.
    std::vector<Night> few{rated(0, 8, 8), rated(1e5, 2.9, 30), night(8, false)};
    Night noDrop = night(8, true);
    noDrop.start = Date{t0 + 5e5};
    few.push_back(noDrop);
    EXPECT_FALSE(SleepLog::usualDropPerHour(few, std::nullopt));
    few.push_back(rated(6e5, 3.0, 9));
    EXPECT_DOUBLE_EQ(*SleepLog::usualDropPerHour(few, std::nullopt), 2.0);  // (1 + 3) / 2
}

TEST(SleepLogBattery, UnusualNeedsFourPointsAndClearlyMoreThanUsual) {
    struct Case {
        int64_t drop;
        double hours;
        std::optional<double> usual;
        bool unusual;
    };
    const Case cases[] = {
        {3, 1, 0.1, false},     // three points are never unusual
        {4, 8, 0.2, true},      // 0.5 per hour: usual + 0.3 is the bar
        {4, 8.1, 0.2, false},   // just under 0.5
        {16, 8, 1.0, true},     // 2.0 per hour: twice the usual is the bar
        {15, 8, 1.0, false},
        {40, 8, std::nullopt, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SleepLog::isUnusual(rated(0, c.hours, c.drop), c.usual), c.unusual)
            << c.drop << " points over " << c.hours << " h, usual " << c.usual.value_or(-1);
    EXPECT_FALSE(SleepLog::isUnusual(night(8, true), 0.1));  // no drop
}

TEST(Night, JSONFormRoundTripsAndLeavesAbsentFieldsOut) {
    Night n = night(8, true, {Night::Charge(at(1), 80, false), Night::Charge(at(2), 79, std::nullopt)});
    n.start = Date{t0 + 0.25};
    n.wakes = {Night::Wake{at(1), 30, "powerd", SleepCulprit::Kind::scheduled, "wake.timer"},
               Night::Wake{at(2), 0, "Notification", SleepCulprit::Kind::other, std::nullopt}};
    n.culprits = {SleepCulprit{"powerd", SleepCulprit::Kind::scheduled, "wake.timer", 1, 30},
                  SleepCulprit{"backupd", SleepCulprit::Kind::assertion, std::nullopt, 0, 12}};
    const json::Stored j = n.toJSON();
    EXPECT_EQ(j["start"].get<double>(), t0 + 0.25);
    EXPECT_FALSE(j["charges"][1].contains("onAC"));
    EXPECT_FALSE(j["wakes"][1].contains("detail"));
    EXPECT_FALSE(j["culprits"][1].contains("detail"));
    EXPECT_EQ(j["wakes"][0]["kind"], "scheduled");
    EXPECT_EQ(Night::fromJSON(j), n);
    EXPECT_EQ(std::hash<Night>{}(*Night::fromJSON(j)), std::hash<Night>{}(n));

    // Unknown keys are ignored; null optional fields read as absent.
    json::Stored extra = j;
    extra["future"] = 1;
    extra["wakes"][1]["detail"] = nullptr;
    EXPECT_EQ(Night::fromJSON(extra), n);

    // A kind that is no case name, a missing required field or a wrong type: nothing.
    for (auto spoil : std::vector<std::function<void(json::Stored&)>>{
             [](json::Stored& v) { v["wakes"][0]["kind"] = "timer"; },
             [](json::Stored& v) { v["culprits"][0]["kind"] = "Scheduled"; },
             [](json::Stored& v) { v.erase("onBattery"); },
             [](json::Stored& v) { v["charges"][0]["percent"] = "80"; },
             [](json::Stored& v) { v["charges"][0]["percent"] = 80.5; },
             [](json::Stored& v) { v["charges"][0]["onAC"] = 1; },
             [](json::Stored& v) { v["culprits"][0].erase("awakeSeconds"); },
             [](json::Stored& v) { v["end"] = "tomorrow"; },
         }) {
        json::Stored spoiled = j;
        spoil(spoiled);
        EXPECT_FALSE(Night::fromJSON(spoiled)) << spoiled.dump();
    }
}

}  // namespace nightTests
