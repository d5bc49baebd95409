/*
 * Pairs a two-second reading with history: both measure overloads end in judged, which appends the
 * memory-growth diagnoses to the report and computes the usual band. The other helpers turn cores
 * into percents and lay out or serialize text for the command answers. A caller that already holds
 * a reading goes to judged directly, as the memory command does.
 */
#include "CLI/Answers.h"

#include <algorithm>

#include "CLI/Session.h"
#include "Core/Attribution/Origin.h"
#include "Core/Diagnosis/Explainer.h"
#include "Core/Storage/PropertyList.h"
#include "Core/Text/Fmt.h"
#include "Core/Diagnosis/Monitor.h"
#include "Core/History/Baselines.h"
#include "Core/History/MemoryGrowth.h"
#include "Platform/Platform.h"

namespace kestrovane::Answers {

double share(double cores, int64_t processors) {
    // A count below 1 is taken as 1, which keeps the division finite: 2 cores of 8 give 25, and 2
    // cores of 0 give 200.
    return cores / static_cast<double>(std::max<int64_t>(processors, 1)) * 100.0;
}

// The text cut to, or padded with spaces on the right to, exactly `width` characters.
std::string fitted(const std::string& text, size_t width) {
    std::string out;
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // UTF-8 continuation bytes have the top bits 10 and are not counted, so a cut falls
        // between code points, not inside one.
        const bool starts = (byte & 0xC0) != 0x80;
        if (starts) {
            if (characters == width) break;
            ++characters;
        }
        out += text[i];
    }
    // The loop stops at `width` characters, so this unsigned subtraction cannot wrap.
    out.append(width - characters, ' ');
    return out;
}

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
    return text;
}

json::Answer percentPair(const std::optional<Usual>& band, int64_t processors) {
    if (!band) return nullptr;
    return json::Answer::array({share(band->lo, processors), share(band->hi, processors)});
}

Why judged(Report report, const std::vector<Bucket>& history, Date now, const Calendar& calendar) {
    Why why;
    const auto growths = MemoryGrowthDetector::detect(history, now, report.counters.bootDate);
    why.report = report.adding(MemoryGrowthDetector::diagnoses(growths, report, calendar));
    why.usual = Baselines::compute(history, now, calendar);
    return why;
}

Why measure(cli::Session& session) {
    // No answer reports the network: the reading follows no connection (no path monitor, no thread).
    Report report = Monitor(session.platform(), {.network = false}).measure(2.0);
    const Date now = session.now();
    // Copied out first, because the next line moves the report away and the order of evaluating
    // arguments is not fixed.
    const auto bootDate = report.counters.bootDate;
    return judged(std::move(report), session.comparedHistory(now, bootDate), now, session.calendar());
}

Why measure(cli::Session& session, const std::vector<Bucket>& history) {
    Report report = Monitor(session.platform(), {.network = false}).measure(2.0);
    return judged(std::move(report), history, session.now(), session.calendar());
}

std::string json(const json::Answer& value) {
    try {
        return json::answerText(value);
    } catch (...) {
        return "";
    }
}

}  // namespace kestrovane::Answers
