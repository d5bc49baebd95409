#include "Core/History/BucketAccumulator.h"

#include <algorithm>
#include <cmath>

namespace kestrovane {

namespace {

void addTo(std::optional<double>& total, const std::optional<double>& value) {
    if (value) total = total.value_or(0.0) + *value;
}

}  // namespace

template <class V>
V& BucketAccumulator::Table<V>::at(const SharedText& key, std::size_t hint, bool& fresh) {
    // The place the key is likely held is tried first, as the same copy or as an equal text (records made apart,
    // not read by one reader, hold equal texts in copies of their own).
    if (hint < used_ && (entries_[hint].first.sameCopy(key) || entries_[hint].first.view() == key.view())) {
        fresh = false;
        return entries_[hint].second;
    }
    if (used_ <= linearLimit) {
        // Texts read by one reader are one shared copy each: the same copy is looked for first, which spares
        // comparing the texts of every other owner; equal texts held in other copies are still found after.
        for (std::size_t i = 0; i < used_; ++i) {
            if (entries_[i].first.sameCopy(key)) {
                fresh = false;
                return entries_[i].second;
            }
        }
        for (std::size_t i = 0; i < used_; ++i) {
            if (entries_[i].first == key) {
                fresh = false;
                return entries_[i].second;
            }
        }
    } else if (auto it = index_.find(key.view()); it != index_.end()) {
        fresh = false;
        return entries_[it->second].second;
    }
    fresh = true;
    if (used_ == entries_.size()) entries_.emplace_back();
    std::pair<SharedText, V>& entry = entries_[used_];
    entry.first = key;
    ++used_;
    if (used_ > linearLimit) {
        if (index_.empty()) {
            for (std::size_t i = 0; i < used_; ++i) index_.emplace(entries_[i].first.view(), i);
        } else {
            index_.emplace(entry.first.view(), used_ - 1);
        }
    }
    return entry.second;
}

Date BucketAccumulator::slot(Date date) const {
    return Date::fromSecondsSince1970(std::floor(date.secondsSince1970 / length_) * length_);
}

void BucketAccumulator::reset() {
    start_.reset();
    seconds_ = 0;
    sums_ = {};
    peak_ = 0;
    peakTemp_.reset();
    thermal_ = 0;
    owners_.clear();
    os_.reset();
    tight_.reset();
    swappedOut_.reset();
    holders_.clear();
    holderSeconds_ = 0;
    netDown_.reset();
    netUp_.reset();
    netOwners_.clear();
}

std::optional<Bucket> BucketAccumulator::add(const Bucket& b) {
    const double w = b.seconds;
    const Date s = slot(b.start);
    std::optional<Bucket> finished;
    if (start_ && *start_ != s) {
        // Any other slot, also an earlier one, closes the slot being filled.
        finished = current();
        reset();
    }
    if (!start_) start_ = s;
    seconds_ += w;

    auto sum = [&](Metric metric, const std::optional<double>& value) {
        if (!value) return;
        sums_[metric].weighted += *value * w;
        sums_[metric].seconds += w;
    };
    sum(cores, b.cores);
    sum(chip, b.chipWatts);
    sum(system, b.systemWatts);
    sum(cpu, b.cpuWatts);
    sum(gpu, b.gpuWatts);
    sum(mem, b.memoryWatts);
    sum(temp, b.temperature);
    sum(used, b.memoryUsed);
    sum(avail, b.memoryAvailable);
    sum(swap, b.swapUsed);

    addTo(tight_, b.memoryTightSeconds);
    addTo(swappedOut_, b.swappedOut);

    if (b.memory) {
        holderSeconds_ += w;
        for (std::size_t i = 0; i < b.memory->size(); ++i) {
            const MemoryShare& m = (*b.memory)[i];
            bool fresh = false;
            HolderSum& entry = holders_.at(m.id, i, fresh);
            if (fresh) {
                entry.name = m.name;  // the first name seen stays
                entry.bytes = 0;
            }
            entry.bytes += m.bytes * w;
        }
    }

    addTo(netDown_, b.netDown);
    addTo(netUp_, b.netUp);
    if (b.network) {
        for (std::size_t i = 0; i < b.network->size(); ++i) {
            const NetShare& n = (*b.network)[i];
            bool fresh = false;
            NetSum& entry = netOwners_.at(n.id, i, fresh);
            if (fresh) {
                entry.name = n.name;
                entry.down = 0;
                entry.up = 0;
            }
            entry.down += n.down;
            entry.up += n.up;
        }
    }

    peak_ = std::max(peak_, b.peakCores);
    if (auto p = b.peakTemperature ? b.peakTemperature : b.temperature) {
        peakTemp_ = std::max(peakTemp_.value_or(*p), *p);
    }
    thermal_ = std::max(thermal_, b.thermal);
    if (b.os && !(os_ && os_->sameCopy(*b.os))) os_ = b.os;

    for (std::size_t i = 0; i < b.owners.size(); ++i) {
        const OwnerShare& o = b.owners[i];
        bool fresh = false;
        OwnerSum& entry = owners_.at(o.id, i, fresh);
        if (fresh) {
            entry.name = o.name;  // the first name seen stays
            entry.cores = 0;
            entry.watts = 0;
            entry.hasWatts = false;
            entry.version.reset();
            entry.project.reset();
        }
        entry.cores += o.cores * w;
        if (o.watts) {
            entry.watts += *o.watts * w;
            entry.hasWatts = true;
        }
        // The labels of one owner are the same copy line after line: only a new one is taken.
        if (o.version && !(entry.version && entry.version->sameCopy(*o.version))) entry.version = o.version;
        if (o.project && !(entry.project && entry.project->sameCopy(*o.project))) entry.project = o.project;
    }
    return finished;
}

std::optional<double> BucketAccumulator::average(Metric metric) const {
    const Sum& s = sums_[metric];
    if (!(s.seconds > 0)) return std::nullopt;
    return s.weighted / s.seconds;
}

std::optional<Bucket> BucketAccumulator::current() const {
    if (!start_ || !(seconds_ > 0)) return std::nullopt;

    // Owners: the means over the whole slot, kept by the rules of Bucket::keep. Only the kept ones are built.
    struct Ranked {
        double value;
        std::size_t index;
    };
    auto value = [](const Ranked& r) { return r.value; };
    constexpr auto unbounded = static_cast<std::size_t>(-1);
    std::vector<Ranked> ranked;
    ranked.reserve(owners_.size());
    for (std::size_t i = 0; i < owners_.size(); ++i) ranked.push_back({owners_.value(i).cores / seconds_, i});
    Bucket::keepLargest(ranked, value, Bucket::minOwnerCores, unbounded);
    Bucket::keepOwners(ranked, [&](const Ranked& r) { return owners_.value(r.index).project.has_value(); });
    std::vector<OwnerShare> owners;
    owners.reserve(ranked.size());
    for (const Ranked& r : ranked) {
        const OwnerSum& sum = owners_.value(r.index);
        OwnerShare share;
        share.id = owners_.key(r.index);
        share.name = sum.name;
        share.cores = r.value;
        if (sum.hasWatts) share.watts = sum.watts / seconds_;
        share.version = sum.version;
        share.project = sum.project;
        owners.push_back(std::move(share));
    }

    Bucket b;
    b.start = *start_;
    b.seconds = seconds_;
    b.cores = average(cores).value_or(0.0);
    b.peakCores = peak_;
    b.chipWatts = average(chip);
    b.systemWatts = average(system);
    b.cpuWatts = average(cpu);
    b.gpuWatts = average(gpu);
    b.memoryWatts = average(mem);
    b.temperature = average(temp);
    b.peakTemperature = peakTemp_;
    b.memoryUsed = average(used);
    b.thermal = thermal_;
    b.owners = std::move(owners);
    b.os = os_;
    b.memoryAvailable = average(avail);
    b.memoryTightSeconds = tight_;
    b.swapUsed = average(swap);
    b.swappedOut = swappedOut_;
    b.netDown = netDown_;
    b.netUp = netUp_;

    // Memory: the mean over the time with memory lists, kept by the rule of Bucket::keepMemory.
    if (holderSeconds_ > 0) {
        ranked.clear();
        for (std::size_t i = 0; i < holders_.size(); ++i) ranked.push_back({holders_.value(i).bytes / holderSeconds_, i});
        Bucket::keepLargest(ranked, value, Bucket::minMemoryBytes, Bucket::maxMemory);
        std::vector<MemoryShare> memory;
        memory.reserve(ranked.size());
        for (const Ranked& r : ranked) memory.emplace_back(holders_.key(r.index), holders_.value(r.index).name, r.value);
        b.memory = std::move(memory);
    }
    // Network: the sums, kept by the rule of Bucket::keepNetwork.
    if (netDown_ || netUp_) {
        ranked.clear();
        for (std::size_t i = 0; i < netOwners_.size(); ++i) {
            const NetSum& sum = netOwners_.value(i);
            ranked.push_back({sum.down + sum.up, i});
        }
        Bucket::keepLargest(ranked, value, Bucket::minNetworkBytes, Bucket::maxNetwork);
        std::vector<NetShare> network;
        network.reserve(ranked.size());
        for (const Ranked& r : ranked) {
            const NetSum& sum = netOwners_.value(r.index);
            network.emplace_back(netOwners_.key(r.index), sum.name, sum.down, sum.up);
        }
        b.network = std::move(network);
    }
    return b;
}

std::optional<Bucket> BucketAccumulator::finish() {
    auto summary = current();
    reset();
    return summary;
}

namespace {

template <class T>
bool idsAreUnique(const std::vector<T>& list) {
    // Ids mostly differ in their length or last byte (numbered names), which is checked before the whole text.
    const auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && (a.empty() || a.back() == b.back()) && a == b;
    };
    for (std::size_t i = 1; i < list.size(); ++i) {
        const std::string_view id = list[i].id.view();
        for (std::size_t j = 0; j < i; ++j) {
            if (same(id, list[j].id.view())) return false;
        }
    }
    return true;
}

// A mean over one record, computed as add() and current() compute it, so both give the same bits.
double alone(double value, double seconds) { return (0.0 + value * seconds) / (0.0 + seconds); }

void alone(std::optional<double>& value, double seconds) {
    if (value) *value = alone(*value, seconds);
}

}  // namespace

