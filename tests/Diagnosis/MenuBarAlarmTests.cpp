#include "Core/Diagnosis/MenuBarAlarm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace kestrovane {
namespace menuBarAlarmTests {

using Level = MenuBarAlarm::Level;

// The sample that moves a smoothed value from 0 to `target` in one step of dt seconds.
double reaching(double target, double dt) { return target / (1 - std::exp(-dt / MenuBarAlarm::smoothing)); }

Date t(double s) { return Date{1'000'000 + s}; }

// An alarm raised to hot by a hot chip at t(-1), its smoothed load still 0.
MenuBarAlarm hotAlarm() {
    MenuBarAlarm alarm;
    EXPECT_EQ(alarm.update(0, 0, 90, false, t(-1)), Level::hot);
    return alarm;
}

TEST(MenuBarAlarm, FirstUpdateMovesOnlyPartWay) {
    MenuBarAlarm alarm;
    EXPECT_EQ(alarm.update(1.0, 0, std::nullopt, false, t(0)), Level::none);
    MenuBarAlarm throttled;
    EXPECT_EQ(throttled.update(1.0, 0, std::nullopt, true, t(0)), Level::throttled);
    // Just above 0.4 after the first two-second step is hot.
    MenuBarAlarm justHot;
    EXPECT_EQ(justHot.update(reaching(0.401, 2), 0, std::nullopt, false, t(0)), Level::hot);
    MenuBarAlarm watts;
    EXPECT_EQ(watts.update(0, reaching(20.5, 2), std::nullopt, false, t(0)), Level::hot);
}

TEST(MenuBarAlarm, BetweenBandsKeepsAndClearsTheHold) {
    MenuBarAlarm alarm = hotAlarm();
    // A calm pass starts the hold at 0 ...
    EXPECT_EQ(alarm.update(0, 0, std::nullopt, false, t(0)), Level::hot);
    // ... a pass at 0.35 with a warm chip keeps hot and clears it ...
    EXPECT_EQ(alarm.update(reaching(0.35, 1), 0, 82, false, t(1)), Level::hot);
    // ... so a calm pass at 31 starts a new hold instead of dropping.
    EXPECT_EQ(alarm.update(0, 0, std::nullopt, false, t(31)), Level::hot);
    EXPECT_EQ(alarm.update(0, 0, std::nullopt, false, t(61)), Level::none);

    MenuBarAlarm quiet;
    EXPECT_EQ(quiet.update(reaching(0.35, 2), 0, 82, false, t(0)), Level::none);
}

TEST(MenuBarAlarm, DropsOnlyAfterHold) {
    MenuBarAlarm alarm = hotAlarm();
    for (double s : {0.0, 10.0, 29.9}) EXPECT_EQ(alarm.update(0, 0, std::nullopt, false, t(s)), Level::hot) << s;
    EXPECT_EQ(alarm.update(0, 0, std::nullopt, false, t(30)), Level::none);
}

TEST(MenuBarAlarm, RaisingAgainRestartsTheHold) {
    MenuBarAlarm alarm = hotAlarm();
    EXPECT_EQ(alarm.update(0, 0, std::nullopt, false, t(0)), Level::hot);
    // Smoothed cpu 0.41 at 10 s: hot again, hold cleared.
    EXPECT_EQ(alarm.update(reaching(0.41, 10), 0, std::nullopt, false, t(10)), Level::hot);
    // Decays to about 0.29 by 20 s: calm, the hold starts again.
    EXPECT_EQ(alarm.update(0, 0, std::nullopt, false, t(20)), Level::hot);
    EXPECT_EQ(alarm.update(0, 0, std::nullopt, false, t(30)), Level::hot);
    EXPECT_EQ(alarm.update(0, 0, std::nullopt, false, t(49.9)), Level::hot);
    EXPECT_EQ(alarm.update(0, 0, std::nullopt, false, t(50)), Level::none);
}

TEST(MenuBarAlarm, ThrottledStepsDownToHotAfterHold) {
    MenuBarAlarm alarm;
    for (int i = 0; i <= 20; ++i) alarm.update(1.0, 0, std::nullopt, true, t(-1200 + 60 * i));
    ASSERT_EQ(alarm.level(), Level::throttled);
    EXPECT_EQ(alarm.update(1.0, 0, std::nullopt, false, t(10)), Level::throttled);
    EXPECT_EQ(alarm.update(1.0, 0, std::nullopt, false, t(39.9)), Level::throttled);
    EXPECT_EQ(alarm.update(1.0, 0, std::nullopt, false, t(40)), Level::hot);
}

TEST(MenuBarAlarm, LongGapsAndBackwardClocks) {
    // Ten minutes count as one: 0.45 smoothed with a minute's k stays below 0.4 (kept none), where the whole
    // gap would have reached 0.45 and raised hot.
    MenuBarAlarm gap;
    gap.update(0, 0, std::nullopt, false, t(0));
    EXPECT_EQ(gap.update(0.45, 0, std::nullopt, false, t(600)), Level::none);
    MenuBarAlarm minute;
    minute.update(0, 0, std::nullopt, false, t(0));
    EXPECT_EQ(minute.update(0.4 / (1 - std::exp(-2.0)) + 0.01, 0, std::nullopt, false, t(600)), Level::hot);

    // A clock that went back moves nothing, whatever the sample.
    MenuBarAlarm back;
    back.update(0, 0, std::nullopt, false, t(100));
    EXPECT_EQ(back.update(-20, 0, std::nullopt, false, t(50)), Level::none);
    EXPECT_EQ(back.update(20, 0, std::nullopt, false, t(40)), Level::none);
}

TEST(MenuBarAlarm, NumbersThatAreNoReadingNeverHoldTheAlarmUp) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::vector<std::pair<double, double>> samples;  // busy share and watts, one update each, a minute apart
    };
    const Case cases[] = {
        {"NaN busy share", {{nan, 0}}},
        {"infinite busy share", {{inf, 0}}},
        {"busy share of minus infinity", {{-inf, 0}}},
        {"NaN watts", {{0, nan}}},
        {"infinite watts", {{0, inf}}},
        // Finite, but the smoothing's difference would overflow to infinity, and then to NaN.
        {"far out both ways", {{1.7e308, -1.7e308}, {-1.7e308, 1.7e308}}},
    };
    for (const Case& c : cases) {
        MenuBarAlarm alarm;
        ASSERT_EQ(alarm.update(reaching(0.9, 2), 0, std::nullopt, false, t(0)), Level::hot) << c.what;
        double at = 0;
        for (const auto& [cpu, watts] : c.samples) alarm.update(cpu, watts, std::nullopt, false, t(at += 60));
        // Calm from here on: the alarm comes down once the load has smoothed away and the hold has run out.
        Level last = Level::hot;
        for (int i = 0; i < 1000; ++i) last = alarm.update(0, 0, std::nullopt, false, t(at += 60));
        EXPECT_EQ(last, Level::none) << c.what;
    }
    // A chip temperature that is no number counts as none.
    EXPECT_EQ(MenuBarAlarm().update(0, 0, inf, false, t(0)), Level::none);
    // The reading that is there still counts.
    MenuBarAlarm watts;
    EXPECT_EQ(watts.update(nan, reaching(25, 2), std::nullopt, false, t(0)), Level::hot);
    // An update at a time that is no time changes nothing, and the hold still runs out.
    MenuBarAlarm alarm = hotAlarm();
    EXPECT_EQ(alarm.update(0, 0, std::nullopt, false, t(0)), Level::hot);
    EXPECT_EQ(alarm.update(0, 0, std::nullopt, false, Date{nan}), Level::hot);
    EXPECT_EQ(alarm.update(0, 0, std::nullopt, false, t(30)), Level::none);
}

