/*
 * Ranks a value against its usual band, or divides it by the band's top.
 */
#include "Core/Support/Usual.h"

#include <cmath>

namespace kestrovane {

Comparison Usual::compare(double value) const {
    // Must precede the plain higher test, which would also match.
    if (hi > 0 && value > 1.8 * hi) return Comparison::muchHigher(value / hi);
    if (value > hi) return Comparison::higher();
    if (value < 0.6 * lo) return Comparison::lower();
    return Comparison::normal();
}

std::optional<double> Usual::ratio(double value, double floor) const {
    // Negated so that a NaN hi fails too.
    if (!(hi >= floor)) return std::nullopt;
    return value / hi;
}

}  // namespace kestrovane
