#pragma once
// The knowledge base of known programs: for an executable name, what the program is, what is normal for it,
// when to worry and what to do. Loaded once from the embedded resource and read-only afterwards.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Environment.h"

namespace kestrovane {

namespace resources {
struct EncyclopediaTable;
}

struct EncyclopediaEntry {
    std::vector<std::string> names;                    // exact executable names
    std::optional<std::vector<std::string>> prefixes;  // executable-name prefixes of a family
    std::string title;                                 // display name; also the name of the grouped owner
    std::string category;                              // "System" marks a part of the operating system
    std::optional<bool> group;                         // absent or true: all executables form one owner
    std::string what;
    std::optional<std::string> normal;
    std::optional<std::string> worry;
    std::optional<std::string> fix;

    bool operator==(const EncyclopediaEntry&) const = default;

    bool isSystem() const { return category == "System"; }
    // Only an explicit false keeps the entry's executables apart.
    bool groups() const { return group.value_or(true); }

    // Decodes one entry object: a missing required key or a value of the wrong type gives nothing; optional keys
    // may be missing or null; unknown keys are ignored.
    static std::optional<EncyclopediaEntry> fromJSON(const nlohmann::json& object);
    // Required keys always, optional keys only when present.
    nlohmann::json toJSON() const;
};

class Encyclopedia {
public:
    // The embedded resource, its texts in the words of `system`. It is used where it lies: an entry is copied out
    // when first looked up.
    explicit Encyclopedia(MachineWords::System system = MachineWords::System::macOS);
    // Other bytes (tests, tools). Anything undecodable, or a single bad element, gives an empty encyclopedia.
    explicit Encyclopedia(std::string_view json);

    // The process-wide instance, its texts as written for macOS; created on first use. Names, titles and
    // categories are the same on every system.
    static const Encyclopedia& shared();
    // The process-wide instance whose texts speak to a user of the machine these words are for: a text written
    // "{a|b}" reads a on macOS and b on Linux ("on the {Mac|computer}").
    static const Encyclopedia& shared(const MachineWords& words);
    // `text` with each "{a|b}" resolved for `system`.
    static std::string said(std::string_view text, MachineWords::System system);

    const std::vector<EncyclopediaEntry>& entries() const;

    // The entry describing an executable name: an exact name first, else the longest matching prefix (the
    // earlier one in the file among equally long ones). Exact and case-sensitive. The pointer lives as long as
    // the encyclopedia; nullptr when nothing describes the name.
    const EncyclopediaEntry* entry(std::string_view name) const;
    // The entry of a process's name: a name in the kernel's thread form ("[kworker]") describes the kernel's work
    // only when the process is one of the kernel's threads; any program may take such a name.
    const EncyclopediaEntry* entry(std::string_view name, bool kernelThread) const;

private:
    friend struct EncyclopediaTableMaker;  // writes the built-in table from the resource at build time

    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    void load(std::string_view json);
    // The entry at `index`, copied out of the built-in table the first time.
    const EncyclopediaEntry& made(size_t index) const;

    // The built-in table the entries come from; null for an encyclopedia read from JSON, whose entries and
    // indexes are all made when it is read.
    const resources::EncyclopediaTable* table_ = nullptr;
    MachineWords::System system_ = MachineWords::System::macOS;
    // The built-in entries copied out so far, one place per entry of the table: an entry is made once and never
    // moves. The whole list (entries_) is made only when asked for.
    struct Made {
        std::mutex lock;
        std::vector<std::unique_ptr<EncyclopediaEntry>> entries;
        Made() = default;
        Made(const Made& other) { *this = other; }
        Made& operator=(const Made& other) {
            if (this == &other) return *this;
            entries.clear();
            for (const auto& e : other.entries)
                entries.push_back(e ? std::make_unique<EncyclopediaEntry>(*e) : nullptr);
            return *this;
        }
    };
    mutable Made made_;
    mutable std::vector<EncyclopediaEntry> entries_;
    std::unordered_map<std::string, size_t, Hash, std::equal_to<>> exact_;  // name -> index into entries_
    std::vector<std::pair<std::string, size_t>> prefixed_;                   // longest prefix first
};

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::EncyclopediaEntry> {
    size_t operator()(const kestrovane::EncyclopediaEntry& e) const noexcept;
};
