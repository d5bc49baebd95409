#include "Core/Support/Text.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "Core/Support/IcuLibrary.h"
#include "Core/Support/Unicode.h"

namespace kestrovane {

std::string decodeUTF8Lossy(std::string_view bytes) {
    if (isValidUTF8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        // U8_NEXT consumes a maximal invalid subpart and yields a negative code point for it.
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.data() + start, static_cast<size_t>(i - start));
        }
    }
    return out;
}

bool isValidUTF8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t length = bytes.size();
    size_t i = 0;
    while (i < length) {
        // ASCII in runs of 32 bytes, then 8: logs and JSON are mostly ASCII.
        while (length - i >= 32) {
            uint64_t words[4];
            std::memcpy(words, s + i, sizeof words);
            if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) != 0) break;
            i += 32;
        }
        if (i == length) break;  // the text ended on a whole run: no byte past it is read
        if (length - i >= 8) {
            uint64_t word;
            std::memcpy(&word, s + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        // One character is at most four bytes, so its window fits ICU's 32-bit indices whatever the text's size.
        const int32_t window = static_cast<int32_t>(std::min<size_t>(length - i, 4));
        int32_t used = 0;
        UChar32 c;
        U8_NEXT(s + i, used, window, c);
        if (c < 0) return false;
        i += static_cast<size_t>(used);
    }
    return true;
}

std::string_view trimWhitespace(std::string_view t) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    const auto b = t.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = t.find_last_not_of(ws);
    return t.substr(b, e - b + 1);
}

std::vector<std::string_view> splitNonEmpty(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string(path);
    return std::string(path.substr(slash + 1));
}

std::string terminalSafe(std::string_view text, bool keepLayout) {
    const std::string valid = decodeUTF8Lossy(text);
    std::string out;
    out.reserve(valid.size());
    const auto* s = reinterpret_cast<const uint8_t*>(valid.data());
    const int32_t length = static_cast<int32_t>(valid.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // C0, DEL, C1, and the bidirectional embeddings, overrides, isolates and marks, which would let a name
        // show as something else ("bidi\u202Eexe.txt" reading as "bidi" + "txt.exe"); also the line and
        // paragraph separators, which break a line as a line feed does.
        const bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
                             (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C ||
                             c == 0x2028 || c == 0x2029;
        if (control && !(keepLayout && (c == '\n' || c == '\t'))) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(valid.data() + start, static_cast<size_t>(i - start));
        }
    }
    return out;
}

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ICU's character break iterator over a UTF-16 text, closed with it.
using Breaks = std::unique_ptr<UBreakIterator, decltype(IcuFunctions::ubrk_close)>;
std::optional<Breaks> characterBreaks(const IcuFunctions& icu, std::u16string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    Breaks it(icu.ubrk_open(UBRK_CHARACTER, "", text.data(), static_cast<int32_t>(text.size()), &status),
              icu.ubrk_close);
    if (U_FAILURE(status) || !it) return std::nullopt;
    return it;
}

// The number of code points, CR LF counted as one: user-perceived characters as far as they are known without
// ICU.
size_t codePointCount(std::string_view utf8) {
    size_t count = 0;
    for (size_t at = 0; at < utf8.size(); ++count) at += codePointPrefixBytes(utf8.substr(at), 1);
    return count;
}

}  // namespace

size_t graphemeCount(std::string_view utf8) {
    // Plain ASCII needs no break rules (and no break iterator, which is costly to make): every character stands
    // alone except CR LF, which is one.
    if (isAscii(utf8)) {
        size_t count = utf8.size();
        for (size_t i = 1; i < utf8.size(); ++i)
            if (utf8[i - 1] == '\r' && utf8[i] == '\n') --count;
        return count;
    }
    const IcuFunctions* icu = icuFunctions();
    const auto text = icu ? toUtf16(*icu, utf8) : std::nullopt;
    if (!text) return codePointCount(utf8);
    const auto it = characterBreaks(*icu, *text);
    if (!it) return codePointCount(utf8);
    size_t count = 0;
    for (int32_t p = icu->ubrk_next(it->get()); p != UBRK_DONE; p = icu->ubrk_next(it->get())) ++count;
    return count;
}

std::string cutText(std::string_view utf8, size_t maxCharacters) {
    const std::string valid = decodeUTF8Lossy(utf8);
    // Each character is at least one byte: a short text needs no counting.
    if (valid.size() <= maxCharacters) return valid;
    if (maxCharacters == 0) return "";
    // Without ICU (and for ASCII, where they are the same) characters are code points, CR LF one.
    const IcuFunctions* icu = isAscii(valid) ? nullptr : icuFunctions();
    const auto text = icu ? toUtf16(*icu, valid) : std::nullopt;
    const auto it = text ? characterBreaks(*icu, *text) : std::nullopt;
    if (!it) {
        const size_t keep = codePointPrefixBytes(valid, maxCharacters - 1);
        if (codePointPrefixBytes(valid.substr(keep), 1) == valid.size() - keep) return valid;
        return valid.substr(0, keep) + "\u2026";
    }
    // The boundary after maxCharacters - 1 characters, when there are more than maxCharacters in all.
    int32_t keep = 0;
    size_t count = 0;
    for (int32_t p = icu->ubrk_next(it->get()); p != UBRK_DONE; p = icu->ubrk_next(it->get())) {
        ++count;
        if (count == maxCharacters - 1) keep = p;
        if (count > maxCharacters) {
            const auto kept = toUtf8(*icu, std::u16string_view(*text).substr(0, static_cast<size_t>(keep)));
            return kept ? *kept + "\u2026" : valid;
        }
    }
    return valid;
}

}  // namespace kestrovane
