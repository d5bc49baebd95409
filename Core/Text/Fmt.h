#pragma once
// Words every number the user reads: CPU shares, core counts, bytes, rates, watts, GPU shares, durations and
// temperatures. Every text is fixed; numbers never follow the C locale (a period, no grouping), and only
// temperatures follow the user's locale, for their unit.
#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Environment.h"

namespace kestrovane {

class Platform;

namespace Fmt {

// The number of active logical processors the platform reports, else the standard library's count.
int64_t countCores(Platform& platform);

// The share of n cores that `cores` is ("12%", "0.5%", "<0.1%", "0%"). The count is always the caller's: the
// report's logical cores, or the count the caller took from its platform; no process-wide count is kept.
std::string cpuPercent(double cores, int64_t n);
// One line that explains a CPU number three ways: share of the machine, cores, the process viewer's per-core
// percent, in the machine's own words.
std::string cpuExplained(double cores, int64_t n, const MachineWords& words);
// A core count.
std::string cores(double cores);
// A byte count in binary units named GB, MB and KB.
std::string bytes(uint64_t bytes);
// A data volume in decimal units.
std::string data(double bytes);
// A transfer rate; "—" when absent or below one byte a second.
std::string rate(std::optional<double> bytesPerSecond);
// Power.
std::string watts(double watts);
// A GPU busy fraction; "—" when absent or negligible.
std::string gpu(std::optional<double> fraction);
// A network speed given in megabits per second ("8.5 Mbps", "250 Mbps", "1.2 Gbps").
std::string mbps(double megabitsPerSecond);
// A rate given in bytes per second, in bits ("1.0 Mbps") or in bytes ("12 MB/s"), decimal units; a negative rate,
// or one that is not a number, counts as 0.
std::string speed(double bytesPerSecond, bool bits);
// A duration ("42 s", "5 min", "2 h 3 min", "1 day 4 h").
std::string duration(double seconds);

// The user's temperature unit, "°F" in the regions that use Fahrenheit for weather, otherwise "°C".
// The locale is read from the given environment at every call, so it follows the user's changes.
std::string temperatureUnit(Environment& environment);
// A temperature given in degrees Celsius, as a whole number in the user's unit ("72°F", "22°C").
std::string temperature(double celsius, Environment& environment);
// The same in Fahrenheit or Celsius as the caller decided (prefersFahrenheit).
std::string temperature(double celsius, bool fahrenheit);
// The number alone, in the user's unit.
std::string temperatureNumber(double celsius, Environment& environment);
// "40°C–45°C", or "about 40°C" when both ends read the same.
std::string temperatureRange(double low, double high, Environment& environment);

// x with `decimals` decimals in fixed notation; a negative count gives six, as printf's default precision.
std::string number(double x, int64_t decimals);

// Whether the locale environment (LC_ALL, LC_MEASUREMENT, LANG, the first one set) names a region that uses
// Fahrenheit for weather.
bool prefersFahrenheit(Environment& environment);

}  // namespace Fmt
}  // namespace kestrovane
