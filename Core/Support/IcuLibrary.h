#pragma once
// ICU's C interface, opened when text first needs it rather than when a program that links the system's library
// starts: loading ICU's two libraries (and the data library under them) was the largest part of starting the
// program, and most answers are ASCII text in the user's own zone, which need none of it. The libraries are
// opened by the platform (Platform/Posix/PosixIcuLibrary.cpp); only the system's own sources include this
// header, the ICU headers it uses are needed at build time only.
#include <unicode/ubrk.h>
#include <unicode/ucal.h>
#include <unicode/uchar.h>
#include <unicode/udat.h>
#include <unicode/udatpg.h>
#include <unicode/uloc.h>
#include <unicode/uregex.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestrovane {

// The functions used of each library. ICU's headers rename every C function with its version (ubrk_open is
// ubrk_open_72), so the fields and the names looked up carry that suffix too.
#define KESTROVANE_ICU_COMMON_FUNCTIONS(X)                                                                   \
    X(u_strFromUTF8WithSub) X(u_strToUTF8WithSub) X(u_strToLower) X(u_strFoldCase) X(u_charType)             \
    X(u_hasBinaryProperty) X(u_getIntPropertyValue) X(ubrk_open) X(ubrk_close) X(ubrk_next) X(ubrk_setUText) \
    X(utext_openUTF8) X(utext_close)
#define KESTROVANE_ICU_I18N_FUNCTIONS(X)                                                                     \
    X(ucal_open) X(ucal_clone) X(ucal_close) X(ucal_setAttribute) X(ucal_setMillis) X(ucal_getMillis)        \
    X(ucal_get) X(ucal_set) X(ucal_clear) X(ucal_getTimeZoneID) X(ucal_getHostTimeZone) X(udat_open) X(udat_close) X(udat_format)    \
    X(udatpg_open) X(udatpg_close) X(udatpg_getBestPattern) X(uregex_open) X(uregex_clone) X(uregex_close)  \
    X(uregex_setText) X(uregex_replaceAll)

#define KESTROVANE_ICU_FUNCTION_POINTER(name) decltype(&::name) name = nullptr;
struct IcuFunctions {
    KESTROVANE_ICU_COMMON_FUNCTIONS(KESTROVANE_ICU_FUNCTION_POINTER)
    KESTROVANE_ICU_I18N_FUNCTIONS(KESTROVANE_ICU_FUNCTION_POINTER)
};
#undef KESTROVANE_ICU_FUNCTION_POINTER

// ICU's functions, opened once, on first use, and kept for the life of the process; nullptr when its libraries
// cannot be opened or lack one of them. Safe to call from several threads. Every caller has an answer without
// them (each says which).
const IcuFunctions* icuFunctions();

// Whether ICU has been opened in this process (by icuFunctions()).
bool icuOpened();

// From now on this process behaves as when ICU's libraries are missing (icuFunctions() gives nullptr): for
// checking that every use of ICU has a sound answer without it.
void withoutIcu();

// Why text is handled by the simpler rules: one sentence naming ICU's library files.
std::string missingUnicodeLibrary();

// Conversions through ICU (Core/Support/Unicode.cpp): every invalid sequence becomes U+FFFD, as ICU's
// UnicodeString does; absent when ICU fails or the text is too long for its 32-bit lengths.
std::optional<std::u16string> toUtf16(const IcuFunctions& icu, std::string_view utf8);
std::optional<std::string> toUtf8(const IcuFunctions& icu, std::u16string_view utf16);

}  // namespace kestrovane
