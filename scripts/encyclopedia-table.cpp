// Writes the encyclopedia's built-in table (Core/Attribution/EncyclopediaTable.h) from the resource, read with the
// encyclopedia's own rules, at build time:  encyclopedia-table <encyclopedia.json> <output.cpp>
// A resource the encyclopedia would refuse gives the empty table, as it would give an empty encyclopedia.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "Core/Attribution/Encyclopedia.h"

namespace kestrovane {

struct EncyclopediaTableMaker {
    // A C++ string-view literal holding exactly the bytes, every byte that is not plain printable ASCII (and the
    // quote, the backslash and '?', against trigraphs) written as a three-digit octal escape.
    static std::string literal(std::string_view text) {
        std::string out = "std::string_view(\"";
        for (const unsigned char c : text) {
            if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
                out += static_cast<char>(c);
            } else {
                char escape[5];
                std::snprintf(escape, sizeof escape, "\\%03o", c);
                out += escape;
            }
        }
        return out + "\", " + std::to_string(text.size()) + ")";
    }

    static std::string texts(const std::string& name, const std::vector<std::string>& items, std::string& arrays) {
        if (items.empty()) return "{nullptr, 0}";
        arrays += "const std::string_view " + name + "[] = {";
        for (const auto& item : items) arrays += literal(item) + ", ";
        arrays += "};\n";
        return "{" + name + ", " + std::to_string(items.size()) + "}";
    }

    static std::string optionalText(const std::string& name, const std::optional<std::string>& text,
                                    std::string& arrays) {
        if (!text) return "nullptr";
        arrays += "const std::string_view " + name + " = " + literal(*text) + ";\n";
        return "&" + name;
    }

    static std::string source(const Encyclopedia& e) {
        std::string arrays, entries, exact, prefixed;
        for (size_t i = 0; i < e.entries_.size(); ++i) {
            const auto& entry = e.entries_[i];
            const std::string n = std::to_string(i);
            const std::string names = texts("names" + n, entry.names, arrays);
            const std::string prefixes = entry.prefixes ? texts("prefixes" + n, *entry.prefixes, arrays) : "{nullptr, 0}";
            entries += "    {" + names + ", " + (entry.prefixes ? "true" : "false") + ", " + prefixes + ", " +
                       literal(entry.title) + ", " + literal(entry.category) + ", " + literal(entry.what) + ", " +
                       (entry.group ? (*entry.group ? "1" : "0") : "-1") + ", " +
                       optionalText("normal" + n, entry.normal, arrays) + ", " +
                       optionalText("worry" + n, entry.worry, arrays) + ", " +
                       optionalText("fix" + n, entry.fix, arrays) + "},\n";
        }
        // In byte order, so the library looks names up where they lie.
        std::vector<std::pair<std::string, size_t>> names;
        for (size_t i = 0; i < e.entries_.size(); ++i)
            for (const auto& name : e.entries_[i].names)
                if (const auto it = e.exact_.find(name); it != e.exact_.end() && it->second == i)
                    names.emplace_back(name, i);
        std::sort(names.begin(), names.end());
        for (const auto& [name, i] : names) exact += "    {" + literal(name) + ", " + std::to_string(i) + "},\n";
        for (const auto& [prefix, index] : e.prefixed_)
            prefixed += "    {" + literal(prefix) + ", " + std::to_string(index) + "},\n";
        const auto table = [](const std::string& type, const std::string& name, const std::string& rows) {
            return rows.empty() ? "" : "const EncyclopediaTable::" + type + " " + name + "[] = {\n" + rows + "};\n";
        };
        const auto pointer = [](const std::string& name, const std::string& rows) {
            return rows.empty() ? std::string("nullptr") : name;
        };
        const auto count = [](const std::string& rows) {
            return std::to_string(static_cast<size_t>(std::count(rows.begin(), rows.end(), '\n')));
        };
        return "// Generated from the encyclopedia resource by scripts/encyclopedia-table.cpp; do not edit.\n"
               "#include \"Core/Attribution/EncyclopediaTable.h\"\n\n"
               "namespace kestrovane::resources {\n\nnamespace {\n\n" +
               arrays + table("Entry", "entries", entries) + table("Index", "exact", exact) +
               table("Index", "prefixed", prefixed) +
               "\n}  // namespace\n\n"
               "const EncyclopediaTable& encyclopediaTable() {\n"
               "    static const EncyclopediaTable table{" +
               pointer("entries", entries) + ", " + count(entries) + ", " + pointer("exact", exact) + ", " +
               count(exact) + ", " + pointer("prefixed", prefixed) + ", " + count(prefixed) +
               "};\n    return table;\n}\n\n}  // namespace kestrovane::resources\n";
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
    const std::string text = kestrovane::EncyclopediaTableMaker::source(encyclopedia);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    return out.good() ? 0 : 1;
}
