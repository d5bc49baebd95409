#pragma once
// What the system tells the user is wrong (Diagnosis) and how warm or busy the Mac is (Verdict).
// Plain values: filled once per pass by the rules and the verdict, read by everyone else.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Core/Attribution/Owner.h"

namespace kestrovane {

// Ordered by raw value: critical is the greatest.
enum class Severity : int64_t { info = 0, notice = 1, warning = 2, critical = 3 };

// The case with that raw value, absent for any other number.
std::optional<Severity> severityFromRawValue(int64_t raw);
constexpr int64_t rawValue(Severity s) { return static_cast<int64_t>(s); }
// Case names for JSON: "info", "notice", "warning", "critical".
std::string_view caseName(Severity s);
std::optional<Severity> severityNamed(std::string_view name);

// An action a diagnosis (or a part of the busy-number breakdown) offers; the application carries it out.
struct FixAction {
    // Cases in declaration order; the order is part of the hash.
    enum class Case : int64_t { shutdownSimulators = 0, terminate = 1, quit = 2, inspect = 3, openSettings = 4 };

    struct ShutdownSimulators {
        std::vector<SimulatorDevice> devices;
        bool operator==(const ShutdownSimulators&) const = default;
    };
    struct Terminate {
        int32_t pid = 0;
        std::string name;
        bool operator==(const Terminate&) const = default;
    };
    struct Quit {
        int32_t pid = 0;
        std::string name;
        bool operator==(const Quit&) const = default;
    };
    struct Inspect {
        int32_t pid = 0;
        bool operator==(const Inspect&) const = default;
    };
    struct OpenSettings {
        std::string url;
        std::string label;
        bool operator==(const OpenSettings&) const = default;
    };

    // The alternatives are in Case order, so value.index() is the case number.
    std::variant<ShutdownSimulators, Terminate, Quit, Inspect, OpenSettings> value;

    static FixAction shutdownSimulators(std::vector<SimulatorDevice> devices) {
        return {ShutdownSimulators{std::move(devices)}};
    }
    static FixAction terminate(int32_t pid, std::string name) { return {Terminate{pid, std::move(name)}}; }
    static FixAction quit(int32_t pid, std::string name) { return {Quit{pid, std::move(name)}}; }
    static FixAction inspect(int32_t pid) { return {Inspect{pid}}; }
    static FixAction openSettings(std::string url, std::string label) {
        return {OpenSettings{std::move(url), std::move(label)}};
    }

    Case kind() const { return static_cast<Case>(value.index()); }
    // The payload of one case, or null when the action is another case.
    template <typename T>
    const T* as() const {
        return std::get_if<T>(&value);
    }

    // Same case with equal payloads (device lists element by element, in order).
    bool operator==(const FixAction&) const = default;
};

// Case names for JSON: "shutdownSimulators", "terminate", "quit", "inspect", "openSettings".
std::string_view caseName(FixAction::Case c);

// What applying a diagnosis's fix would free; each figure absent unless known.
struct Impact {
    std::optional<double> cores;
    std::optional<double> watts;
    std::optional<uint64_t> memory;  // bytes

    bool operator==(const Impact&) const = default;
};

// One user-facing problem. Identified by `id` (a rule name, or rule name + ":" + subject) across passes;
// equality covers every field, so the same problem with other numbers is unequal but keeps its id.
struct Diagnosis {
    std::string id;
    Severity severity = Severity::info;
    std::string title;        // one line, no final period
    std::string explanation;  // one or more sentences, possibly several lines
    std::optional<std::string> fix;
    std::vector<FixAction> actions;
    std::optional<Impact> impact;

    // The explanation's first non-empty line, cut after its first sentence (". ").
    std::string summary() const;

    bool operator==(const Diagnosis&) const = default;
};

// Ordered by raw value.
enum class HeatLevel : int64_t { calm = 0, busy = 1, hot = 2 };

std::optional<HeatLevel> heatLevelFromRawValue(int64_t raw);
constexpr int64_t rawValue(HeatLevel h) { return static_cast<int64_t>(h); }
// Case names, which the command line prints: "calm", "busy", "hot".
std::string_view caseName(HeatLevel h);
std::optional<HeatLevel> heatLevelNamed(std::string_view name);

// One named reason for the busy number.
struct Cause {
    std::string name;                   // an owner's causeName, or a pooled name such as "a simulator"
    std::vector<std::string> ownerIDs;  // history keys of the owners that make up the cause
    double cores = 0;

    bool operator==(const Cause&) const = default;
};

// The judgement of one pass. No equality of its own.
struct Verdict {
    HeatLevel level = HeatLevel::calm;
    std::string headline;
    std::string reason;
    std::vector<Cause> causes;  // at most two, most cores first; empty when calm
};

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::FixAction> {
    size_t operator()(const kestrovane::FixAction& a) const noexcept;
};
template <>
struct std::hash<kestrovane::Impact> {
    size_t operator()(const kestrovane::Impact& i) const noexcept;
};
template <>
struct std::hash<kestrovane::Diagnosis> {
    size_t operator()(const kestrovane::Diagnosis& d) const noexcept;
};
template <>
struct std::hash<kestrovane::Cause> {
    size_t operator()(const kestrovane::Cause& c) const noexcept;
};
