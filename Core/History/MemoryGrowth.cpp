/*
 * Finds owners whose memory climbs without falling back much and turns them into advice. Detection
 * picks the buckets inside the time window, regroups them into one time-ordered series per owner,
 * and lets a chain of tests accept or reject each series. The diagnosis step is separate: it takes
 * the accepted growths, matches them by history key against a current report, and words severity
 * and remedy from both. No state is kept between calls, so the results depend on the arguments
 * alone.
 */
#include "Core/History/MemoryGrowth.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdint>
#include <unordered_map>

#include "Core/Diagnosis/Explainer.h"
#include "Core/Text/Fmt.h"
#include "Core/Diagnosis/Report.h"
#include "Core/Support/Checked.h"

namespace kestrovane {

namespace {

constexpr double minSpan = 10800;             // 3 hours
constexpr std::size_t minPoints = 12;
constexpr double minGrowth = 1073741824.0;    // 1 GiB
constexpr double warningGrowth = 2147483648.0;  // 2 GiB

bool hasPrefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// Takes the upper middle of an even count: of 1, 2, 3 and 4 the result is 3. A range with no
// usable value gives 0, so a series whose first three points are all NaN counts as starting from
// nothing.
double MemoryGrowthDetector::median(std::vector<Point>::const_iterator first,
                                    std::vector<Point>::const_iterator last) {
    std::vector<double> bytes;
    for (auto it = first; it != last; ++it) {
        if (!std::isnan(it->second)) bytes.push_back(it->second);  // NaN would break the sort's ordering
    }
    if (bytes.empty()) return 0;
    std::sort(bytes.begin(), bytes.end());
    return bytes[bytes.size() / 2];
}

// Runs the cheap tests first and returns at the first one that fails. The comparisons are written
// as negated passes, so a NaN operand rejects the series instead of slipping through.
std::optional<MemoryGrowth> MemoryGrowthDetector::growth(const std::string& key, const std::string& name,
                                                         const std::vector<Point>& p) {
    const std::size_t n = p.size();
    // Also guards the three-point ranges below, which would run outside a shorter vector.
    if (n < minPoints) return std::nullopt;
    if (!(p.back().first.since(p.front().first) >= minSpan)) return std::nullopt;

    const double from = median(p.begin(), p.begin() + 3);
    const double to = median(p.end() - 3, p.end());
    // Both tests must hold. From 2 to 3 GiB passes exactly; from 4 to 5.5 GiB fails the ratio, as
    // 6 would be needed; from 1 to 1.5 GiB fails the absolute minimum.
    if (!(to >= 1.5 * from) || !(to - from >= minGrowth)) return std::nullopt;

    std::size_t notFalling = 0;
    for (std::size_t i = 1; i < n; ++i) {
        // A small dip still counts as not falling: with an end level of 3 GiB, a step may lose
        // about 61 MiB. Twelve points make 11 steps, of which at least 7 must pass.
        if (p[i].second - p[i - 1].second >= -0.02 * to) ++notFalling;
    }
    if (!(static_cast<double>(notFalling) >= 0.6 * static_cast<double>(n - 1))) return std::nullopt;

    // Looks for the deepest drop below any earlier peak, which the step count can't see: one large
    // release is a single falling step. A growth of 2 GiB tolerates a drop of at most 0.5 GiB.
    double runningMax = p.front().second;
    double drawdown = 0;
    for (const Point& point : p) {
        runningMax = std::max(runningMax, point.second);
        drawdown = std::max(drawdown, runningMax - point.second);
    }
    if (!(drawdown <= 0.25 * (to - from))) return std::nullopt;

    return MemoryGrowth{key, name, p.front().first, from, to};
}

std::vector<MemoryGrowth> MemoryGrowthDetector::detect(const std::vector<Bucket>& buckets, Date now,
                                                       std::optional<Date> bootDate) {
    const Date windowStart = now.adding(-window);
    // A boot inside the window moves the start forward, so memory held before a restart is not
    // compared with memory held after it.
    const Date lower = (bootDate && *bootDate >= windowStart) ? *bootDate : windowStart;

    std::vector<const Bucket*> sorted;
    sorted.reserve(buckets.size());
    for (const Bucket& b : buckets) sorted.push_back(&b);
    // Pointers are sorted, leaving the caller's buckets untouched. Each series inherits this
    // order, which growth needs for its first and last points and its steps.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Bucket* a, const Bucket* b) { return a->start < b->start; });

    struct Series {
        std::string name;
        std::vector<Point> points;
    };
    std::unordered_map<std::string, Series> series;
    std::vector<std::string> order;  // keys in the order they first came, for a deterministic walk
    for (const Bucket* b : sorted) {
        if (!(lower <= b->start && b->start <= now) || !b->memory) continue;
        for (const MemoryShare& m : *b->memory) {
            // Only the first sighting of an id sets the name and the place in the walk; later
            // buckets just add points, even if the name has changed.
            auto [it, inserted] = series.try_emplace(m.id);
            if (inserted) {
                it->second.name = m.name;
                order.push_back(m.id);
            }
            it->second.points.emplace_back(b->start, m.bytes);
        }
    }

    std::vector<MemoryGrowth> found;
    for (const std::string& key : order) {
        const Series& s = series.at(key);
        if (auto g = growth(key, s.name, s.points)) found.push_back(std::move(*g));
    }
    // Largest growth first; a NaN (which no real history gives) ranks last rather than breaking the ordering.
    auto rank = [](const MemoryGrowth& g) {
        const double grown = g.grown();
        return std::isnan(grown) ? -std::numeric_limits<double>::infinity() : grown;
    };
    // Stable, so equal growths stay in the order their owners first appeared.
    std::stable_sort(found.begin(), found.end(),
                     [&](const MemoryGrowth& a, const MemoryGrowth& b) { return rank(a) > rank(b); });
    return found;
}

std::vector<Diagnosis> MemoryGrowthDetector::diagnoses(const std::vector<MemoryGrowth>& growths, const Report& report,
                                                       const Calendar& calendar) {
    std::vector<Diagnosis> out;
    for (const MemoryGrowth& g : growths) {
        const OwnerActivity* owner = nullptr;
        for (const OwnerActivity& candidate : report.owners) {
            if (candidate.owner.historyKey() == g.key) {
                owner = &candidate;
                break;
            }
        }
        // An owner that is absent from the report gets no diagnosis.
        if (!owner) continue;

        const double held = static_cast<double>(owner->memoryBytes());
        // The live reading can only raise the figure. A series from 1 to 2.5 GiB with 3.2 GiB held
        // now is judged on 2.2 GiB, which makes it a warning.
        const double current = held > g.to ? held : g.to;
        const double elapsedHours = report.sample.takenAt.since(g.since) / 3600.0;
        // Never shows less than 1 h, also when the elapsed time can't be rounded to an integer.
        const std::int64_t hours = std::max<std::int64_t>(1, roundedInt<std::int64_t>(elapsedHours).value_or(1));
        const std::string& name = owner->owner.name;

        Diagnosis d;
        d.id = "memory-growth:" + g.key;
        d.severity = current - g.from >= warningGrowth ? Severity::warning : Severity::notice;
        d.title = owner->owner.causeName() + " keeps using more memory";
        const std::uint64_t fromBytes = saturatingInt<std::uint64_t>(g.from);
        const std::uint64_t currentBytes = saturatingInt<std::uint64_t>(current);
        d.explanation = "It held " + Fmt::bytes(fromBytes) + " at " + calendar.shortTime(g.since) +
                        " and has climbed to " + Fmt::bytes(currentBytes) + " over " + fmt::format("{}", hours) +
                        " h without giving any back. Memory that only grows is usually a leak: it won't shrink "
                        "until " + name + " restarts.";
        // Tested before the system case, whose restart advice would otherwise win if the key or
        // kind matched too.
        if (name == "WindowServer") {
            d.fix = "Logging out and back in resets it. Closing windows you don't need slows it down.";
        } else if (g.key == "kernel" || hasPrefix(g.key, "kb:") || hasPrefix(g.key, "proc:") ||
                   owner->owner.kind == OwnerKind::system) {
            const MachineWords& words = report.words;
            d.fix = "It's part of " + words.systemName +
                    ", so only a restart gives the memory back. If it keeps happening after updates, it's worth "
                    "reporting to " + words.maker + ".";
        } else if (auto pid = Explainer::mainPid(*owner)) {
            // The one branch that attaches an action, because quitting needs a process id.
            d.fix = "Quitting and reopening " + name + " gives the memory back.";
            d.actions.push_back(FixAction::quit(*pid, name));
        } else {
            d.fix = "Restarting " + name + " gives the memory back.";
        }
        d.impact = Impact{std::nullopt, std::nullopt, currentBytes};
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace kestrovane
