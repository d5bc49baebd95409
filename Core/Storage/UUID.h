#pragma once
// A random identifier, written as 36 characters of upper-case hexadecimal with hyphens
// ("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D").
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovane {

struct UUID {
    std::array<uint8_t, 16> bytes{};

    // A new random (version 4) identifier from the system's secure random source. Throws std::runtime_error,
    // naming the library, when the library that gives the random bytes cannot be loaded.
    static UUID random();
    // Reads the hyphenated form in either letter case; absent for anything else.
    static std::optional<UUID> parse(std::string_view text);
    std::string text() const;

    auto operator<=>(const UUID&) const = default;
};

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::UUID> {
    size_t operator()(const kestrovane::UUID& u) const noexcept;
};
