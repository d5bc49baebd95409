#pragma once
// The values the automation features pass around: the kinds of rule, one rule the user can switch on or off,
// one logged action a rule took (with what undoes it), and one suggested rule with its evidence. Nothing here
// carries a rule out; that is the menu-bar application's business. The JSON forms are stored formats: the rules
// file is made of them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Environment.h"
#include "Core/Storage/UUID.h"
#include "Core/Support/Date.h"
#include "Core/Support/JsonForms.h"

namespace kestrovane {

enum class RuleKind { pauseIdleVM, quitOnSleep, idleAgents, idleSimulators, orphans };

// Every kind in order, with its raw value, which is also its stored text.
inline constexpr std::array<std::pair<RuleKind, std::string_view>, 5> ruleKindNames{{
    {RuleKind::pauseIdleVM, "pauseIdleVM"},
    {RuleKind::quitOnSleep, "quitOnSleep"},
    {RuleKind::idleAgents, "idleAgents"},
    {RuleKind::idleSimulators, "idleSimulators"},
    {RuleKind::orphans, "orphans"},
}};
std::string rawValue(RuleKind kind);
// Only an exact raw value (letter case included) makes a kind.
std::optional<RuleKind> ruleKindFromRawValue(std::string_view raw);

struct Rule {
    RuleKind kind = RuleKind::pauseIdleVM;
    std::optional<std::string> target;      // what it acts on: an owner id, an executable name, or nothing
    std::optional<std::string> targetName;  // the target's display name
    bool enabled = false;

    // The kind's raw value, then ":" and the target when there is one (also an empty one). Rules with the same
    // id are the same rule to the book and the advisor, whatever their other fields.
    std::string id() const;
    // The sentence the user sees, the machine named in its own words.
    std::string title(const MachineWords& words) const;

    bool operator==(const Rule&) const = default;

    // "kind", "target" and "targetName" (each left out when absent), "enabled".
    json::Stored toJSON() const;
    // Absent when "kind" or "enabled" is missing, a value has the wrong type, or the kind is unknown.
    static std::optional<Rule> fromJSON(const json::Stored& object);
};

struct RuleEvent {
    // How an action can be undone.
    struct Undo {
        enum class Kind { resume, boot, relaunch };
        Kind kind = Kind::resume;
        // resume: the owner text its processes were paused under; boot: a simulator's UDID; relaunch: the path
        // of an application bundle.
        std::string text;

        static Undo resume(std::string owner) { return {Kind::resume, std::move(owner)}; }
        static Undo boot(std::string udid) { return {Kind::boot, std::move(udid)}; }
        static Undo relaunch(std::string bundlePath) { return {Kind::relaunch, std::move(bundlePath)}; }

        bool operator==(const Undo&) const = default;

        // {"resume":{"owner":...}}, {"boot":{"udid":...}} or {"relaunch":{"bundlePath":...}}.
        json::Stored toJSON() const;
        // Other keys are ignored. With none or more than one of the three case keys, `error` (when given) gets
        // "Invalid number of keys found, expected one."; an inner object without its label as text fails too.
        static std::optional<Undo> fromJSON(const json::Stored& object, std::string* error = nullptr);
    };

    UUID id;
    Date date;
    std::string rule;  // the id of the rule that acted
    std::string text;  // the sentence the user sees
    std::optional<Undo> undo;
    std::optional<double> savedMinutes;  // battery minutes the action saved

    RuleEvent() = default;
    // A new event: draws a fresh id.
    RuleEvent(Date date, std::string rule, std::string text, std::optional<Undo> undo = std::nullopt,
              std::optional<double> savedMinutes = std::nullopt);

    bool operator==(const RuleEvent&) const = default;

    // "id", "date" (seconds since 1970, the rules file's unit), "rule", "text", then "undo" and "savedMinutes"
    // when present.
    json::Stored toJSON() const;
    static std::optional<RuleEvent> fromJSON(const json::Stored& object);
};

// A rule proposed to the user, with what was seen. Identified by its rule's id.
struct RuleSuggestion {
    Rule rule;
    std::string evidence;
    std::optional<double> minutesPerDay;  // battery minutes a day the rule would save

    std::string id() const { return rule.id(); }

    bool operator==(const RuleSuggestion&) const = default;
};

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::Rule> {
    size_t operator()(const kestrovane::Rule& r) const noexcept;
};
template <>
struct std::hash<kestrovane::RuleEvent::Undo> {
    size_t operator()(const kestrovane::RuleEvent::Undo& u) const noexcept;
};
template <>
struct std::hash<kestrovane::RuleEvent> {
    size_t operator()(const kestrovane::RuleEvent& e) const noexcept;
};
template <>
struct std::hash<kestrovane::RuleSuggestion> {
    size_t operator()(const kestrovane::RuleSuggestion& s) const noexcept;
};
