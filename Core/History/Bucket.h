#pragma once
// The one record of the history: the summary of one measurement, of one fixed time slot into which several
// measurements were folded, or of a merged stretch. One JSON object per line of "history.jsonl"; the key names
// and their order are a stored format that earlier files rely on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/Support/Date.h"
#include "Core/Support/JsonForms.h"
#include "Core/Support/SharedText.h"

namespace kestrovane {

struct Report;

// One owner's CPU and power in a record.
// Texts are shared between the records of one load (SharedText reads like a const std::string).
struct OwnerShare {
    SharedText id;                         // the owner's history key
    SharedText name;                       // the owner's cause name
    double cores = 0;
    std::optional<double> watts;           // present only when one of its processes reported power
    std::optional<SharedText> version;     // app version label
    std::optional<SharedText> project;     // project folder, home written as "~"

    bool operator==(const OwnerShare&) const = default;
};

// One owner's memory in a record.
struct MemoryShare {
    SharedText id;
    SharedText name;
    double bytes = 0;

    MemoryShare() = default;
    MemoryShare(SharedText id, SharedText name, double bytes)
        : id(std::move(id)), name(std::move(name)), bytes(bytes) {}
    bool operator==(const MemoryShare&) const = default;
};

// One owner's network bytes in a record.
struct NetShare {
    SharedText id;
    SharedText name;
    double down = 0;  // bytes received
    double up = 0;    // bytes sent

    NetShare() = default;
    NetShare(SharedText id, SharedText name, double down, double up)
        : id(std::move(id)), name(std::move(name)), down(down), up(up) {}
    double total() const { return down + up; }
    bool operator==(const NetShare&) const = default;
};

struct Bucket {
    Date start;                                  // the measurement's moment, or the start of a folded slot
    double seconds = 0;                          // time covered
    double cores = 0;                            // busy cores (seconds-weighted mean when folded)
    double peakCores = 0;
    std::optional<double> chipWatts;             // CPU + GPU + neural engine + memory
    std::optional<double> systemWatts;           // whole machine, when the machine reports it
    std::optional<double> cpuWatts;
    std::optional<double> gpuWatts;
    std::optional<double> memoryWatts;
    std::optional<double> temperature;           // mean CPU temperature, degrees Celsius
    std::optional<double> peakTemperature;
    std::optional<double> memoryUsed;            // bytes, as the caller measured them
    int thermal = 0;                             // 0 nominal ... 3 critical; the highest seen when folded
    std::vector<OwnerShare> owners;              // busiest first, at most 16
    std::optional<SharedText> os;
    std::optional<double> memoryAvailable;       // percent
    std::optional<double> memoryTightSeconds;    // seconds under memory pressure; absent when pressure was unknown
    std::optional<double> swapUsed;              // bytes
    std::optional<double> swappedOut;            // bytes written to swap during the covered time
    std::optional<std::vector<MemoryShare>> memory;
    std::optional<double> netDown;               // bytes on the active interface
    std::optional<double> netUp;
    std::optional<std::vector<NetShare>> network;

    Bucket() = default;
    // The record of one reading (defined with the report code). `memoryUsed` is the caller's own measure.
    Bucket(const Report& report, std::optional<std::uint64_t> memoryUsed);

    bool operator==(const Bucket&) const = default;

    // Identity in lists and tables.
    Date id() const { return start; }
    // The whole-machine figure when it is not below the chip sum, else the chip sum.
    std::optional<double> watts() const;
    // Whether watts() is the whole-machine figure.
    bool wholeMac() const;
    // Cores not claimed by any owner share, never below 0.
    double rest() const;
    // The cores of the first owner share with this id; 0 when there is none.
    double coresOf(std::string_view ownerId) const;

