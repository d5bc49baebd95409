/*
 * Pins the exact texts the formatters give for processor shares, temperatures, sizes, rates, power
 * and durations. Many tests walk a table of values on both sides of the points where the unit or
 * the number of decimals changes, since rounding there can give texts such as "1000 KB".
 * Temperature tests choose the unit through locale variables in a fake environment. The decimal
 * comma test changes the C locale of the whole process and has to put it back.
 */
#include "Core/Text/Fmt.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <thread>

#include "tests/helpers/FakePlatform.h"

namespace kestrovane {
namespace fmtTests {

// Shared by the tables whose formatter takes one double; tables with other inputs declare their
// own struct.
struct Case {
    double value;
    const char* text;
};

// The share is 100 * cores / n, and its size before rounding picks the decimals: 0.79 of 8 is
// 9.875, written "9.9%", while 0.8 of 8 is 10 and gets none. Shares above 100% are not capped.
TEST(Fmt, CpuPercentThresholds) {
    const struct {
        double cores;
        int64_t n;
        const char* text;
    } cases[] = {
        {0.005, 8, "<0.1%"},  // p = 0.0625
        {0.05, 8, "0.6%"},    // p = 0.625
        {0, 8, "0%"},
        {-1, 8, "0%"},
        {std::nan(""), 8, "0%"},
        {0.8, 8, "10%"},      // exactly 10 uses no decimals
        {0.79, 8, "9.9%"},
        {0.008, 8, "0.1%"},   // p = 0.1
        {1, 0, "100%"},       // n below 1 counts as 1
        {1, -3, "100%"},
        {8, 8, "100%"},
        {16, 8, "200%"},
    };
    for (const auto& c : cases) EXPECT_EQ(Fmt::cpuPercent(c.cores, c.n), c.text) << c.cores << " of " << c.n;
}

TEST(Fmt, TemperaturesInTheUnitTheCallerGives) {
    testing::FakePlatform platform;
    EXPECT_EQ(Fmt::temperature(22, platform.environment()), "22°C");  // no locale: Celsius
    platform.environmentFake.variables["LANG"] = "en_US.UTF-8";
    // The locale is read at every call, so it follows the environment's changes.
    EXPECT_EQ(Fmt::temperature(22, platform.environment()), "72°F");
    EXPECT_EQ(Fmt::temperature(22, Fmt::prefersFahrenheit(platform.environment())), "72°F");
    // LANG still names the US here, but a caller that passes the unit itself gets that unit.
    EXPECT_EQ(Fmt::temperature(22, false), "22°C");
    platform.environmentFake.variables["LANG"] = "de_DE.UTF-8";
    EXPECT_EQ(Fmt::temperature(22, platform.environment()), "22°C");
    EXPECT_EQ(Fmt::temperatureUnit(platform.environment()), "°C");
}

TEST(Fmt, CountCoresAsksThePlatform) {
    testing::FakePlatform platform;
    platform.machineFake.activeProcessors = 4;
    EXPECT_EQ(Fmt::countCores(platform), 4);
    // A platform that cannot tell: the standard library's count, never below one.
    platform.machineFake.activeProcessors.reset();
    // The fallback count depends on the machine running the test, so only its lower bound can be
    // checked.
    EXPECT_GE(Fmt::countCores(platform), 1);
}

// The machine is named in the words the caller gives: its platform's.
TEST(Fmt, CpuExplainedInTheCallersWords) {
    EXPECT_EQ(Fmt::cpuExplained(2, 8, MachineWords::forLinux()), "25% of your computer · 2.0 of 8 cores · 200% in top");
    EXPECT_EQ(Fmt::cpuExplained(2, 8, MachineWords::macOS()),
              "25% of your Mac · 2.0 of 8 cores · 200% in Activity Monitor");
}

TEST(Fmt, CpuExplained) {
    EXPECT_EQ(Fmt::cpuExplained(2, 8, MachineWords::macOS()), "25% of your Mac · 2.0 of 8 cores · 200% in Activity Monitor");
    // The per-core figure 0.04 has no "<0.1%" step.
    EXPECT_EQ(Fmt::cpuExplained(0.0004, 8, MachineWords::macOS()), "<0.1% of your Mac · 0.00 of 8 cores · 0% in Activity Monitor");
    // The first figure is a share of all cores, 5 / 8 = 0.625, and the last a share of one core,
    // 5.0.
    EXPECT_EQ(Fmt::cpuExplained(0.05, 8, MachineWords::macOS()), "0.6% of your Mac · 0.05 of 8 cores · 5.0% in Activity Monitor");
    // Negative use becomes zero in all three figures, whereas Fmt::cores on its own keeps the
    // sign.
    EXPECT_EQ(Fmt::cpuExplained(-2, 4, MachineWords::macOS()), "0% of your Mac · 0.00 of 4 cores · 0% in Activity Monitor");
}

TEST(Fmt, Cores) {
    // Decimals follow the value before rounding: two below 1, one below 10, then none. So 0.999
    // gives "1.00" but 1 gives "1.0".
    const Case cases[] = {{0.5, "0.50"}, {1.5, "1.5"}, {12.4, "12"}, {10, "10"}, {1, "1.0"}, {0.999, "1.00"},
                          {-0.3, "-0.30"}};
    for (const auto& c : cases) EXPECT_EQ(Fmt::cores(c.value), c.text) << c.value;
}

TEST(Fmt, Bytes) {
    // Units step by 1024, and the unit is chosen before rounding: one byte short of 1 MB still
    // reads "1024 KB". GB is the last unit, so the largest value comes out as 2^64 / 2^30 =
    // 17179869184.
    const struct {
        uint64_t value;
        const char* text;
    } cases[] = {
        {0, "0 KB"},
        {1023, "1 KB"},
        {1048575, "1024 KB"},
        {1048576, "1 MB"},
        {1073741823, "1024 MB"},
        {1073741824, "1.0 GB"},
        {12884901888ULL, "12.0 GB"},
        {std::numeric_limits<uint64_t>::max(), "17179869184.0 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(Fmt::bytes(c.value), c.text) << c.value;
}

TEST(Fmt, Data) {
    // Units step by 1000 here, unlike Fmt::bytes. GB values lose their decimal from 10 on, so
    // 9.99e9 rounds to "10.0 GB" while 1e10 gives "10 GB".
    const Case cases[] = {{999999, "1000 KB"}, {-5, "0 KB"},    {1e6, "1 MB"},       {999e6, "999 MB"},
                          {1e9, "1.0 GB"},     {9.99e9, "10.0 GB"}, {1e10, "10 GB"}, {1e12, "1.00 TB"},
                          {0, "0 KB"}};
    for (const auto& c : cases) EXPECT_EQ(Fmt::data(c.value), c.text) << c.value;
}

TEST(Fmt, Rate) {
    EXPECT_EQ(Fmt::rate(std::nullopt), "—");
    // Below one byte per second counts as no traffic and gets the dash; from 1 up to 999 there is
    // some, but too little for a number.
    const Case cases[] = {{0.5, "—"},         {std::nan(""), "—"}, {1, "<1 KB/s"},      {999, "<1 KB/s"},
                          {1000, "1 KB/s"},   {999499, "999 KB/s"}, {1e6, "1.0 MB/s"},  {2.55e8, "255.0 MB/s"},
                          {1e9, "1.0 GB/s"}};
    for (const auto& c : cases) EXPECT_EQ(Fmt::rate(c.value), c.text) << c.value;
}

TEST(Fmt, Watts) {
    // Zero reads "<0.1 W", not a dash. 0.05 is the first value here that rounds up to 0.1.
    const Case cases[] = {{10, "10 W"}, {9.96, "10.0 W"}, {0.05, "0.1 W"}, {0.049, "<0.1 W"}, {0, "<0.1 W"},
                          {23.4, "23 W"}};
    for (const auto& c : cases) EXPECT_EQ(Fmt::watts(c.value), c.text) << c.value;
}

TEST(Fmt, Gpu) {
    EXPECT_EQ(Fmt::gpu(std::nullopt), "—");
    // The input is a fraction, so 0.5 is 50%. 20 would be 2000% and is held at 999%.
    const Case cases[] = {{0.0009, "—"}, {std::nan(""), "—"}, {0.001, "<1%"}, {0.005, "<1%"},
                          {0.01, "1%"},   {0.5, "50%"},        {20, "999%"}};
    for (const auto& c : cases) EXPECT_EQ(Fmt::gpu(c.value), c.text) << c.value;
}

TEST(Fmt, Duration) {
    // Seconds are cut toward zero (59.9 gives 59, -5.5 gives -5), but from a minute on the value
    // is first rounded to whole minutes. That is why 3599 s, 59.98 minutes, already reads as an
    // hour.
    const Case cases[] = {
        {0, "0 s"},           {59.9, "59 s"},          {60, "1 min"},          {89, "1 min"},
        {90, "2 min"},        {3599, "1 h 0 min"},     {3600, "1 h 0 min"},    {7380, "2 h 3 min"},
        {86399, "1 day 0 h"}, {172799, "2 days 0 h"},  {172800, "2 days 0 h"}, {90000, "1 day 1 h"},
        {-5.5, "-5 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(Fmt::duration(c.value), c.text) << c.value;
    // 172,770 s rounds to 2,880 minutes: the first value written with "days".
    EXPECT_EQ(Fmt::duration(172769), "1 day 23 h");
    // One second less is 2,879.48 minutes, rounded to 2,879, or 47 h 59 min; the spare 59 minutes
    // are dropped, leaving 1 day 23 h.
    EXPECT_EQ(Fmt::duration(172770), "2 days 0 h");
    // No whole-number form: never a crash or a made-up number.
    EXPECT_EQ(Fmt::duration(std::numeric_limits<double>::infinity()), "—");
    EXPECT_EQ(Fmt::duration(std::nan("")), "—");
    // Finite, but far beyond what a 64-bit integer can hold.
    EXPECT_EQ(Fmt::duration(1e300), "—");
}

TEST(Fmt, NumberWithNegativeDecimalsUsesSix) {
    EXPECT_EQ(Fmt::number(3.14159, 2), "3.14");
    EXPECT_EQ(Fmt::number(3.14159, 0), "3");
    EXPECT_EQ(Fmt::number(2.5, -1), "2.500000");
    // The low 32 bits of this value are all zero, so narrowing it to int before testing the sign
    // would ask for no decimals instead of six.
    EXPECT_EQ(Fmt::number(2.5, std::numeric_limits<int64_t>::min()), "2.500000");
}

TEST(Fmt, NumbersIgnoreTheCLocaleDecimalComma) {
    // A program that switched its C locale to one with a decimal comma still gets periods.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the text the pointer refers to.
    const std::string saved = previous ? previous : "C";
    const char* set = nullptr;
    // Locale names differ between systems. A name that is not installed returns null and leaves
    // the locale unchanged, so the next one can be tried.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
        if ((set = std::setlocale(LC_NUMERIC, name))) break;
    }
    if (!set) GTEST_SKIP() << "no locale with a decimal comma is installed (scripts/install-deps generates one)";
    EXPECT_EQ(Fmt::cores(1.5), "1.5");
    EXPECT_EQ(Fmt::number(0.25, 2), "0.25");
    EXPECT_EQ(Fmt::bytes(1610612736), "1.5 GB");
    // The locale belongs to the process, so later tests would inherit the comma. The checks above
    // are EXPECTs, which let a failing test still reach this line.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

// GoogleTest builds a new fixture object for each test, so variables set in one do not reach the
// next.
class FmtTemperature : public ::testing::Test {
protected:
    testing::FakeEnvironment env;
};

TEST_F(FmtTemperature, UnitFollowsTheLocaleRegion) {
    // The region decides, not the language: es_PR gives Fahrenheit and en_GB Celsius. Names
    // without a region fall back to Celsius.
    const struct {
        const char* variable;
        const char* value;
        bool fahrenheit;
    } cases[] = {
        {"LANG", "en_US.UTF-8", true},  {"LANG", "en_GB.UTF-8", false}, {"LANG", "es_PR.UTF-8", true},
        {"LANG", "en_BS", true},        {"LANG", "C.UTF-8", false},     {"LANG", "POSIX", false},
        {"LANG", "de_DE@euro", false},  {"LANG", "", false},
    };
    for (const auto& c : cases) {
        env.variables = {{c.variable, c.value}};
        EXPECT_EQ(Fmt::prefersFahrenheit(env), c.fahrenheit) << c.value;
        EXPECT_EQ(Fmt::temperatureUnit(env), c.fahrenheit ? "°F" : "°C") << c.value;
    }
    env.variables.clear();
    EXPECT_EQ(Fmt::temperatureUnit(env), "°C");
}

TEST_F(FmtTemperature, LocaleVariablesTakePosixPrecedence) {
    // LC_ALL wins over LC_MEASUREMENT, which wins over LANG.
    env.variables = {{"LANG", "en_US.UTF-8"}, {"LC_MEASUREMENT", "en_GB.UTF-8"}};
    EXPECT_FALSE(Fmt::prefersFahrenheit(env));
    env.variables["LC_ALL"] = "en_US.UTF-8";
    EXPECT_TRUE(Fmt::prefersFahrenheit(env));
    env.variables["LC_ALL"] = "";  // empty counts as unset
    // With LC_ALL empty, the answer comes from LC_MEASUREMENT again, not from LANG.
    EXPECT_FALSE(Fmt::prefersFahrenheit(env));
}

TEST_F(FmtTemperature, Texts) {
    env.variables = {{"LANG", "en_GB.UTF-8"}};
    EXPECT_EQ(Fmt::temperature(40.4, env), "40°C");
    EXPECT_EQ(Fmt::temperature(-3.6, env), "-4°C");
    EXPECT_EQ(Fmt::temperatureNumber(85.2, env), "85");
    // Both ends round to 40, so one number with "about" replaces the range.
    EXPECT_EQ(Fmt::temperatureRange(40.2, 40.4, env), "about 40°C");
    EXPECT_EQ(Fmt::temperatureRange(40, 45, env), "40°C–45°C");
    env.variables = {{"LANG", "en_US.UTF-8"}};
    EXPECT_EQ(Fmt::temperature(100, env), "212°F");
    EXPECT_EQ(Fmt::temperature(22, env), "72°F");
    EXPECT_EQ(Fmt::temperatureNumber(0, env), "32");
    // Ends one degree apart in Celsius stay a range: 41 converts to 105.8, written 106.
    EXPECT_EQ(Fmt::temperatureRange(40, 41, env), "104°F–106°F");
}

}  // namespace
}  // namespace kestrovane
