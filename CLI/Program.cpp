#include "CLI/Program.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <charconv>
#include <cmath>
#include <functional>

#include "CLI/Answers.h"
#include "CLI/MCPServer.h"
#include "Core/Attribution/Origin.h"
#include "Core/History/HistoryStore.h"
#include "Core/Measurement/Battery.h"
#include "Core/Support/Checked.h"
#include "Core/Attribution/VersionIndex.h"
#include "Core/Text/Decimal.h"
#include "Core/Text/Fmt.h"
#include "Platform/Platform.h"

namespace kestrovane::cli {

const std::string& usage() {
    static const std::string text =
        "kestrovane: why is my Mac busy, warm or losing battery?\n"
        "\n"
        "  kestrovane why                  what's using the Mac right now, compared with your usual\n"
        "  kestrovane why --explain        the CPU number split into parts: why each one runs, and what to do\n"
        "  kestrovane memory               memory right now, what keeps growing, and whether you need more\n"
        "  kestrovane night                what woke the Mac or kept it awake while it slept\n"
        "  kestrovane changed [--since 7d] apps and macOS services that got heavier or lighter after an update\n"
        "  kestrovane agents               coding-agent sessions: working or waiting, and what they cost\n"
        "  kestrovane projects             today's work per project (git repository)\n"
        "  kestrovane wait --calm [--timeout 10m] [--below 30]\n"
        "                                  wait until the Mac is calm (or under 30% busy), then exit 0; 2 on timeout\n"
        "  kestrovane report [--short|--full]\n"
        "                                  a Markdown report to paste into an issue or a chat\n"
        "  kestrovane mcp                  run as an MCP server on stdin/stdout, for AI agents\n"
        "\n"
        "  Add --json to why, memory, night, changed, agents and projects for machine-readable output.";
    return text;
}

CommandLine CommandLine::parse(int argc, const char* const* argv) {
    CommandLine line;
    if (argc > 0 && argv[0]) line.program = argv[0];
    for (int i = 1; i < argc; ++i) {
        if (!argv[i]) continue;
        const std::string arg = argv[i];
        if (arg == "--json") {
            line.wantsJSON = true;
        } else {
            line.args.push_back(arg);
        }
    }
    return line;
}

std::optional<std::string> option(std::string_view flag, const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == flag) {
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

namespace {

void writeLine(int fd, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed pipe or a full disk: the answer is lost, the program carries on
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

double duration(const std::optional<std::string>& text, double defaultSeconds) {
    if (!text || text->empty()) return defaultSeconds;
    const std::string_view t = *text;
    double unit = 0;
    switch (t.back()) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        default: break;
    }
    if (unit > 0) {
        if (auto n = decimalNumber(t.substr(0, t.size() - 1))) {
            const double seconds = *n * unit;
            // A huge count of days can overflow; such a text is as unusable as one that does not parse.
            return std::isfinite(seconds) ? seconds : defaultSeconds;
        }
    }
    if (auto n = decimalNumber(t)) return *n;
    return defaultSeconds;
}

void setUp(Platform& platform) {
    Origin::setHome(Origin::home(platform));
    VersionIndex::setOS(VersionIndex::os(platform));
    Fmt::setUp(platform);
}

void out(std::string_view text) { writeLine(STDOUT_FILENO, text); }
void err(std::string_view text) { writeLine(STDERR_FILENO, text); }

namespace {

bool has(const std::vector<std::string>& args, std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

// The protocol owns standard input and output: the server reads and writes private copies of them, while
// descriptor 1 is pointed at standard error and descriptor 0 at /dev/null, so a stray write or a program
// started on the way can never put a byte between two protocol lines or take one of the client's.
void serveMCP(Platform& platform) {
    // A client that hangs up mid-reply must not kill the server: the write fails and the end of input ends it.
    std::signal(SIGPIPE, SIG_IGN);
    const int input = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    const int output = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (input < 0 || output < 0) {
        err("kestrovane mcp: cannot take over standard input and output");
        if (input >= 0) ::close(input);
        if (output >= 0) ::close(output);
        return;
    }
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::close(null);
    }
    const MCPServer server(platform);
    server.run(input, output);
    ::close(input);
    ::close(output);
}

}  // namespace

int run(const CommandLine& commandLine, Platform& platform) {
    Answers::setProgramPath(commandLine.program);
    const auto& args = commandLine.args;
    if (args.empty()) {
        out(usage());
        return 0;
    }
    const bool json = commandLine.wantsJSON;
    const std::string& command = args.front();
    if (command == "why") {
        const bool explain = has(args, "--explain");
        const Answers::Why why = Answers::measure(platform);
        const int64_t processors = Answers::activeProcessors(platform);
        if (explain) {
            out(json ? Answers::json(Answers::explainJSON(why, processors)) : Answers::explainText(why));
        } else {
            out(json ? Answers::json(Answers::whyJSON(why, processors)) : Answers::whyText(why, processors));
        }
        return 0;
    }
    if (command == "memory") {
        const auto& history = Answers::history(platform);
        const Answers::Why why = Answers::measure(platform, history);
        const Date now = platform.clock().now();
        const Calendar calendar = Calendar::current();
        out(json ? Answers::json(Answers::memoryJSON(why, history, now, calendar))
                 : Answers::memoryText(why, history, now, calendar));
        return 0;
    }
    if (command == "night") {
        const auto nights = Answers::nights(platform, Storage::directory(platform.environment()));
        const SleepLog::SystemExecutables system(platform.tools());
        out(json ? Answers::json(Answers::nightJSON(nights, system))
                 : Answers::nightText(nights, Calendar::current(), system));
        return 0;
    }
    if (command == "changed") {
        const double seconds = duration(option("--since", args), 2592000);
        const auto& history = Answers::history(platform);
        const Calendar calendar = Calendar::current();
        const auto changes = Answers::changes(history, seconds / 86400, platform.clock().now(), calendar);
        const int64_t processors = Answers::activeProcessors(platform);
        out(json ? Answers::json(Answers::changedJSON(changes, processors))
                 : Answers::changedText(changes, processors, calendar));
        return 0;
    }
    if (command == "agents") {
        const Report report = Answers::measure(platform).report;
        const int64_t processors = Answers::activeProcessors(platform);
        const std::string home = Origin::home(platform);
        out(json ? Answers::json(Answers::agentsJSON(report, processors, home))
                 : Answers::agentsText(report, processors, home));
        return 0;
    }
    if (command == "projects") {
        const auto projects =
            Answers::projects(Answers::history(platform), platform.clock().now(), Calendar::current());
        const auto capacity = BatteryInfo::readCapacityWh(platform);
        out(json ? Answers::json(Answers::projectsJSON(projects, capacity))
                 : Answers::projectsText(projects, capacity));
        return 0;
    }
    if (command == "wait") {
        const double timeout = duration(option("--timeout", args), 600);
        std::optional<double> below;
        if (const auto text = option("--below", args)) below = decimalNumber(*text);
        const auto result = Answers::waitCalm(timeout, below, [](const std::string& line) { err(line); }, platform);
        const int64_t waited = saturatingInt<int64_t>(result.waited);
        if (result.calm) {
            err("calm after " + std::to_string(waited) + " s");
            return 0;
        }
        err("still busy after " + std::to_string(waited) + " s");
        return 2;
    }
    if (command == "report") {
        const auto format = has(args, "--short")  ? ShareReport::Format::short_
                            : has(args, "--full") ? ShareReport::Format::full
                                                  : ShareReport::Format::markdown;
        const auto& history = Answers::history(platform);
        const Answers::Why why = Answers::measure(platform, history);
        const Calendar calendar = Calendar::current();
        const SleepLog::SystemExecutables system(platform.tools());
        out(Answers::report(format, why, history, platform.clock().now(),
                            ShareReport::context(platform, calendar, system), Answers::version(platform)));
        return 0;
    }
    if (command == "mcp") {
        serveMCP(platform);
        return 0;
    }
    if (command == "--version" || command == "version") {
        out("kestrovane " + Answers::version(platform));
        return 0;
    }
    if (command == "help" || command == "--help" || command == "-h") {
        out(usage());
        return 0;
    }
    err("Unknown command \"" + command + "\".\n");
    err(usage());
    return 64;
}

}  // namespace kestrovane::cli
