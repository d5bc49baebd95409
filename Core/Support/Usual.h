#pragma once
// What is usual for this Mac at this hour: the band of past values of one quantity, the bands of the whole Mac,
// and how one value stands against its band. Computed from history by Baselines (Baselines.h).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "Core/Support/Hashing.h"

namespace kestrovane {

// How one value stands against its usual band. `ratio` is value / hi and only meaningful for muchHigher.
struct Comparison {
    enum class Kind { lower, normal, higher, muchHigher };
    Kind kind = Kind::normal;
    double ratio = 0;

    static Comparison lower() { return {Kind::lower, 0}; }
    static Comparison normal() { return {Kind::normal, 0}; }
    static Comparison higher() { return {Kind::higher, 0}; }
    static Comparison muchHigher(double ratio) { return {Kind::muchHigher, ratio}; }

    bool operator==(const Comparison&) const = default;
};

// The interquartile band of past values of one quantity, in that quantity's unit.
struct Usual {
    double lo = 0;          // 25th percentile
    double hi = 0;          // 75th percentile
    std::int64_t samples = 0;  // values the band was computed from

    Usual() = default;
    Usual(double lo, double hi, std::int64_t samples) : lo(lo), hi(hi), samples(samples) {}

    // muchHigher above 1.8 x hi (when hi > 0), higher above hi, lower below 0.6 x lo, else normal (also NaN).
    Comparison compare(double value) const;
    // value / hi when hi is at least `floor`; absent otherwise (also when hi is NaN).
    std::optional<double> ratio(double value, double floor) const;

    bool operator==(const Usual&) const = default;
};

// What is usual for the whole Mac at one hour of the day. Owners are keyed by their history key.
struct SystemUsual {
    std::optional<Usual> cores;
    std::optional<Usual> watts;
    std::optional<Usual> temperature;
    std::optional<Usual> memory;
    std::map<std::string, Usual> owners;

    SystemUsual() = default;
    SystemUsual(std::optional<Usual> cores, std::optional<Usual> watts, std::optional<Usual> temperature,
                std::optional<Usual> memory, std::map<std::string, Usual> owners)
        : cores(cores), watts(watts), temperature(temperature), memory(memory), owners(std::move(owners)) {}
};

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::Usual> {
    std::size_t operator()(const kestrovane::Usual& u) const noexcept {
        return kestrovane::hashFields(u.lo, u.hi, u.samples);
    }
};

template <>
struct std::hash<kestrovane::Comparison> {
    std::size_t operator()(const kestrovane::Comparison& c) const noexcept {
        return kestrovane::hashFields(c.kind, c.ratio);
    }
};
