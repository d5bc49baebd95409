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

std::optional<Changes::Switch> Changes::lastSwitch(const std::vector<Point>& points) {
    std::optional<std::string_view> previous;
    std::optional<std::string_view> from;
    const Point* at = nullptr;
    for (const Point& point : points) {
        if (!point.second) continue;
        if (previous && *previous != *point.second) {
            from = previous;
            at = &point;
        }
        previous = point.second;
    }
    if (!at) return std::nullopt;
    return Switch{std::string(*from), std::string(*at->second), at->first};
}

std::optional<OwnerChange> Changes::compare(const std::string& key, std::span<const Sample> samples,
                                            Date switchDate, const OwnerChange::Cause& cause) {
    const double s = switchDate.secondsSince1970;
    Mean before, after, beforeWatts, afterWatts;
    std::size_t beforeDays = 0, afterDays = 0;
    std::optional<double> lastBeforeDay, lastAfterDay;
    // Samples come in time order, so their days never go back: a new day is a change of day.
    for (const Sample& sample : samples) {
        const double start = sample.bucket->start.secondsSince1970;
        if (start < s) {
            if (!(s - start <= beforeWindow)) continue;
            before.add(sample.share->cores);
            if (sample.share->watts) beforeWatts.add(*sample.share->watts);
            if (lastBeforeDay != sample.day) ++beforeDays;
            lastBeforeDay = sample.day;
        } else {
            after.add(sample.share->cores);
            if (sample.share->watts) afterWatts.add(*sample.share->watts);
            if (lastAfterDay != sample.day) ++afterDays;
            lastAfterDay = sample.day;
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
    change.key = key;
    change.name = samples.back().share->name;
    change.cause = cause;
    change.since = switchDate;
    change.before = b;
    change.after = a;
    change.beforeWatts = beforeWatts.value();
    change.afterWatts = afterWatts.value();

    const double from = samples.back().bucket->start.secondsSince1970 - beforeWindow;
    std::vector<Mean> dayMeans;
    for (const Sample& sample : samples) {
        if (!(sample.bucket->start.secondsSince1970 >= from)) continue;
        // Samples come in time order, so each day's samples come together.
        if (change.days.empty() || change.days.back().day.secondsSince1970 != sample.day) {
            change.days.push_back({Date{sample.day}, 0, false});
            dayMeans.emplace_back();
        }
        dayMeans.back().add(sample.share->cores);
        change.days.back().after = change.days.back().after || sample.bucket->start.secondsSince1970 >= s;
    }
    for (std::size_t i = 0; i < change.days.size(); ++i) change.days[i].cores = dayMeans[i].value().value_or(0);
    std::stable_sort(change.days.begin(), change.days.end(),
                     [](const OwnerChange::Day& x, const OwnerChange::Day& y) { return x.day < y.day; });
    return change;
}

std::vector<OwnerChange> Changes::detect(const std::vector<Bucket>& buckets, Date now, const Calendar& calendar) {
    std::vector<const Bucket*> recent;
    recent.reserve(buckets.size());
    for (const Bucket& b : buckets) {
        if (now.since(b.start) <= window) recent.push_back(&b);
    }
    std::stable_sort(recent.begin(), recent.end(), [](const Bucket* a, const Bucket* b) { return a->start < b->start; });

    // Samples grouped by owner in first-seen order, each group in time order: gathered in one list and then
    // placed by owner in a second one, so a month of records costs two allocations rather than one growing list
    // per owner.
    Calendar::Days days(calendar);
    OrderedMap<std::size_t> owners;  // history key -> owner number
    std::vector<std::pair<std::size_t, Sample>> gathered;
    std::size_t shares = 0;
    for (const Bucket* b : recent) shares += b->owners.size();
    gathered.reserve(shares);
    std::vector<std::size_t> counts;
    for (const Bucket* b : recent) {
        if (!(b->seconds >= minSeconds)) continue;  // also a length that is not a number
        const double day = days.startOfDay(b->start).secondsSince1970;
        for (const OwnerShare& share : b->owners) {
            auto [number, fresh] = owners.at(share.id);
            if (fresh) {
                number = counts.size();
                counts.push_back(0);
            }
            ++counts[number];
            gathered.push_back({number, Sample{b, &share, day}});
        }
    }
    std::vector<std::size_t> offsets(counts.size() + 1, 0);
    for (std::size_t i = 0; i < counts.size(); ++i) offsets[i + 1] = offsets[i] + counts[i];
    std::vector<Sample> grouped(gathered.size());
    {
        std::vector<std::size_t> next(offsets.begin(), offsets.end() - 1);
        for (const auto& [number, sample] : gathered) grouped[next[number]++] = sample;
    }

    // The macOS switch is the same for every owner: found once, when an owner needs it.
    std::optional<std::optional<Switch>> macOSSwitch;
    std::vector<OwnerChange> found;
    std::vector<Point> points;
    for (const auto& [key, number] : owners) {
        const std::span<const Sample> owned(grouped.data() + offsets[number], counts[number]);
        points.clear();
        for (const Sample& sample : owned) {
            points.emplace_back(sample.bucket->start,
                                sample.share->version ? std::optional<std::string_view>(*sample.share->version)
                                                      : std::nullopt);
        }
        if (const auto update = lastSwitch(points)) {
            if (auto change = compare(key, owned, update->at, OwnerChange::Cause::update(update->from, update->to))) {
                found.push_back(std::move(*change));
                continue;
            }
        }
        if (!partOfMacOS(key)) continue;
        if (!macOSSwitch) {
            std::vector<Point> os;
            os.reserve(recent.size());
            for (const Bucket* b : recent) {
                os.emplace_back(b->start, b->os ? std::optional<std::string_view>(*b->os) : std::nullopt);
            }
            macOSSwitch = lastSwitch(os);
        }
        if (const auto& update = *macOSSwitch) {
            if (auto change = compare(key, owned, update->at, OwnerChange::Cause::macOS(update->from, update->to))) {
                found.push_back(std::move(*change));
            }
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
