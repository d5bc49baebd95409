/*
 * Converts nights and their parts to and from the stored JSON form, and derives the battery
 * figures of a night from its charge readings. Decoding is strict and works from the inside out: a
 * part that fails makes its list fail, and with it the whole night. The battery figures take one
 * of two paths. If no reading tells the power source, they use the whole night; as soon as one
 * does, they count only the stretches that begin with a reading on battery. The hashes at the end
 * are built up the same way, from the parts to the night.
 */
#include "Core/Sleep/Night.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "Core/Support/Checked.h"
#include "Core/Support/Hashing.h"

namespace kestrovane {

namespace {

using Stored = json::Stored;

// Readings come from outside (the log, a stored file): points lost between two of them, and their sum, saturate
// rather than overflow.
int64_t lossBetween(int64_t earlier, int64_t later) {
    int64_t d = 0;
    // An overflow means the two values lie at opposite ends of the range, so comparing them tells
    // which way the difference went: a huge loss becomes the maximum, a huge gain becomes 0.
    if (__builtin_sub_overflow(earlier, later, &d)) return earlier > later ? std::numeric_limits<int64_t>::max() : 0;
    // A gain is no loss: 80 to 74 gives 6, 74 to 80 gives 0.
    return std::max<int64_t>(0, d);
}

int64_t plus(int64_t a, int64_t b) {
    // Both operands are losses and therefore not negative, so an overflow can only go upwards and
    // the maximum is the right end.
    int64_t s = 0;
    if (__builtin_add_overflow(a, b, &s)) return std::numeric_limits<int64_t>::max();
    return s;
}

// Strict readers for the stored form: a wrong type is a decoding failure, never a conversion.
const Stored* member(const Stored& object, const char* key) {
    // Null means the key is missing. A key that holds a JSON null still gives a pointer, which the
    // readers below reject by type and optionalField tests for on its own.
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<double> number(const Stored& object, const char* key) {
    const Stored* v = member(object, key);
    if (!v || !v->is_number()) return std::nullopt;
    const double d = v->get<double>();
    // Keeps infinities and NaN out of dates and durations, where they would spoil every sum and
    // comparison made from them.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// Accepts whole numbers in any of the three JSON number forms, provided they fit a signed 64-bit
// field.
std::optional<int64_t> integer(const Stored& object, const char* key) {
    const Stored* v = member(object, key);
    if (!v) return std::nullopt;
    if (v->is_number_integer()) {
        // Must come before the signed read: an unsigned value above the signed maximum would
        // otherwise turn into a negative number.
        if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return v->get<int64_t>();
    }
    // A whole number written with a fraction part still reads as that number.
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // 12.0 passes and 12.5 fails. NaN fails here as well, since it never equals itself;
        // whether the value fits is left to checkedInt.
        if (std::trunc(d) != d) return std::nullopt;
        return checkedInt<int64_t>(d);
    }
    return std::nullopt;
}

std::optional<bool> boolean(const Stored& object, const char* key) {
    const Stored* v = member(object, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::string> text(const Stored& object, const char* key) {
    const Stored* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// An optional field: missing or null reads as absent; a value of another type is a failure (false).
template <class T, class Read>
bool optionalField(const Stored& object, const char* key, Read read, std::optional<T>& out) {
    // Cleared first, so a value left from before survives neither absence nor failure. The return
    // value is what tells those two apart.
    out.reset();
    const Stored* v = member(object, key);
    if (!v || v->is_null()) return true;
    auto value = read(object, key);
    if (!value) return false;
    out = std::move(*value);
    return true;
}

// A missing kind, one that is not text and one with an unknown name all give the same result, and
// the record around it fails.
std::optional<SleepCulprit::Kind> kindField(const Stored& object) {
    auto raw = text(object, "kind");
    if (!raw) return std::nullopt;
    return sleepCulpritKindFromRawValue(*raw);
}

// One bad element fails the list, so a night never loads with some of its wakes or charges
// silently missing. The key itself is required, but its array may be empty.
template <class T>
std::optional<std::vector<T>> list(const Stored& object, const char* key) {
    const Stored* v = member(object, key);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<T> out;
    out.reserve(v->size());
    for (const Stored& element : *v) {
        auto decoded = T::fromJSON(element);
        if (!decoded) return std::nullopt;
        out.push_back(std::move(*decoded));
    }
    return out;
}

// An empty vector becomes an empty array rather than a missing key, which is what the list reader
// needs to read it back.
template <class T>
Stored array(const std::vector<T>& items) {
    Stored a = Stored::array();
    for (const T& item : items) a.push_back(item.toJSON());
    return a;
}


}  // namespace

std::string rawValue(SleepCulprit::Kind kind) {
    for (const auto& [k, name] : sleepCulpritKindNames)
        if (k == kind) return std::string(name);
    // Reached only for a value that is not in the name table.
    return "other";
}

// Compares the exact text, letter case included.
std::optional<SleepCulprit::Kind> sleepCulpritKindFromRawValue(std::string_view raw) {
    for (const auto& [k, name] : sleepCulpritKindNames)
        if (name == raw) return k;
    return std::nullopt;
}

// The kind is part of the id, so one name seen under two kinds gives two ids.
std::string SleepCulprit::id() const { return rawValue(kind) + ":" + name; }

Stored SleepCulprit::toJSON() const {
    Stored o = Stored::object();
    o["name"] = name;
    o["kind"] = rawValue(kind);
    // Left out when absent, never written as null, though reading accepts both.
    if (detail) o["detail"] = *detail;
    o["wakes"] = wakes;
    o["awakeSeconds"] = awakeSeconds;
    return o;
}

std::optional<SleepCulprit> SleepCulprit::fromJSON(const Stored& object) {
    if (!object.is_object()) return std::nullopt;
    auto name = text(object, "name");
    auto k = kindField(object);
    std::optional<std::string> detail;
    // The flag is kept apart from the value because an empty detail is legal; only the flag shows
    // that something was there and did not read.
    const bool detailOK = optionalField(object, "detail", text, detail);
    auto wakes = integer(object, "wakes");
    auto awake = number(object, "awakeSeconds");
    if (!name || !k || !detailOK || !wakes || !awake) return std::nullopt;
    return SleepCulprit{std::move(*name), *k, std::move(detail), *wakes, *awake};
}

Stored Night::Wake::toJSON() const {
    Stored o = Stored::object();
    // Dates are stored as plain seconds since 1970, the same unit the reader turns back into a
    // Date.
    o["at"] = at.secondsSince1970;
    o["seconds"] = seconds;
    o["culprit"] = culprit;
    o["kind"] = rawValue(kind);
    if (detail) o["detail"] = *detail;
    return o;
}

std::optional<Night::Wake> Night::Wake::fromJSON(const Stored& object) {
    if (!object.is_object()) return std::nullopt;
    auto at = number(object, "at");
    auto seconds = number(object, "seconds");
    auto culprit = text(object, "culprit");
    auto k = kindField(object);
    std::optional<std::string> detail;
    const bool detailOK = optionalField(object, "detail", text, detail);
    // The fields are all read first and checked together, so the optionals are dereferenced only
    // once each of them is known to hold a value.
    if (!at || !seconds || !culprit || !k || !detailOK) return std::nullopt;
    return Wake{Date{*at}, *seconds, std::move(*culprit), *k, std::move(detail)};
}

Stored Night::Charge::toJSON() const {
    Stored o = Stored::object();
    o["at"] = at.secondsSince1970;
    o["percent"] = percent;
    // The power source has three states: on mains, on battery, or unknown. Unknown is stored by
    // leaving the key out, and the battery figures depend on telling it from false.
    if (onAC) o["onAC"] = *onAC;
    return o;
}

std::optional<Night::Charge> Night::Charge::fromJSON(const Stored& object) {
    if (!object.is_object()) return std::nullopt;
    auto at = number(object, "at");
    auto percent = integer(object, "percent");
    std::optional<bool> onAC;
    const bool onACOK = optionalField(object, "onAC", boolean, onAC);
    if (!at || !percent || !onACOK) return std::nullopt;
    return Charge(Date{*at}, *percent, onAC);
}

Stored Night::toJSON() const {
    Stored o = Stored::object();
    o["start"] = start.secondsSince1970;
    o["end"] = end.secondsSince1970;
    o["onBattery"] = onBattery;
    o["charges"] = array(charges);
    o["wakes"] = array(wakes);
    o["culprits"] = array(culprits);
    return o;
}

// All six keys are required, also the lists when they are empty. Charges keep their stored order,
// which the battery figures below take as the order in time.
std::optional<Night> Night::fromJSON(const Stored& object) {
    if (!object.is_object()) return std::nullopt;
    auto start = number(object, "start");
    auto end = number(object, "end");
    auto onBattery = boolean(object, "onBattery");
    auto charges = list<Charge>(object, "charges");
    auto wakes = list<Wake>(object, "wakes");
    auto culprits = list<SleepCulprit>(object, "culprits");
    if (!start || !end || !onBattery || !charges || !wakes || !culprits) return std::nullopt;
    Night n;
    n.start = Date{*start};
    n.end = Date{*end};
    n.onBattery = *onBattery;
    n.charges = std::move(*charges);
    n.wakes = std::move(*wakes);
    n.culprits = std::move(*culprits);
    return n;
}

double Night::hours() const { return end.since(start) / 3600.0; }

// The sum of the wakes' own durations; 0 for a night without wakes.
double Night::awakeSeconds() const {
    double sum = 0;
    for (const Wake& w : wakes) sum += w.seconds;
    return sum;
}

// The percentage points lost on battery; absent when the night was not on battery or has no usable
// reading.
std::optional<int64_t> Night::drop() const {
    if (!onBattery || charges.empty()) return std::nullopt;
    const bool anySource = std::any_of(charges.begin(), charges.end(), [](const Charge& c) { return c.onAC.has_value(); });
    // Without any known source the night counts as one stretch, so only the first and last
    // readings matter: 80, 70, 75 gives 5.
    if (!anySource) return lossBetween(charges.front().percent, charges.back().percent);
    // One reading with a known source says nothing about a loss.
    if (charges.size() == 1) return std::nullopt;
    int64_t sum = 0;
    // Adds the loss of each stretch that starts on battery, so charging in between does not hide
    // it. With 80 on battery, 74 on mains, 90 on battery and a last 85, the sum is 6 + 5 = 11. An
    // unknown source does not equal false, so its stretch is skipped; the last reading only closes
    // the stretch before it.
    for (size_t i = 0; i + 1 < charges.size(); ++i)
        if (charges[i].onAC == false) sum = plus(sum, lossBetween(charges[i].percent, charges[i + 1].percent));
    return sum;
}

// The time that goes with drop(): it chooses between the whole night and single stretches by the
// same test, so that the hourly rate divides matching figures.
double Night::batteryHours() const {
    if (!onBattery) return 0;
    const bool anySource = std::any_of(charges.begin(), charges.end(), [](const Charge& c) { return c.onAC.has_value(); });
    if (!anySource) return hours();
    double seconds = 0;
    for (size_t i = 0; i < charges.size(); ++i) {
        // Skips readings on mains and those with an unknown source, as an empty optional differs
        // from false.
        if (charges[i].onAC != false) continue;
        // A reading holds until the next one, and the last until the night ends. On battery at
        // hour 0, on mains at 3, on battery at 5 and an end at 8 give 3 + 3 = 6 hours.
        const Date until = i + 1 < charges.size() ? charges[i + 1].at : end;
        seconds += until.since(charges[i].at);
    }
    return seconds / 3600.0;
}

std::optional<double> Night::dropPerHour() const {
    auto d = drop();
    if (!d) return std::nullopt;
    // The floor of 0.1 hours prevents a division by zero and keeps a very short stretch from
    // giving an absurd rate: 3 points in 0.05 hours read as 30 an hour, not 60.
    return static_cast<double>(*d) / std::max(0.1, batteryHours());
}

// True when a night marked as on battery also has a reading on mains. Readings with an unknown
// source do not count.
bool Night::partlyOnBattery() const {
    return onBattery && std::any_of(charges.begin(), charges.end(), [](const Charge& c) { return c.onAC == true; });
}

// Tells a night whose mains power a reading confirms from one that merely lacks the battery mark;
// with unknown sources alone it is false.
bool Night::onPowerKnown() const {
    return !onBattery && std::any_of(charges.begin(), charges.end(), [](const Charge& c) { return c.onAC == true; });
}

// The time of the first reading on battery, so as exact as the readings are close together. Absent
// when the night was not mixed or no reading says it was on battery.
std::optional<Date> Night::unpluggedAt() const {
    if (!partlyOnBattery()) return std::nullopt;
    for (const Charge& c : charges)
        if (c.onAC == false) return c.at;
    return std::nullopt;
}

}  // namespace kestrovane

// Mixes in every field that is stored. The kind goes in by its enum value, not its text, so the
// hash is for use in memory and not for keeping.
size_t std::hash<kestrovane::SleepCulprit>::operator()(const kestrovane::SleepCulprit& c) const noexcept {
    size_t seed = std::hash<std::string>{}(c.name);
    kestrovane::hashCombine(seed, static_cast<size_t>(c.kind));
    kestrovane::hashCombine(seed, kestrovane::hashOf(c.detail));
    kestrovane::hashCombine(seed, std::hash<int64_t>{}(c.wakes));
    kestrovane::hashCombine(seed, std::hash<double>{}(c.awakeSeconds));
    return seed;
}

size_t std::hash<kestrovane::Night::Wake>::operator()(const kestrovane::Night::Wake& w) const noexcept {
    // std::hash gives 0.0 and -0.0 the same value, in keeping with their comparing equal.
    size_t seed = std::hash<double>{}(w.at.secondsSince1970);
    kestrovane::hashCombine(seed, std::hash<double>{}(w.seconds));
    kestrovane::hashCombine(seed, std::hash<std::string>{}(w.culprit));
    kestrovane::hashCombine(seed, static_cast<size_t>(w.kind));
    kestrovane::hashCombine(seed, kestrovane::hashOf(w.detail));
    return seed;
}

size_t std::hash<kestrovane::Night::Charge>::operator()(const kestrovane::Night::Charge& c) const noexcept {
    size_t seed = std::hash<double>{}(c.at.secondsSince1970);
    kestrovane::hashCombine(seed, std::hash<int64_t>{}(c.percent));
    // Three different numbers keep an unknown source apart from both known ones.
    kestrovane::hashCombine(seed, c.onAC ? (*c.onAC ? size_t{1} : size_t{2}) : size_t{3});
    return seed;
}

size_t std::hash<kestrovane::Night>::operator()(const kestrovane::Night& n) const noexcept {
    size_t seed = std::hash<double>{}(n.start.secondsSince1970);
    kestrovane::hashCombine(seed, std::hash<double>{}(n.end.secondsSince1970));
    kestrovane::hashCombine(seed, n.onBattery ? 1 : 0);
    // Lists go in element by element through the hashes above, so a field added to a part reaches
    // the night's hash once that part's hash includes it. The cost grows with the number of
    // readings, wakes and culprits.
    for (const auto& c : n.charges) kestrovane::hashCombine(seed, std::hash<kestrovane::Night::Charge>{}(c));
    for (const auto& w : n.wakes) kestrovane::hashCombine(seed, std::hash<kestrovane::Night::Wake>{}(w));
    for (const auto& c : n.culprits) kestrovane::hashCombine(seed, std::hash<kestrovane::SleepCulprit>{}(c));
    return seed;
}
