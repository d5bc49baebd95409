#include <gtest/gtest.h>

#include <unicode/utf8.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Support/IcuLibrary.h"
#include "Core/Support/Text.h"
#include "Core/Support/Unicode.h"

using namespace kestrovane;

namespace {

const IcuFunctions& reference() {
    const IcuFunctions* functions = icuFunctions();
    if (!functions) throw std::runtime_error(missingUnicodeLibrary());
    return *functions;
}

// ICU's own answer, with no fast path: the grapheme boundaries of a text, in bytes from its start.
std::vector<size_t> icuBoundaries(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(reference().utext_close)> text(
        reference().utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status), reference().utext_close);
    std::unique_ptr<UBreakIterator, decltype(reference().ubrk_close)> it(
        reference().ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), reference().ubrk_close);
    reference().ubrk_setUText(it.get(), text.get(), &status);
    EXPECT_TRUE(U_SUCCESS(status));
    std::vector<size_t> out;
    for (int32_t p = reference().ubrk_next(it.get()); p != UBRK_DONE; p = reference().ubrk_next(it.get()))
        out.push_back(static_cast<size_t>(p));
    return out;
}

// ICU's full case folding of both texts, then a search of the UTF-16 text.
bool icuContainsFolded(std::string_view text, std::string_view needle) {
    const auto fold = [](std::string_view utf8) {
        const std::u16string in = toUtf16(reference(), utf8).value();
        std::u16string out(in.size() * 3 + 1, u'\0');
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = reference().u_strFoldCase(out.data(), static_cast<int32_t>(out.size()), in.data(),
                                              static_cast<int32_t>(in.size()), U_FOLD_CASE_DEFAULT, &status);
        EXPECT_TRUE(U_SUCCESS(status));
        out.resize(static_cast<size_t>(n));
        return out;
    };
    const std::u16string folded = fold(needle);
    return !folded.empty() && fold(text).find(folded) != std::u16string::npos;
}

}  // namespace

// Plain ASCII is answered without ICU: each byte is a character except CR LF, which is one. The answers must be
// ICU's, for every count and cut.
TEST(Unicode, AsciiFastPathsAgreeWithIcu) {
    std::string everyByte;
    for (int c = 0; c < 0x80; ++c) everyByte += static_cast<char>(c);
    const std::vector<std::string> cases{
        "", "a", "\r\n", "\r", "\n", "\n\r", "\r\r\n", "\r\n\r\n", "a\r\nb", "\r\n\n\r", "tab\there", "x\r",
        "\x7f\x01\r\n\x1b[0m", everyByte, everyByte + everyByte, std::string(70, 'x') + "\r\n" + std::string(5, 'y'),
    };
    for (const std::string& text : cases) {
        const std::vector<size_t> boundaries = icuBoundaries(text);
        EXPECT_EQ(graphemeCount(text), boundaries.size()) << ::testing::PrintToString(text);
        for (size_t n = 0; n <= boundaries.size() + 1; ++n) {
            const size_t icuPrefix = n == 0 ? 0 : n <= boundaries.size() ? boundaries[n - 1] : text.size();
            EXPECT_EQ(graphemePrefixBytes(text, n), icuPrefix) << ::testing::PrintToString(text) << " " << n;
            EXPECT_EQ(codePointPrefixBytes(text, n), icuPrefix) << ::testing::PrintToString(text) << " " << n;
            // cutText keeps n - 1 characters and an ellipsis when there are more than n.
            std::string expected = text;
            if (n == 0) expected = "";
            else if (boundaries.size() > n) expected = text.substr(0, n == 1 ? 0 : boundaries[n - 2]) + "\u2026";
            EXPECT_EQ(cutText(text, n), expected) << ::testing::PrintToString(text) << " " << n;
        }
    }
    EXPECT_EQ(graphemeCount("a\r\nb"), 3u);
    EXPECT_EQ(cutText("ab\r\ncd", 3), "ab\u2026");
    EXPECT_EQ(cutText("ab\r\nc", 4), "ab\r\nc");
}

