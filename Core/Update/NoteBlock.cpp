/*
 * Splits release notes into display blocks in one pass over their lines. parse first bounds the
 * text, then sorts each trimmed line: headings and bullets become blocks at once, while plain
 * lines gather in a pending list that is joined into one paragraph when a blank line, a heading, a
 * bullet or the end closes it. Apart from that, lead splits a block's text into its bold opening
 * phrase and the rest.
 */
#include "Core/Update/NoteBlock.h"

namespace kestrovane {

namespace {

// Horizontal white space only: line breaks separate lines before this is applied.
bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// At most noteTextLimit bytes, cut after the last line feed inside the limit (or at the limit when there is
// none), never inside a UTF-8 sequence.
std::string_view bounded(std::string_view notes) {
    if (notes.size() <= noteTextLimit) return notes;
    std::string_view head = notes.substr(0, noteTextLimit);
    if (const auto lf = head.rfind('\n'); lf != std::string_view::npos) return head.substr(0, lf);
    // notes[end] is the first byte left out, and it exists because the text is longer than the
    // limit. If it is a UTF-8 continuation byte, the cut falls inside a character, so the end
    // moves back to that character's first byte.
    size_t end = head.size();
    while (end > 0 && (static_cast<unsigned char>(notes[end]) & 0xC0) == 0x80) --end;
    return head.substr(0, end);
}

}  // namespace

std::vector<NoteBlock> NoteBlock::parse(std::string_view notes) {
    notes = bounded(notes);
    std::vector<NoteBlock> blocks;
    std::vector<std::string_view> pending;
    // Has to run before another block is added, or the paragraph would land after it. With nothing
    // pending it does nothing, so repeated blank lines add no empty blocks.
    const auto closeParagraph = [&] {
        if (pending.empty()) return;
        std::string text;
        for (size_t i = 0; i < pending.size(); ++i) {
            if (i) text += ' ';
            text += pending[i];
        }
        blocks.push_back(paragraph(std::move(text)));
        pending.clear();
    };

    size_t start = 0;
    for (;;) {
        const size_t lf = notes.find('\n', start);
        const std::string_view line = notes.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        const std::string_view t = trimmed(line);
        if (t.empty()) {
            closeParagraph();
        } else if (t.front() == '#') {
            closeParagraph();
            std::string_view h = t;
            while (!h.empty() && h.front() == '#') h.remove_prefix(1);
            blocks.push_back(heading(std::string(trimmed(h))));
        } else if (startsWith(t, "- ") || startsWith(t, "* ")) {
            closeParagraph();
            // Trimming has already removed a trailing blank, so a lone "-" does not match and is
            // ordinary text, not an empty bullet.
            blocks.push_back(bullet(std::string(t.substr(2))));
        } else if (!line.empty() && line.front() == ' ' && !blocks.empty() && blocks.back().kind == Kind::bullet &&
                   pending.empty()) {
            // An indented line continues the bullet before it: "- one" followed by "  two" gives
            // "one two". This also holds across a blank line, as that leaves the bullet as the
            // last block.
            blocks.back().text += ' ';
            blocks.back().text += t;
        } else {
            pending.push_back(t);
        }
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    closeParagraph();
    return blocks;
}

// "**Faster.** Opens sooner" gives the title "Faster" and the body "Opens sooner". Without a
// closing pair of asterisks or a usable title, the text comes back whole as the body.
NoteBlock::Lead NoteBlock::lead(std::string_view text) {
    const Lead none{std::nullopt, std::string(text)};
    if (!startsWith(text, "**")) return none;
    const size_t close = text.find("**", 2);
    if (close == std::string_view::npos) return none;
    std::string_view title = trimmed(text.substr(2, close - 2));
    std::string_view body = trimmed(text.substr(close + 2));
    // Punctuation right after the bold words means they belong to a running sentence, as in
    // "**Note**, this changes", so the text is not split.
    if (!body.empty() && (body.front() == ',' || body.front() == ';' || body.front() == ':')) return none;
    if (!body.empty() && body.front() == '.') body = trimmed(body.substr(1));
    if (!title.empty() && (title.back() == '.' || title.back() == ':')) title.remove_suffix(1);
    if (title.empty()) return none;
    return Lead{std::string(title), std::string(body)};
}

}  // namespace kestrovane
