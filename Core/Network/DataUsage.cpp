/*
 * Adds up history records into totals, per-app sums and per-day and per-hour entries in one pass.
 * `of` checks each record's figures, then adds them to maps keyed by time or app id, and finally
 * moves the maps' contents into sorted vectors. The interface counters feed the totals, while the
 * app figures are separate estimates, so the two need not agree; `otherDown` and `otherUp` deal
 * with the difference.
 */
#include "Core/Network/DataUsage.h"

#include <algorithm>

#include "Core/Network/ByteCount.h"

namespace kestrovane {

namespace {

// Pairs by bytes, most first; a stable sort keeps ties in the map's own order.
template <class Pairs>
void mostFirst(Pairs& pairs) {
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
}

// Finds or creates the entry for a moment. The key is the moment in seconds, which makes the map's
// own order oldest first; the date is set once, on creation.
DataUsage::Day& entry(std::map<double, DataUsage::Day>& map, Date key) {
    auto [it, added] = map.try_emplace(key.secondsSince1970);
    if (added) it->second.date = key;
    return it->second;
}

}  // namespace

// Sorts everything before cutting, so the n kept are the largest; when a tie falls on the cut, the
// app whose id sorts first stays.
std::vector<std::pair<std::string, double>> DataUsage::Day::top(std::size_t n) const {
    std::vector<std::pair<std::string, double>> pairs(apps.begin(), apps.end());
    mostFirst(pairs);
    if (pairs.size() > n) pairs.resize(n);
    return pairs;
}

double DataUsage::otherDown() const {
    double sum = 0;
    for (const App& a : apps) sum += a.down;
    // App shares are estimates and can exceed the measured bytes: 1000 received against shares of
    // 700 and 400 would give -100, which becomes 0.
    return std::max(0.0, down - sum);
}

double DataUsage::otherUp() const {
    double sum = 0;
    for (const App& a : apps) sum += a.up;
    return std::max(0.0, up - sum);
}

std::optional<DataUsage> DataUsage::of(const std::vector<Bucket>& buckets, Date from, const Calendar& calendar) {
    double down = 0, up = 0;
    std::optional<Date> since;
    std::map<std::string, App> apps;
    std::vector<std::string> appOrder;  // first-seen order, the order ties keep
    std::map<double, Day> days, hours;
    Calendar::Days dayStarts(calendar);

    for (const Bucket& b : buckets) {
        if (!(b.start >= from)) continue;
        // Interface counters are whole byte counts; anything else is refused as if it were absent.
        const auto netDown = b.netDown ? ByteCount::checked(*b.netDown) : std::nullopt;
        const auto netUp = b.netUp ? ByteCount::checked(*b.netUp) : std::nullopt;
        // Without a usable counter in either direction the whole record is left out, its app
        // shares included. One usable direction is enough, and the other then counts as 0.
        if (!netDown && !netUp) continue;
        const double received = netDown.value_or(0.0), sent = netUp.value_or(0.0);

        // Takes the minimum because the records need not come in order of time.
        if (!since || b.start < *since) since = b.start;
        Day& day = entry(days, dayStarts.startOfDay(b.start));
        day.down = ByteCount::add(day.down, received);
        day.up = ByteCount::add(day.up, sent);
        // If the calendar has no start for the hour, the record's own moment becomes the key, so
        // its bytes still appear under the hours.
        Day& hour = entry(hours, calendar.startOfHour(b.start).value_or(b.start));
        hour.down = ByteCount::add(hour.down, received);
        hour.up = ByteCount::add(hour.up, sent);

        if (b.network) {
            for (const NetShare& share : *b.network) {
                const double shareDown = ByteCount::checkedEstimate(share.down).value_or(0.0);
                const double shareUp = ByteCount::checkedEstimate(share.up).value_or(0.0);
                const double both = ByteCount::add(shareDown, shareUp);
                const std::string& id = share.id.str();
                day.apps[id] = ByteCount::add(day.apps[id], both);
                hour.apps[id] = ByteCount::add(hour.apps[id], both);
                auto [it, added] = apps.try_emplace(id);
                if (added) appOrder.push_back(id);
                App& app = it->second;
                app.id = id;
                // Overwritten by each record, so the order in which records are passed decides
                // which name an app ends up with.
                app.name = share.name.str();
                app.down = ByteCount::add(app.down, shareDown);
                app.up = ByteCount::add(app.up, shareUp);
            }
        }
        down = ByteCount::add(down, received);
        up = ByteCount::add(up, sent);
    }
    if (!since) return std::nullopt;

    DataUsage usage;
    usage.down = down;
    usage.up = up;
    usage.since = *since;
    usage.apps.reserve(apps.size());
    // Each id stands in `appOrder` once, so each app is moved out once. The stable sort below then
    // keeps apps with equal totals in first-seen order, not in id order.
    for (const std::string& id : appOrder) usage.apps.push_back(std::move(apps.at(id)));
    std::stable_sort(usage.apps.begin(), usage.apps.end(),
                     [](const App& a, const App& b) { return a.total() > b.total(); });
    for (auto& [key, day] : days) usage.days.push_back(std::move(day));
    for (auto& [key, hour] : hours) usage.hours.push_back(std::move(hour));
    return usage;
}

}  // namespace kestrovane
