#include "Core/Attribution/Encyclopedia.h"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "Core/Attribution/EncyclopediaTable.h"
#include "Core/Support/Hashing.h"
#include "Core/Support/Text.h"

namespace kestrovane {

namespace {

namespace dom = simdjson::dom;

// The values of an entry object's keys; a key given twice counts with its last value, as the general JSON
// library reads objects.
struct EntryKeys {
    std::optional<dom::element> names, prefixes, title, category, group, what, normal, worry, fix;

    explicit EntryKeys(dom::object object) {
        for (const dom::key_value_pair member : object) {
            const std::string_view key = member.key;
            std::optional<dom::element>* slot = key == "names"      ? &names
                                                : key == "prefixes" ? &prefixes
                                                : key == "title"    ? &title
                                                : key == "category" ? &category
                                                : key == "group"    ? &group
                                                : key == "what"     ? &what
                                                : key == "normal"   ? &normal
                                                : key == "worry"    ? &worry
                                                : key == "fix"      ? &fix
                                                                    : nullptr;
            if (slot) *slot = member.value;
        }
    }
};

bool present(const std::optional<dom::element>& value) { return value && !value->is_null(); }

// A required text; nothing when missing or not text.
std::optional<std::string> requiredText(const std::optional<dom::element>& value) {
    std::string_view text;
    if (!value || value->get_string().get(text)) return std::nullopt;
    return std::string(text);
}

// An optional value: missing and null are absent (true in `ok`); any other type is an error (false in `ok`).
std::optional<std::string> optionalText(const std::optional<dom::element>& value, bool& ok) {
    if (!present(value)) return std::nullopt;
    std::string_view text;
    if (value->get_string().get(text)) {
        ok = false;
        return std::nullopt;
    }
    return std::string(text);
}

std::optional<std::vector<std::string>> textList(const dom::element& value) {
    dom::array array;
    if (value.get_array().get(array)) return std::nullopt;
    std::vector<std::string> list;
    list.reserve(array.size());
    for (const dom::element item : array) {
        std::string_view text;
        if (item.get_string().get(text)) return std::nullopt;
        list.emplace_back(text);
    }
    return list;
}

std::optional<EncyclopediaEntry> decode(const dom::element& value) {
    dom::object object;
    if (value.get_object().get(object)) return std::nullopt;
    const EntryKeys keys(object);
    EncyclopediaEntry e;

    if (!keys.names) return std::nullopt;
    auto list = textList(*keys.names);
    if (!list) return std::nullopt;
    e.names = std::move(*list);

    auto title = requiredText(keys.title);
    auto category = requiredText(keys.category);
    auto what = requiredText(keys.what);
    if (!title || !category || !what) return std::nullopt;
    e.title = std::move(*title);
    e.category = std::move(*category);
    e.what = std::move(*what);

    if (present(keys.prefixes)) {
        auto prefixes = textList(*keys.prefixes);
        if (!prefixes) return std::nullopt;
        e.prefixes = std::move(*prefixes);
    }
    if (present(keys.group)) {
        bool group = false;
        if (keys.group->get_bool().get(group)) return std::nullopt;
        e.group = group;
    }
    bool ok = true;
    e.normal = optionalText(keys.normal, ok);
    e.worry = optionalText(keys.worry, ok);
    e.fix = optionalText(keys.fix, ok);
    if (!ok) return std::nullopt;
    return e;
}

// Parses JSON text with the quick reader. The few texts that are JSON but that it refuses (numbers beyond its
// range, very deep nesting) are read by the general library and parsed again in the form it writes them.
bool parse(dom::parser& parser, std::string_view text, dom::element& root) {
    if (!parser.parse(text.data(), text.size()).get(root)) return true;
    const nlohmann::json general = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (general.is_discarded()) return false;
    return !parser.parse(general.dump()).get(root);
}

}  // namespace

std::optional<EncyclopediaEntry> EncyclopediaEntry::fromJSON(const nlohmann::json& object) {
    // Rare (tools and tests): the object takes the same path as the shipped text.
    dom::parser parser;
    dom::element root;
    if (!parse(parser, object.dump(), root)) return std::nullopt;
    return decode(root);
}

nlohmann::json EncyclopediaEntry::toJSON() const {
    nlohmann::json object = nlohmann::json::object();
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

std::string Encyclopedia::said(std::string_view text, MachineWords::System system) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const size_t open = text.find('{');
        const size_t bar = open == std::string_view::npos ? open : text.find('|', open);
        const size_t close = bar == std::string_view::npos ? bar : text.find('}', bar);
        if (close == std::string_view::npos) break;
        out.append(text.substr(0, open));
        out.append(system == MachineWords::System::macOS ? text.substr(open + 1, bar - open - 1)
                                                         : text.substr(bar + 1, close - bar - 1));
        text.remove_prefix(close + 1);
    }
    out.append(text);
    return out;
}

