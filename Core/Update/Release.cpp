/*
 * Converts a release manifest between JSON and Release, and picks the notes newer than a given
 * build. Decoding is all or nothing: small readers fetch one field each and throw Undecodable on a
 * missing required field or a wrong type, and decode turns that into an absent result. Encoding
 * writes the same keys and leaves out absent optional fields. notesSince works on the decoded
 * value alone, merging the release's own note with its history.
 */
#include "Core/Update/Release.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "Core/Support/Checked.h"
#include "Core/Support/JsonForms.h"

namespace kestrovane {

namespace {

using Json = nlohmann::json;

// Thrown inside decoding only; decode turns it into an absent result.
struct Undecodable {};

// Internet date-time: the date, "T", the time to the second and a zone; a fraction of a second is refused.
std::optional<Date> internetDate(std::string_view text) {
    // Date, "T" and time fill indexes 0 to 18, so index 19 holds the start of the zone or of a
    // fraction. The length test comes first because the others index into the text.
    if (text.size() < 20 || text[10] != 'T' || text[19] == '.' || text[19] == ',') return std::nullopt;
    return Date::parseISO8601(text);
}

// A null value counts as a missing key. The pointer refers into the object and is valid only as
// long as that is.
const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string requiredText(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v || !v->is_string()) throw Undecodable{};
    return v->get<std::string>();
}

int64_t jsonWholeNumber(const Json& v) {
    // The library's is_number_integer is also true for unsigned numbers, so those are excluded
    // here and range-checked below; values above INT64_MAX are refused instead of turning
    // negative.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) throw Undecodable{};
        return static_cast<int64_t>(u);
    }
    if (v.is_number_float()) {
        // 12.0 is the whole number 12; 12.5 is not a whole number.
        const double d = v.get<double>();
        const auto i = checkedInt<int64_t>(d);
        if (!i || static_cast<double>(*i) != d) throw Undecodable{};
        return *i;
    }
    throw Undecodable{};
}

int64_t requiredWhole(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v) throw Undecodable{};
    return jsonWholeNumber(*v);
}

// Optional means that the key may be missing or null; a value of another type still refuses the
// whole manifest.
std::optional<std::string> optionalText(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) throw Undecodable{};
    return v->get<std::string>();
}

std::optional<Date> optionalDate(const Json& object, const char* key) {
    const auto text = optionalText(object, key);
    if (!text) return std::nullopt;
    const auto date = internetDate(*text);
    if (!date) throw Undecodable{};
    return date;
}

// Throws like the other readers, so one bad history entry makes the whole release undecodable.
ReleaseNote noteFrom(const Json& object) {
    if (!object.is_object()) throw Undecodable{};
    ReleaseNote n;
    n.version = requiredText(object, "version");
    n.build = requiredWhole(object, "build");
    n.notes = requiredText(object, "notes");
    n.publishedAt = optionalDate(object, "publishedAt");
    return n;
}

void putDate(Json& object, const char* key, const std::optional<Date>& date) {
    if (!date) return;
    const auto text = date->iso8601();
    // A date that has no text form is left out, since an empty string would be refused when read
    // back.
    if (!text.empty()) object[key] = text;
}

}  // namespace

std::optional<Release> Release::decode(std::string_view text) {
    // Checked before parsing, so an oversized text costs no parsing work or memory.
    if (text.size() > manifestSizeLimit) return std::nullopt;
    const auto parsed = kestrovane::json::parseAnswer(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& root = *parsed;
    try {
        Release r;
        r.version = requiredText(root, "version");
        r.build = requiredWhole(root, "build");
        r.url = requiredText(root, "url");
        r.size = requiredWhole(root, "size");
        r.signature = requiredText(root, "signature");
        r.notes = optionalText(root, "notes");
        r.minimumSystemVersion = optionalText(root, "minimumSystemVersion");
        r.publishedAt = optionalDate(root, "publishedAt");
        // A missing history stays absent while an empty array becomes an empty list; encode keeps
        // the two apart.
        if (const Json* h = member(root, "history")) {
            if (!h->is_array()) throw Undecodable{};
            std::vector<ReleaseNote> history;
            history.reserve(h->size());
            for (const auto& entry : *h) history.push_back(noteFrom(entry));
            r.history = std::move(history);
        }
        return r;
    } catch (const Undecodable&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        // Errors raised by the JSON library itself also end as an absent result, so neither kind
        // leaves decode.
        return std::nullopt;
    }
}

std::string Release::encode(const Release& r) {
    Json o = Json::object();  // std::map underneath: keys come out sorted
    o["version"] = r.version;
    o["build"] = r.build;
    o["url"] = r.url;
    o["size"] = r.size;
    o["signature"] = r.signature;
    if (r.notes) o["notes"] = *r.notes;
    if (r.minimumSystemVersion) o["minimumSystemVersion"] = *r.minimumSystemVersion;
    putDate(o, "publishedAt", r.publishedAt);
    if (r.history) {
        Json list = Json::array();
        for (const auto& n : *r.history) {
            Json e = Json::object();
            e["version"] = n.version;
            e["build"] = n.build;
            e["notes"] = n.notes;
            putDate(e, "publishedAt", n.publishedAt);
            list.push_back(std::move(e));
        }
        o["history"] = std::move(list);
    }
    // The solidus stays plain so URLs read naturally; invalid UTF-8 is replaced rather than thrown on.
    return o.dump(2, ' ', false, Json::error_handler_t::replace);
}

// With since = 10, an own note for version 1.2 (build 12) and history entries 1.2 (12), 1.1 (11)
// and 1.0 (10), the result is the own 1.2 note, then 1.1.
std::vector<ReleaseNote> Release::notesSince(int64_t since) const {
    std::vector<const ReleaseNote*> candidates;
    // Declared outside the block below because candidates keeps a pointer to it.
    std::optional<ReleaseNote> own;
    if (notes) {
        own = ReleaseNote{version, build, *notes, publishedAt};
        candidates.push_back(&*own);
    }
    if (history)
        for (const auto& n : *history) candidates.push_back(&n);

    // The first note taken for a version wins, so the release's own note beats a history entry of that version.
    std::vector<ReleaseNote> taken;
    std::set<std::string> versions;
    for (const ReleaseNote* c : candidates) {
        // Tested before the version is recorded, so an entry that is too old does not block a
        // later entry of the same version with a newer build.
        if (c->build <= since) continue;
        if (!versions.insert(c->version).second) continue;
        taken.push_back(*c);
    }
    // Newest build first; being stable, the sort keeps entries of equal build in candidate order,
    // the release's own note ahead of the history.
    std::stable_sort(taken.begin(), taken.end(),
                     [](const ReleaseNote& a, const ReleaseNote& b) { return a.build > b.build; });
    return taken;
}

}  // namespace kestrovane
