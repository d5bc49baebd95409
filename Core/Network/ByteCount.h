#pragma once
// Byte counts that arrive from outside (history records, the speed-test program's report): a count is a whole,
// finite number of bytes that is not negative; anything else is refused rather than summed. Sums stop at the
// largest count instead of running off to infinity.
#include <cmath>
#include <optional>

namespace kestrovane::ByteCount {

// 2^64: far beyond any real volume, and still exactly representable.
inline constexpr double largest = 18446744073709551616.0;

// The value when it is a byte count: finite, not negative, whole, at most `largest`.
inline std::optional<double> checked(double value) {
    if (!std::isfinite(value) || value < 0 || value != std::floor(value) || value > largest) return std::nullopt;
    return value;
}

// The value when it is an estimated byte volume (an owner's share, worked out from its rates): finite, not
// negative, at most `largest`; fractions are allowed.
inline std::optional<double> checkedEstimate(double value) {
    if (!std::isfinite(value) || value < 0 || value > largest) return std::nullopt;
    return value;
}

// a + b, at most `largest` (both are counts).
inline double add(double a, double b) {
    const double sum = a + b;
    return sum > largest ? largest : sum;
}

}  // namespace kestrovane::ByteCount
