/*
 * Turns a list of results into a JSON array and back, and keeps that array in one file. Both
 * directions are all or nothing: a single bad result makes encode or decode give nullopt, so a
 * list is never stored or read in part.
 */
#include "Core/Network/SpeedTestStore.h"

#include "Core/Storage/DocumentFile.h"

namespace kestrovane {

std::optional<json::Stored> SpeedTestStore::encode(const std::vector<SpeedTestResult>& results) {
    json::Stored array = json::Stored::array();
    for (const SpeedTestResult& r : results) {
        // A date without a text form would make the whole file unreadable next time.
        if (r.date.iso8601().empty()) return std::nullopt;
        array.push_back(r.toJSON());
    }
    if (json::hasNonFinite(array)) return std::nullopt;
    return array;
}

std::optional<std::vector<SpeedTestResult>> SpeedTestStore::decode(const json::Stored& document) {
    if (!document.is_array()) return std::nullopt;
    std::vector<SpeedTestResult> results;
    results.reserve(document.size());
    for (const json::Stored& element : document) {
        auto r = SpeedTestResult::fromJSON(element);
        if (!r) return std::nullopt;
        results.push_back(std::move(*r));
    }
    return results;
}

std::vector<SpeedTestResult> SpeedTestStore::load() const {
    return DocumentFile(url_).load<std::vector<SpeedTestResult>>(decode).value_or(std::vector<SpeedTestResult>{});
}

void SpeedTestStore::save(const std::vector<SpeedTestResult>& results) const {
    // Trimming drops from the front, so callers must keep the newest results last: with 503
    // results, from is 3.
    const size_t from = results.size() > keep ? results.size() - keep : 0;
    const std::vector<SpeedTestResult> kept(results.begin() + static_cast<std::ptrdiff_t>(from), results.end());
    const auto document = encode(kept);
    if (!document) return;
    // What the file held is ignored, not merged, so callers pass the whole list.
    DocumentFile(url_).update<std::vector<SpeedTestResult>>(
        decode, [&](std::optional<std::vector<SpeedTestResult>>) { return DocumentFile::Change::write(*document); });
}

}  // namespace kestrovane
