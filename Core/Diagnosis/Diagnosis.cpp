/*
 * Converts the diagnosis enums to and from raw numbers and names, cuts an explanation down to a
 * one-sentence summary, and hashes the value types. The name tables are indexed by the
 * enumerators' values, so a table and its enum must change together. Each hash takes in the same
 * fields that the type's defaulted equality compares, so a field added to one of these types
 * belongs in its hash as well.
 */
#include "Core/Diagnosis/Diagnosis.h"

#include <array>

#include "Core/Support/Hashing.h"

namespace kestrovane {

namespace {

// Position is the raw value: "warning" sits at index 2 because Severity::warning is 2.
constexpr std::array<std::string_view, 4> severityNames = {"info", "notice", "warning", "critical"};
constexpr std::array<std::string_view, 3> heatNames = {"calm", "busy", "hot"};
constexpr std::array<std::string_view, 5> actionNames = {"shutdownSimulators", "terminate", "quit", "inspect",
                                                         "openSettings"};

}  // namespace

// The upper bound is the greatest enumerator; a new case needs it raised, or its number comes back
// as absent.
std::optional<Severity> severityFromRawValue(int64_t raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<Severity>(raw);
}

// at() throws std::out_of_range for a value cast from outside the enum instead of reading past the
// table.
std::string_view caseName(Severity s) { return severityNames.at(static_cast<size_t>(s)); }

// The match is exact and case-sensitive, so "Warning" finds nothing.
std::optional<Severity> severityNamed(std::string_view name) {
    for (size_t i = 0; i < severityNames.size(); ++i) {
        if (severityNames[i] == name) return static_cast<Severity>(i);
    }
    return std::nullopt;
}

std::optional<HeatLevel> heatLevelFromRawValue(int64_t raw) {
    if (raw < 0 || raw > 2) return std::nullopt;
    return static_cast<HeatLevel>(raw);
}

std::string_view caseName(HeatLevel h) { return heatNames.at(static_cast<size_t>(h)); }

std::optional<HeatLevel> heatLevelNamed(std::string_view name) {
    for (size_t i = 0; i < heatNames.size(); ++i) {
        if (heatNames[i] == name) return static_cast<HeatLevel>(i);
    }
    return std::nullopt;
}

std::string_view caseName(FixAction::Case c) { return actionNames.at(static_cast<size_t>(c)); }

// "\nCPU is high. Quit it.\nMore" skips the empty line, takes "CPU is high. Quit it." and returns
// "CPU is high.". A line without ". " comes back unchanged, with no period added.
std::string Diagnosis::summary() const {
    std::string_view text = explanation;
    // The first non-empty line; the whole explanation when it has none.
    size_t start = 0;
    while (start < explanation.size()) {
        const size_t end = explanation.find('\n', start);
        const size_t stop = end == std::string::npos ? explanation.size() : end;
        // Equal positions mean an empty line; a line of spaces counts as text.
        if (stop > start) {
            text = std::string_view(explanation).substr(start, stop - start);
            break;
        }
        start = stop + 1;
    }
    const size_t cut = text.find(". ");
    if (cut == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, cut)) + ".";
}

}  // namespace kestrovane

size_t std::hash<kestrovane::FixAction>::operator()(const kestrovane::FixAction& a) const noexcept {
    using namespace kestrovane;
    // The case number keeps a Terminate and a Quit with the same pid and name apart, since both go
    // through one branch below.
    size_t seed = a.value.index();
    std::visit(
        [&seed](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, FixAction::ShutdownSimulators>) {
                hashCombine(seed, hashOf(payload.devices));
            } else if constexpr (std::is_same_v<T, FixAction::Terminate> || std::is_same_v<T, FixAction::Quit>) {
                hashCombine(seed, hashFields(payload.pid, payload.name));
            } else if constexpr (std::is_same_v<T, FixAction::Inspect>) {
                hashCombine(seed, hashOf(payload.pid));
            } else {
                hashCombine(seed, hashFields(payload.url, payload.label));
            }
        },
        a.value);
    return seed;
}

size_t std::hash<kestrovane::Impact>::operator()(const kestrovane::Impact& i) const noexcept {
    return kestrovane::hashFields(i.cores, i.watts, i.memory);
}

size_t std::hash<kestrovane::Diagnosis>::operator()(const kestrovane::Diagnosis& d) const noexcept {
    using namespace kestrovane;
    return hashFields(d.id, rawValue(d.severity), d.title, d.explanation, d.fix, d.actions, d.impact);
}

size_t std::hash<kestrovane::Cause>::operator()(const kestrovane::Cause& c) const noexcept {
    return kestrovane::hashFields(c.name, c.ownerIDs, c.cores);
}
