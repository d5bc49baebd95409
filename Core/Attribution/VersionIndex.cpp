/*
 * Produces version labels from three sources: a bundle's Info.plist, the folder names in an
 * install path, and the platform's own answer. Only the bundle route keeps state: app() reads the
 * two version keys, joins them with label() and caches the result with the time it was checked.
 * fromPath() and isVersion() work on text alone, with Unicode-aware digit tests after a cheap
 * ASCII check.
 */
#include "Core/Attribution/VersionIndex.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <vector>

#include "Core/Attribution/Characters.h"
#include "Core/Storage/PropertyList.h"
#include "Core/Support/Text.h"
#include "Core/Support/Unicode.h"
#include "Platform/Platform.h"

namespace kestrovane {

std::optional<std::string> VersionIndex::app(const std::string& bundlePath, Date now) {
    std::lock_guard guard(lock_);
    // Age is measured against the caller's `now`. An expired entry is not erased here but
    // overwritten below, so the map holds one entry per bundle path.
    if (const auto it = apps_.find(bundlePath); it != apps_.end() && now.since(it->second.checked) < keepSeconds)
        return it->second.version;

    std::optional<std::string> shortVersion, build;
    if (const auto texts = readPropertyListTexts(bundlePath + "/Contents/Info.plist",
                                                  {"CFBundleShortVersionString", "CFBundleVersion"})) {
        if (const auto it = texts->find("CFBundleShortVersionString"); it != texts->end()) shortVersion = it->second;
        if (const auto it = texts->find("CFBundleVersion"); it != texts->end()) build = it->second;
    }
    auto version = label(shortVersion, build);
    apps_.insert_or_assign(bundlePath, Checked{version, now});
    return version;
}

namespace {

// Blank text becomes absent, so label() treats a version of only spaces or tabs like a missing
// one.
std::optional<std::string_view> trimmedHorizontal(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view t = *text;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.empty()) return std::nullopt;
    return t;
}

// Code points of a UTF-8 text; invalid bytes become U+FFFD.
std::vector<UChar32> codePoints(std::string_view text) {
    std::vector<UChar32> out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    // There is no increment because U8_NEXT moves `i` past the bytes it used. It gives a negative
    // value for an ill-formed sequence.
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

bool isNumberCharacter(UChar32 c) { return hasNumericValue(c); }

}  // namespace

std::optional<std::string> VersionIndex::label(std::optional<std::string_view> shortVersion,
                                               std::optional<std::string_view> build) {
    const auto s = trimmedHorizontal(shortVersion);
    const auto b = trimmedHorizontal(build);
    if (!s) return b ? std::optional<std::string>(std::string(*b)) : std::nullopt;
    // Compared after trimming, so "2.4 " and "2.4" give just "2.4", not "2.4 (2.4)".
    if (!b || *s == *b) return std::string(*s);
    return std::string(*s) + " (" + std::string(*b) + ")";
}

bool VersionIndex::isVersion(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    // Most path components fail at once: an ASCII first character that is not a digit is no number.
    if (text.empty() || (static_cast<unsigned char>(text.front()) < 0x80 && !(text.front() >= '0' && text.front() <= '9')))
        return false;
    // The split keeps empty parts on purpose: "1..2" gives "1", "" and "2", and the empty one is
    // refused below.
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() < 2 || parts.size() > 4) return false;
    // A component such as ".5" has an empty first part; it is not taken for a version.
    if (parts[0].empty()) return false;
    // The first part must be numeric throughout, while later parts need only start with a number.
    // So "1.2beta" passes as "1" and "2beta", but "1a.2" fails.
    for (const UChar32 c : codePoints(parts[0]))
        if (!isNumberCharacter(c)) return false;
    for (size_t i = 1; i < parts.size(); ++i) {
        const auto characters = codePoints(parts[i]);
        if (characters.empty() || !isNumberCharacter(characters.front())) return false;
        // Later parts may have at most 12 characters: "1.2024010112345" is refused because its
        // second part has 13.
        if (attribution::characterCount(parts[i]) >= 13) return false;
    }
    return true;
}

std::optional<std::string> VersionIndex::fromPath(std::string_view path) {
    const auto components = splitNonEmpty(path, '/');
    if (components.empty()) return std::nullopt;
    // Starts at the next-to-last component and moves outward; for ".../v20.11.1/bin/node" it tries
    // "bin", then "v20.11.1". Testing before the decrement keeps the unsigned index from wrapping,
    // and a single component skips the loop.
    for (size_t i = components.size() - 1; i-- > 0;)
        if (isVersion(components[i])) return std::string(components[i]);
    if (isVersion(components.back())) return std::string(components.back());
    return std::nullopt;
}

std::string VersionIndex::osLabel(int major, int minor, int patch, std::optional<std::string_view> build) {
    std::string text = fmt::format("{}.{}", major, minor);
    // A zero patch is dropped: 15, 1, 0 gives "15.1", and 15, 1, 2 gives "15.1.2".
    if (patch > 0) text += fmt::format(".{}", patch);
    if (build && !build->empty()) text += fmt::format(" ({})", *build);
    return text;
}

std::string VersionIndex::os(Platform& platform) { return platform.environment().osVersion().value_or(""); }

}  // namespace kestrovane