TEST(MenuBarAlarm, LevelOfOneReport) {
    Report busy;
    busy.vitals.logicalCores = 4;
    CoreLoad core;
    core.user = 1.5;
    core.system = 0.5;
    busy.cores = {core};
    EXPECT_EQ(MenuBarAlarm::level(busy), Level::hot);

    Report warm = busy;
    warm.cores[0].user = 0.9;  // 1.4 of 4 cores: 0.35
    warm.temperatures = Temperatures{};
    warm.temperatures->cpuMax = 82;
    EXPECT_EQ(MenuBarAlarm::level(warm), Level::none);

    Report throttled = warm;
    throttled.vitals.thermal = ThermalState::serious;
    EXPECT_EQ(MenuBarAlarm::level(throttled), Level::throttled);

    Report powered = warm;
    powered.power = PowerReading{};
    powered.power->cpu = 15;
    powered.power->gpu = 6;  // 21 W of chip power
    EXPECT_EQ(MenuBarAlarm::level(powered), Level::hot);

    // A report feeds the smoothed alarm the same way.
    MenuBarAlarm alarm;
    EXPECT_EQ(alarm.update(throttled, t(0)), Level::throttled);

    EXPECT_EQ(MenuBarAlarm::levelFromRawValue(2), Level::throttled);
    EXPECT_FALSE(MenuBarAlarm::levelFromRawValue(3));
    EXPECT_LT(Level::none, Level::hot);
}

}  // namespace
}  // namespace kestrovane