    // The stored JSON form: keys in field order, absent fields left out.
    json::Stored toJSON() const;
    // One compact line without the line feed; absent when a number is not finite (it could not be read back).
    std::optional<std::string> line() const;
    // Reads one record; absent when a required key is missing, a key has the wrong type, or a number is not
    // finite or so large that folding it could overflow (foldable()). Unknown keys are ignored; null reads as
    // absent. Lines are read by BucketReader; this reads a document already parsed.
    static std::optional<Bucket> fromJSON(const json::Stored& object);
    static std::optional<Bucket> parseLine(std::string_view text);
    // The same into a record read before, reusing its lists; false when the line is not a record (`into` then
    // holds parts of it).
    static bool parseLine(std::string_view text, Bucket& into);
    // The same reading done by the general JSON library alone (the reference for the quick reader).
    static std::optional<Bucket> parseLineWithLibrary(std::string_view text);
    // Whether every value, weighted by the seconds it covers, stays far enough from overflow that the sums of a
    // fold stay finite (no more than 1e300 in size), and the lengths of time it gives could be real (no more
    // than the 30 days a history keeps).
    bool foldable() const;

    // Folds a list sorted by start into slots of `length` seconds.
    static std::vector<Bucket> rollUp(const std::vector<Bucket>& buckets, double length);
    // Folds a list into one record dated `start`, or the first bucket's start; absent for an empty list or
    // when the buckets cover no time.
    static std::optional<Bucket> merge(const std::vector<Bucket>& buckets, std::optional<Date> start = std::nullopt);

    // The bounds of the kept lists, one home for each: the roll-up (BucketAccumulator) applies them too.
    static constexpr double minOwnerCores = 0.01;          // an owner share below this is not kept
    static constexpr std::size_t firstOwners = 8;          // owners kept in any case
    static constexpr std::size_t moreOwnersWithProject = 8;  // then up to this many more that have a project
    static constexpr double minMemoryBytes = 104857600;    // 100 MiB
    static constexpr std::size_t maxMemory = 6;
    static constexpr double minNetworkBytes = 50000;       // down + up
    static constexpr std::size_t maxNetwork = 12;

    // Owners: a list of more than 8 keeps its first 8 and then up to 8 more that have a project.
    static std::vector<OwnerShare> keep(std::vector<OwnerShare> owners);
    // Memory: holders of at least 100 MiB, largest first, at most 6.
    static std::vector<MemoryShare> keepMemory(std::vector<MemoryShare> memory);
    // Network: owners of at least 50,000 bytes in total, largest first, at most 12.
    static std::vector<NetShare> keepNetwork(std::vector<NetShare> network);

    // The rules themselves, for lists of anything: `hasProject(item)` and `size(item)` read an entry.
    template <class T, class HasProject>
    static void keepOwners(std::vector<T>& list, HasProject hasProject);
    template <class T, class Size>
    static void keepLargest(std::vector<T>& list, Size size, double least, std::size_t most);
};

template <class T, class HasProject>
void Bucket::keepOwners(std::vector<T>& list, HasProject hasProject) {
    if (list.size() <= firstOwners) return;
    auto kept = list.begin() + static_cast<std::ptrdiff_t>(firstOwners);
    std::size_t extra = 0;
    for (auto it = kept; it != list.end() && extra < moreOwnersWithProject; ++it) {
        if (!hasProject(*it)) continue;
        if (it != kept) *kept = std::move(*it);
        ++kept;
        ++extra;
    }
    list.erase(kept, list.end());
}

template <class T, class Size>
void Bucket::keepLargest(std::vector<T>& list, Size size, double least, std::size_t most) {
    std::erase_if(list, [&](const T& item) { return !(size(item) >= least); });  // also drops NaN
    // Lists read back from history are mostly in this order already: a sort would only allocate and copy.
    const auto larger = [&](const T& a, const T& b) { return size(a) > size(b); };
    if (!std::is_sorted(list.begin(), list.end(), larger)) std::stable_sort(list.begin(), list.end(), larger);
    if (list.size() > most) list.resize(most);
}

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::OwnerShare> {
    std::size_t operator()(const kestrovane::OwnerShare& s) const noexcept;
};
template <>
struct std::hash<kestrovane::MemoryShare> {
    std::size_t operator()(const kestrovane::MemoryShare& s) const noexcept;
};
template <>
struct std::hash<kestrovane::NetShare> {
    std::size_t operator()(const kestrovane::NetShare& s) const noexcept;
};
template <>
struct std::hash<kestrovane::Bucket> {
    std::size_t operator()(const kestrovane::Bucket& b) const noexcept;
};
