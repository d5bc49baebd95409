/*
 * Turns a week of usage buckets and nights into proposed rules, each with a sentence of evidence.
 * The entry point first drops old or very short buckets, stamps the rest with the start of their
 * day, and gathers the ids that must not be proposed again. The four checks then read that common
 * input in turn and append to one list, so the order of the calls is the order of the suggestions.
 * A check proposes something only when its evidence recurs over several days or entries. The
 * pointers collected on the way refer into the caller's inputs and do not outlive the call.
 */
#include "Core/Rules/RuleAdvisor.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "Core/History/ShareReport.h"
#include "Core/Measurement/Battery.h"
#include "Core/Text/Fmt.h"

namespace kestrovane::RuleAdvisor {

namespace {

// Seconds in seven days: 7 * 24 * 3600.
constexpr double week = 604800;
// In seconds; a bucket covering less than this is ignored altogether.
constexpr double shortestBucket = 120;
// Turns bucket counts into hours: every bucket that passed the filter counts as a sixth of an
// hour, whatever its own length in seconds.
constexpr double bucketsPerHour = 6;
constexpr double vmIdleLow = 0.03, vmIdleHigh = 0.6;
constexpr double vmLeastHours = 2;
constexpr std::size_t vmLeastDays = 3;
// A culprit entry counts when it reaches either this many wakes or the awake time below; it need
// not reach both.
constexpr int64_t culpritWakes = 10;
constexpr double culpritAwakeSeconds = 1200;
constexpr std::size_t culpritLeastNights = 2;
constexpr double agentLow = 0.1, agentHigh = 0.6;
constexpr std::size_t agentLeastBuckets = 12;
constexpr std::size_t agentLeastDays = 2;
constexpr std::size_t simulatorLeastDays = 2;

// Borrows a bucket from the inputs together with the start of its day, worked out once so the
// checks can group by day.
struct Recent {
    const Bucket* bucket;
    Date day;
};

// Null when the owner has no share in the bucket. An id may occur more than once, and the earliest
// entry wins.
const OwnerShare* firstShare(const Bucket& b, std::string_view id) {
    for (const OwnerShare& s : b.owners)
        if (s.id.view() == id) return &s;
    return nullptr;
}

// Both bounds are inclusive, and a single matching owner is enough, so a bucket counts once
// however many sessions ran in it.
bool anyShare(const Bucket& b, std::string_view prefix, double low, double high) {
    return std::any_of(b.owners.begin(), b.owners.end(), [&](const OwnerShare& s) {
        return s.id.view().starts_with(prefix) && s.cores >= low && s.cores <= high;
    });
}

// Needs at least three days with two idle hours each. Buckets are counted per day first, because a
// long idle stretch on one day alone is no habit.
void idleVMs(const std::vector<Recent>& recent, const Inputs& in, const std::set<std::string>& taken,
             std::vector<RuleSuggestion>& out) {
    if (!in.hasBattery) return;
    for (std::string_view key : vmApps) {
        std::vector<const OwnerShare*> shares;
        std::map<Date, double> bucketsPerDay;
        for (const Recent& r : recent) {
            const bool idle = std::any_of(r.bucket->owners.begin(), r.bucket->owners.end(), [&](const OwnerShare& s) {
                return s.id.view() == key && s.cores >= vmIdleLow && s.cores <= vmIdleHigh;
            });
            if (!idle) continue;
            // The app's figure in a bucket is its first share, also when a later one made the bucket idle.
            shares.push_back(firstShare(*r.bucket, key));
            bucketsPerDay[r.day] += 1;
        }
        // Only days with enough idle time enter the day count and the mean hours. With 12, 18, 24
        // and 6 idle buckets on four days, the hours are 2, 3, 4 and 1: three days qualify and
        // their mean is 3 h.
        std::vector<double> qualifying;
        for (const auto& [day, count] : bucketsPerDay)
            if (count / bucketsPerHour >= vmLeastHours) qualifying.push_back(count / bucketsPerHour);
        if (qualifying.size() < vmLeastDays) continue;

        double coresSum = 0, wattsSum = 0;
        std::size_t withWatts = 0;
        // The means for cores and watts run over every idle bucket, also those of days that did
        // not qualify. Watts are averaged over the shares that have a figure, so a missing one
        // does not pull the mean towards zero.
        for (const OwnerShare* s : shares) {
            coresSum += s->cores;
            if (s->watts) {
                wattsSum += *s->watts;
                ++withWatts;
            }
        }
        const double meanCores = coresSum / static_cast<double>(std::max<std::size_t>(shares.size(), 1));
        double hoursSum = 0;
        for (double h : qualifying) hoursSum += h;
        const double meanHours = hoursSum / static_cast<double>(qualifying.size());

        // Stays absent without any watts figure or without the battery's capacity; the suggestion
        // is still made, just without a saving.
        std::optional<double> minutesPerDay;
        if (withWatts > 0 && in.capacityWh)
            minutesPerDay =
                BatteryInfo::minutesPerHour(wattsSum / static_cast<double>(withWatts), *in.capacityWh) * meanHours;

        // The display name comes from the latest collected share in bucket order; the fallback
        // cuts the four characters of "app:" off the key.
        const std::string name = shares.empty() ? std::string(key.substr(4)) : shares.back()->name.str();
        Rule rule{RuleKind::pauseIdleVM, std::string(key), name, true};
        if (taken.count(rule.id())) continue;
        out.push_back(RuleSuggestion{
            std::move(rule),
            fmt::format("Idle at about {:.1f} cores for {:.0f} h a day on {} of the last 7 days.", meanCores,
                        meanHours, qualifying.size()),
            minutesPerDay});
    }
}

// Groups the culprits of the week's nights by name and proposes quitting those with at least two
// entries that count. The vector keeps the order, since an unordered map has none to rely on.
void sleepDisturbers(const Inputs& in, const SleepLog::SystemExecutables& system, const std::set<std::string>& taken,
                     std::vector<RuleSuggestion>& out) {
    struct Pair {
        const Night* night;
        const SleepCulprit* culprit;
    };
    // Names in the order they first counted, so the output is the same for the same input.
    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<Pair>> byName;
    for (const Night& night : in.nights) {
        if (in.now.since(night.end) > week) continue;
        for (const SleepCulprit& c : night.culprits) {
            // Parts of the OS are dropped before they are grouped, so they can never become a quit
            // rule.
            if (SleepLog::isMacOS(c.name, system)) continue;
            if (c.wakes < culpritWakes && !(c.awakeSeconds >= culpritAwakeSeconds)) continue;
            auto [it, added] = byName.try_emplace(c.name);
            if (added) order.push_back(c.name);
            it->second.push_back(Pair{&night, &c});
        }
    }
    for (const std::string& name : order) {
        const std::vector<Pair>& pairs = byName[name];
        if (pairs.size() < culpritLeastNights) continue;
        Rule rule{RuleKind::quitOnSleep, name, name, true};
        if (taken.count(rule.id())) continue;
        // Finds the entry whose night ended last, without relying on the order of the nights. The
        // strict comparison keeps the earlier entry on a tie.
        const Pair* last = &pairs.front();
        for (const Pair& p : pairs)
            if (p.night->end > last->night->end) last = &p;
        // Wakes take precedence in the wording, even when the entry counted for its awake time: 3
        // wakes and 1500 seconds awake read as "woke ... 3 times".
        const std::string did = last->culprit->wakes > 0
                                    ? "woke the " + system.words().machine + " " +
                                          std::to_string(last->culprit->wakes) + " times"
                                    : "kept the " + system.words().machine + " awake for " +
                                          ShareReport::duration(last->culprit->awakeSeconds);
        out.push_back(RuleSuggestion{std::move(rule),
                                     "On " + std::to_string(pairs.size()) + " of the last 7 nights. The last one, it " +
                                         did + ".",
                                     std::nullopt});
    }
}

// Works because the days are already cut to their start, so buckets of one day carry equal dates
// and collapse in the set.
std::size_t distinctDays(const std::vector<Recent>& buckets) {
    std::set<Date> days;
    for (const Recent& r : buckets) days.insert(r.day);
    return days.size();
}

}  // namespace

std::vector<RuleSuggestion> suggestions(const Inputs& in, const Calendar& calendar,
                                        const SleepLog::SystemExecutables& system) {
    std::vector<RuleSuggestion> out;
    Calendar::Days days(calendar);
    std::vector<Recent> recent;
    for (const Bucket& b : in.buckets)
        if (in.now.since(b.start) <= week && b.seconds >= shortestBucket)
            recent.push_back(Recent{&b, days.startOfDay(b.start)});

    // Existing rules block a suggestion whether they are enabled or not; a rule the user switched
    // off is not proposed again.
    std::set<std::string> taken = in.declined;
    for (const Rule& r : in.existing) taken.insert(r.id());

    idleVMs(recent, in, taken, out);
    sleepDisturbers(in, system, taken, out);

    std::vector<Recent> agents;
    for (const Recent& r : recent)
        if (anyShare(*r.bucket, "agent:", agentLow, agentHigh)) agents.push_back(r);
    // Twelve buckets make two hours, and they must fall on at least two days. A rule without a
    // target has its kind's bare raw value as id, which is why the plain text can be looked up
    // among the taken ids.
    const std::size_t agentDays = distinctDays(agents);
    if (agentDays >= agentLeastDays && agents.size() >= agentLeastBuckets && !taken.count("idleAgents"))
        out.push_back(RuleSuggestion{
            Rule{RuleKind::idleAgents, std::nullopt, std::nullopt, true},
            fmt::format("Agent sessions sat at a low, steady load for {:.0f} h on {} days this week.",
                        static_cast<double>(agents.size()) / bucketsPerHour, agentDays),
            std::nullopt});

    // Unlike for agents, the load does not matter here: any simulator owner marks the bucket. The
    // hours are averaged over the days with a simulator, so 24 buckets on 2 days give 24 / 6 / 2 =
    // 2 h a day.
    std::vector<Recent> simulators;
    for (const Recent& r : recent)
        if (std::any_of(r.bucket->owners.begin(), r.bucket->owners.end(),
                        [](const OwnerShare& s) { return s.id.view().starts_with("sim:"); }))
            simulators.push_back(r);
    const std::size_t simulatorDays = distinctDays(simulators);
    if (simulatorDays >= simulatorLeastDays && !taken.count("idleSimulators"))
        out.push_back(RuleSuggestion{
            Rule{RuleKind::idleSimulators, std::nullopt, std::nullopt, true},
            fmt::format("Simulators ran on {} of the last 7 days, about {:.0f} h a day.", simulatorDays,
                        static_cast<double>(simulators.size()) / bucketsPerHour /
                            static_cast<double>(simulatorDays)),
            std::nullopt});
    return out;
}

}  // namespace kestrovane::RuleAdvisor
