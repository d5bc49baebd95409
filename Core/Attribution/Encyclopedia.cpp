#include "Core/Attribution/Encyclopedia.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Core/Support/Text.h"
#include "Core/Support/Hashing.h"

namespace kestrovane {

namespace resources {
std::string_view encyclopediaJSON();
}

namespace {

using nlohmann::json;

// A required text; nothing when missing or not text.
std::optional<std::string> requiredText(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An optional value: missing and null are absent (true in `ok`); any other type is an error (false in `ok`).
std::optional<std::string> optionalText(const json& object, const char* key, bool& ok) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        ok = false;
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<std::vector<std::string>> textList(const json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> list;
    list.reserve(value.size());
    for (const auto& item : value) {
        if (!item.is_string()) return std::nullopt;
        list.push_back(item.get<std::string>());
    }
    return list;
}

}  // namespace

std::optional<EncyclopediaEntry> EncyclopediaEntry::fromJSON(const json& object) {
    if (!object.is_object()) return std::nullopt;
    EncyclopediaEntry e;

    const auto names = object.find("names");
    if (names == object.end()) return std::nullopt;
    auto list = textList(*names);
    if (!list) return std::nullopt;
    e.names = std::move(*list);

    auto title = requiredText(object, "title");
    auto category = requiredText(object, "category");
    auto what = requiredText(object, "what");
    if (!title || !category || !what) return std::nullopt;
    e.title = std::move(*title);
    e.category = std::move(*category);
    e.what = std::move(*what);

    if (const auto it = object.find("prefixes"); it != object.end() && !it->is_null()) {
        auto prefixes = textList(*it);
        if (!prefixes) return std::nullopt;
        e.prefixes = std::move(*prefixes);
    }
    if (const auto it = object.find("group"); it != object.end() && !it->is_null()) {
        if (!it->is_boolean()) return std::nullopt;
        e.group = it->get<bool>();
    }
    bool ok = true;
    e.normal = optionalText(object, "normal", ok);
    e.worry = optionalText(object, "worry", ok);
    e.fix = optionalText(object, "fix", ok);
    if (!ok) return std::nullopt;
    return e;
}

json EncyclopediaEntry::toJSON() const {
    json object = json::object();
    object["names"] = names;
    if (prefixes) object["prefixes"] = *prefixes;
    object["title"] = title;
    object["category"] = category;
    if (group) object["group"] = *group;
    object["what"] = what;
    if (normal) object["normal"] = *normal;
    if (worry) object["worry"] = *worry;
    if (fix) object["fix"] = *fix;
    return object;
}

Encyclopedia::Encyclopedia() { load(resources::encyclopediaJSON()); }

Encyclopedia::Encyclopedia(std::string_view json) { load(json); }

const Encyclopedia& Encyclopedia::shared() {
    static const Encyclopedia instance;
    return instance;
}

void Encyclopedia::load(std::string_view text) {
    // One bad element empties the whole encyclopedia: a half-read knowledge base would silently mislabel.
    const json document = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (!document.is_array()) return;
    std::vector<EncyclopediaEntry> entries;
    entries.reserve(document.size());
    for (const auto& element : document) {
        auto entry = EncyclopediaEntry::fromJSON(element);
        if (!entry) return;
        entries.push_back(std::move(*entry));
    }
    entries_ = std::move(entries);

    for (size_t i = 0; i < entries_.size(); ++i) {
        // A name listed again by a later entry belongs to the later entry.
        for (const auto& name : entries_[i].names) exact_.insert_or_assign(name, i);
        if (entries_[i].prefixes)
            for (const auto& prefix : *entries_[i].prefixes) prefixed_.emplace_back(prefix, i);
    }
    // Longest first by user-perceived characters; equal lengths keep file order.
    std::vector<std::pair<size_t, std::pair<std::string, size_t>>> keyed;
    keyed.reserve(prefixed_.size());
    for (auto& p : prefixed_) keyed.emplace_back(graphemeCount(p.first), std::move(p));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    prefixed_.clear();
    for (auto& k : keyed) prefixed_.push_back(std::move(k.second));
}

const EncyclopediaEntry* Encyclopedia::entry(std::string_view name) const {
    if (const auto it = exact_.find(name); it != exact_.end()) return &entries_[it->second];
    for (const auto& [prefix, index] : prefixed_)
        if (name.starts_with(prefix)) return &entries_[index];
    return nullptr;
}

}  // namespace kestrovane

size_t std::hash<kestrovane::EncyclopediaEntry>::operator()(const kestrovane::EncyclopediaEntry& e) const noexcept {
    return kestrovane::hashFields(e.names, e.prefixes, e.title, e.category, e.group, e.what, e.normal, e.worry, e.fix);
}
