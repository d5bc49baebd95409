#pragma once
// Text helpers shared by every subsystem: lossy UTF-8 decoding, trimming, terminal-safe text.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane {

// The bytes as valid UTF-8: every invalid sequence becomes U+FFFD. Never throws.
std::string decodeUTF8Lossy(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool isValidUTF8(std::string_view bytes);

// Trims blanks, tabs, carriage returns, line feeds, vertical tabs and form feeds at both ends.
std::string_view trimWhitespace(std::string_view text);

// Splits at `separator`, dropping empty pieces.
std::vector<std::string_view> splitNonEmpty(std::string_view text, char separator);

// The last path component: the text after the last "/", trailing "/" ignored; the whole text when there is none.
std::string lastPathComponent(std::string_view path);

// Replaces C0 and C1 control characters (and DEL) with U+FFFD, so a process name cannot drive a terminal, and
// the bidirectional controls U+202A-U+202E and U+2066-U+2069, so it cannot display as another text.
// Line feeds and tabs are kept only when `keepLayout` is true. Invalid UTF-8 is replaced as well.
std::string terminalSafe(std::string_view text, bool keepLayout = false);

// Number of user-perceived characters (extended grapheme clusters; code points, CR LF one, without ICU).
size_t graphemeCount(std::string_view utf8);

// The text cut to at most `maxCharacters` user-perceived characters, the last of them then "…"; the text
// itself when it fits. Never splits a character (a code point without ICU). Invalid UTF-8 is replaced.
std::string cutText(std::string_view utf8, size_t maxCharacters);

// Whether two texts are equal, compared in place. For the short texts read by the million from the history (keys,
// owner ids and names) a call to memcmp costs more than the comparison itself.
inline bool sameText(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    if (n > 64) return std::memcmp(x, y, n) == 0;
    if (n >= 8) {
        auto word = [](const char* p) {
            std::uint64_t w;
            std::memcpy(&w, p, sizeof w);
            return w;
        };
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if (word(x + i) != word(y + i)) return false;
        }
        return word(x + n - 8) == word(y + n - 8);  // the last eight bytes, overlapping those compared
    }
    if (n >= 4) {
        auto half = [](const char* p) {
            std::uint32_t w;
            std::memcpy(&w, p, sizeof w);
            return w;
        };
        return half(x) == half(y) && half(x + n - 4) == half(y + n - 4);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) return false;
    }
    return true;
}

// Longest name shown in a column of a text answer.
inline constexpr size_t nameColumnWidth = 60;

}  // namespace kestrovane
