#include "Core/History/Changes.h"

#include <algorithm>
#include <cmath>

#include "Core/Support/Hashing.h"
#include "Core/Support/OrderedMap.h"

namespace kestrovane {

namespace {

constexpr double window = 2592000;        // 30 days of history looked at
constexpr double beforeWindow = 1209600;  // 14 days before a switch compared with the time since
constexpr double minSeconds = 120;        // shorter records are too noisy to count as samples
constexpr std::size_t minSamples = 12;    // on each side of the switch
constexpr std::size_t minDays = 2;        // distinct calendar days on each side

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The history keys of the macOS kernel and of system processes, which change with macOS rather than with a
// version of their own.
bool partOfMacOS(std::string_view key) { return key == "kernel" || startsWith(key, "kb:") || startsWith(key, "proc:"); }

struct Mean {
    double sum = 0;
    std::size_t count = 0;
    void add(double v) {
        sum += v;
        ++count;
    }
    std::optional<double> value() const {
        if (count == 0) return std::nullopt;
        return sum / static_cast<double>(count);
    }
};

// x >= y, forgiving the rounding of a mean over many records: 144 records a day of 0.6 cores sum to a mean a few
// units in the last place above 0.6, which must still count as exactly 0.6 times 1.0.
bool atLeast(double x, double y) {
    const double scale = std::max({1.0, std::abs(x), std::abs(y)});
    return x >= y - 1e-9 * scale;
}

}  // namespace

namespace {

// The last switch among points in time order, `read` giving each point's date and version (absent: passed over).
template <class Points, class Read>
std::optional<Changes::Switch> lastSwitchOf(const Points& points, Read read) {
    std::optional<std::string_view> previous;
    std::optional<std::string_view> from;
    std::optional<std::pair<Date, std::string_view>> at;
    for (const auto& point : points) {
        const auto [date, version] = read(point);
        if (!version) continue;
        if (previous && *previous != *version) {
            from = previous;
            at.emplace(date, *version);
        }
        previous = version;
    }
    if (!at) return std::nullopt;
    return Changes::Switch{std::string(*from), std::string(at->second), at->first};
}

}  // namespace

std::optional<Changes::Switch> Changes::lastSwitch(const std::vector<Point>& points) {
    return lastSwitchOf(points, [](const Point& point) { return point; });
}

std::vector<OwnerChange> Changes::detect(const std::vector<Bucket>& buckets, Date now, const Calendar& calendar) {
    std::vector<const Bucket*> recent;
    recent.reserve(buckets.size());
    for (const Bucket& b : buckets) {
        if (now.since(b.start) <= window) recent.push_back(&b);
    }
    std::stable_sort(recent.begin(), recent.end(), [](const Bucket* a, const Bucket* b) { return a->start < b->start; });
    Collector collector(now, calendar);
    for (const Bucket* b : recent) collector.add(*b);
    return collector.changes();
}

Changes::Collector::Collector(Date now, const Calendar& calendar) : now_(now), days_(calendar) {
    // Room for a month of slots of 16 owners: memory reserved and never used costs nothing.
    constexpr std::size_t slots = 4321;
    records_.reserve(slots);
    samples_.reserve(slots * 16);
    next_.reserve(slots * 16);
}

std::uint32_t Changes::Collector::text(std::string_view value) {
    const auto found = textNumbers_.find(value);
    if (found != textNumbers_.end()) return found->second;
    // A month of records holds a few dozen texts; past what a sample can number, the last one stands for the rest.
    if (texts_.size() >= textMask - 1) return textMask - 2;
    const auto number = static_cast<std::uint32_t>(texts_.size());
    texts_.emplace_back(value);
    textNumbers_.emplace(texts_.back().view(), number);  // the view of the text's own storage, which never moves
    return number;
}

void Changes::Collector::add(const Bucket& b) {
    if (!(now_.since(b.start) <= window)) return;
    const auto r = static_cast<std::uint32_t>(records_.size());
    Record record;
    record.start = b.start.secondsSince1970;
    if (b.os) {
        record.os = text(b.os->view());
        os_.add(record.os, record.start);
    }
    const bool counted = b.seconds >= minSeconds;  // also a length that is not a number
    if (counted) record.day = days_.startOfDay(b.start).secondsSince1970;
    records_.push_back(record);
    if (!counted) return;

    // A record mostly lists its owners in the places the one before did: the owner there is tried before the map.
    if (lastPlaces_.size() < b.owners.size()) lastPlaces_.resize(b.owners.size(), noText);
    for (std::size_t i = 0; i < b.owners.size(); ++i) {
        const OwnerShare& share = b.owners[i];
        const std::string_view id = share.id.view();
        std::uint32_t& place = lastPlaces_[i];
        if (place == noText || owners_[place].key != id) {
            auto [number, fresh] = numbers_.at(id);
            if (fresh) {
                number = static_cast<std::uint32_t>(owners_.size());
                Owner made;
                made.key = std::string(id);
                made.name = share.name;
                made.macOS = partOfMacOS(id);
                owners_.push_back(std::move(made));
            }
            place = number;
        }
        Owner& owner = owners_[place];
        if (!owner.name.sameCopy(share.name)) owner.name = share.name;
        Sample sample;
        sample.cores = share.cores;
        sample.record = r;
        if (share.watts) {
            sample.watts = *share.watts;
            sample.hasWatts = true;
        }
        if (share.version) {
            const std::string_view version = share.version->view();
            if (owner.versions.last == noText || owner.lastVersionText != version) {
                owner.versions.add(text(version), record.start);
                owner.lastVersionText = texts_[owner.versions.last].view();
            }
        }
        std::uint32_t k = free_;
        if (k != noText) {
            free_ = next_[k];
            samples_[k] = sample;
            next_[k] = noText;
        } else {
            k = static_cast<std::uint32_t>(samples_.size());
            samples_.push_back(sample);
            next_.push_back(noText);
        }
        if (owner.last != noText) next_[owner.last] = k;
        if (owner.first == noText) owner.first = k;
        owner.last = k;
        forgetOld(owner, record.start);
    }
}

void Changes::Collector::forgetOld(Owner& owner, double now) {
    // Records come in time order, so any switch still to come is no earlier than `now`, and the days listed end
    // no earlier: a sample more than the 14 days before the earliest switch that can still be compared cannot
    // count. A day more is kept, so that no rounding of the window's edge can matter.
    double earliest = now;
    if (owner.versions.switched) earliest = std::min(earliest, owner.versions.at);
    if (owner.macOS && os_.switched) earliest = std::min(earliest, os_.at);
    const double before = earliest - beforeWindow - 86400;
    if (!std::isfinite(before)) return;
    while (owner.first != owner.last && records_[samples_[owner.first].record].start < before) {
        const std::uint32_t gone = owner.first;
        owner.first = next_[gone];
        next_[gone] = free_;
        free_ = gone;
    }
}

std::optional<OwnerChange> Changes::Collector::compare(const Owner& owner, const std::vector<std::uint32_t>& samples,
                                                       Date switchDate, const OwnerChange::Cause& cause) const {
    const double s = switchDate.secondsSince1970;
    Mean before, after, beforeWatts, afterWatts;
    std::size_t beforeDays = 0, afterDays = 0;
    std::optional<double> lastBeforeDay, lastAfterDay;
    // Samples come in time order, so their days never go back: a new day is a change of day.
    for (const std::uint32_t k : samples) {
        const Sample& sample = samples_[k];
        const Record& record = records_[sample.record];
        if (record.start < s) {
            if (!(s - record.start <= beforeWindow)) continue;
            before.add(sample.cores);
            if (sample.hasWatts) beforeWatts.add(sample.watts);
            if (lastBeforeDay != record.day) ++beforeDays;
            lastBeforeDay = record.day;
        } else {
            after.add(sample.cores);
            if (sample.hasWatts) afterWatts.add(sample.watts);
            if (lastAfterDay != record.day) ++afterDays;
            lastAfterDay = record.day;
        }
    }
    if (before.count < minSamples || after.count < minSamples || beforeDays < minDays || afterDays < minDays) {
        return std::nullopt;
    }
    const double b = *before.value();
    const double a = *after.value();
    const bool heavier = atLeast(a, 1.8 * b) && atLeast(a - b, 0.1);
    const bool lighter = atLeast(0.6 * b, a) && atLeast(b - a, 0.1);
    if (!heavier && !lighter) return std::nullopt;

    OwnerChange change;
    change.key = owner.key;
    change.name = owner.name;
    change.cause = cause;
    change.since = switchDate;
    change.before = b;
    change.after = a;
    change.beforeWatts = beforeWatts.value();
    change.afterWatts = afterWatts.value();

    const double from = records_[samples_[samples.back()].record].start - beforeWindow;
    std::vector<Mean> dayMeans;
    for (const std::uint32_t k : samples) {
        const Sample& sample = samples_[k];
        const Record& record = records_[sample.record];
        if (!(record.start >= from)) continue;
        // Samples come in time order, so each day's samples come together.
        if (change.days.empty() || change.days.back().day.secondsSince1970 != record.day) {
            change.days.push_back({Date{record.day}, 0, false});
            dayMeans.emplace_back();
        }
        dayMeans.back().add(sample.cores);
        change.days.back().after = change.days.back().after || record.start >= s;
    }
    for (std::size_t i = 0; i < change.days.size(); ++i) change.days[i].cores = dayMeans[i].value().value_or(0);
    std::stable_sort(change.days.begin(), change.days.end(),
                     [](const OwnerChange::Day& x, const OwnerChange::Day& y) { return x.day < y.day; });
    return change;
}

std::vector<OwnerChange> Changes::Collector::changes() const {
    const auto textOf = [&](std::uint32_t number) { return std::string(texts_[number].view()); };

    std::vector<OwnerChange> found;
    std::vector<std::uint32_t> owned;
    for (std::size_t o = 0; o < owners_.size(); ++o) {
        const Owner& owner = owners_[o];
        owned.clear();
        for (std::uint32_t k = owner.first; k != noText; k = next_[k]) owned.push_back(k);
        if (owner.versions.switched) {
            const Seen& update = owner.versions;
            if (auto change = compare(owner, owned, Date{update.at},
                                      OwnerChange::Cause::update(textOf(update.from), textOf(update.to)))) {
                found.push_back(std::move(*change));
                continue;
            }
        }
        if (!owner.macOS || !os_.switched) continue;
        if (auto change =
                compare(owner, owned, Date{os_.at}, OwnerChange::Cause::macOS(textOf(os_.from), textOf(os_.to)))) {
            found.push_back(std::move(*change));
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const OwnerChange& a, const OwnerChange& b) {
        return std::abs(a.after - a.before) > std::abs(b.after - b.before);
    });
    return found;
}

}  // namespace kestrovane

std::size_t std::hash<kestrovane::OwnerChange::Cause>::operator()(const kestrovane::OwnerChange::Cause& c) const noexcept {
    return kestrovane::hashFields(static_cast<int>(c.kind), c.from, c.to);
}

std::size_t std::hash<kestrovane::OwnerChange::Day>::operator()(const kestrovane::OwnerChange::Day& d) const noexcept {
    return kestrovane::hashFields(d.day.secondsSince1970, d.cores, d.after);
}

std::size_t std::hash<kestrovane::OwnerChange>::operator()(const kestrovane::OwnerChange& c) const noexcept {
    return kestrovane::hashFields(c.key, c.name, c.cause, c.since.secondsSince1970, c.before, c.after, c.beforeWatts,
                                  c.afterWatts, c.days);
}
