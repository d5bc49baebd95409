#include "Core/Text/Numbers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Core/Support/Checked.h"

namespace kestrovane {

namespace {
// The longest span of time that can be real: the 30 days the stores keep.
constexpr double longestSpan = 30 * 86400.0;
}  // namespace

std::string percent(double value, double cores) {
    // A share of the machine is between none and all of it, whatever a stored value says.
    const double share = cores > 0 ? value / cores * 100.0 : 0.0;
    const double p = std::isnan(share) ? 0.0 : std::clamp(share, 0.0, 100.0);
    if (p > 0 && p < 1) return "<1%";
    return fmt::format("{}%", saturatingInt<std::int64_t>(std::round(p)));
}

std::string duration(double seconds) {
    // No length of time this system reports is longer than the 30 days it keeps.
    const double real = std::isnan(seconds) ? 0.0 : std::min(seconds, longestSpan);
    const std::int64_t m = saturatingInt<std::int64_t>(std::round(real / 60.0));
    if (m < 1) return "<1 min";
    if (m <= 59) return fmt::format("{} min", m);
    return fmt::format("{} h {} min", m / 60, m % 60);
}

}  // namespace kestrovane
