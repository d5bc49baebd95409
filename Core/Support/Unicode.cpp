/*
 * Answers questions about text for the rest of the program: case, prefix lengths and character
 * properties. Those functions try ASCII first, then ICU through the table from icuFunctions(), and
 * fall back to a simpler rule when that table is null. Case mapping goes from UTF-8 to UTF-16,
 * through ICU and back; a failed step yields an absent value, which sends the caller to ASCII
 * lowering. Grapheme prefixes are measured by a break iterator over the UTF-8 bytes, while
 * codePointPrefixBytes and codePointBefore decode bytes themselves and need no table. Nothing is
 * kept here between calls.
 */
#include "Core/Support/Unicode.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

#include "Core/Support/IcuLibrary.h"
#include "Core/Support/Text.h"

namespace kestrovane {

namespace {

bool allAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The text with its ASCII capitals lowered: all of the case mapping and folding ASCII has.
std::string asciiLowered(std::string_view text) {
    std::string out(text);
    // Bytes of multi-byte sequences are outside A to Z, so they pass through unchanged and valid
    // UTF-8 stays valid: "É" keeps both its bytes.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// ICU's case mapping of a whole text by `map` (u_strToLower with the root locale, u_strFoldCase); absent when ICU
// fails.
template <class Map>
std::optional<std::string> mappedCase(const IcuFunctions& icu, std::string_view utf8, const Map& map) {
    const auto text = toUtf16(icu, utf8);
    if (!text) return std::nullopt;
    // The first attempt assumes the result is as long as the source. ICU writes no more than the
    // capacity given, and still returns the full length needed when that is too small.
    std::u16string out(text->size(), u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = map(out.data(), static_cast<int32_t>(out.size()), text->data(),
                         static_cast<int32_t>(text->size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {  // a mapping may grow the text (U+0130 lowers to two units)
        // For a lone U+0130 the first call has room for one unit and returns 2, so the buffer
        // becomes two units. The status must be cleared, since ICU functions do nothing when
        // entered with a failure code.
        out.assign(static_cast<size_t>(length), u'\0');
        status = U_ZERO_ERROR;
        length = map(out.data(), static_cast<int32_t>(out.size()), text->data(), static_cast<int32_t>(text->size()),
                     &status);
    }
    // A result that fills the buffer exactly leaves only a "not terminated" warning, which
    // U_FAILURE does not count as a failure. The length is taken from the return value, so no
    // terminator is needed.
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<size_t>(length));
    return toUtf8(icu, out);
}

std::string foldedCase(std::string_view utf8) {
    if (allAscii(utf8)) return asciiLowered(utf8);
    if (const IcuFunctions* icu = icuFunctions()) {
        const auto folded = mappedCase(*icu, utf8, [icu](UChar* dest, int32_t capacity, const UChar* src, int32_t length,
                                                         UErrorCode* status) {
            return icu->u_strFoldCase(dest, capacity, src, length, U_FOLD_CASE_DEFAULT, status);
        });
        if (folded) return *folded;
    }
    // Decoding first puts U+FFFD in place of invalid bytes, as the conversion on the ICU path
    // does.
    return asciiLowered(decodeUTF8Lossy(utf8));
}

}  // namespace

std::optional<std::u16string> toUtf16(const IcuFunctions& icu, std::string_view utf8) {
    if (utf8.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
    // A UTF-8 text never takes more UTF-16 units than it has bytes.
    std::u16string out(utf8.size(), u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    // ICU substitutes U+FFFD for malformed input instead of failing, so bad bytes alone never make
    // the result absent. The buffer is then cut to the units written: a four-byte emoji leaves 2
    // of its 4.
    icu.u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, utf8.data(),
                             static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<size_t>(length));
    return out;
}

std::optional<std::string> toUtf8(const IcuFunctions& icu, std::u16string_view utf16) {
    // Each UTF-16 unit takes at most three bytes (a pair of them, four).
    if (utf16.size() > static_cast<size_t>(INT32_MAX / 3)) return std::nullopt;
    std::string out(utf16.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    // An unpaired surrogate becomes U+FFFD, whose three bytes still fit the room allowed for one
    // unit.
    icu.u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, utf16.data(),
                           static_cast<int32_t>(utf16.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<size_t>(length));
    return out;
}

size_t codePointPrefixBytes(std::string_view utf8, size_t count) {
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(std::min<size_t>(utf8.size(), INT32_MAX));
    int32_t i = 0;
    // Each pass moves on by at least one byte, and an invalid sequence counts as one character.
    // Callers that loop with a count of 1 rely on that progress to finish. With "a\r\nb" and a
    // count of 2, the passes end at 1 and then 3, so the answer is 3.
    for (size_t seen = 0; seen < count && i < length; ++seen) {
        if (s[i] == '\r' && i + 1 < length && s[i + 1] == '\n') {
            i += 2;
            continue;
        }
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
    }
    return static_cast<size_t>(i);
}

std::string lowercased(std::string_view utf8) {
    if (allAscii(utf8)) return asciiLowered(utf8);
    if (const IcuFunctions* icu = icuFunctions()) {
        // Lowering is not interchangeable with folding: "ß" stays as it is here, while foldedCase
        // turns it into "ss".
        const auto lowered = mappedCase(*icu, utf8, [icu](UChar* dest, int32_t capacity, const UChar* src,
                                                          int32_t length, UErrorCode* status) {
            return icu->u_strToLower(dest, capacity, src, length, "", status);  // "" is the root locale
        });
        if (lowered) return *lowered;
    }
    return asciiLowered(decodeUTF8Lossy(utf8));
}

bool containsFoldingCase(std::string_view text, std::string_view needle) {
    // Folding maps code point by code point, and a UTF-8 needle can match only where a character starts, so
    // searching the folded UTF-8 finds what searching the folded UTF-16 finds.
    if (needle.empty()) return false;
    // An ASCII needle may take the fast path while the text goes through ICU. They still meet,
    // because default folding of ASCII letters is plain lowering: "Straße" and "STRASSE" both
    // become "strasse".
    return foldedCase(text).find(foldedCase(needle)) != std::string::npos;
}

size_t graphemePrefixBytes(std::string_view utf8, size_t count) {
    if (count == 0) return 0;
    // In ASCII only CR LF joins two code points into one character, and codePointPrefixBytes
    // already counts it so.
    if (allAscii(utf8)) return codePointPrefixBytes(utf8, count);
    const IcuFunctions* icu = icuFunctions();
    if (!icu) return codePointPrefixBytes(utf8, count);
    UErrorCode status = U_ZERO_ERROR;
    // Over the UTF-8 bytes themselves, so the boundaries come out as byte offsets.
    std::unique_ptr<UText, decltype(icu->utext_close)> text(
        icu->utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status), icu->utext_close);
    // Declared after the UText so that it is destroyed first, as the iterator reads through that
    // text. Both opens share one status, and an earlier failure makes the later call do nothing,
    // so one check covers them.
    std::unique_ptr<UBreakIterator, decltype(icu->ubrk_close)> it(
        icu->ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), icu->ubrk_close);
    if (U_FAILURE(status) || !it || !text) return std::min(count, utf8.size());
    icu->ubrk_setUText(it.get(), text.get(), &status);
    if (U_FAILURE(status)) return std::min(count, utf8.size());
    size_t seen = 0;
    // Each boundary is the end of one more character. For "e" with a combining acute (U+0301) and
    // then "x", a count of 1 returns 3: one byte for the letter and two for the accent.
    for (int32_t p = icu->ubrk_next(it.get()); p != UBRK_DONE; p = icu->ubrk_next(it.get()))
        if (++seen == count) return static_cast<size_t>(p);
    return utf8.size();
}

int8_t characterType(int32_t c) {
    if (c >= 0 && c < 0x80) {
        if (c < 0x20 || c == 0x7F) return U_CONTROL_CHAR;
        if (c == ' ') return U_SPACE_SEPARATOR;
        if (c >= '0' && c <= '9') return U_DECIMAL_DIGIT_NUMBER;
        if (c >= 'A' && c <= 'Z') return U_UPPERCASE_LETTER;
        if (c >= 'a' && c <= 'z') return U_LOWERCASE_LETTER;
        switch (c) {
            case '$': return U_CURRENCY_SYMBOL;
            case '(': case '[': case '{': return U_START_PUNCTUATION;
            case ')': case ']': case '}': return U_END_PUNCTUATION;
            case '+': case '<': case '=': case '>': case '|': case '~': return U_MATH_SYMBOL;
            case '-': return U_DASH_PUNCTUATION;
            case '^': case '`': return U_MODIFIER_SYMBOL;
            case '_': return U_CONNECTOR_PUNCTUATION;
            // Relies on the controls, space, digits, letters and symbols having been taken out
            // above.
            default: return U_OTHER_PUNCTUATION;  // ! " # % & ' * , . / : ; ? @ backslash
        }
    }
    if (const IcuFunctions* icu = icuFunctions()) return icu->u_charType(c);
    // Categories that never change between versions of Unicode.
    if (c >= 0x80 && c <= 0x9F) return U_CONTROL_CHAR;
    if (c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000)
        return U_SPACE_SEPARATOR;
    if (c == 0x2028) return U_LINE_SEPARATOR;
    if (c == 0x2029) return U_PARAGRAPH_SEPARATOR;
    return U_OTHER_LETTER;
}

bool isAlphabetic(int32_t c) {
    if (c >= 0 && c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (const IcuFunctions* icu = icuFunctions()) return icu->u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
    // Beyond ASCII, characterType then answers U_OTHER_LETTER for all but the fixed controls and
    // separators, so those alone are not alphabetic.
    return characterType(c) == U_OTHER_LETTER;
}

bool hasNumericValue(int32_t c) {
    if (c >= 0 && c < 0x80) return c >= '0' && c <= '9';
    // Wider than decimal digits: a fraction such as "½" has a numeric type too.
    if (const IcuFunctions* icu = icuFunctions())
        return icu->u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    return false;
}

CodePointBefore codePointBefore(std::string_view text, size_t begin, size_t end) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const CodePointBefore none{-1, end - 1};
    if (end <= begin || end > text.size()) return none;
    // Back over at most three continuation bytes to the byte that starts the sequence; it must read forward,
    // whole and valid, to exactly `end`.
    for (size_t length = 1; length <= 4 && length <= end - begin; ++length) {
        const size_t at = end - length;
        // In "aé" with end 3, the last byte is a continuation, so the next length tries byte 1,
        // which decodes two bytes and gives U+00E9 at 1.
        if ((s[at] & 0xC0) == 0x80) continue;
        if (end - at > static_cast<size_t>(INT32_MAX)) return none;
        int32_t next = 0;
        UChar32 c = 0;
        U8_NEXT(s + at, next, static_cast<int32_t>(end - at), c);
        // The length test rejects a stray continuation byte: in "a\x80" with end 2, the "a"
        // decodes alone and uses 1 byte of the 2. A sequence cut off by `end` gives a negative
        // code point.
        if (c < 0 || static_cast<size_t>(next) != length) return none;
        return {c, at};
    }
    return none;
}

}  // namespace kestrovane
