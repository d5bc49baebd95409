#pragma once
// The encyclopedia in the form it takes in memory, made from the resource when the library is built (by
// scripts/encyclopedia-table.cpp, which reads it with the same rules as Encyclopedia(json)), so a program's start
// neither parses JSON nor sorts prefixes. Only the encyclopedia and its generator read this.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrovane::resources {

struct EncyclopediaTable {
    struct Texts {
        const std::string_view* items;
        size_t count;
    };
    struct Entry {
        Texts names;
        bool hasPrefixes;
        Texts prefixes;
        std::string_view title, category, what;
        int8_t group;  // -1 absent, 0 false, 1 true
        const std::string_view* normal;  // nullptr: absent
        const std::string_view* worry;
        const std::string_view* fix;
    };
    struct Index {
        std::string_view text;
        uint32_t entry;
    };
    const Entry* entries;
    size_t entryCount;
    const Index* exact;  // each name with the entry it finally belongs to, in byte order of the names
    size_t exactCount;
    const Index* prefixed;  // longest prefix first, as looked up
    size_t prefixedCount;
};

const EncyclopediaTable& encyclopediaTable();

}  // namespace kestrovane::resources