std::optional<Bucket> BucketAccumulator::single(Bucket&& b, double length) {
    const bool unique = idsAreUnique(b.owners) && (!b.memory || idsAreUnique(*b.memory)) &&
                        (!b.network || idsAreUnique(*b.network));
    if (!unique) {
        // Owners named twice are merged: the general fold does that.
        BucketAccumulator accumulator(length);
        accumulator.add(b);
        return accumulator.current();
    }
    const double w = b.seconds;
    if (!(w > 0)) return std::nullopt;
    const BucketAccumulator probe(length);
    b.start = probe.slot(b.start);
    b.seconds = 0.0 + w;
    if (!b.peakTemperature) b.peakTemperature = b.temperature;  // before the mean replaces it
    b.cores = alone(b.cores, w);
    alone(b.chipWatts, w);
    alone(b.systemWatts, w);
    alone(b.cpuWatts, w);
    alone(b.gpuWatts, w);
    alone(b.memoryWatts, w);
    alone(b.temperature, w);
    alone(b.memoryUsed, w);
    alone(b.memoryAvailable, w);
    alone(b.swapUsed, w);
    b.peakCores = std::max(0.0, b.peakCores);
    b.thermal = std::max(0, b.thermal);
    auto counted = [](std::optional<double>& v) {
        if (v) *v = 0.0 + *v;
    };
    counted(b.memoryTightSeconds);
    counted(b.swappedOut);
    counted(b.netDown);
    counted(b.netUp);

    // Owners: kept by the rules of Bucket::keep, busiest first.
    for (OwnerShare& o : b.owners) {
        o.cores = alone(o.cores, w);
        alone(o.watts, w);
    }
    Bucket::keepLargest(b.owners, [](const OwnerShare& o) { return o.cores; }, Bucket::minOwnerCores,
                        static_cast<std::size_t>(-1));
    b.owners = Bucket::keep(std::move(b.owners));
    if (b.memory) {
        for (MemoryShare& m : *b.memory) m.bytes = alone(m.bytes, w);
        b.memory = Bucket::keepMemory(std::move(*b.memory));
    }
    if (b.netDown || b.netUp) {
        if (!b.network) b.network.emplace();
        for (NetShare& n : *b.network) {
            n.down = 0.0 + n.down;
            n.up = 0.0 + n.up;
        }
        b.network = Bucket::keepNetwork(std::move(*b.network));
    } else {
        b.network.reset();
    }
    return std::move(b);
}

std::vector<Bucket> Bucket::rollUp(const std::vector<Bucket>& buckets, double length) {
    BucketAccumulator accumulator(length);
    std::vector<Bucket> out;
    for (const Bucket& b : buckets) {
        if (auto finished = accumulator.add(b)) out.push_back(std::move(*finished));
    }
    if (auto last = accumulator.current()) out.push_back(std::move(*last));
    return out;
}

std::optional<Bucket> Bucket::merge(const std::vector<Bucket>& buckets, std::optional<Date> start) {
    if (buckets.empty()) return std::nullopt;
    // One slot wide enough for every date from 1970 to the far future.
    BucketAccumulator accumulator(1e12);
    for (const Bucket& b : buckets) accumulator.add(b);
    auto merged = accumulator.current();
    if (!merged) return std::nullopt;
    merged->start = start.value_or(buckets.front().start);
    return merged;
}

}  // namespace kestrovane
