/*
 * Turns measured numbers into short display texts by one pattern: a chain of thresholds picks the
 * unit and the decimals, and fixed() prints the scaled value. The order of the comparisons
 * matters, since each branch relies on the earlier ones having failed, and NaN fails them all and
 * so lands in the last branch unless it was caught before. CPU texts divide by a core count passed
 * in by the caller. Temperatures convert from Celsius first and take their unit from the locale
 * variables, read afresh at each call.
 */
#include "Core/Text/Fmt.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <string_view>
#include <thread>

#include "Core/Support/Checked.h"
#include "Platform/Platform.h"

namespace kestrovane::Fmt {

namespace {

// printf's "%.<d>f": fixed notation, a period, no grouping, whatever the C locale says.
std::string fixed(double x, int decimals) { return fmt::format("{:.{}f}", x, decimals); }

// Non-negative, with not-a-number counted as 0.
double clampedCores(double c) { return (std::isnan(c) || c < 0) ? 0.0 : c; }

// The regions whose people read weather temperatures in Fahrenheit.
constexpr std::array<std::string_view, 6> fahrenheitRegions = {"BS", "BZ", "KY", "PR", "PW", "US"};

// The region of a POSIX locale name such as "en_US.UTF-8" or "es_PR@euro"; empty when it names none.
std::string_view regionOf(std::string_view locale) {
    // "en_US.UTF-8" is cut at the period to "en_US", then at the underscore to "US". The result is
    // a view into the caller's text and must not outlive it.
    const auto cut = locale.find_first_of(".@");
    if (cut != std::string_view::npos) locale = locale.substr(0, cut);
    const auto underscore = locale.find('_');
    if (underscore == std::string_view::npos) return {};
    return locale.substr(underscore + 1);
}

double inUserUnit(double celsius, bool fahrenheit) { return fahrenheit ? celsius * 9.0 / 5.0 + 32.0 : celsius; }

}  // namespace

int64_t countCores(Platform& platform) {
    // A reported count of zero is treated like no report.
    if (auto active = platform.machine().activeProcessorCount(); active && *active > 0) return *active;
    // A platform that cannot tell: the standard library's count of hardware threads.
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when it cannot tell; 1 keeps the count usable as a
    // divisor.
    return n == 0 ? int64_t{1} : static_cast<int64_t>(n);
}

std::string cpuPercent(double cores, int64_t n) {
    // 1.5 cores of 8 are 18.75, shown as "19%"; 0.04 cores of 8 are "0.5%". The count is raised to
    // at least 1, so a zero or negative n cannot divide by zero or flip the sign.
    const double p = clampedCores(cores) / static_cast<double>(std::max<int64_t>(n, 1)) * 100.0;
    if (p >= 10) return fixed(p, 0) + "%";
    if (p >= 0.1) return fixed(p, 1) + "%";
    if (p > 0) return "<0.1%";
    return "0%";
}

std::string cpuExplained(double c, int64_t n, const MachineWords& words) {
    const double positive = clampedCores(c);
    // Not divided by n: here one fully busy core is 100 %, so 1.5 busy cores read "150%" beside
    // "19%" of an 8-core machine.
    const double q = positive * 100.0;
    std::string perCore;
    if (q >= 10) {
        perCore = fixed(q, 0) + "%";
    } else if (q >= 0.1) {
        perCore = fixed(q, 1) + "%";
    } else {
        perCore = "0%";
    }
    return cpuPercent(positive, n) + " of your " + words.machine + " · " + cores(positive) + " of " +
           std::to_string(n) + " cores · " + perCore + " in " + words.processViewer;
}

std::string cores(double c) {
    if (c >= 10) return fixed(c, 0);
    if (c >= 1) return fixed(c, 1);
    return fixed(c, 2);
}

std::string bytes(uint64_t b) {
    // The units are powers of 1024 although they are labelled GB, MB and KB; data() below uses
    // powers of 1000 for the same labels.
    constexpr uint64_t gib = uint64_t{1} << 30;
    constexpr uint64_t mib = uint64_t{1} << 20;
    const double x = static_cast<double>(b);
    if (b >= gib) return fixed(x / static_cast<double>(gib), 1) + " GB";
    if (b < mib) return fixed(x / 1024.0, 0) + " KB";
    return fixed(x / static_cast<double>(mib), 0) + " MB";
}

std::string data(double x) {
    if (x >= 1e12) return fixed(x / 1e12, 2) + " TB";
    // From 10 GB up the decimal is dropped: 1.23e9 gives "1.2 GB", 12.3e9 gives "12 GB".
    if (x >= 1e10) return fixed(x / 1e9, 0) + " GB";
    if (x >= 1e9) return fixed(x / 1e9, 1) + " GB";
    if (x >= 1e6) return fixed(x / 1e6, 0) + " MB";
    // Negative values and NaN fail every comparison above, so clamping them here is enough.
    const double positive = (std::isnan(x) || x < 0) ? 0.0 : x;
    return fixed(positive / 1000.0, 0) + " KB";
}

std::string rate(std::optional<double> x) {
    // The null test must come first, since the others read the value.
    if (!x || std::isnan(*x) || *x < 1) return "—";
    if (*x < 1000) return "<1 KB/s";
    if (*x < 1e6) return fixed(*x / 1000.0, 0) + " KB/s";
    if (*x < 1e9) return fixed(*x / 1e6, 1) + " MB/s";
    return fixed(*x / 1e9, 1) + " GB/s";
}

std::string watts(double x) {
    if (x >= 10) return fixed(x, 0) + " W";
    // 0.05 is where rounding to one decimal starts to give 0.1, so "0.0 W" is not printed.
    if (x >= 0.05) return fixed(x, 1) + " W";
    return "<0.1 W";
}

std::string gpu(std::optional<double> x) {
    if (!x || std::isnan(*x) || *x < 0.001) return "—";
    if (*x < 0.01) return "<1%";
    // The cap keeps the text to three digits: 0.25 gives "25%", anything from 9.99 up gives
    // "999%".
    return fixed(std::min(*x, 9.99) * 100.0, 0) + "%";
}

std::string mbps(double x) {
    if (x >= 1000) return fixed(x / 1000, 1) + " Gbps";
    if (x >= 10) return fixed(std::round(x), 0) + " Mbps";  // halves away from zero, unlike printf's rounding
    return fixed(x, 1) + " Mbps";
}

std::string speed(double x, bool bits) {
    if (std::isnan(x) || x < 0) x = 0;
    // Converted before the thresholds are tested, so they apply to the unit shown: 125,000 bytes a
    // second are 1,000,000 bits and read "1.0 Mbps", but "125 KB/s" in bytes.
    const double v = bits ? 8 * x : x;
    const char* kilo = bits ? " kbps" : " KB/s";
    const char* mega = bits ? " Mbps" : " MB/s";
    const char* giga = bits ? " Gbps" : " GB/s";
    if (v < 1'000'000) return fixed(v / 1000, 0) + kilo;
    if (v < 10'000'000) return fixed(v / 1'000'000, 1) + mega;
    if (v < 1'000'000'000) return fixed(v / 1'000'000, 0) + mega;
    return fixed(v / 1'000'000'000, 2) + giga;
}

std::string duration(double s) {
    // Not-finite or unrepresentable durations have no whole-number form.
    constexpr const char* unknown = "—";
    int64_t t = 0;
    if (s < 60) {
        const auto whole = checkedInt<int64_t>(s);
        if (!whole) return unknown;
        t = *whole;
    } else {
        // Rounding to whole minutes before the unit is chosen carries over correctly: 3599 s
        // becomes 60 minutes and reads "1 h 0 min", not "60 min". NaN also comes this way, because
        // it is not below 60.
        const auto minutes = roundedInt<int64_t>(s / 60.0);
        // The bound keeps the multiplication by 60 on the next line from overflowing.
        if (!minutes || *minutes > std::numeric_limits<int64_t>::max() / 60) return unknown;
        t = *minutes * 60;
    }
    if (t < 60) return std::to_string(t) + " s";
    if (t < 3600) return std::to_string((t % 3600) / 60) + " min";
    if (t < 86400) return std::to_string(t / 3600) + " h " + std::to_string((t % 3600) / 60) + " min";
    // The hours left over are cut, not rounded; the plural starts at 172800 s, two full days.
    return std::to_string(t / 86400) + " day" + (t >= 172800 ? "s" : "") + " " + std::to_string((t % 86400) / 3600) +
           " h";
}

bool prefersFahrenheit(Environment& environment) {
    // POSIX precedence for the measurement category; an empty variable counts as unset.
    for (const char* name : {"LC_ALL", "LC_MEASUREMENT", "LANG"}) {
        const auto value = environment.variable(name);
        if (!value || value->empty()) continue;
        // The first variable that is set decides even when it names no region: with LC_ALL=C the
        // answer is Celsius, and LANG is not consulted.
        const std::string_view region = regionOf(*value);
        return std::find(fahrenheitRegions.begin(), fahrenheitRegions.end(), region) != fahrenheitRegions.end();
    }
    return false;
}

std::string temperatureUnit(Environment& environment) { return prefersFahrenheit(environment) ? "°F" : "°C"; }

std::string temperatureNumber(double celsius, Environment& environment) {
    return fixed(inUserUnit(celsius, prefersFahrenheit(environment)), 0);
}

std::string temperature(double celsius, bool fahrenheit) {
    return fixed(inUserUnit(celsius, fahrenheit), 0) + (fahrenheit ? "°F" : "°C");
}
std::string temperature(double celsius, Environment& environment) {
    return temperature(celsius, prefersFahrenheit(environment));
}

std::string temperatureRange(double low, double high, Environment& environment) {
    const std::string a = temperature(low, environment);
    const std::string b = temperature(high, environment);
    // Compares the finished texts, not the values, so 40.2 and 40.4 in Celsius become "about
    // 40°C".
    if (a == b) return "about " + b;
    return a + "–" + b;
}

std::string number(double x, int64_t decimals) {
    // printf treats a negative precision as if none were given: six decimals. Very large counts are capped so a
    // caller's mistake cannot ask for a gigabyte of zeros.
    const int d = decimals < 0 ? 6 : static_cast<int>(std::min<int64_t>(decimals, 1000));
    return fixed(x, d);
}

}  // namespace kestrovane::Fmt
