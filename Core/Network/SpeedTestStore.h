#pragma once
// The kept speed tests: one JSON array of results in one file at a location the caller chooses, the newest 500.
// A file that does not decode is set aside as "<file>.unreadable" before a save writes in its place.
#include <filesystem>
#include <optional>
#include <vector>

#include "Core/Network/SpeedTest.h"

namespace kestrovane {

class SpeedTestStore {
public:
    static constexpr size_t keep = 500;

    // Reads nothing yet.
    explicit SpeedTestStore(std::filesystem::path url) : url_(std::move(url)) {}
    const std::filesystem::path& url() const { return url_; }

    // The stored results in file order; none when the file is missing or any result of it does not decode.
    std::vector<SpeedTestResult> load() const;
    // Writes the last 500 of `results` whole and atomically; errors are ignored. A result that could not be
    // stored faithfully (a date or a number that is not finite) leaves the file as it was.
    void save(const std::vector<SpeedTestResult>& results) const;

    // The array form of the file (absent when a result cannot be stored), and its decoding (nothing when any
    // result does not decode).
    static std::optional<json::Stored> encode(const std::vector<SpeedTestResult>& results);
    static std::optional<std::vector<SpeedTestResult>> decode(const json::Stored& document);

private:
    std::filesystem::path url_;
};

}  // namespace kestrovane
