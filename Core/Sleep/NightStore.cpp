#include "Core/Sleep/NightStore.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "Core/Storage/DocumentFile.h"

namespace kestrovane {

namespace {
constexpr double keepSeconds = NightStore::keepDays * 86400;

// Start times in order, with every not-a-number start one key after all the others, so a night that cannot be
// stored anyway cannot break the ordering of the rest.
struct StartOrder {
    bool operator()(double a, double b) const {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    }
};
}  // namespace

std::filesystem::path NightStore::defaultURL(const std::filesystem::path& dataDirectory) {
    return dataDirectory / "nights.json";
}

json::Stored NightStore::encode(const std::vector<Night>& nights) {
    json::Stored array = json::Stored::array();
    for (const Night& n : nights) array.push_back(n.toJSON());
    return array;
}

std::optional<std::vector<Night>> NightStore::decode(const json::Stored& document) {
    if (!document.is_array()) return std::nullopt;
    std::vector<Night> nights;
    nights.reserve(document.size());
    for (const json::Stored& element : document) {
        auto night = Night::fromJSON(element);
        if (!night) return std::nullopt;
        nights.push_back(std::move(*night));
    }
    return nights;
}

std::vector<Night> NightStore::load() const {
    return DocumentFile(url_).load<std::vector<Night>>(decode).value_or(std::vector<Night>{});
}

std::vector<Night> NightStore::merge(const std::vector<Night>& nights, Date now) const {
    std::vector<Night> merged;
    auto combine = [&](std::optional<std::vector<Night>> stored) {
        std::map<double, Night, StartOrder> byStart;
        // The first stored night of a start stays; a fresh one replaces it, the last fresh one winning.
        if (stored)
            for (Night& n : *stored) byStart.try_emplace(n.start.secondsSince1970, std::move(n));
        for (const Night& n : nights) byStart.insert_or_assign(n.start.secondsSince1970, n);
        merged.clear();
        for (auto& [start, n] : byStart)
            if (now.since(n.end) <= keepSeconds) merged.push_back(std::move(n));
        // Already in start order: the map is keyed by it.
        return DocumentFile::Change::write(encode(merged));
    };
    DocumentFile(url_).update<std::vector<Night>>(decode, combine);
    return merged;
}

}  // namespace kestrovane
