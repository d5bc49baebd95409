#pragma once
// The nights file: one JSON array of nights, sorted by start, kept for 30 days after each night ended. The
// menu-bar application merges fresh nights into it; the command line only loads. Merges take an advisory lock,
// so two processes merging at once each keep the other's nights; a file that does not decode is set aside as
// "nights.json.unreadable" before the merged nights are written, never overwritten.
#include <filesystem>
#include <vector>

#include "Core/Sleep/Night.h"
#include "Core/Support/Date.h"

namespace kestrovane {

class NightStore {
public:
    // Days a night stays in the file after it ended.
    static constexpr double keepDays = 30;

    // The file "nights.json" in the given data directory.
    static std::filesystem::path defaultURL(const std::filesystem::path& dataDirectory);

    // Reads nothing yet.
    explicit NightStore(std::filesystem::path url) : url_(std::move(url)) {}

    const std::filesystem::path& url() const { return url_; }

    // The nights in the file, in file order; none when the file is missing or any part of it does not decode.
    std::vector<Night> load() const;

    // Stored and fresh nights by start (a fresh night replaces a stored one with the same start; the last fresh
    // one wins), without those that ended more than 30 days before `now`, sorted by start; written whole and
    // atomically. Returns the merged nights also when they could not be written.
    std::vector<Night> merge(const std::vector<Night>& nights, Date now) const;

    // The array form of the file, and its decoding (nothing when any night does not decode).
    static json::Stored encode(const std::vector<Night>& nights);
    static std::optional<std::vector<Night>> decode(const json::Stored& document);

private:
    std::filesystem::path url_;
};

}  // namespace kestrovane
