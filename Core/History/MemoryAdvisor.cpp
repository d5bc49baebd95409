/*
 * Adds up history records into memory-pressure totals, by day and overall, and turns them into an
 * answer with its figures and two texts. Records go through Tally::add one at a time, and advise
 * is that loop over a whole list. Whether memory was tight at all is known only after the last
 * record, so the tally keeps both the weighted holders and those of the busiest record, and
 * advice() picks between them. The texts are made from the finished advice alone, without going
 * back to the records.
 */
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
    // Compares with memoryAnswerName, so the spellings stand in one place. An answer missing from
    // this list could be written but not read back. The match is exact: "Yes" gives nothing.
    for (auto a : {MemoryAdvice::Answer::learning, MemoryAdvice::Answer::no, MemoryAdvice::Answer::sometimes,
                   MemoryAdvice::Answer::yes}) {
        if (memoryAnswerName(a) == name) return a;
    }
    return std::nullopt;
}

MemoryAdvice MemoryAdvisor::advise(const std::vector<Bucket>& buckets, Date now, const Calendar& calendar) {
    Tally tally(now, calendar);
    for (const Bucket& b : buckets) tally.add(b);
    return tally.advice();
}

MemoryAdvisor::Tally::Tally(Date now, const Calendar& calendar)
    : from_(now.adding(-window)), now_(now), days_(calendar) {}

// Both ends of the window are included, and the start alone decides: a record that starts exactly
// at `now` counts in full.
void MemoryAdvisor::Tally::add(const Bucket& b) {
    // Older records do not know their memory pressure: they are left out of everything.
    if (!(from_ <= b.start && b.start <= now_ && b.memoryTightSeconds)) return;
    // Records of one calendar day share the start of that day as their key. A record that runs
    // past midnight counts wholly for the day it starts in. Six records of 600 s make 3600 s, just
    // enough for the day to count.
    Day& day = perDay_[days_.startOfDay(b.start).secondsSince1970];
    day.recorded += b.seconds;
    day.tight += *b.memoryTightSeconds;
    advice_.recordedSeconds += b.seconds;
    advice_.tightSeconds += *b.memoryTightSeconds;
    advice_.swappedOut += b.swappedOut.value_or(0);
    if (b.memoryUsed) {
        // Swap is part of the need, so 14 GB in memory with 4 GB swapped beats 16 GB with none.
        // Without a swap figure, memory stands alone.
        const double need = *b.memoryUsed + b.swapUsed.value_or(0);
        if (!busiest_ || need > busiestNeed_) {  // the earliest wins a tie
            busiest_ = true;
            busiestNeed_ = need;
            advice_.peakStart = b.start;
            advice_.peakInMemory = b.memoryUsed;
            advice_.peakOnDisk = b.swapUsed;
            // Copied, because the record may be gone by the time advice() needs its holders.
            busiestMemory_ = b.memory;
        }
    }
    // Who held the memory: weighted by the time each record was tight.
    const double weight = *b.memoryTightSeconds;
    if (weight > 0) {
        anyTight_ = true;
        // Added once per record, not per holder, so an owner absent from a tight record counts as
        // holding nothing then. An owner with 4 GB over 300 tight seconds and 1 GB over 100 has a
        // mean of 1300 / 400 = 3.25 GB.
        weights_ += weight;
        if (b.memory) {
            for (const MemoryShare& share : *b.memory) {
                auto [total, fresh] = totals_.at(share.id);
                if (fresh) total.name = share.name;
                total.bytes += share.bytes * weight;
            }
        }
    }
}

MemoryAdvice MemoryAdvisor::Tally::advice() const {
    // The days are counted and the holders added on a copy, so a second call does not count them
    // twice and more records can follow.
    MemoryAdvice advice = advice_;
    for (const auto& [start, day] : perDay_) {
        if (day.recorded >= hour) ++advice.days;
        if (day.tight >= tightDay) ++advice.tightDays;
    }

    // When memory was never tight, the busiest record alone holds it.
    OrderedMap<Total> busiestTotals;
    const OrderedMap<Total>* totals = &totals_;
    double w = weights_;
    if (!anyTight_ && busiest_) {
        // A weight of one makes the division below leave the busiest record's bytes as they are.
        w = 1.0;
        if (busiestMemory_) {
            for (const MemoryShare& share : *busiestMemory_) {
                auto [total, fresh] = busiestTotals.at(share.id);
                if (fresh) total.name = share.name;
                total.bytes += share.bytes * 1.0;
            }
        }
        totals = &busiestTotals;
    }
    for (const auto& [id, total] : *totals) advice.holders.push_back({total.name, w > 0 ? total.bytes / w : 0});
    // Sorted before the cut, so the largest three remain; equal holders keep the order of the map.
    std::stable_sort(advice.holders.begin(), advice.holders.end(),
                     [](const MemoryAdvice::Holder& a, const MemoryAdvice::Holder& b) { return a.bytes > b.bytes; });
    if (advice.holders.size() > maxHolders) advice.holders.resize(maxHolders);

    // The first test that holds decides. "Yes" needs all three limits at once: 20 days with 6
    // tight ones and 24000 of 400000 s tight (6%) pass. With 5 tight days the share of days is
    // 25%, and the answer falls to "sometimes", as 24000 s is over 600.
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
    // From 10 hours on the minutes are cut off, not rounded: 39540 s is 659 minutes and reads "10
    // h".
    if (m % 60 == 0 || m >= 600) return std::to_string(m / 60) + " h";
    return std::to_string(m / 60) + " h " + std::to_string(m % 60) + " min";
}

std::pair<std::string, std::string> MemoryAdvisor::sentences(const MemoryAdvice& advice, std::uint64_t ram,
                                                             const Calendar& calendar, const MachineWords& words) {
    const std::string d = duration(advice.tightSeconds);
    const std::string days = std::to_string(advice.days);
    const std::string tightDays = std::to_string(advice.tightDays);

    // This text and `peak` bring their own leading space, so an empty one leaves no gap in the
    // sentence.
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
            // duration() gives at least "1 min", so less than 60 s, zero included, is worded here.
            return {"No, " + Fmt::bytes(ram) + " is enough for how you work",
                    "In " + days + " days memory was tight for " +
                        (advice.tightSeconds < 60 ? std::string("less than a minute") : d) + "." + peak};
        case MemoryAdvice::Answer::sometimes:
            return {"Not really: memory is tight now and then",
                    "In " + days + " days memory was tight for " + d + ", on " + tightDays + " " +
                        (advice.tightDays == 1 ? "day" : "days") + "." + holders +
                        " Quitting those when it happens is cheaper than a new " + words.machine + "."};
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

// Takes in the same fields as the defaulted operator==, the peak's date as its seconds, so equal
// advice hashes alike.
std::size_t std::hash<kestrovane::MemoryAdvice>::operator()(const kestrovane::MemoryAdvice& a) const noexcept {
    std::optional<double> peakStart;
    if (a.peakStart) peakStart = a.peakStart->secondsSince1970;
    return kestrovane::hashFields(static_cast<int>(a.answer), a.days, a.recordedSeconds, a.tightSeconds, a.tightDays,
                                  a.swappedOut, peakStart, a.peakInMemory, a.peakOnDisk, a.holders);
}
