#pragma once
// Checked conversions from floating point to integers: NaN, infinity and out-of-range values never reach a cast.
#include <cmath>
#include <concepts>
#include <limits>
#include <optional>

namespace kestrovane {

// The value truncated toward zero, or absent when it is not finite or does not fit I.
template <std::integral I>
std::optional<I> checkedInt(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    const double t = std::trunc(v);
    // The bounds as doubles: min is exact (a power of two); max+1 is exact too, so compare with < max+1.
    constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
    constexpr double hiExclusive = static_cast<double>(std::numeric_limits<I>::max() / 2 + 1) * 2.0;
    if (t < lo || t >= hiExclusive) return std::nullopt;
    return static_cast<I>(t);
}

// Like checkedInt, but out-of-range values saturate at the type's bounds and NaN gives `ifNaN`.
template <std::integral I>
I saturatingInt(double v, I ifNaN = 0) {
    if (std::isnan(v)) return ifNaN;
    if (auto r = checkedInt<I>(v)) return *r;
    return v < 0 ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
}

// Round half away from zero (2.5 -> 3, -2.5 -> -3), then convert with checkedInt.
template <std::integral I>
std::optional<I> roundedInt(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    return checkedInt<I>(std::round(v));
}

}  // namespace kestrovane
