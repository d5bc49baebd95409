// `kestrovane why --explain` and the `explain_cpu` tool: the busy number split into parts.
#include "CLI/Answers.h"
#include "CLI/Command.h"
#include "Core/Diagnosis/Explainer.h"
#include "Core/Text/Fmt.h"
#include "Core/Support/Text.h"

namespace kestrovane::Answers {

json::Answer explainJSON(const Why& why, int64_t processors) {
    // The text form makes the same call with the same inputs, so both forms split one reading in
    // the same way.
    const Breakdown breakdown = Explainer::explain(why.report, why.usual);
    json::Answer parts = json::Answer::array();
    for (const auto& p : breakdown.parts) {
        // `fix` is written as null for a part that has no advice, so the key is present in each
        // part.
        parts.push_back({
            {"title", p.title},
            {"kind", std::string(rawValue(p.kind))},
            {"cpuPercent", share(p.cores, processors)},
            {"why", p.why},
            {"fix", json::orNull(p.fix)},
            {"notable", p.notable},
        });
    }
    json::Answer answer = json::Answer::object();
    answer["summary"] = breakdown.summary;
    answer["cpuPercent"] = share(breakdown.total, processors);
    answer["afterWorkPercent"] = share(breakdown.afterWork(), processors);
    // Two percents, low then high: a band of 0.8 to 1.6 cores on 8 processors gives 10 and 20.
    // Null when the breakdown has no usual.
    answer["usualPercent"] = percentPair(breakdown.usual, processors);
    answer["parts"] = std::move(parts);
    return answer;
}

std::string explainText(const Why& why, int64_t processors) {
    const Breakdown breakdown = Explainer::explain(why.report, why.usual);
    // Every text is one line: line feeds and tabs inside (from a name) are replaced, never kept as layout.
    std::string text = terminalSafe(breakdown.summary);
    for (const auto& p : breakdown.parts) {
        // The percent fills 6 columns, and the lines below are indented by 6 spaces to start under
        // the title; a notable part has its title pushed 2 columns further by the mark. The title
        // is cleaned before it is cut, so the width limit applies to the text that is printed.
        text += "\n\n" + fitted(Fmt::cpuPercent(p.cores, processors), 6) + (p.notable ? "! " : "") +
                cutText(terminalSafe(p.title), nameColumnWidth);
        text += "\n      " + terminalSafe(p.why);
        if (p.fix) text += "\n      \u2192 " + terminalSafe(*p.fix);
    }
    return text;
}
}  // namespace kestrovane::Answers

namespace kestrovane::cli {

namespace {

std::string explainAnswer(Session& session, bool json) {
    // The whole Why is kept, not just its report, because the breakdown also needs the usual.
    const Answers::Why why = Answers::measure(session);
    return json ? Answers::json(Answers::explainJSON(why, session.processors()))
                : Answers::explainText(why, session.processors());
}

}  // namespace

Command explainCommand() {
    Command c;
    // The name is shared with the plain "why" command; the flag is what lets `chosen` tell the two
    // apart.
    c.names = {"why"};
    c.flag = "--explain";
    c.usage = "why --explain";
    c.summary = "the CPU number split into parts: why each one runs, and what to do";
    c.json = true;
    c.tool = "explain_cpu";
    c.description =
        "Why the {Mac}'s CPU is at its current percent: the number split into parts that add up to it (work you "
        "started, apps, {macOS} services, monitoring tools, short-lived processes), each with why it runs and what "
        "would bring it down, compared with this {Mac}'s usual for the hour.";
    answeredBy(c, explainAnswer);
    return c;
}

}  // namespace kestrovane::cli
