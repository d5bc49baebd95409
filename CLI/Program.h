#pragma once
// The program's entry: the command line read once, the dispatch to one answer, and the small helpers every
// command uses (flag lookup, durations, the two writers).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Text/Decimal.h"
#include "Platform/Environment.h"

namespace kestrovane {
class Platform;
}

namespace kestrovane::cli {

class Session;

// The usage text, without a trailing line feed (the writer adds one), made from the table of commands, in the
// machine's words (the session's).
std::string usage(const MachineWords& words);
// `text` in the machine's own words: "{Mac}" becomes the machine ("Mac", "computer"), "{macOS}" the system's
// name ("macOS", "Linux") and "{sleepRecord}" where the system records its sleeps ("macOS's power log", "the
// system journal"). The table of commands writes its texts with these placeholders.
std::string inWords(std::string_view text, const MachineWords& words);

// The command line as the dispatch sees it: the arguments after the program path with every "--json" removed,
// and whether any argument asked for JSON.
struct CommandLine {
    std::string program;            // argument 0, the path the program was started under
    std::vector<std::string> args;  // without argument 0 and without "--json"
    bool wantsJSON = false;

    static CommandLine parse(int argc, const char* const* argv);
};

// The value of the first occurrence of `flag`: the argument after one equal to `flag`, whatever it is (absent
// when the flag is last), or the text after the "=" of one written `flag=value`; absent when the flag is missing.
std::optional<std::string> option(std::string_view flag, const std::vector<std::string>& args);

// A whole text as a finite decimal number: the one reading of decimals every room shares.
using kestrovane::decimalNumber;

// Seconds from a text such as "7d", "10m", "1.5h" or "90"; the default for anything that does not parse,
// including texts that give a number that is not finite ("inf", "nan", "1e308d").
double duration(const std::optional<std::string>& text, double defaultSeconds);

// The text and one line feed, written in one go as UTF-8. A write whose reader has gone (a closed pipe) ends the
// program by the broken-pipe signal; any other failed write is ignored.
void out(std::string_view text);
void err(std::string_view text);

// Runs the command the command line chooses in `session` and returns the exit code: 0, 2 (wait gave up) or 64
// (unknown command).
int run(const CommandLine& commandLine, Session& session);

}  // namespace kestrovane::cli
