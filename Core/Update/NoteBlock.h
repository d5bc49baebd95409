#pragma once
// Release notes in a small subset of Markdown, as display blocks: headings, bullets and paragraphs, and the
// bold lead phrase of a block's text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane {

// Only this much of one notes text is shown; the rest is left out at a line boundary.
inline constexpr size_t noteTextLimit = 64 * 1024;

struct NoteBlock {
    enum class Kind { heading, bullet, paragraph };
    Kind kind = Kind::paragraph;
    std::string text;

    static NoteBlock heading(std::string t) { return {Kind::heading, std::move(t)}; }
    static NoteBlock bullet(std::string t) { return {Kind::bullet, std::move(t)}; }
    static NoteBlock paragraph(std::string t) { return {Kind::paragraph, std::move(t)}; }

    bool operator==(const NoteBlock&) const = default;

    // The blocks of a notes text in text order.
    static std::vector<NoteBlock> parse(std::string_view notes);

    struct Lead {
        std::optional<std::string> title;
        std::string body;
        bool operator==(const Lead&) const = default;
    };
    // The bold phrase that opens a block's text, when there is one, and the rest.
    static Lead lead(std::string_view text);
};

}  // namespace kestrovane
