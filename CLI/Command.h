#pragma once
// The program's commands as one table. Each command lives in its own file under CLI/Commands with everything
// about it: the words that choose it, its usage line, its MCP tool (name, description, schema), how it gathers
// its inputs from the session, and its JSON and text. The dispatch, the usage text and the MCP server all walk
// this table, so a command is written down once.
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "CLI/Program.h"
#include "CLI/Session.h"
#include "Core/Support/JsonForms.h"

namespace kestrovane::cli {

struct Command {
    // The words that choose the command as the first argument ("why"; "version" and "--version").
    std::vector<std::string> names;
    // A flag that, given anywhere after the name, chooses this command over the plain one of the same name
    // ("--explain"); empty for the plain command.
    std::string flag;
    // The usage line after "kestrovane " ("changed [--since 7d]") and what it answers; a command without one is
    // left out of the usage text.
    std::string usage;
    std::string summary;
    // Whether --json asks it for JSON.
    bool json = false;
    // Whether it answers many requests in one session (the server); any other command answers once.
    bool serves = false;

    // The MCP tool: its name on the wire (empty for a command that is no tool), description and the
    // `properties` of its input schema.
    std::string tool;
    std::string description;
    json::Answer properties = json::Answer::object();

    // Answers a command line (writing to standard output and error) and returns the exit code.
    std::function<int(Session& session, const CommandLine& line)> run;
    // Answers a tool call's arguments with the tool's text; `stop` is requested when the call is cancelled.
    std::function<std::string(Session& session, const json::Answer& arguments, std::stop_token stop)> serve;
};

// Makes `command` answer with `answer`: a command line gets its text (its JSON with --json) on standard output
// and exit code 0, a tool call the JSON, whatever its arguments.
void answeredBy(Command& command, std::string (*answer)(Session& session, bool json));

// Every command in the order of the usage text and of the MCP tool list.
const std::vector<Command>& commands();

// The command a command line chooses: the one named by its first argument whose flag is given, else the plain
// one of that name; null for an empty or unknown command.
const Command* chosen(const CommandLine& line);

// The commands, one function each (CLI/Commands/<Name>.cpp).
Command whyCommand();
Command explainCommand();
Command memoryCommand();
Command nightCommand();
Command changedCommand();
Command agentsCommand();
Command projectsCommand();
Command waitCommand();
Command reportCommand();
Command mcpCommand();
Command versionCommand();
Command helpCommand();

}  // namespace kestrovane::cli
