#pragma once
// The three JSON forms of the system:
//  - stored files: keys in field order (nlohmann::ordered_json), absent fields left out, never a non-finite number;
//  - answers: pretty, keys sorted at every depth, absent written as null, "/" written as "\/";
//  - MCP lines: compact, "/" escaped.
// Invalid UTF-8 is replaced, never thrown on; a non-finite number in an answer becomes null.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kestrovane::json {

using Stored = nlohmann::ordered_json;
using Answer = nlohmann::json;  // std::map underneath: keys come out sorted at every depth

// Compact text of a stored record, or absent when it holds a non-finite number (it could not be read back).
std::optional<std::string> storedLine(const Stored& value);
// True when the value (at any depth) holds a NaN or an infinity.
bool hasNonFinite(const Stored& value);
bool hasNonFinite(const Answer& value);

// Pretty-printed (2 spaces) answer text with sorted keys, "/" escaped, no trailing line feed.
std::string answerText(const Answer& value);
// One compact MCP line (no line feed), "/" escaped.
std::string mcpLine(const Answer& value);

// Deepest nesting of arrays and objects a parsed document may have.
inline constexpr size_t maxNesting = 512;
// No limit on the number of values.
inline constexpr size_t anyNumberOfValues = static_cast<size_t>(-1);

// Parses text; absent on any error (never throws), when the text holds a NUL byte (no JSON text does), when
// arrays and objects nest deeper than maxNesting, and when it holds more than `maxValues` values (each value
// held costs tens of bytes, whatever few bytes of text spell it).
std::optional<Stored> parseStored(std::string_view text, size_t maxValues = anyNumberOfValues);
std::optional<Answer> parseAnswer(std::string_view text, size_t maxValues = anyNumberOfValues);

// An optional value as JSON: the value, or null when absent.
template <class T>
Answer orNull(const std::optional<T>& v) {
    return v ? Answer(*v) : Answer(nullptr);
}

}  // namespace kestrovane::json
