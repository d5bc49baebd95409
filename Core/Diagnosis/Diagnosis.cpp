#include "Core/Diagnosis/Diagnosis.h"

#include <array>

namespace kestrovane {

namespace {

constexpr std::array<std::string_view, 4> severityNames = {"info", "notice", "warning", "critical"};
constexpr std::array<std::string_view, 3> heatNames = {"calm", "busy", "hot"};
constexpr std::array<std::string_view, 5> actionNames = {"shutdownSimulators", "terminate", "quit", "inspect",
                                                         "openSettings"};

void mix(size_t& seed, size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

template <typename T>
size_t hashOf(const T& v) {
    return std::hash<T>{}(v);
}

// An absent value hashes as marker 0, a present one as marker 1 followed by the value.
template <typename T>
void mixOptional(size_t& seed, const std::optional<T>& v) {
    mix(seed, v ? 1 : 0);
    if (v) mix(seed, hashOf(*v));
}

}  // namespace

std::optional<Severity> severityFromRawValue(int64_t raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<Severity>(raw);
}

std::string_view caseName(Severity s) { return severityNames.at(static_cast<size_t>(s)); }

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

std::string Diagnosis::summary() const {
    std::string_view text = explanation;
    // The first non-empty line; the whole explanation when it has none.
    size_t start = 0;
    while (start < explanation.size()) {
        const size_t end = explanation.find('\n', start);
        const size_t stop = end == std::string::npos ? explanation.size() : end;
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
    size_t seed = 0;
    mix(seed, a.value.index());
    std::visit(
        [&seed](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, FixAction::ShutdownSimulators>) {
                mix(seed, payload.devices.size());
                for (const auto& device : payload.devices) {
                    mix(seed, hashOf(device.udid));
                    mix(seed, hashOf(device.name));
                    mix(seed, hashOf(device.runtime));
                }
            } else if constexpr (std::is_same_v<T, FixAction::Terminate> || std::is_same_v<T, FixAction::Quit>) {
                mix(seed, hashOf(payload.pid));
                mix(seed, hashOf(payload.name));
            } else if constexpr (std::is_same_v<T, FixAction::Inspect>) {
                mix(seed, hashOf(payload.pid));
            } else {
                mix(seed, hashOf(payload.url));
                mix(seed, hashOf(payload.label));
            }
        },
        a.value);
    return seed;
}

size_t std::hash<kestrovane::Impact>::operator()(const kestrovane::Impact& i) const noexcept {
    using namespace kestrovane;
    size_t seed = 0;
    mixOptional(seed, i.cores);
    mixOptional(seed, i.watts);
    mixOptional(seed, i.memory);
    return seed;
}

size_t std::hash<kestrovane::Diagnosis>::operator()(const kestrovane::Diagnosis& d) const noexcept {
    using namespace kestrovane;
    size_t seed = 0;
    mix(seed, hashOf(d.id));
    mix(seed, hashOf(rawValue(d.severity)));
    mix(seed, hashOf(d.title));
    mix(seed, hashOf(d.explanation));
    mixOptional(seed, d.fix);
    mix(seed, d.actions.size());
    for (const auto& action : d.actions) mix(seed, hashOf(action));
    mixOptional(seed, d.impact);
    return seed;
}

size_t std::hash<kestrovane::Cause>::operator()(const kestrovane::Cause& c) const noexcept {
    using namespace kestrovane;
    size_t seed = 0;
    mix(seed, hashOf(c.name));
    mix(seed, c.ownerIDs.size());
    for (const auto& id : c.ownerIDs) mix(seed, hashOf(id));
    mix(seed, hashOf(c.cores));
    return seed;
}
