// `kestrovane memory` and the `memory` tool: memory now, what keeps growing, and whether the Mac needs more.
#include <algorithm>

#include "CLI/Answers.h"
#include "CLI/Command.h"
#include "Core/Diagnosis/Monitor.h"
#include "Core/Text/Fmt.h"
#include "Core/History/MemoryAdvisor.h"
#include "Core/Support/Checked.h"
#include "Core/Support/Text.h"

namespace kestrovane::Answers {

namespace {

// From this rate on, swap counts as moving. The JSON and the text both compare with it, so
// `swappingNow` and the Swap line agree.
constexpr double swapMovingRate = 10485760;      // 10 MiB a second
// With less than this in compressed memory, the text leaves the compression line out.
constexpr uint64_t compressionShown = 67108864;  // 64 MiB

// Both directions added up, in bytes a second. A rate that was not measured counts as 0, so swap
// with no rates at all is treated as still.
double swapRate(const Vitals& vitals) { return vitals.swapOutRate.value_or(0) + vitals.swapInRate.value_or(0); }

// Owners by memory held, largest first; equal amounts keep the reading's order.
std::vector<const OwnerActivity*> memoryUsers(const Report& report) {
    // Pointers into report.owners are sorted, not the owners, so the report stays as it is and
    // must outlive the result.
    std::vector<const OwnerActivity*> users;
    for (const auto& a : report.owners) users.push_back(&a);
    std::stable_sort(users.begin(), users.end(), [](const OwnerActivity* a, const OwnerActivity* b) {
        return a->memoryBytes() > b->memoryBytes();
    });
    return users;
}

// Reads the field that the member pointer names. An absent breakdown gives null, which lets a
// reader tell "not measured" from a measured 0.
json::Answer breakdownValue(const std::optional<MemoryBreakdown>& m, uint64_t MemoryBreakdown::*field) {
    return m ? json::Answer((*m).*field) : json::Answer(nullptr);
}

}  // namespace

namespace {

// The two forms for advice judged already.
json::Answer memoryJSONWith(const Why& why, const MemoryAdvice& advice, const Calendar& calendar) {
    // The advice comes in ready-made, so it can be judged from a list of buckets or tallied during
    // a walk through the history, with the same output code for both.
    const Vitals& v = why.report.vitals;
    const auto& m = v.memory;
    const auto [headline, detail] = MemoryAdvisor::sentences(advice, v.memoryTotal, calendar, why.report.words);

    json::Answer top = json::Answer::array();
    const auto users = memoryUsers(why.report);
    // At most ten users are listed here, five in the text; a shorter list is given whole.
    for (size_t i = 0; i < users.size() && i < 10; ++i) {
        top.push_back({{"name", users[i]->owner.causeName()},
                       {"kind", rawValue(users[i]->owner.kind)},
                       {"bytes", users[i]->memoryBytes()}});
    }
    json::Answer growing = json::Answer::array();
    for (const Diagnosis& d : why.report.diagnoses) {
        // The prefix picks the diagnoses that `judged` appended. The general "memory" diagnosis is
        // left out here, though the text form shows it.
        if (d.id.starts_with("memory-growth:")) growing.push_back({{"title", d.title}, {"detail", d.explanation}});
    }
    json::Answer adviceObject = json::Answer::object();
    adviceObject["answer"] = std::string(memoryAnswerName(advice.answer));
    adviceObject["days"] = advice.days;
    adviceObject["tightSeconds"] = advice.tightSeconds;
    adviceObject["tightDays"] = advice.tightDays;
    adviceObject["swappedOutBytes"] = advice.swappedOut;
    adviceObject["peakNeedBytes"] = json::orNull(advice.peakNeed());
    adviceObject["headline"] = headline;
    adviceObject["detail"] = detail;

    json::Answer answer = json::Answer::object();
    answer["totalBytes"] = v.memoryTotal;
    answer["usedBytes"] = m ? json::Answer(m->used()) : json::Answer(nullptr);
    answer["appBytes"] = breakdownValue(m, &MemoryBreakdown::app);
    answer["wiredBytes"] = breakdownValue(m, &MemoryBreakdown::wired);
    answer["compressedBytes"] = breakdownValue(m, &MemoryBreakdown::compressed);
    answer["compressedHoldsBytes"] = breakdownValue(m, &MemoryBreakdown::stored);
    answer["cachedBytes"] = breakdownValue(m, &MemoryBreakdown::cached);
    // The text form calls the warning level "high". Both forms fall back to "normal" for a level
    // that is neither warning nor critical.
    answer["pressure"] = v.memoryPressure == MemoryPressure::warning    ? "warning"
                         : v.memoryPressure == MemoryPressure::critical ? "critical"
                                                                         : "normal";
    answer["availablePercent"] = json::orNull(v.memoryAvailablePercent);
    answer["swapUsedBytes"] = v.swapUsed;
    answer["swapOutBytesPerSec"] = json::orNull(v.swapOutRate);
    answer["swapInBytesPerSec"] = json::orNull(v.swapInRate);
    // The sum decides: 6 MiB out and 5 MiB in a second make 11 MiB and count as swapping, though
    // neither direction reaches the limit alone.
    answer["swappingNow"] = swapRate(v) >= swapMovingRate;
    // A running total, unlike the two rates above, so it can be large while nothing is moving.
    answer["swapWrittenSinceBootBytes"] = breakdownValue(m, &MemoryBreakdown::swapOuts);
    answer["diskFreeBytes"] = json::orNull(v.diskFree);
    answer["top"] = std::move(top);
    answer["growing"] = std::move(growing);
    answer["advice"] = std::move(adviceObject);
    return answer;
}

std::string memoryTextWith(const Why& why, const MemoryAdvice& advice, const Calendar& calendar) {
    const Vitals& v = why.report.vitals;
    const auto& m = v.memory;
    std::vector<std::string> lines;

    const std::string word = v.memoryPressure == MemoryPressure::warning    ? "high"
                             : v.memoryPressure == MemoryPressure::critical ? "critical"
                                                                             : "normal";
    // Without a breakdown the used amount is shown as "?", while the total and the pressure are
    // still given.
    std::string memoryLine = "Memory: " + (m ? Fmt::bytes(m->used()) : std::string("?")) + " of " +
                             Fmt::bytes(v.memoryTotal) + " used, pressure " + word;
    if (v.memoryAvailablePercent) memoryLine += ", " + std::to_string(*v.memoryAvailablePercent) + "% available";
    lines.push_back(memoryLine);

    const double rate = swapRate(v);
    // The rate is tested before the amount, so swap in motion is reported even if the amount on
    // disk reads 0. A rate below the limit falls through and is worded as nothing moving.
    if (rate >= swapMovingRate) {
        // The rate is a double. The saturating conversion keeps a value too large for the integer
        // type at its limit, where a plain cast would be undefined.
        lines.push_back("Swap: " + Fmt::bytes(v.swapUsed) + " on disk, moving " +
                        Fmt::bytes(saturatingInt<uint64_t>(rate)) + " a second now");
    } else if (v.swapUsed != 0) {
        lines.push_back("Swap: " + Fmt::bytes(v.swapUsed) + " on disk, nothing moving now");
    } else {
        lines.push_back("Swap: nothing on disk");
    }
    // The line needs both a noticeable amount and a real gain: 500 MiB held in 200 MiB is shown,
    // 500 MiB held in 40 MiB falls under the limit, and pages that did not shrink are not called a
    // fit.
    if (m && m->compressed >= compressionShown && m->compressed < m->stored) {
        lines.push_back("Compression fits " + Fmt::bytes(m->stored) + " into " + Fmt::bytes(m->compressed) + ".");
    }
    if (m && m->swapOuts != 0) {
        lines.push_back("Swap has written " + Fmt::bytes(m->swapOuts) + " to the disk since the " + why.report.words.machine + " started.");
    }

    lines.push_back("");
    lines.push_back("Biggest users:");
    const auto users = memoryUsers(why.report);
    for (size_t i = 0; i < users.size() && i < 5; ++i) {
        // Amounts fill 10 columns, so the names start in the same column.
        lines.push_back("  " + fitted(Fmt::bytes(users[i]->memoryBytes()), 10) + " " +
                        terminalSafe(users[i]->owner.causeName()));
    }

    bool first = true;
    for (const Diagnosis& d : why.report.diagnoses) {
        if (!(d.id.starts_with("memory-growth:") || d.id == "memory")) continue;
        // The blank line is added with the first matching diagnosis, so a report without one
        // leaves no double gap before the advice.
        if (first) lines.push_back("");
        first = false;
        // Title and explanation are joined first and cleaned in one pass, which keeps the
        // diagnosis on one line.
        lines.push_back("! " + terminalSafe(d.title + ". " + d.explanation));
    }

    // The same call as in the JSON form, so headline and detail have the same wording in both.
    const auto [headline, detail] = MemoryAdvisor::sentences(advice, v.memoryTotal, calendar, why.report.words);
    lines.push_back("");
    lines.push_back("Do you need more memory? " + terminalSafe(headline) + ".");
    lines.push_back(terminalSafe(detail));
    return joinedLines(lines);
}

}  // namespace

// For callers that hold the history as a list; the command itself tallies the buckets during its
// walk.
json::Answer memoryJSON(const Why& why, const std::vector<Bucket>& history, Date now, const Calendar& calendar) {
    return memoryJSONWith(why, MemoryAdvisor::advise(history, now, calendar), calendar);
}

std::string memoryText(const Why& why, const std::vector<Bucket>& history, Date now, const Calendar& calendar) {
    return memoryTextWith(why, MemoryAdvisor::advise(history, now, calendar), calendar);
}

}  // namespace kestrovane::Answers

