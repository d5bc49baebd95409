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

std::optional<std::string_view> versionOf(const std::optional<SharedText>& text) {
    if (!text) return std::nullopt;
    return text->view();
}

}  // namespace

std::optional<Changes::Switch> Changes::lastSwitch(const std::vector<Point>& points) {
    return lastSwitchOf(points, [](const Point& point) { return point; });
}

std::optional<OwnerChange> Changes::compare(const std::string& key, const Records& records,
                                            std::span<const Sample> samples, Date switchDate,
                                            const OwnerChange::Cause& cause) {
    const double s = switchDate.secondsSince1970;
    Mean before, after, beforeWatts, afterWatts;
    std::size_t beforeDays = 0, afterDays = 0;
    std::optional<double> lastBeforeDay, lastAfterDay;
    // Samples come in time order, so their days never go back: a new day is a change of day.
    for (const Sample& sample : samples) {
        const double start = records.start(sample);
        const OwnerShare& share = records.share(sample);
        const double day = records.day(sample);
        if (start < s) {
            if (!(s - start <= beforeWindow)) continue;
            before.add(share.cores);
            if (share.watts) beforeWatts.add(*share.watts);
            if (lastBeforeDay != day) ++beforeDays;
            lastBeforeDay = day;
        } else {
            after.add(share.cores);
            if (share.watts) afterWatts.add(*share.watts);
            if (lastAfterDay != day) ++afterDays;
            lastAfterDay = day;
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
    change.name = records.share(samples.back()).name;
    change.cause = cause;
    change.since = switchDate;
    change.before = b;
    change.after = a;
    change.beforeWatts = beforeWatts.value();
    change.afterWatts = afterWatts.value();

    const double from = records.start(samples.back()) - beforeWindow;
    std::vector<Mean> dayMeans;
    for (const Sample& sample : samples) {
        const double start = records.start(sample);
        if (!(start >= from)) continue;
        const double day = records.day(sample);
        // Samples come in time order, so each day's samples come together.
        if (change.days.empty() || change.days.back().day.secondsSince1970 != day) {
            change.days.push_back({Date{day}, 0, false});
            dayMeans.emplace_back();
        }
        dayMeans.back().add(records.share(sample).cores);
        change.days.back().after = change.days.back().after || start >= s;
    }
    for (std::size_t i = 0; i < change.days.size(); ++i) change.days[i].cores = dayMeans[i].value().value_or(0);
    std::stable_sort(change.days.begin(), change.days.end(),
                     [](const OwnerChange::Day& x, const OwnerChange::Day& y) { return x.day < y.day; });
    return change;
}

std::vector<OwnerChange> Changes::detect(const std::vector<Bucket>& buckets, Date now, const Calendar& calendar) {
    Records records;
    records.list.reserve(buckets.size());
    for (const Bucket& b : buckets) {
        if (now.since(b.start) <= window) records.list.push_back(&b);
    }
    std::stable_sort(records.list.begin(), records.list.end(),
                     [](const Bucket* a, const Bucket* b) { return a->start < b->start; });
    records.days.assign(records.list.size(), 0);

    // Samples grouped by owner in first-seen order, each group in time order, as places in the records rather
    // than copies: a month of 16 owners a record is 70,000 samples, and fresh memory costs more than the reading.
    // Each share's owner number is found once; a record mostly lists its owners in the places the one before
    // did, so the owner there is tried before the map.
    Calendar::Days days(calendar);
    OrderedMap<std::uint32_t> owners;  // history key -> owner number
    std::vector<std::uint32_t> counts;
    std::vector<std::uint32_t> numbers;  // the owner number of each share of the counted records, in order
    struct Placed {
        bool known = false;
        std::string_view id;
        std::uint32_t number = 0;
    };
    std::vector<Placed> lastPlaces;
    std::size_t shares = 0;
    for (const Bucket* b : records.list) shares += b->owners.size();
    numbers.reserve(shares);
    for (std::size_t r = 0; r < records.list.size(); ++r) {
        const Bucket& b = *records.list[r];
        if (!(b.seconds >= minSeconds)) continue;  // also a length that is not a number
        records.days[r] = days.startOfDay(b.start).secondsSince1970;
        if (lastPlaces.size() < b.owners.size()) lastPlaces.resize(b.owners.size());
        for (std::size_t i = 0; i < b.owners.size(); ++i) {
            const std::string_view id = b.owners[i].id.view();
            Placed& place = lastPlaces[i];
            const bool same =
                place.known && ((place.id.data() == id.data() && place.id.size() == id.size()) || place.id == id);
            if (!same) {
                auto [number, fresh] = owners.at(id);
                if (fresh) {
                    number = static_cast<std::uint32_t>(counts.size());
                    counts.push_back(0);
                }
                place = {true, id, number};
            }
            ++counts[place.number];
            numbers.push_back(place.number);
        }
    }
    std::vector<std::uint32_t> offsets(counts.size() + 1, 0);
    for (std::size_t i = 0; i < counts.size(); ++i) offsets[i + 1] = offsets[i] + counts[i];
    std::vector<Sample> grouped(numbers.size());
    {
        std::vector<std::uint32_t> next(offsets.begin(), offsets.end() - 1);
        std::size_t k = 0;
        for (std::size_t r = 0; r < records.list.size(); ++r) {
            const Bucket& b = *records.list[r];
            if (!(b.seconds >= minSeconds)) continue;
            for (std::size_t i = 0; i < b.owners.size(); ++i) {
                grouped[next[numbers[k++]]++] = {static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(i)};
            }
        }
    }

    // The macOS switch is the same for every owner: found once, when an owner needs it.
    std::optional<std::optional<Switch>> macOSSwitch;
    std::vector<OwnerChange> found;
    for (const auto& [key, number] : owners) {
        const std::span<const Sample> owned(grouped.data() + offsets[number], counts[number]);
        const auto update = lastSwitchOf(owned, [&](const Sample& sample) {
            return std::pair(Date{records.start(sample)}, versionOf(records.share(sample).version));
        });
        if (update) {
            if (auto change = compare(key, records, owned, update->at,
                                      OwnerChange::Cause::update(update->from, update->to))) {
                found.push_back(std::move(*change));
                continue;
            }
        }
        if (!partOfMacOS(key)) continue;
        if (!macOSSwitch) {
            macOSSwitch = lastSwitchOf(records.list, [](const Bucket* b) { return std::pair(b->start, versionOf(b->os)); });
        }
        if (const auto& osUpdate = *macOSSwitch) {
            if (auto change = compare(key, records, owned, osUpdate->at,
                                      OwnerChange::Cause::macOS(osUpdate->from, osUpdate->to))) {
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
