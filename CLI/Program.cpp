#include "CLI/Program.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdlib>

#include "CLI/Command.h"
#include "Core/Attribution/Origin.h"
#include "Core/Attribution/VersionIndex.h"
#include "Core/Text/Decimal.h"
#include "Core/Text/Fmt.h"
#include "Platform/Platform.h"

namespace kestrovane::cli {

std::string inWords(std::string_view text, const MachineWords& words) {
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t at = 0; at < text.size();) {
        if (text.substr(at).starts_with("{Mac}")) {
            out += words.machine;
            at += 5;
        } else if (text.substr(at).starts_with("{macOS}")) {
            out += words.systemName;
            at += 7;
        } else if (text.substr(at).starts_with("{sleepRecord}")) {
            out += words.sleepRecord;
            at += 13;
        } else {
            out += text[at++];
        }
    }
    return out;
}

std::string usage(const MachineWords& words) {
    const std::string text = [&] {
        // A usage line that leaves room puts its summary beside it, in one column; a longer one puts it below.
        constexpr size_t column = 34;
        std::string t = "kestrovane: why is my {Mac} busy, warm or losing battery?\n\n";
        std::vector<std::string> withJSON;
        for (const Command& c : commands()) {
            if (c.json && std::find(withJSON.begin(), withJSON.end(), c.names.front()) == withJSON.end())
                withJSON.push_back(c.names.front());
            if (c.usage.empty()) continue;
            std::string line = "  kestrovane " + c.usage;
            if (line.size() < column) {
                line.append(column - line.size(), ' ');
            } else {
                line += "\n" + std::string(column, ' ');
            }
            t += line + c.summary + "\n";
        }
        t += "\n  Add --json to ";
        for (size_t i = 0; i < withJSON.size(); ++i) {
            t += (i == 0 ? "" : i + 1 == withJSON.size() ? " and " : ", ") + withJSON[i];
        }
        return inWords(t + " for machine-readable output.", words);
    }();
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
        const std::string_view arg = args[i];
        if (arg == flag) {
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
        // "--since=4d" is "--since 4d" typed the other common way.
        if (arg.size() > flag.size() && arg.starts_with(flag) && arg[flag.size()] == '=')
            return std::string(arg.substr(flag.size() + 1));
    }
    return std::nullopt;
}

namespace {

// The reader of the program's output has gone (`kestrovane wait --calm 2>&1 | head -1` after head has left):
// the program ends as a pipeline member does, by the broken-pipe signal, which the shell reports as 141. The
// signal is ignored while the program runs, so that it ends the program only here, at a write of its own
// answers, and never at a write into a pipe to a program it started.
[[noreturn]] void endForBrokenPipe() {
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    std::raise(SIGPIPE);
    std::_Exit(128 + SIGPIPE);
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
            if (errno == EPIPE) endForBrokenPipe();
            return;  // a full disk or the like: the answer is lost, the program carries on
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

void out(std::string_view text) { writeLine(STDOUT_FILENO, text); }
void err(std::string_view text) { writeLine(STDERR_FILENO, text); }

int run(const CommandLine& commandLine, Session& session) {
    if (commandLine.args.empty()) {
        out(usage(session.words()));
        return 0;
    }
    const Command* command = chosen(commandLine);
    if (!command) {
        err("Unknown command \"" + commandLine.args.front() + "\".\n");
        err(usage(session.words()));
        return 64;
    }
    // Only the server answers more than once; any other command may read just the history it compares with.
    if (!command->serves) session.answerOnce();
    return command->run(session, commandLine);
}

}  // namespace kestrovane::cli
