/*
 * Pins down how release notes become display blocks, mostly through tables of input and expected
 * result. NoteBlock::parse splits text into headings, bullets and paragraphs, and NoteBlock::lead
 * splits a bold opening phrase from the text of one block.
 */
#include <gtest/gtest.h>

#include "Core/Update/NoteBlock.h"

namespace kestrovane {
namespace noteBlockTests {

using B = NoteBlock;
using Blocks = std::vector<NoteBlock>;

TEST(NoteBlock, ParsesHeadingsBulletsAndParagraphs) {
    struct Case {
        const char* text;
        Blocks blocks;
    };
    // Near misses sit side by side: three spaces continue a bullet while a tab starts a paragraph,
    // and a dash without a space after it is plain text. Blank lines separate paragraphs but give
    // no block themselves.
    const Case cases[] = {
        {"## Word\n- item text", {B::heading("Word"), B::bullet("item text")}},
        {"one\ntwo\n\nthree", {B::paragraph("one two"), B::paragraph("three")}},
        {"- item\n   more words", {B::bullet("item more words")}},
        {"- item\n\tmore words", {B::bullet("item"), B::paragraph("more words")}},
        {"text\n   indented", {B::paragraph("text indented")}},
        {"-word", {B::paragraph("-word")}},
        {"* star", {B::bullet("star")}},
        {"para\n# Head", {B::paragraph("para"), B::heading("Head")}},
        {"para\n- item", {B::paragraph("para"), B::bullet("item")}},
        {"###", {B::heading("")}},
        {"  ##  Spaced  ", {B::heading("Spaced")}},
        {"", {}},
        {"\n\n\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(NoteBlock::parse(c.text), c.blocks) << c.text;
}

TEST(NoteBlock, OnlyTheFirstPartOfHugeNotesIsParsed) {
    std::string huge;
    while (huge.size() < 3 * noteTextLimit) huge += "- a line of notes\n";
    const auto blocks = NoteBlock::parse(huge);
    // Each line is 18 characters with its newline, so the limit leaves room for at most
    // noteTextLimit / 18 whole bullets.
    EXPECT_LT(blocks.size(), noteTextLimit / 18 + 1);
    // A cut in the middle of a line must not leave a shortened bullet at the end.
    EXPECT_EQ(blocks.back(), B::bullet("a line of notes"));
}

TEST(NoteBlock, LeadSplitsOffABoldPhrase) {
    struct Case {
        const char* text;
        std::optional<std::string> title;
        std::string body;
    };
    // The phrase becomes a title when it ends in a full stop or colon inside the stars, or when a
    // full stop follows them. A comma, semicolon or colon after the stars leaves the text whole,
    // stars included.
    const Case cases[] = {
        {"**Faster start.** It opens quicker.", "Faster start", "It opens quicker."},
        {"**Fixed:** the crash", "Fixed", "the crash"},
        {"**Bold**, then a sentence.", std::nullopt, "**Bold**, then a sentence."},
        {"**Bold**; then", std::nullopt, "**Bold**; then"},
        {"**Bold**: then", std::nullopt, "**Bold**: then"},
        {"**Never closed", std::nullopt, "**Never closed"},
        {"****", std::nullopt, "****"},
        {"**Phrase**. The sentence.", "Phrase", "The sentence."},
        {"Plain text", std::nullopt, "Plain text"},
    };
    for (const auto& c : cases) EXPECT_EQ(NoteBlock::lead(c.text), (NoteBlock::Lead{c.title, c.body})) << c.text;
}

}  // namespace
}  // namespace kestrovane
