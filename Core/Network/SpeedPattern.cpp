/*
 * Compares each part of the day with all the others by median download speed and words the slowest
 * one that stands out. `find` takes the connection kind from the last result, pools the comparable
 * tests, labels them through `partOfDay` and keeps the lowest ratio. The results must come oldest
 * first, since the last element is taken as the current connection.
 */
#include "Core/Network/SpeedPattern.h"

#include <algorithm>
#include <array>

#include "Core/Text/Fmt.h"

namespace kestrovane::SpeedPattern {

namespace {
// `find` matches these by text against what `partOfDay` returns, so the two sets of words must
// stay the same.
constexpr std::array<const char*, 4> parts = {"mornings", "afternoons", "evenings", "nights"};
// Below this share of the rest's median, a part of the day counts as clearly slower.
constexpr double slowRatio = 0.7;
// Needed on both sides of the comparison, so no finding comes from fewer than six usable tests.
constexpr size_t leastResults = 3;
}  // namespace

std::string partOfDay(Date date, const Calendar& calendar) {
    const int h = calendar.hour(date);
    if (h >= 6 && h <= 11) return "mornings";
    if (h >= 12 && h <= 17) return "afternoons";
    if (h >= 18 && h <= 23) return "evenings";
    return "nights";
}

// Takes its own copy, so sorting does not disturb the caller's order. For 10, 20, 40, 80 it gives
// 30.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n % 2 == 1) return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::optional<Finding> find(const std::vector<SpeedTestResult>& results, const Calendar& calendar, const MachineWords& words) {
    if (results.empty() || !results.back().kind) return std::nullopt;
    const Connection::Kind kind = *results.back().kind;

    struct Entry {
        std::string part;
        double down;
    };
    std::vector<Entry> pool;
    // A test without a kind never equals `kind` and drops out. The last test itself is left out
    // too if it ran over a VPN or beside competing use, though it still sets the kind.
    for (const SpeedTestResult& r : results)
        if (r.kind == kind && !r.vpn && !r.competing) pool.push_back({partOfDay(r.date, calendar), r.downMbps});

    struct Candidate {
        std::string part;
        double ratio, group, rest;
    };
    std::optional<Candidate> best;
    for (const char* part : parts) {
        std::vector<double> group, rest;
        for (const Entry& e : pool) (e.part == part ? group : rest).push_back(e.down);
        if (group.size() < leastResults || rest.size() < leastResults) continue;
        const double g = median(group), o = median(rest);
        // Guards the division below: a rest with a median of 0 offers nothing to compare with.
        if (!(o > 0)) continue;
        const double ratio = g / o;
        // A group median of 40 against 100 gives 0.4 and qualifies; 80 against 100 does not. On
        // equal ratios the part listed first in `parts` stays.
        if (ratio < slowRatio && (!best || ratio < best->ratio)) best = Candidate{part, ratio, g, o};
    }
    if (!best) return std::nullopt;

    std::string name = best->part;
    // Works because every label starts with a lower-case ASCII letter: "mornings" becomes
    // "Mornings". `slowPart` keeps the plain label.
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    Finding f;
    f.slowPart = best->part;
    f.text = name + " are slower: " + Fmt::mbps(best->group) + " against " + Fmt::mbps(best->rest) + " " +
             "the rest of the day, on the same " + (kind == Connection::Kind::wifi ? "Wi-Fi" : "connection") +
             ". That's usually your provider's " +
             "network getting crowded when everyone's online, not your " + words.machine + " or your router.";
    return f;
}

}  // namespace kestrovane::SpeedPattern
