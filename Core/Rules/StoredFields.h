#pragma once
// Strict readers of the rules and pause files' fields: a value of the wrong type is a decoding failure, never a
// conversion, and a number that does not fit the field fails too.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "Core/Support/Checked.h"
#include "Core/Support/JsonForms.h"

namespace kestrovane::stored {

inline const json::Stored* member(const json::Stored& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Missing and null both count as absent for an optional field.
inline bool isAbsent(const json::Stored& object, const char* key) {
    const json::Stored* v = member(object, key);
    return !v || v->is_null();
}

inline std::optional<double> number(const json::Stored& object, const char* key) {
    const json::Stored* v = member(object, key);
    if (!v || !v->is_number()) return std::nullopt;
    const double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// A whole number within I's range; one written with a zero fraction ("12.0") still reads as that number.
template <class I>
std::optional<I> integer(const json::Stored& object, const char* key) {
    const json::Stored* v = member(object, key);
    if (!v || !v->is_number()) return std::nullopt;
    if (v->is_number_unsigned()) {
        const uint64_t u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return std::nullopt;
        return static_cast<I>(u);
    }
    if (v->is_number_integer()) {
        const int64_t i = v->get<int64_t>();
        if constexpr (std::numeric_limits<I>::is_signed) {
            if (i < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
                i > static_cast<int64_t>(std::numeric_limits<I>::max()))
                return std::nullopt;
        } else {
            if (i < 0) return std::nullopt;
        }
        return static_cast<I>(i);
    }
    const double d = v->get<double>();
    if (std::trunc(d) != d) return std::nullopt;
    return checkedInt<I>(d);
}

inline std::optional<bool> boolean(const json::Stored& object, const char* key) {
    const json::Stored* v = member(object, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

inline std::optional<std::string> text(const json::Stored& object, const char* key) {
    const json::Stored* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// An optional field read with `read`: true with `out` reset when absent, true with `out` set when it reads,
// false when it is present but does not read.
template <class T, class Read>
bool optional(const json::Stored& object, const char* key, Read read, std::optional<T>& out) {
    out.reset();
    if (isAbsent(object, key)) return true;
    auto value = read(object, key);
    if (!value) return false;
    out = std::move(*value);
    return true;
}

}  // namespace kestrovane::stored
