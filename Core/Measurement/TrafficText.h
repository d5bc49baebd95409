#pragma once
// Small readers for the comma-separated listings of the flow-listing tool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane::traffictext {

// The text's lines split at line feeds, empty lines dropped.
std::vector<std::string_view> lines(std::string_view text);
// The line's fields split at every comma, empty fields kept; one empty last field (a trailing comma) dropped.
std::vector<std::string_view> fields(std::string_view line);
// fields[from, to) joined with commas.
std::string join(const std::vector<std::string_view>& fields, size_t from, size_t to);
// A non-empty unsigned decimal that fits 64 bits, nothing else.
std::optional<uint64_t> unsignedNumber(std::string_view text);
// The signed 32-bit decimal after the label's last full stop; absent without one or when it is not a number.
std::optional<int32_t> pidAfterLastFullStop(std::string_view label);
uint64_t saturatingAdd(uint64_t a, uint64_t b);

}  // namespace kestrovane::traffictext
