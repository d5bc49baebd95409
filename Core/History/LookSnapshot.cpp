/*
 * Takes the owners worth naming, the CPU temperature and the thermal level out of a report, and
 * carries them to JSON and back. Building filters on CPU use; toJSON and fromJSON walk the same
 * members and hand each owner to Entry's own pair. The JSON does not say which form its date has,
 * so a copy must be read with the DateForm it was written with: the two numeric forms look alike
 * and lie 978307200 seconds apart. Reading gives a whole snapshot or nothing, with the temperature
 * as the one member that may be missing.
 */
#include "Core/History/LookSnapshot.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "Core/Diagnosis/Report.h"

namespace kestrovane {

namespace {

constexpr double minCores = 0.05;

json::Stored dateJSON(Date date, LookSnapshot::DateForm form) {
    switch (form) {
        case LookSnapshot::DateForm::secondsSince1970: return date.secondsSince1970;
        case LookSnapshot::DateForm::referenceDate: return date.sinceReferenceDate();
        case LookSnapshot::DateForm::iso8601: return date.iso8601();
    }
    return date.secondsSince1970;
}

// The JSON type is checked before the value is taken, so text under a numeric form, or a number
// under iso8601, gives nothing instead of a conversion.
std::optional<Date> dateFrom(const json::Stored& value, LookSnapshot::DateForm form) {
    switch (form) {
        case LookSnapshot::DateForm::secondsSince1970:
            if (value.is_number()) return Date::fromSecondsSince1970(value.get<double>());
            return std::nullopt;
        case LookSnapshot::DateForm::referenceDate:
            if (value.is_number()) return Date::fromReferenceDate(value.get<double>());
            return std::nullopt;
        case LookSnapshot::DateForm::iso8601:
            if (value.is_string()) return Date::parseISO8601(value.get_ref<const std::string&>());
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

LookSnapshot::LookSnapshot(const Report& report, Date at) : date(at) {
    for (const OwnerActivity& activity : report.owners) {
        const double c = activity.cores();
        // Negated so that a NaN is dropped too, which `c < minCores` would let in. Exactly 0.05 is
        // kept.
        if (!(c >= minCores)) continue;
        // Two owners with one history key: the later one stands.
        owners[activity.owner.historyKey()] = Entry{activity.owner.name, c};
    }
    if (report.temperatures && report.temperatures->cpu) temperature = *report.temperatures->cpu;
    thermal = thermalLevel(report.vitals.thermal);
}

json::Stored LookSnapshot::Entry::toJSON() const {
    json::Stored object = json::Stored::object();
    object["name"] = name;
    object["cores"] = cores;
    return object;
}

std::optional<LookSnapshot::Entry> LookSnapshot::Entry::fromJSON(const json::Stored& object) {
    if (!object.is_object()) return std::nullopt;
    const auto name = object.find("name");
    const auto cores = object.find("cores");
    if (name == object.end() || !name->is_string() || cores == object.end() || !cores->is_number()) {
        return std::nullopt;
    }
    return Entry{name->get<std::string>(), cores->get<double>()};
}

json::Stored LookSnapshot::toJSON(DateForm form) const {
    json::Stored object = json::Stored::object();
    object["date"] = dateJSON(date, form);
    json::Stored map = json::Stored::object();
    // A number that is not finite has no JSON form and could not be read back: such values are left out.
    for (const auto& [key, entry] : owners) {
        if (std::isfinite(entry.cores)) map[key] = entry.toJSON();
    }
    // Written even when empty, since fromJSON refuses an object without it.
    object["owners"] = std::move(map);
    if (temperature && std::isfinite(*temperature)) object["temperature"] = *temperature;
    object["thermal"] = thermal;
    return object;
}

std::optional<LookSnapshot> LookSnapshot::fromJSON(const json::Stored& object, DateForm form) {
    if (!object.is_object()) return std::nullopt;
    const auto date = object.find("date");
    const auto owners = object.find("owners");
    const auto thermal = object.find("thermal");
    if (date == object.end() || owners == object.end() || !owners->is_object() || thermal == object.end() ||
        !thermal->is_number_integer()) {
        return std::nullopt;
    }
    LookSnapshot snapshot;
    const auto when = dateFrom(*date, form);
    if (!when) return std::nullopt;
    snapshot.date = *when;
    for (const auto& [key, value] : owners->items()) {
        auto entry = Entry::fromJSON(value);
        // One bad entry refuses the whole snapshot: an owner silently left out would look like one
        // below the threshold.
        if (!entry) return std::nullopt;
        snapshot.owners[key] = std::move(*entry);
    }
    // A temperature of the wrong type reads as absent and does not refuse the snapshot.
    if (const auto t = object.find("temperature"); t != object.end() && t->is_number()) {
        snapshot.temperature = t->get<double>();
    }
    // A level that does not fit an int is not read (it could not be held without changing).
    if (thermal->is_number_unsigned() && thermal->get<std::uint64_t>() > std::uint64_t{INT_MAX}) return std::nullopt;
    // The unsigned test above has to come first: 18446744073709551615 would turn into -1 here and
    // pass the range check below.
    const std::int64_t level = thermal->get<std::int64_t>();
    if (level < INT_MIN || level > INT_MAX) return std::nullopt;
    snapshot.thermal = static_cast<int>(level);
    return snapshot;
}

}  // namespace kestrovane