TEST(Unicode, TextBeyondAsciiGoesThroughIcu) {
    EXPECT_EQ(graphemeCount("e\u0301\u00e9\U0001F44D\U0001F3FD"), 3u);
    EXPECT_EQ(graphemePrefixBytes("e\u0301x", 1), 3u);
    EXPECT_EQ(cutText("\U0001F468\u200D\U0001F469\u200D\U0001F467abc", 2), "\U0001F468\u200D\U0001F469\u200D\U0001F467\u2026");
    // Invalid bytes count as U+FFFD each.
    EXPECT_EQ(graphemeCount("\xff\xfe\u00e9"), 3u);
    // Lower case may take more UTF-16 units than the text (U+0130 lowers to i and a combining dot): the buffer
    // is measured and made again.
    std::string capitals, lowered;
    for (int i = 0; i < 40; ++i) capitals += "\u0130", lowered += "i\u0307";
    EXPECT_EQ(lowercased(capitals), lowered);
    EXPECT_EQ(lowercased("\u212A\u00C4BC"), "k\u00e4bc");
    EXPECT_EQ(lowercased("ABC-def"), "abc-def");
    EXPECT_EQ(lowercased("A\xff"), "a\uFFFD");
}

TEST(Unicode, FoldedContainmentAgreesWithIcu) {
    struct Case {
        std::string text, needle;
        bool expected;
    };
    const std::vector<Case> cases{
        {"Display is ON because of a call", "display is on", true},
        {"display", "DISPLAY IS ON", false},
        {"anything", "", false},
        {"", "", false},
        {"", "a", false},
        {"Stra\u00dfe", "STRASSE", true},
        {"\u212Aelvin", "kelvin", true},
        {"\u017Fleep", "sleep", true},  // the long s folds to s
        {"caf\u00c9", "caf\u00e9", true},
        {"\U0001F44Dok", "OK", true},
        {"bad\xff", "BAD\xef\xbf\xbd", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(containsFoldingCase(c.text, c.needle), c.expected) << c.text << " / " << c.needle;
        EXPECT_EQ(icuContainsFolded(c.text, c.needle), c.expected) << c.text << " / " << c.needle;
    }
}

// The character properties of ASCII are answered without ICU; they must be ICU's.
TEST(Unicode, AsciiPropertiesAreIcus) {
    for (int32_t c = 0; c < 0x80; ++c) {
        EXPECT_EQ(characterType(c), reference().u_charType(c)) << c;
        EXPECT_EQ(isAlphabetic(c), static_cast<bool>(reference().u_hasBinaryProperty(c, UCHAR_ALPHABETIC))) << c;
        EXPECT_EQ(hasNumericValue(c), reference().u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) << c;
    }
    EXPECT_EQ(characterType(0x00A0), static_cast<int8_t>(U_SPACE_SEPARATOR));
    EXPECT_EQ(characterType(0x0661), static_cast<int8_t>(U_DECIMAL_DIGIT_NUMBER));
    EXPECT_TRUE(isAlphabetic(0x00E9));
    EXPECT_TRUE(hasNumericValue(0x2163));  // Roman numeral four
    EXPECT_FALSE(hasNumericValue(0x00E9));
}

// Reading backwards finds what ICU's U8_PREV finds: a whole valid sequence, or none.
TEST(Unicode, CodePointBeforeAgreesWithIcu) {
    const std::vector<std::string> cases{
        "a", "\u00e9", "\u20ac", "\U0001F44D", "x\u20acy", "\x80", "\xe2\x82", "\xe2\x82\xac\x80", "\xf0\x9f\x91",
        "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe0\x80\x80", "ab\xff", "\xf0\xe2\x82\xac", "\xc3",
        "\xc3\xa9\xa9",
    };
    for (const std::string& text : cases) {
        const auto* s = reinterpret_cast<const uint8_t*>(text.data());
        for (size_t begin = 0; begin < text.size(); ++begin) {
            for (size_t end = begin + 1; end <= text.size(); ++end) {
                auto i = static_cast<int32_t>(end);
                UChar32 c = 0;
                U8_PREV(s, static_cast<int32_t>(begin), i, c);
                const CodePointBefore found = codePointBefore(text, begin, end);
                EXPECT_EQ(found.c < 0, c < 0) << ::testing::PrintToString(text) << " " << begin << " " << end;
                if (c >= 0) {
                    EXPECT_EQ(found.c, c);
                    EXPECT_EQ(found.at, static_cast<size_t>(i));
                }
            }
        }
    }
}
