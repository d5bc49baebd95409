#pragma once
// The update manifest ("latest.json"): the newest release with its archive, size, signature and release notes,
// the notes to show since a build, and the updater's own error.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Support/Date.h"

namespace kestrovane {

// A manifest larger than this is not one we publish; it is refused before it is parsed.
inline constexpr size_t manifestSizeLimit = 1024 * 1024;

struct ReleaseNote {
    std::string version;
    int64_t build = 0;
    std::string notes;
    std::optional<Date> publishedAt;

    bool operator==(const ReleaseNote&) const = default;
};

struct Release {
    std::string version;
    int64_t build = 0;
    std::string url;
    int64_t size = 0;
    std::string signature;
    std::optional<std::string> notes;
    std::optional<std::string> minimumSystemVersion;
    std::optional<Date> publishedAt;
    std::optional<std::vector<ReleaseNote>> history;

    bool operator==(const Release&) const = default;

    // Reads a manifest: required keys present with their JSON types, optional ones missing or null, unknown keys
    // ignored, dates as internet date-time text without fractions. Absent when any of that fails or the text is
    // larger than manifestSizeLimit.
    static std::optional<Release> decode(std::string_view json);
    // Writes a manifest: pretty-printed, keys sorted, absent fields left out, dates in UTC, "/" unescaped.
    static std::string encode(const Release& release);

    // The notes to show for an update from build `since`, newest build first (see the source for the rules).
    std::vector<ReleaseNote> notesSince(int64_t since) const;
};

// The updater's own failures: one complete sentence for the user.
class UpdateError : public std::exception {
public:
    explicit UpdateError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    const std::string& errorDescription() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    bool operator==(const UpdateError& other) const { return message_ == other.message_; }

private:
    std::string message_;
};

}  // namespace kestrovane
