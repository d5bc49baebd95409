#pragma once
// The filters offered over the list of owners, and how many owners each would show. The filter never looks at
// processes: the caller describes each owner by a few facts.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Environment.h"
#include "Core/Attribution/Owner.h"
#include "Core/Support/Hashing.h"
#include "Core/Support/Usual.h"

namespace kestrovane {

class ProcessFilter {
public:
    // In menu order. `new_` is the filter whose raw value is "new" (a reserved word here).
    enum Case { all, apps, terminal, simulators, background, macOS, new_, aboveUsual };

    constexpr ProcessFilter(Case c) : case_(c) {}  // NOLINT: a filter is its case
    constexpr Case value() const { return case_; }

    // Every filter, in menu order.
    static const std::array<ProcessFilter, 8>& allCases();
    // The filter whose raw value is exactly `raw` (case-sensitive); absent for any other text.
    static std::optional<ProcessFilter> fromRawValue(std::string_view raw);
    // The raw value, which is also the filter's id.
    std::string_view rawValue() const;
    std::string_view id() const { return rawValue(); }
    // The menu title; the system's own filter is named in the machine's words.
    std::string title(const MachineWords& words) const;

    // Owners younger than this many seconds are new.
    static constexpr double newWithin = 600;

    // What the caller knows of one owner.
    struct Facts {
        OwnerKind kind = OwnerKind::other;
        bool startsAtLogin = false;
        double ageSeconds = 0;
        bool aboveUsual = false;
        bool operator==(const Facts&) const = default;
    };

    // Whether an owner with these facts passes this filter.
    bool matches(const Facts& facts) const;
    // How many of the owners each filter passes; every filter is in the map.
    static std::map<ProcessFilter, int64_t> counts(const std::vector<Facts>& owners);
    // Whether `cores` is above the usual band: at least 1.5 times its upper value, or, when that is below 0.05
    // cores, at least 0.3 cores. Never without a band.
    static bool isAboveUsual(double cores, const std::optional<Usual>& usual);

    friend constexpr bool operator==(ProcessFilter a, ProcessFilter b) { return a.case_ == b.case_; }
    friend constexpr auto operator<=>(ProcessFilter a, ProcessFilter b) { return a.case_ <=> b.case_; }

private:
    Case case_;
};

}  // namespace kestrovane

// Hashed by raw value, like the filter's identity.
template <>
struct std::hash<kestrovane::ProcessFilter> {
    size_t operator()(kestrovane::ProcessFilter f) const noexcept { return std::hash<std::string_view>{}(f.rawValue()); }
};

// Field by field, like the facts' equality.
template <>
struct std::hash<kestrovane::ProcessFilter::Facts> {
    size_t operator()(const kestrovane::ProcessFilter::Facts& f) const noexcept {
        return kestrovane::hashFields(static_cast<int>(f.kind), f.startsAtLogin, f.ageSeconds, f.aboveUsual);
    }
};
