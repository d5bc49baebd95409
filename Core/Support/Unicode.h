#pragma once
// Unicode rules for text from outside: case mapping, user-perceived characters and character properties (ICU
// underneath, opened on first use; ASCII text never needs it). Without ICU's libraries each answer falls back to
// code points: no case mapping beyond ASCII, one character per code point (CR LF still one), and the character
// properties of ASCII and of the fixed separators and controls only (see each).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrovane {

// Lower case by the Unicode rules of no particular language (the Kelvin sign gives "k"). ASCII text takes a fast
// path; without ICU only ASCII letters are lowered. Invalid UTF-8 is replaced.
std::string lowercased(std::string_view utf8);

// Whether `needle` occurs in `text` once both are case folded by the full Unicode rules ("STRASSE" is in
// "straße"); never for an empty needle. ASCII text takes a fast path; without ICU only ASCII letters are folded.
bool containsFoldingCase(std::string_view text, std::string_view needle);

// The number of bytes the first `count` user-perceived characters take (all of it when there are fewer).
size_t graphemePrefixBytes(std::string_view utf8, size_t count);

// The number of bytes the first `count` code points take, CR LF counted as one (all of it when there are
// fewer): user-perceived characters as far as they are known without ICU.
size_t codePointPrefixBytes(std::string_view utf8, size_t count);

// Character properties of a code point, as ICU gives them. ASCII is answered without ICU. Without ICU a code
// point beyond ASCII is a letter (U_OTHER_LETTER, alphabetic, not numeric), except the controls U+0080-U+009F,
// the space separators, and the line and paragraph separators, which keep their categories.
// The general category, as ICU's UCharCategory numbers it (U_SPACE_SEPARATOR...).
int8_t characterType(int32_t c);
// ICU's binary property Alphabetic.
bool isAlphabetic(int32_t c);
// Whether the code point has a numeric value of any kind (ICU's Numeric_Type is not None).
bool hasNumericValue(int32_t c);

// The code point whose UTF-8 sequence ends at byte `end` of `text` and begins at or after byte `begin`, and
// where it begins; a negative code point (and end - 1) when the bytes there are no such sequence.
struct CodePointBefore {
    int32_t c;
    size_t at;
};
CodePointBefore codePointBefore(std::string_view text, size_t begin, size_t end);

}  // namespace kestrovane
