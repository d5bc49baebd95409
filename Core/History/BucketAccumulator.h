#pragma once
// Folds history records, in time order, into slots of a fixed length: values become seconds-weighted means over
// the time in which they were present, peaks become maxima, byte and second counts add up, and the owner,
// memory and network lists are merged per owner. Used by one thread at a time.
#include <array>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Core/History/Bucket.h"

namespace kestrovane {

class BucketAccumulator {
public:
    explicit BucketAccumulator(double length) : length_(length) {}

    double length() const { return length_; }
    // The start of the slot that holds this moment.
    Date slot(Date date) const;
    // Folds the bucket in; when it opens another slot, gives the finished record of the previous one.
    std::optional<Bucket> add(const Bucket& bucket);
    // The summary of the slot being filled; absent when it is empty or covers no time.
    std::optional<Bucket> current() const;
    // The same, after which the accumulator is empty.
    std::optional<Bucket> finish();
    // The summary of a slot that holds this one record: the same as adding it alone and taking current(),
    // made from the record's own storage (a compacted history holds one record per slot).
    static std::optional<Bucket> single(Bucket&& bucket, double length);

private:
    // The averaged fields; each keeps the sum of value x seconds and the seconds in which it was present.
    enum Metric { cores, chip, system, cpu, gpu, mem, temp, used, avail, swap, metricCount };
    struct Sum {
        double weighted = 0;
        double seconds = 0;
    };
    struct OwnerSum {
        SharedText name;
        double cores = 0;
        double watts = 0;
        bool hasWatts = false;
        std::optional<SharedText> version;  // the latest known labels
        std::optional<SharedText> project;
    };
    struct HolderSum {
        SharedText name;
        double bytes = 0;
    };
    struct NetSum {
        SharedText name;
        double down = 0;
        double up = 0;
    };
    // Per-owner sums in the order owners first came (so equal values keep a stable order). Entries are reused
    // from slot to slot; keys and names are the records' own shared texts.
    template <class V>
    class Table {
    public:
        // The entry for the key; `fresh` tells whether it was just made (its value then holds stale data that the
        // caller overwrites). `hint` is where the key is likely held: the records of one slot list their owners
        // in the same order.
        V& at(const SharedText& key, std::size_t hint, bool& fresh);
        void clear() {
            used_ = 0;
            index_.clear();
        }
        std::size_t size() const { return used_; }
        const SharedText& key(std::size_t i) const { return entries_[i].first; }
        const V& value(std::size_t i) const { return entries_[i].second; }

    private:
        static constexpr std::size_t linearLimit = 32;  // beyond this many owners, look up by hash
        std::deque<std::pair<SharedText, V>> entries_;  // a deque never moves its elements: index_ views stay valid
        std::size_t used_ = 0;
        std::unordered_map<std::string_view, std::size_t> index_;  // views of keys in entries_, when large
    };

    void reset();
    std::optional<double> average(Metric metric) const;

    double length_;
    std::optional<Date> start_;
    double seconds_ = 0;
    std::array<Sum, metricCount> sums_{};
    double peak_ = 0;
    std::optional<double> peakTemp_;
    int thermal_ = 0;
    Table<OwnerSum> owners_;
    std::optional<SharedText> os_;
    std::optional<double> tight_;
    std::optional<double> swappedOut_;
    Table<HolderSum> holders_;
    double holderSeconds_ = 0;
    std::optional<double> netDown_;
    std::optional<double> netUp_;
    Table<NetSum> netOwners_;
};

}  // namespace kestrovane
