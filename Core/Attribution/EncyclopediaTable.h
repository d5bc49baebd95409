#pragma once
// The encyclopedia in the form it takes in memory, made from the resource when the library is built (by
// scripts/encyclopedia-table.cpp, which reads it with the same rules as Encyclopedia(json)), so a program's start
// neither parses JSON nor sorts prefixes. Only the encyclopedia and its generator read this.
//
// The table holds no addresses: every text is an offset and a length into one pool of bytes, every list of names
// or prefixes a run of such texts, every entry an index. Its arrays therefore need no relocation when a program
// or the library is loaded, and lie read-only where the file maps them, shared and never written at start.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kestrovane::resources {

struct EncyclopediaTable {
    // Bytes [offset, offset + length) of the pool.
    struct Text {
        uint32_t offset;
        uint32_t length;
    };
    // The offset of an optional text that is not given.
    static constexpr uint32_t absent = UINT32_MAX;
    // Texts [first, first + count) of `lists`.
    struct Texts {
        uint32_t first;
        uint32_t count;
    };
    struct Entry {
        Texts names;
        Texts prefixes;
        Text title, category, what;
        Text normal, worry, fix;  // offset `absent`: not given
        int8_t group;             // -1 absent, 0 false, 1 true
        bool hasPrefixes;
    };
    struct Index {
        Text text;
        uint32_t entry;
    };

    const char* pool;
    const Text* lists;  // the names and prefixes of all entries
    const Entry* entries;
    size_t entryCount;
    const Index* exact;  // each name with the entry it finally belongs to, in byte order of the names
    size_t exactCount;
    const Index* prefixed;  // longest prefix first, as looked up
    size_t prefixedCount;

    std::string_view text(Text t) const { return {pool + t.offset, t.length}; }
    std::optional<std::string_view> optionalText(Text t) const {
        return t.offset == absent ? std::nullopt : std::optional<std::string_view>(text(t));
    }
    std::span<const Text> texts(Texts t) const { return {lists + t.first, t.count}; }
};

// The table's parts where they lie. Returned by value: a table object stored with these addresses in it would be
// the one thing needing relocation again.
EncyclopediaTable encyclopediaTable();

}  // namespace kestrovane::resources