namespace kestrovane::cli {

namespace {

// The advice is judged over the memory figures of the whole month as they are read, and the reading compared
// with the slots it compares with.
std::string memoryAnswer(Session& session, bool json) {
    Report reading = Monitor(session.platform(), {.network = false}).measure(2.0);
    // Read after the two-second measurement, so the history is judged up to the end of the
    // reading.
    const Date now = session.now();
    const Calendar& calendar = session.calendar();
    std::optional<MemoryAdvisor::Tally> tally(std::in_place, now, calendar);
    // One walk serves two needs: the buckets passed to the callback feed the tally, and the
    // returned ones are what the reading is compared with. The last callback replaces the tally
    // with an empty one, so figures added before it do not count.
    const auto& compared = session.walkHistory(
        now, HistoryUse{.compared = true, .memory = true}, [&](const Bucket& b) { tally->add(b); },
        [&] { tally.emplace(now, calendar); });
    // The reading is moved in here and must not be used afterwards; the report to show is the one
    // inside `why`.
    const Answers::Why why = Answers::judged(std::move(reading), compared, now, calendar);
    // Asked for after the walk has returned, when the tally holds all the buckets it was given.
    const MemoryAdvice advice = tally->advice();
    return json ? Answers::json(Answers::memoryJSONWith(why, advice, calendar))
                : Answers::memoryTextWith(why, advice, calendar);
}

}  // namespace

Command memoryCommand() {
    Command c;
    c.names = {"memory"};
    c.usage = "memory";
    c.summary = "memory right now, what keeps growing, and whether you need more";
    c.json = true;
    c.tool = "memory";
    c.description =
        "Memory right now (used, pressure, swap and whether it's moving, compression), the biggest users, apps "
        "whose memory keeps growing, and whether this {Mac} needs more memory, from 30 days of history.";
    answeredBy(c, memoryAnswer);
    return c;
}

}  // namespace kestrovane::cli
