/*
 * Turns rules and the events they leave behind into JSON and back, and gives rules their ids,
 * their sentences for the user and their hashes. Enum values are stored as text through small
 * tables searched in both directions, so a written name has to stay as it is for older data to
 * load. Reading is strict: a required field that is missing or an optional one that is malformed
 * rejects the whole object, and the caller gets nothing rather than a half-filled value. An
 * event's undo is encoded as an object nested inside the event's own.
 */
#include "Core/Rules/Rule.h"

#include "Core/Rules/StoredFields.h"
#include "Core/Support/Hashing.h"
#include "Core/Text/Fmt.h"

namespace kestrovane {

namespace {

using Stored = json::Stored;

constexpr const char* invalidKeys = "Invalid number of keys found, expected one.";

// The case keys of an undo and the one label inside each, in case order.
struct UndoForm {
    RuleEvent::Undo::Kind kind;
    const char* key;
    const char* label;
};
// Both directions use this table, so a new kind needs its row here and the size raised; without
// one, formOf would have it written under "resume".
constexpr std::array<UndoForm, 3> undoForms{{
    {RuleEvent::Undo::Kind::resume, "resume", "owner"},
    {RuleEvent::Undo::Kind::boot, "boot", "udid"},
    {RuleEvent::Undo::Kind::relaunch, "relaunch", "bundlePath"},
}};

const UndoForm& formOf(RuleEvent::Undo::Kind kind) {
    for (const UndoForm& f : undoForms)
        if (f.kind == kind) return f;
    return undoForms[0];
}

}  // namespace

// The inverse of ruleKindFromRawValue for each kind listed in ruleKindNames; a kind not listed
// there gets the first name.
std::string rawValue(RuleKind kind) {
    for (const auto& [k, name] : ruleKindNames)
        if (k == kind) return std::string(name);
    return std::string(ruleKindNames[0].second);
}

// The match is exact, case included; an unknown name gives nothing, which makes Rule::fromJSON
// reject the rule.
std::optional<RuleKind> ruleKindFromRawValue(std::string_view raw) {
    for (const auto& [k, name] : ruleKindNames)
        if (name == raw) return k;
    return std::nullopt;
}

// ---- Rule ----------------------------------------------------------------------------------------------------

std::string Rule::id() const {
    std::string id = rawValue(kind);
    // Target "abc" gives the kind's name followed by ":abc"; without a target the id is the kind's
    // name alone. targetName and enabled stay out, so renaming or switching a rule keeps its id.
    if (target) id += ":" + *target;
    return id;
}

std::string Rule::title(const MachineWords& words) const {
    // The readable name comes first, then the raw target; only the two kinds that act on one
    // target use it.
    const std::string name = targetName ? *targetName : target ? *target : std::string();
    // There is no default case, so a compiler that warns about unhandled enum values can point out
    // a kind added without a sentence.
    switch (kind) {
        case RuleKind::pauseIdleVM: return "Pause " + name + " while it's idle on battery";
        case RuleKind::quitOnSleep:
            return "Quit " + name + " when the " + words.machine + " goes to sleep on battery";
        case RuleKind::idleAgents:
            return "Tell me when an agent session waits for me for over 2 hours and still uses the processor";
        case RuleKind::idleSimulators: return "Shut down simulators no one has looked at for 30 minutes";
        case RuleKind::orphans: return "Stop commands left running for 10 minutes after their terminal closed";
    }
    return {};
}

Stored Rule::toJSON() const {
    Stored o = Stored::object();
    o["kind"] = rawValue(kind);
    // Optional fields are left out when unset, not written as null.
    if (target) o["target"] = *target;
    if (targetName) o["targetName"] = *targetName;
    o["enabled"] = enabled;
    return o;
}

std::optional<Rule> Rule::fromJSON(const Stored& object) {
    if (!object.is_object()) return std::nullopt;
    const auto raw = stored::text(object, "kind");
    const auto kind = raw ? ruleKindFromRawValue(*raw) : std::nullopt;
    const auto enabled = stored::boolean(object, "enabled");
    Rule rule;
    if (!kind || !enabled || !stored::optional(object, "target", stored::text, rule.target) ||
        !stored::optional(object, "targetName", stored::text, rule.targetName))
        return std::nullopt;
    rule.kind = *kind;
    rule.enabled = *enabled;
    return rule;
}

// ---- RuleEvent -----------------------------------------------------------------------------------------------

RuleEvent::RuleEvent(Date date, std::string rule, std::string text, std::optional<Undo> undo,
                     std::optional<double> savedMinutes)
    : id(UUID::random()),
      date(date),
      rule(std::move(rule)),
      text(std::move(text)),
      undo(std::move(undo)),
      savedMinutes(savedMinutes) {}

// A boot undo with text "A1" becomes {"boot":{"udid":"A1"}}: the outer key carries the kind, so no
// separate kind field is stored.
Stored RuleEvent::Undo::toJSON() const {
    const UndoForm& form = formOf(kind);
    Stored inner = Stored::object();
    inner[form.label] = text;
    Stored o = Stored::object();
    o[form.key] = std::move(inner);
    return o;
}

// `error` may be null; it is set only on failure.
std::optional<RuleEvent::Undo> RuleEvent::Undo::fromJSON(const Stored& object, std::string* error) {
    auto fail = [&](const char* why) -> std::optional<Undo> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (!object.is_object()) return fail("Expected to decode a dictionary.");
    const UndoForm* found = nullptr;
    int count = 0;
    for (const UndoForm& f : undoForms)
        if (object.contains(f.key)) {
            found = &f;
            ++count;
        }
    // {} counts 0 and an object with both "resume" and "boot" counts 2, so both are refused. Keys
    // outside the table are not counted and do no harm. Past this check `found` is set.
    if (count != 1) return fail(invalidKeys);
    const Stored& inner = object.at(found->key);
    if (!inner.is_object()) return fail("Expected to decode a dictionary.");
    auto value = stored::text(inner, found->label);
    if (!value) return fail("The undo's value is missing or not a text.");
    return Undo{found->kind, std::move(*value)};
}

Stored RuleEvent::toJSON() const {
    Stored o = Stored::object();
    o["id"] = id.text();
    // Seconds since 1970, unlike the pause ledger's "until", which counts from 2001; fromJSON
    // reads it back on the same scale.
    o["date"] = date.secondsSince1970;
    o["rule"] = rule;
    o["text"] = text;
    if (undo) o["undo"] = undo->toJSON();
    if (savedMinutes) o["savedMinutes"] = *savedMinutes;
    return o;
}

std::optional<RuleEvent> RuleEvent::fromJSON(const Stored& object) {
    if (!object.is_object()) return std::nullopt;
    const auto idText = stored::text(object, "id");
    const auto id = idText ? UUID::parse(*idText) : std::nullopt;
    const auto date = stored::number(object, "date");
    auto rule = stored::text(object, "rule");
    auto text = stored::text(object, "text");
    if (!id || !date || !rule || !text) return std::nullopt;
    RuleEvent e;
    // The stored id replaces whatever the new event had, so an event keeps its identity across
    // saving and loading.
    e.id = *id;
    e.date = Date{*date};
    e.rule = std::move(*rule);
    e.text = std::move(*text);
    // A missing undo is fine, but one that is present and does not decode rejects the whole event.
    if (!stored::isAbsent(object, "undo")) {
        auto undo = Undo::fromJSON(object.at("undo"));
        if (!undo) return std::nullopt;
        e.undo = std::move(*undo);
    }
    if (!stored::optional(object, "savedMinutes", stored::number, e.savedMinutes)) return std::nullopt;
    return e;
}

}  // namespace kestrovane

// Equal rules must hash equal, so hash only fields that equality compares; the same holds for the
// hashes below.
size_t std::hash<kestrovane::Rule>::operator()(const kestrovane::Rule& r) const noexcept {
    return kestrovane::hashFields(static_cast<int>(r.kind), r.target, r.targetName, r.enabled);
}

size_t std::hash<kestrovane::RuleEvent::Undo>::operator()(const kestrovane::RuleEvent::Undo& u) const noexcept {
    return kestrovane::hashFields(static_cast<int>(u.kind), u.text);
}

size_t std::hash<kestrovane::RuleEvent>::operator()(const kestrovane::RuleEvent& e) const noexcept {
    return kestrovane::hashFields(e.id, e.date.secondsSince1970, e.rule, e.text, e.undo, e.savedMinutes);
}

size_t std::hash<kestrovane::RuleSuggestion>::operator()(const kestrovane::RuleSuggestion& s) const noexcept {
    return kestrovane::hashFields(s.rule, s.evidence, s.minutesPerDay);
}
