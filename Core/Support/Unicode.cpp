#include "Core/Support/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

namespace kestrovane {

std::string lowercased(std::string_view utf8) {
    std::string out(utf8);
    bool ascii = true;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ascii) return out;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    out.clear();
    u.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

size_t graphemePrefixBytes(std::string_view utf8, size_t count) {
    if (count == 0) return 0;
    UErrorCode status = U_ZERO_ERROR;
    // Over the UTF-8 bytes themselves, so the boundaries come out as byte offsets.
    std::unique_ptr<UText, decltype(&utext_close)> text(
        utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status), &utext_close);
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it || !text) return std::min(count, utf8.size());
    it->setText(text.get(), status);
    if (U_FAILURE(status)) return std::min(count, utf8.size());
    size_t seen = 0;
    for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next())
        if (++seen == count) return static_cast<size_t>(p);
    return utf8.size();
}

}  // namespace kestrovane
