#pragma once
// Reading a whole number out of outside text, the one way the system does it.
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace kestrovane {

// The whole text as a decimal number of type I: digits, with a leading minus only for signed types. Absent for
// anything else (empty text, a plus sign, spaces, trailing characters) and when the value does not fit in I.
template <class I>
std::optional<I> wholeNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    I value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace kestrovane
