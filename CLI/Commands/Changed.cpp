// `kestrovane changed` and the `changed` tool: what got heavier or lighter after an update.
#include <algorithm>

#include "CLI/Answers.h"
#include "CLI/Command.h"
#include "CLI/MCPServer.h"
#include "Core/History/ShareReport.h"
#include "Core/Support/Text.h"

namespace kestrovane::Answers {

namespace {

// The changes whose switch is at most `days` before now; a switch dated after now has a negative age and stays.
std::vector<OwnerChange> within(std::vector<OwnerChange> found, double days, Date now) {
    // The list is taken by value, so the changes that stay can be moved out of it. Their order is
    // kept.
    std::vector<OwnerChange> kept;
    for (auto& change : found) {
        // The limit itself is included: with 7 days, a switch 604800 seconds old stays and one a
        // second older goes.
        if (now.since(change.since) <= days * 86400) kept.push_back(std::move(change));
    }
    return kept;
}

}  // namespace

std::vector<OwnerChange> changes(const std::vector<Bucket>& history, double days, Date now, const Calendar& calendar) {
    return within(Changes::detect(history, now, calendar), days, now);
}

json::Answer changedJSON(const std::vector<OwnerChange>& changes, int64_t processors) {
    // Shares are given in percent of the whole machine, while `ratio` comes from the change itself
    // and does not depend on `processors`. The extra watts are null when there is no figure.
    json::Answer list = json::Answer::array();
    for (const OwnerChange& c : changes) {
        list.push_back({
            {"name", c.name},
            {"key", c.key},
            {"from", c.from()},
            {"to", c.to()},
            {"since", c.since.iso8601()},
            {"macOS", c.cause.kind == OwnerChange::Cause::Kind::macOS},
            {"beforePercent", share(c.before, processors)},
            {"afterPercent", share(c.after, processors)},
            {"ratio", c.ratio()},
            {"extraWatts", json::orNull(c.extraWatts())},
        });
    }
    return list;
}

std::string changedText(const std::vector<OwnerChange>& changes, int64_t processors, const Calendar& calendar,
                        const MachineWords& words) {
    if (changes.empty())
        return "Nothing got clearly heavier or lighter after an update. (Kestrovane needs two days on each side of "
               "an update.)";
    const double n = static_cast<double>(std::max<int64_t>(processors, 1));
    std::vector<std::string> lines;
    for (const OwnerChange& c : changes) {
        // The arrow follows the cores before and after: 0.5 to 1.2 points up, 1.2 to 0.5 points
        // down.
        lines.push_back(std::string(c.after > c.before ? "\u25b2 " : "\u25bc ") +
                        terminalSafe(ShareReport::changeLine(c, n, calendar, words)));
    }
    return joinedLines(lines);
}

}  // namespace kestrovane::Answers

namespace kestrovane::cli {

namespace {

// The changes whose switch is at most `days` before now.
std::string answer(Session& session, double days, bool json) {
    // Read once and used for the collector, the walk and the age filter, so all three measure from
    // the same moment.
    const Date now = session.now();
    // The owners of the whole month, collected as they are read.
    std::optional<Changes::Collector> collector(std::in_place, now, session.calendar());
    // Buckets go straight into the collector instead of being gathered in a list. The second
    // callback discards what was collected and starts again with an empty collector for the same
    // moment; the optional lets it be rebuilt in place.
    session.walkHistory(
        now, HistoryUse{.owners = true}, [&](const Bucket& b) { collector->add(b); },
        [&] { collector.emplace(now, session.calendar()); });
    // `days` narrows the finished result, not the history collected. A short --since therefore
    // hides older changes without taking away the days that a recent change is compared with.
    const auto changes = Answers::within(collector->changes(), days, now);
    return json ? Answers::json(Answers::changedJSON(changes, session.processors()))
                : Answers::changedText(changes, session.processors(), session.calendar(), session.words());
}

}  // namespace

Command changedCommand() {
    Command c;
    c.names = {"changed"};
    c.usage = "changed [--since 7d]";
    c.summary = "apps and {macOS} services that got heavier or lighter after an update";
    c.json = true;
    c.tool = "changed";
    c.description = "Apps and {macOS} services whose CPU use clearly changed after an update.";
    c.properties = json::Answer{{"days", MCPServer::argument("How far back to look, in days (default 30).")}};
    // `run` and `serve` are set by hand because this answer depends on an argument; answeredBy
    // would ignore the tool's `days`.
    c.run = [](Session& session, const CommandLine& line) {
        // 2592000 seconds are 30 days, the same default as the tool has. The seconds are divided
        // by 86400 below because `answer` counts in days, so 604800 becomes 7.
        const double seconds = duration(option("--since", line.args), 2592000);
        out(answer(session, seconds / 86400, line.wantsJSON));
        return 0;
    };
    c.serve = [](Session& session, const json::Answer& arguments, std::stop_token) {
        // A call without a usable `days` looks back 30 days, as the tool's description of the
        // argument promises.
        return answer(session, MCPServer::number(arguments, "days").value_or(30), true);
    };
    return c;
}

}  // namespace kestrovane::cli