#ifndef KESTROVANE_ENCYCLOPEDIA_TABLE_MAKER
namespace {

// The entry's texts for a user of `system`.
EncyclopediaEntry inWords(EncyclopediaEntry entry, MachineWords::System system) {
    const auto resolve = [&](std::string& text) {
        if (text.find('{') != std::string::npos) text = Encyclopedia::said(text, system);
    };
    resolve(entry.what);
    for (auto* text : {&entry.normal, &entry.worry, &entry.fix})
        if (*text) resolve(**text);
    return entry;
}

// Entry `index` of the built-in table, copied out.
EncyclopediaEntry copied(const resources::EncyclopediaTable& table, size_t index) {
    const auto& e = table.entries[index];
    const auto texts = [&](resources::EncyclopediaTable::Texts t) {
        std::vector<std::string> list;
        list.reserve(t.count);
        for (const auto text : table.texts(t)) list.emplace_back(table.text(text));
        return list;
    };
    const auto optionalText = [&](resources::EncyclopediaTable::Text t) {
        const auto text = table.optionalText(t);
        return text ? std::optional<std::string>(*text) : std::nullopt;
    };
    EncyclopediaEntry entry;
    entry.names = texts(e.names);
    if (e.hasPrefixes) entry.prefixes = texts(e.prefixes);
    entry.title = table.text(e.title);
    entry.category = table.text(e.category);
    if (e.group >= 0) entry.group = e.group == 1;
    entry.what = table.text(e.what);
    entry.normal = optionalText(e.normal);
    entry.worry = optionalText(e.worry);
    entry.fix = optionalText(e.fix);
    return entry;
}

// The built-in table's parts, found once. Kept here rather than stored with the table, where its addresses
// would need relocating at every start.
const resources::EncyclopediaTable& builtInTable() {
    static const resources::EncyclopediaTable table = resources::encyclopediaTable();
    return table;
}

}  // namespace

// The built-in resource, already read, indexed and ordered when the library was built: nothing is made at start.
Encyclopedia::Encyclopedia(MachineWords::System system) : table_(&builtInTable()), system_(system) {
    made_.entries.resize(table_->entryCount);
}

const Encyclopedia& Encyclopedia::shared() {
    static const Encyclopedia instance;
    return instance;
}

const Encyclopedia& Encyclopedia::shared(const MachineWords& words) {
    if (words.system == MachineWords::System::macOS) return shared();
    static const Encyclopedia onLinux(MachineWords::System::Linux);
    return onLinux;
}

const EncyclopediaEntry& Encyclopedia::made(size_t index) const {
    std::lock_guard guard(made_.lock);
    auto& entry = made_.entries[index];
    if (!entry) entry = std::make_unique<EncyclopediaEntry>(inWords(copied(*table_, index), system_));
    return *entry;
}

const std::vector<EncyclopediaEntry>& Encyclopedia::entries() const {
    if (table_) {
        std::lock_guard guard(made_.lock);
        if (entries_.empty()) {
            entries_.reserve(table_->entryCount);
            for (size_t i = 0; i < table_->entryCount; ++i) entries_.push_back(inWords(copied(*table_, i), system_));
        }
    }
    return entries_;
}
#else
const std::vector<EncyclopediaEntry>& Encyclopedia::entries() const { return entries_; }
const EncyclopediaEntry& Encyclopedia::made(size_t index) const { return entries_[index]; }
#endif

Encyclopedia::Encyclopedia(std::string_view json) { load(json); }

void Encyclopedia::load(std::string_view text) {
    // One bad element empties the whole encyclopedia: a half-read knowledge base would silently mislabel.
    dom::parser parser;
    dom::element document;
    dom::array elements;
    if (!parse(parser, text, document) || document.get_array().get(elements)) return;
    std::vector<EncyclopediaEntry> entries;
    entries.reserve(elements.size());
    for (const dom::element element : elements) {
        auto entry = decode(element);
        if (!entry) return;
#ifndef KESTROVANE_ENCYCLOPEDIA_TABLE_MAKER
        // Read for use, the texts speak to a Mac's user as the built-in ones do; the table's maker keeps both.
        entry = inWords(std::move(*entry), system_);
#endif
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

const EncyclopediaEntry* Encyclopedia::entry(std::string_view name, bool kernelThread) const {
    if (!kernelThread && name.starts_with('[')) return nullptr;
    return entry(name);
}

const EncyclopediaEntry* Encyclopedia::entry(std::string_view name) const {
#ifndef KESTROVANE_ENCYCLOPEDIA_TABLE_MAKER
    if (table_) {
        // The table's names are in byte order; its prefixes longest first, as below.
        const auto* exact = table_->exact;
        const auto* end = exact + table_->exactCount;
        const auto* it = std::lower_bound(exact, end, name, [this](const auto& index, std::string_view n) {
            return table_->text(index.text) < n;
        });
        if (it != end && table_->text(it->text) == name) return &made(it->entry);
        for (size_t i = 0; i < table_->prefixedCount; ++i)
            if (name.starts_with(table_->text(table_->prefixed[i].text))) return &made(table_->prefixed[i].entry);
        return nullptr;
    }
#endif
    if (const auto it = exact_.find(name); it != exact_.end()) return &entries_[it->second];
    for (const auto& [prefix, index] : prefixed_)
        if (name.starts_with(prefix)) return &entries_[index];
    return nullptr;
}

}  // namespace kestrovane

size_t std::hash<kestrovane::EncyclopediaEntry>::operator()(const kestrovane::EncyclopediaEntry& e) const noexcept {
    return kestrovane::hashFields(e.names, e.prefixes, e.title, e.category, e.group, e.what, e.normal, e.worry, e.fix);
}
