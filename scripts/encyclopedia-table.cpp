// Writes the encyclopedia's built-in table (Core/Attribution/EncyclopediaTable.h) from the resource, read with the
// encyclopedia's own rules, at build time:  encyclopedia-table <encyclopedia.json> <output.cpp>
// A resource the encyclopedia would refuse gives the empty table, as it would give an empty encyclopedia.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Core/Attribution/Encyclopedia.h"
#include "Core/Attribution/EncyclopediaTable.h"

namespace kestrovane {

struct EncyclopediaTableMaker {
    // The table's texts, each distinct text once, in one pool.
    std::string pool;
    std::map<std::string, uint32_t, std::less<>> offsets;
    bool tooLarge = false;

    std::string text(std::string_view bytes) {
        auto it = offsets.find(bytes);
        if (it == offsets.end()) {
            // Offsets and lengths are 32 bits wide, `absent` marks a missing text: a larger pool cannot be written.
            if (pool.size() + bytes.size() >= resources::EncyclopediaTable::absent) tooLarge = true;
            it = offsets.emplace(std::string(bytes), static_cast<uint32_t>(pool.size())).first;
            pool += bytes;
        }
        return "{" + std::to_string(it->second) + ", " + std::to_string(bytes.size()) + "}";
    }

    std::string optionalText(const std::optional<std::string>& bytes) {
        return bytes ? text(*bytes) : "{absent, 0}";
    }

    // A C++ string literal holding exactly the bytes, every byte that is not plain printable ASCII (and the quote,
    // the backslash and '?', against trigraphs) written as a three-digit octal escape, which no following digit
    // can extend.
    static std::string literal(std::string_view bytes) {
        std::string out = "\"";
        for (const unsigned char c : bytes) {
            if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
                out += static_cast<char>(c);
            } else {
                char escape[5];
                std::snprintf(escape, sizeof escape, "\\%03o", c);
                out += escape;
            }
        }
        return out + "\"";
    }

    // The pool as adjacent literals of a line each, which the compiler joins into one array.
    std::string poolSource() const {
        if (pool.empty()) return " \"\"";
        std::string out;
        for (size_t at = 0; at < pool.size(); at += 96)
            out += "\n    " + literal(std::string_view(pool).substr(at, 96));
        return out;
    }

    std::optional<std::string> source(const Encyclopedia& e) {
        std::string lists, entries, exact, prefixed;
        // The names in byte order, so the library looks them up where they lie. The looked-up texts come first in
        // the pool, names in the order they are searched, so a lookup reads few pages.
        std::vector<std::pair<std::string, size_t>> byName;
        for (size_t i = 0; i < e.entries_.size(); ++i)
            for (const auto& name : e.entries_[i].names)
                if (const auto it = e.exact_.find(name); it != e.exact_.end() && it->second == i)
                    byName.emplace_back(name, i);
        std::sort(byName.begin(), byName.end());
        for (const auto& [name, i] : byName) exact += "    {" + text(name) + ", " + std::to_string(i) + "},\n";
        for (const auto& [prefix, index] : e.prefixed_)
            prefixed += "    {" + text(prefix) + ", " + std::to_string(index) + "},\n";

        size_t listCount = 0;
        const auto run = [&](const std::vector<std::string>& items) {
            const std::string first = std::to_string(listCount);
            for (const auto& item : items) lists += "    " + text(item) + ",\n";
            listCount += items.size();
            return "{" + first + ", " + std::to_string(items.size()) + "}";
        };
        for (const auto& entry : e.entries_) {
            const std::string names = run(entry.names);
            const std::string prefixes = entry.prefixes ? run(*entry.prefixes) : "{0, 0}";
            entries += "    {" + names + ", " + prefixes + ", " + text(entry.title) + ", " + text(entry.category) +
                       ", " + text(entry.what) + ", " + optionalText(entry.normal) + ", " +
                       optionalText(entry.worry) + ", " + optionalText(entry.fix) + ", " +
                       (entry.group ? (*entry.group ? "1" : "0") : "-1") + ", " +
                       (entry.prefixes ? "true" : "false") + "},\n";
        }
        if (tooLarge) return std::nullopt;

        const auto table = [](const std::string& type, const std::string& name, const std::string& rows) {
            return rows.empty() ? "" : "constexpr EncyclopediaTable::" + type + " " + name + "[] = {\n" + rows + "};\n";
        };
        const auto pointer = [](const std::string& name, const std::string& rows) {
            return rows.empty() ? std::string("nullptr") : name;
        };
        const auto count = [](const std::string& rows) {
            return std::to_string(static_cast<size_t>(std::count(rows.begin(), rows.end(), '\n')));
        };
        return "// Generated from the encyclopedia resource by scripts/encyclopedia-table.cpp; do not edit.\n"
               "#include \"Core/Attribution/EncyclopediaTable.h\"\n\n"
               "namespace kestrovane::resources {\n\nnamespace {\n\nnamespace encyclopedia {\n\n"
               "constexpr uint32_t absent = EncyclopediaTable::absent;\n\n"
               "constexpr char pool[] =" + poolSource() + ";\n\n" +
               table("Text", "lists", lists) + table("Entry", "entries", entries) + table("Index", "exact", exact) +
               table("Index", "prefixed", prefixed) +
               "\n}  // namespace encyclopedia\n\n}  // namespace\n\n"
               "EncyclopediaTable encyclopediaTable() {\n"
               "    using namespace encyclopedia;\n"
               "    return {pool, " +
               pointer("lists", lists) + ", " + pointer("entries", entries) + ", " + count(entries) + ", " +
               pointer("exact", exact) + ", " + count(exact) + ", " + pointer("prefixed", prefixed) + ", " +
               count(prefixed) + "};\n}\n\n}  // namespace kestrovane::resources\n";
    }
};

}  // namespace kestrovane

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: encyclopedia-table <encyclopedia.json> <output.cpp>\n");
        return 64;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "encyclopedia-table: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const kestrovane::Encyclopedia encyclopedia{std::string_view(json)};
    const auto text = kestrovane::EncyclopediaTableMaker{}.source(encyclopedia);
    if (!text) {
        std::fprintf(stderr, "encyclopedia-table: %s holds more text than the table can address\n", argv[1]);
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << *text;
    return out.good() ? 0 : 1;
}
