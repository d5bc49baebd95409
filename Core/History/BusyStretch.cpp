#include "Core/History/BusyStretch.h"

#include <algorithm>
#include <cmath>

#include "Core/History/Baselines.h"
#include "Core/History/BucketAccumulator.h"
#include "Core/Support/Hashing.h"
#include "Core/Support/OrderedMap.h"

namespace kestrovane {

namespace {

constexpr double maxGap = 900;        // seconds between two records' starts that still keep a stretch together
constexpr double slotLength = 600;    // a stretch ends one history slot after its last record starts
constexpr double everything = 1e12;   // a slot wide enough for every date from 1970 to the far future

// Bucket::merge of the run, fed from the records where they lie: copying a month of records into a list first
// costs several times the merge itself.
std::optional<Bucket> merge(const std::vector<const Bucket*>& run) {
    BucketAccumulator accumulator(everything);
    for (const Bucket* b : run) accumulator.add(*b);
    auto merged = accumulator.current();
    if (merged) merged->start = run.front()->start;
    return merged;
}

BusyStretch close(const std::vector<const Bucket*>& run) {
    BusyStretch stretch;
    stretch.start = run.front()->start;
    stretch.end = run.back()->start.adding(slotLength);
    if (auto merged = merge(run)) {
        stretch.summary = std::move(*merged);
    } else {
        // Records that cover no time merge into nothing; the stretch keeps an empty summary of its start.
        stretch.summary.start = stretch.start;
    }

    struct Total {
        std::string id;  // the key again, where the places below can see it
        std::string name;
        double coreSeconds = 0;
    };
    OrderedMap<Total> totals;
    double seconds = 0;
    // A record mostly lists its owners in the places the one before did: the total there is tried before the map.
    struct Placed {
        const std::string* id = nullptr;
        Total* total = nullptr;
    };
    std::vector<Placed> places;
    for (const Bucket* b : run) {
        if (places.size() < b->owners.size()) places.resize(b->owners.size());
        for (std::size_t i = 0; i < b->owners.size(); ++i) {
            const OwnerShare& share = b->owners[i];
            Placed& place = places[i];
            if (!place.id || *place.id != share.id.view()) {
                auto [total, fresh] = totals.at(share.id);
                if (fresh) {
                    total.id = share.id;
                    total.name = share.name;
                }
                place = {&total.id, &total};
            }
            place.total->coreSeconds += share.cores * b->seconds;
        }
        seconds += b->seconds;
    }

    // Equal core-seconds keep the owner met first.
    const OrderedMap<Total>::Entry* best = nullptr;
    for (const auto& entry : totals) {
        if (!best || entry.second.coreSeconds > best->second.coreSeconds) best = &entry;
    }
    if (best) {
        OwnerShare leader;
        leader.id = best->first;
        leader.name = best->second.name;
        // Records that cover no time give no mean: the leader then shows 0 cores rather than not-a-number.
        const double mean = best->second.coreSeconds / seconds;
        leader.cores = (seconds > 0 && std::isfinite(mean)) ? mean : 0;
        stretch.leader = std::move(leader);
    }
    return stretch;
}

}  // namespace

std::vector<BusyStretch> Baselines::stretches(const std::vector<Bucket>& buckets, double threshold) {
    std::vector<const Bucket*> sorted;
    sorted.reserve(buckets.size());
    for (const Bucket& b : buckets) sorted.push_back(&b);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Bucket* a, const Bucket* b) { return a->start < b->start; });

    std::vector<BusyStretch> result;
    std::vector<const Bucket*> run;
    auto closeRun = [&] {
        if (run.empty()) return;
        result.push_back(close(run));
        run.clear();
    };
    for (const Bucket* b : sorted) {
        if (!run.empty() && b->start.since(run.back()->start) > maxGap) closeRun();
        if (b->cores >= threshold) {
            run.push_back(b);
        } else {
            closeRun();  // below the threshold, or not a number
        }
    }
    closeRun();
    return result;
}

}  // namespace kestrovane

std::size_t std::hash<kestrovane::BusyStretch>::operator()(const kestrovane::BusyStretch& s) const noexcept {
    return kestrovane::hashFields(s.start.secondsSince1970, s.end.secondsSince1970, s.leader, s.summary);
}
