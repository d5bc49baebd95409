// `kestrovane why` and the `why` tool: what's using the Mac now, against the usual for this hour.
#include <algorithm>

#include "CLI/Answers.h"
#include "CLI/Command.h"
#include "Core/Attribution/Origin.h"
#include "Core/Text/Fmt.h"
#include "Core/History/ShareReport.h"
#include "Core/Support/Text.h"

namespace kestrovane::Answers {

namespace {

// The watts of the whole Mac: the whole-machine figure or the components' sum, whichever is larger.
std::optional<double> macWatts(const Report& report) {
    // Without a power reading there is no figure at all, not zero: the text drops the watts and
    // the JSON holds null.
    if (!report.power) return std::nullopt;
    const auto& p = *report.power;
    // A missing whole-machine figure counts as 0, so the sum wins. With 12 W for the system and
    // parts adding up to 9 W the result is 12; without the system figure it is 9.
    return std::max(p.system.value_or(0.0), p.cpu + p.gpu + p.neuralEngine + p.memory);
}

std::optional<double> cpuTemperature(const Report& report) {
    if (!report.temperatures) return std::nullopt;
    return report.temperatures->cpu;
}

}  // namespace

// The keys of the answer are fixed: a value that is not known is null rather than left out. Unlike
// whyText, this keeps owners with hardly any load and diagnoses of severity info, and it writes
// names as they are, without terminalSafe.
json::Answer whyJSON(const Why& why, int64_t processors) {
    const Report& report = why.report;
    json::Answer owners = json::Answer::array();
    for (size_t i = 0; i < report.owners.size() && i < 10; ++i) {
        const OwnerActivity& a = report.owners[i];
        json::Answer o = json::Answer::object();
        o["name"] = a.owner.name;
        o["kind"] = rawValue(a.owner.kind);
        o["cpuPercent"] = share(a.cores(), processors);
        // Both branches are spelled out as json::Answer because the conditional operator needs one
        // common type.
        o["project"] = a.owner.project ? json::Answer(Origin::abbreviate(*a.owner.project, report.home))
                                       : json::Answer(nullptr);
        o["version"] = json::orNull(a.owner.version);
        o["watts"] = json::orNull(measuredWatts(a.processes));
        // Null for owners that are not agents, so false means an agent that is not working and
        // nothing else.
        o["working"] = a.owner.kind == OwnerKind::agent ? json::Answer(a.agentWorking()) : json::Answer(nullptr);
        owners.push_back(std::move(o));
    }
    json::Answer diagnoses = json::Answer::array();
    for (const Diagnosis& d : report.diagnoses) {
        diagnoses.push_back({{"title", d.title}, {"severity", std::string(caseName(d.severity))}});
    }
    json::Answer answer = json::Answer::object();
    answer["level"] = std::string(caseName(report.verdict.level));
    answer["headline"] = report.verdict.headline;
    answer["reason"] = report.verdict.reason;
    answer["cpuPercent"] = share(report.busyCores(), processors);
    answer["watts"] = json::orNull(macWatts(report));
    answer["temperature"] = json::orNull(cpuTemperature(report));
    // The usual can be missing as a whole or only lack its cores; either way percentPair is given
    // an empty value.
    answer["usualPercent"] = percentPair(why.usual ? why.usual->cores : std::nullopt, processors);
    answer["owners"] = std::move(owners);
    answer["diagnoses"] = std::move(diagnoses);
    return answer;
}

std::string whyText(const Why& why, int64_t processors) {
    const Report& report = why.report;
    // At least one processor, so the percentages below are never taken of an empty machine.
    const double n = static_cast<double>(std::max<int64_t>(processors, 1));
    std::vector<std::string> lines;
    // Headlines name owners, and a process can name itself anything: nothing may reach the terminal raw.
    lines.push_back(terminalSafe(report.verdict.headline + ". " + report.verdict.reason));

    // The CPU share is the one fact that is always there, so the line built from this list is
    // never a bare full stop.
    std::vector<std::string> facts{ShareReport::percent(report.busyCores(), n) + " of the " + report.words.machine};
    if (auto w = macWatts(report)) facts.push_back(Fmt::number(*w, 1) + " W");
    if (auto t = cpuTemperature(report)) facts.push_back(Fmt::number(*t, 0) + " \u00b0C");
    if (why.usual && why.usual->cores) {
        facts.push_back("usual now " + ShareReport::percent(why.usual->cores->lo, n) + "\u2013" +
                        ShareReport::percent(why.usual->cores->hi, n));
    }
    std::string factLine;
    for (size_t i = 0; i < facts.size(); ++i) factLine += (i > 0 ? ", " : "") + facts[i];
    lines.push_back(factLine + ".");

    for (size_t i = 0; i < report.owners.size() && i < 6; ++i) {
        const OwnerActivity& a = report.owners[i];
        const double cores = a.cores();
        // Written as a negation so that NaN is skipped too. A skipped owner still uses up one of
        // the six places, because the loop counts positions and not printed rows.
        if (!(cores >= 0.05)) continue;
        // Names and folders are made safe and cut to the column before the label is put together.
        std::string label = cutText(terminalSafe(a.owner.name), nameColumnWidth);
        if (a.owner.project)
            label += " \u00b7 " +
                     cutText(terminalSafe(Origin::abbreviate(*a.owner.project, report.home)), nameColumnWidth);
        // Added after the name and folder were cut to width, so a long name cannot push the
        // agent's state out of the label.
        if (a.owner.kind == OwnerKind::agent) label += a.agentWorking() ? " (working)" : " (waiting for you)";
        lines.push_back("  " + fitted(ShareReport::percent(cores, n), 5) + "  " + label);
    }

    size_t shown = 0;
    for (const Diagnosis& d : report.diagnoses) {
        // Skipped before the count, so notes of severity info do not use up the three places.
        if (d.severity == Severity::info) continue;
        // The old value is compared and then raised: the first three see 0, 1 and 2 and are
        // printed, and the fourth sees 3 and ends the loop.
        if (shown++ == 3) break;
        lines.push_back("! " + terminalSafe(d.title));
    }

    std::string text;
    // The line break goes before each line but the first, so the text does not end with one.
    for (size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
    return text;
}


}  // namespace kestrovane::Answers

namespace kestrovane::cli {

namespace {

// The reading and the process count, gathered the one way both the command and the tool use.
std::string whyAnswer(Session& session, bool json) {
    // Both forms are built from this single Why, which holds the report and the usual together, so
    // the figures and what they are compared with belong to the same measurement.
    const Answers::Why why = Answers::measure(session);
    return json ? Answers::json(Answers::whyJSON(why, session.processors()))
                : Answers::whyText(why, session.processors());
}

}  // namespace

Command whyCommand() {
    Command c;
    c.names = {"why"};
    c.usage = "why";
    c.summary = "what's using the {Mac} right now, compared with your usual";
    c.json = true;
    c.tool = "why";
    // When the server lists the tool, inWords replaces each {Mac} here with the machine's own
    // words.
    c.description =
        "What is using this {Mac} right now (CPU, power, temperature), grouped by who is responsible (apps, agent "
        "sessions, terminal commands, simulators), compared with this {Mac}'s usual for the hour.";
    answeredBy(c, whyAnswer);
    return c;
}

}  // namespace kestrovane::cli
