#pragma once
// Field-wise hashing of records: each field's hash folded into one value.
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace kestrovane {

inline void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
std::size_t hashOf(const T& value);
template <class T>
std::size_t hashOf(const std::optional<T>& value);
template <class T>
std::size_t hashOf(const std::vector<T>& values);

template <class T>
std::size_t hashOf(const T& value) {
    return std::hash<T>{}(value);
}
// An absent value hashes apart from every present one.
template <class T>
std::size_t hashOf(const std::optional<T>& value) {
    return value ? hashOf(*value) + 1 : 0;
}
template <class T>
std::size_t hashOf(const std::vector<T>& values) {
    std::size_t seed = values.size();
    for (const T& v : values) hashCombine(seed, hashOf(v));
    return seed;
}

// The hashes of all the fields, combined in order.
template <class... Fields>
std::size_t hashFields(const Fields&... fields) {
    std::size_t seed = 0;
    (hashCombine(seed, hashOf(fields)), ...);
    return seed;
}

}  // namespace kestrovane
