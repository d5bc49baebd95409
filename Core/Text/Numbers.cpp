#include "Core/Text/Numbers.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "Core/Support/Checked.h"

namespace kestrovane {

std::string percent(double value, double cores) {
    const double p = cores > 0 ? value / cores * 100.0 : 0.0;
    if (p > 0 && p < 1) return "<1%";
    return fmt::format("{}%", saturatingInt<std::int64_t>(std::round(p)));
}

std::string duration(double seconds) {
    const std::int64_t m = saturatingInt<std::int64_t>(std::round(seconds / 60.0));
    if (m < 1) return "<1 min";
    if (m <= 59) return fmt::format("{} min", m);
    return fmt::format("{} h {} min", m / 60, m % 60);
}

}  // namespace kestrovane
