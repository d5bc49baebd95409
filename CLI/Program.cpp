#include "CLI/Program.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "CLI/Answers.h"
#include "Core/Attribution/Origin.h"
#include "Core/Attribution/VersionIndex.h"
#include "Core/Diagnosis/Fmt.h"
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

// A whole text as a finite decimal number: no blanks around it, nothing left over, no hexadecimal form.
std::optional<double> decimalNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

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

int run(const CommandLine& commandLine, Platform& platform) {
    Answers::setProgramPath(commandLine.program);
    const auto& args = commandLine.args;
    if (args.empty()) {
        out(usage());
        return 0;
    }
    const std::string& command = args.front();
    if (command == "why") {
        const bool explain = std::find(args.begin(), args.end(), "--explain") != args.end();
        const Answers::Why why = Answers::measure(platform);
        const int64_t processors = Answers::activeProcessors(platform);
        if (explain) {
            out(commandLine.wantsJSON ? Answers::json(Answers::explainJSON(why, processors)) : Answers::explainText(why));
        } else {
            out(commandLine.wantsJSON ? Answers::json(Answers::whyJSON(why, processors))
                                      : Answers::whyText(why, processors));
        }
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
