#include "Core/History/MemoryAdvisor.h"

#include <algorithm>
#include <unordered_map>

#include "Core/Diagnosis/Explainer.h"
#include "Core/Text/Fmt.h"
#include "Core/Support/Checked.h"
#include "Core/Support/Hashing.h"
#include "Core/Support/OrderedMap.h"

namespace kestrovane {

namespace {

constexpr double hour = 3600;            // recorded time that makes a day count
constexpr double tightDay = 600;         // pressure that makes a day tight
constexpr double sometimesSeconds = 600; // pressure in the window that makes the answer "sometimes"
constexpr double diskWorthSaying = 104857600;  // 100 MiB of swap at the peak
constexpr std::size_t maxHolders = 3;

// Byte amounts in texts are whole bytes: anything not finite or negative reads as none.
std::string bytesText(double bytes) { return Fmt::bytes(saturatingInt<std::uint64_t>(bytes)); }

}  // namespace

std::string_view memoryAnswerName(MemoryAdvice::Answer answer) {
    switch (answer) {
        case MemoryAdvice::Answer::learning: return "learning";
        case MemoryAdvice::Answer::no: return "no";
        case MemoryAdvice::Answer::sometimes: return "sometimes";
        case MemoryAdvice::Answer::yes: return "yes";
    }
    return "learning";
}

std::optional<MemoryAdvice::Answer> memoryAnswerFromName(std::string_view name) {
    for (auto a : {MemoryAdvice::Answer::learning, MemoryAdvice::Answer::no, MemoryAdvice::Answer::sometimes,
                   MemoryAdvice::Answer::yes}) {
        if (memoryAnswerName(a) == name) return a;
    }
    return std::nullopt;
}

MemoryAdvice MemoryAdvisor::advise(const std::vector<Bucket>& buckets, Date now, const Calendar& calendar) {
    const Date from = now.adding(-window);
    std::vector<const Bucket*> considered;
    for (const Bucket& b : buckets) {
        // Older records do not know their memory pressure: they are left out of everything.
        if (from <= b.start && b.start <= now && b.memoryTightSeconds) considered.push_back(&b);
    }

    MemoryAdvice advice;
    struct Day {
        double recorded = 0;
        double tight = 0;
    };
    std::unordered_map<double, Day> perDay;
    Calendar::Days days(calendar);
    const Bucket* busiest = nullptr;
    double busiestNeed = 0;
    for (const Bucket* b : considered) {
        Day& day = perDay[days.startOfDay(b->start).secondsSince1970];
        day.recorded += b->seconds;
        day.tight += *b->memoryTightSeconds;
        advice.recordedSeconds += b->seconds;
        advice.tightSeconds += *b->memoryTightSeconds;
        advice.swappedOut += b->swappedOut.value_or(0);
        if (b->memoryUsed) {
            const double need = *b->memoryUsed + b->swapUsed.value_or(0);
            if (!busiest || need > busiestNeed) {  // the earliest wins a tie
                busiest = b;
                busiestNeed = need;
            }
        }
    }
    for (const auto& [start, day] : perDay) {
        if (day.recorded >= hour) ++advice.days;
        if (day.tight >= tightDay) ++advice.tightDays;
    }
    if (busiest) {
        advice.peakStart = busiest->start;
        advice.peakInMemory = busiest->memoryUsed;
        advice.peakOnDisk = busiest->swapUsed;
    }

    // Who held the memory: weighted by the time each record was tight, or the busiest record alone when memory
    // never was.
    std::vector<std::pair<const Bucket*, double>> weighted;
    for (const Bucket* b : considered) {
        if (*b->memoryTightSeconds > 0) weighted.emplace_back(b, *b->memoryTightSeconds);
    }
    if (weighted.empty() && busiest) weighted.emplace_back(busiest, 1.0);
    double w = 0;
    struct Total {
        std::string name;
        double bytes = 0;
    };
    OrderedMap<Total> totals;
    for (const auto& [b, weight] : weighted) {
        w += weight;
        if (!b->memory) continue;
        for (const MemoryShare& share : *b->memory) {
            auto [total, fresh] = totals.at(share.id);
            if (fresh) total.name = share.name;
            total.bytes += share.bytes * weight;
        }
    }
    for (const auto& [id, total] : totals) advice.holders.push_back({total.name, w > 0 ? total.bytes / w : 0});
    std::stable_sort(advice.holders.begin(), advice.holders.end(),
                     [](const MemoryAdvice::Holder& a, const MemoryAdvice::Holder& b) { return a.bytes > b.bytes; });
    if (advice.holders.size() > maxHolders) advice.holders.resize(maxHolders);

    if (advice.days < minDays) {
        advice.answer = MemoryAdvice::Answer::learning;
    } else if (advice.tightDays >= 3 && static_cast<double>(advice.tightDays) >= 0.3 * static_cast<double>(advice.days) &&
               advice.recordedSeconds > 0 && advice.tightSeconds / advice.recordedSeconds >= 0.05) {
        advice.answer = MemoryAdvice::Answer::yes;
    } else if (advice.tightSeconds >= sometimesSeconds) {
        advice.answer = MemoryAdvice::Answer::sometimes;
    } else {
        advice.answer = MemoryAdvice::Answer::no;
    }
    return advice;
}

std::string MemoryAdvisor::duration(double seconds) {
    const std::int64_t m = roundedInt<std::int64_t>(seconds / 60).value_or(0);
    if (m <= 59) return std::to_string(std::max<std::int64_t>(1, m)) + " min";
    if (m % 60 == 0 || m >= 600) return std::to_string(m / 60) + " h";
    return std::to_string(m / 60) + " h " + std::to_string(m % 60) + " min";
}

std::pair<std::string, std::string> MemoryAdvisor::sentences(const MemoryAdvice& advice, std::uint64_t ram,
                                                             const Calendar& calendar) {
    const std::string d = duration(advice.tightSeconds);
    const std::string days = std::to_string(advice.days);
    const std::string tightDays = std::to_string(advice.tightDays);

    std::string holders;
    if (!advice.holders.empty()) {
        std::vector<std::string> texts;
        for (const MemoryAdvice::Holder& h : advice.holders) texts.push_back(h.name + " (" + bytesText(h.bytes) + ")");
        holders = " Most of it was held by " + Explainer::list(texts) + ".";
    }

    std::string peak;
    if (advice.peakStart && advice.peakInMemory) {
        std::string disk;
        if (advice.peakOnDisk && *advice.peakOnDisk >= diskWorthSaying) disk = " plus " + bytesText(*advice.peakOnDisk) + " on disk";
        peak = " At its busiest (" + calendar.monthDayTime(*advice.peakStart) + ") it used " +
               bytesText(*advice.peakInMemory) + " of " + Fmt::bytes(ram) + disk + ".";
    }

    switch (advice.answer) {
        case MemoryAdvice::Answer::learning:
            return {"Learning how you use memory", "Kestrovane needs " + std::to_string(minDays) +
                                                       " days of use to answer; it has " + days + " so far."};
        case MemoryAdvice::Answer::no:
            return {"No, " + Fmt::bytes(ram) + " is enough for how you work",
                    "In " + days + " days memory was tight for " +
                        (advice.tightSeconds < 60 ? std::string("less than a minute") : d) + "." + peak};
        case MemoryAdvice::Answer::sometimes:
            return {"Not really: memory is tight now and then",
                    "In " + days + " days memory was tight for " + d + ", on " + tightDays + " " +
                        (advice.tightDays == 1 ? "day" : "days") + "." + holders +
                        " Quitting those when it happens is cheaper than a new " + Fmt::words().machine + "."};
        case MemoryAdvice::Answer::yes: {
            const double share = advice.recordedSeconds > 0 ? advice.tightSeconds / advice.recordedSeconds * 100 : 0;
            const std::int64_t p = roundedInt<std::int64_t>(share).value_or(0);
            return {"Yes, you'd notice more memory",
                    "Memory was tight on " + tightDays + " of " + days + " days, " + std::to_string(p) +
                        "% of the time Kestrovane was running, for " + d + " in all." + holders + peak};
        }
    }
    return {};
}

}  // namespace kestrovane

std::size_t std::hash<kestrovane::MemoryAdvice::Holder>::operator()(const kestrovane::MemoryAdvice::Holder& h) const noexcept {
    return kestrovane::hashFields(h.name, h.bytes);
}

std::size_t std::hash<kestrovane::MemoryAdvice>::operator()(const kestrovane::MemoryAdvice& a) const noexcept {
    std::optional<double> peakStart;
    if (a.peakStart) peakStart = a.peakStart->secondsSince1970;
    return kestrovane::hashFields(static_cast<int>(a.answer), a.days, a.recordedSeconds, a.tightSeconds, a.tightDays,
                                  a.swappedOut, peakStart, a.peakInMemory, a.peakOnDisk, a.holders);
}
