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
// A length of time in a night that could be real: a number, not negative, and no longer than the 30 days the
// store keeps.
bool realSpan(double seconds) { return seconds >= 0 && seconds <= keepSeconds; }

// A stored night whose times cannot be real (a night spanning 1e308 s would read "Slept inf h") is not a night:
// it does not decode, as any other damaged part of the file.
bool couldBeReal(const Night& n) {
    if (!std::isfinite(n.start.secondsSince1970) || !realSpan(n.end.since(n.start))) return false;
    for (const Night::Wake& w : n.wakes)
        if (!std::isfinite(w.at.secondsSince1970) || !realSpan(w.seconds)) return false;
    for (const Night::Charge& c : n.charges)
        if (!std::isfinite(c.at.secondsSince1970)) return false;
    for (const SleepCulprit& c : n.culprits)
        if (!realSpan(c.awakeSeconds)) return false;
    return true;
}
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
        if (!night || !couldBeReal(*night)) return std::nullopt;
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
