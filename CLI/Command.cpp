/*
 * Builds the command table once, on first use, and picks the entry a command line names;
 * answeredBy gives a command both of its ways to run, from a command line and from a tool call,
 * out of one answer function.
 */
#include "CLI/Command.h"

#include <algorithm>

namespace kestrovane::cli {

void answeredBy(Command& command, std::string (*answer)(Session& session, bool json)) {
    // The function pointer is captured by value and `command` is not captured, so the command can
    // be copied or moved afterwards.
    command.run = [answer](Session& session, const CommandLine& line) {
        out(answer(session, line.wantsJSON));
        return 0;
    };
    command.serve = [answer](Session& session, const json::Answer&, std::stop_token) { return answer(session, true); };
}

const std::vector<Command>& commands() {
    static const std::vector<Command> table{whyCommand(),      explainCommand(), memoryCommand(),
                                            nightCommand(),    changedCommand(), agentsCommand(),
                                            projectsCommand(), waitCommand(),    reportCommand(),
                                            mcpCommand(),      versionCommand(), helpCommand()};
    return table;
}

const Command* chosen(const CommandLine& line) {
    if (line.args.empty()) return nullptr;
    const std::string& word = line.args.front();
    const auto named = [&](const Command& c) {
        return std::find(c.names.begin(), c.names.end(), word) != c.names.end();
    };
    const Command* plain = nullptr;
    for (const Command& c : commands()) {
        if (!named(c)) continue;
        if (c.flag.empty()) {
            // The plain command is only remembered, and the search goes on: "why --explain" must
            // still reach the flagged entry, which stands after the plain "why" in the table.
            if (!plain) plain = &c;
        } else if (std::find(line.args.begin() + 1, line.args.end(), c.flag) != line.args.end()) {
            return &c;
        }
    }
    return plain;
}

}  // namespace kestrovane::cli
