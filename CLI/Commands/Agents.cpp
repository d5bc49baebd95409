// `kestrovane agents` and the `agents` tool: coding-agent sessions, working or waiting, and what they cost.
#include <algorithm>

#include "CLI/Answers.h"
#include "CLI/Command.h"
#include "Core/Attribution/Origin.h"
#include "Core/History/ShareReport.h"
#include "Core/Support/Text.h"

namespace kestrovane::Answers {

namespace {

// The pointers lead into report.owners, so the report must outlive the result and its owners must
// not change meanwhile. The order of the reading is kept.
std::vector<const OwnerActivity*> agentSessions(const Report& report) {
    std::vector<const OwnerActivity*> agents;
    for (const auto& a : report.owners) {
        if (a.owner.kind == OwnerKind::agent) agents.push_back(&a);
    }
    return agents;
}

}  // namespace

// Gives an empty array when there are no agents, where the text form gives a sentence. Names are
// not passed through terminalSafe here, since that is for text printed to a terminal.
json::Answer agentsJSON(const Report& report, int64_t processors, std::string_view home) {
    json::Answer list = json::Answer::array();
    for (const OwnerActivity* a : agentSessions(report)) {
        list.push_back({
            {"name", a->owner.name},
            {"pid", json::orNull(a->owner.rootPid)},
            {"project", a->owner.project ? json::Answer(Origin::abbreviate(*a->owner.project, home))
                                         : json::Answer(nullptr)},
            {"cpuPercent", share(a->cores(), processors)},
            {"working", a->agentWorking()},
            {"processes", a->processes.size()},
            {"version", json::orNull(a->owner.version)},
        });
    }
    return list;
}

std::string agentsText(const Report& report, int64_t processors, std::string_view home) {
    const auto agents = agentSessions(report);
    if (agents.empty()) return "No agent sessions running.";
    // ShareReport::percent takes the processor count itself, so the guard against a count below 1
    // that share has is repeated here.
    const double n = static_cast<double>(std::max<int64_t>(processors, 1));
    std::vector<std::string> lines;
    for (const OwnerActivity* a : agents) {
        const size_t count = a->processes.size();
        // The time shown at the end of the line is the age of the session's root process. There
        // may be no such process, so it is tested before its record is read.
        const auto root = Origin::root(a->owner, a->processes);
        // The percent fills 5 columns, so the names below each other line up. The name and project
        // are cleaned one by one before they are joined to the fixed words. A count of 1 reads "1
        // process", 3 reads "3 processes".
        lines.push_back(fitted(ShareReport::percent(a->cores(), n), 5) + "  " + terminalSafe(a->owner.name) +
                        " \u00b7 " +
                        (a->owner.project ? terminalSafe(Origin::abbreviate(*a->owner.project, home)) : "no project") +
                        "  " + (a->agentWorking() ? "working" : "waiting for you") + " \u00b7 " +
                        std::to_string(count) + " process" + (count == 1 ? "" : "es") + " \u00b7 " +
                        (root ? Origin::uptime(root->record.ageSeconds) : ""));
    }
    return joinedLines(lines);
}

}  // namespace kestrovane::Answers

namespace kestrovane::cli {

namespace {

std::string agentsAnswer(Session& session, bool json) {
    // The usual computed along with the reading is dropped, as neither form shows it. The report
    // is kept in a local because both forms work with pointers into it.
    const Report report = Answers::measure(session).report;
    const std::string home = Origin::home(session.platform());
    return json ? Answers::json(Answers::agentsJSON(report, session.processors(), home))
                : Answers::agentsText(report, session.processors(), home);
}

}  // namespace

Command agentsCommand() {
    Command c;
    c.names = {"agents"};
    c.usage = "agents";
    c.summary = "coding-agent sessions: working or waiting, and what they cost";
    c.json = true;
    c.tool = "agents";
    c.description =
        "Coding-agent sessions running on this {Mac} (Claude Code, Codex\u2026): project, CPU, working or waiting.";
    // The answer takes no arguments, so `properties` keeps its default, an empty object.
    answeredBy(c, agentsAnswer);
    return c;
}

}  // namespace kestrovane::cli
