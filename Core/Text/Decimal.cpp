/*
 * Reads text with std::from_chars, which ignores the C locale, and keeps the value only when the
 * whole text was consumed and the result is finite.
 */
#include "Core/Text/Decimal.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace kestrovane {

std::optional<double> decimalNumber(std::string_view text) {
    // from_chars accepts a minus but no plus, so the plus is removed here; without the second
    // check "+-5" would read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace kestrovane
