// `kestrovane wait --calm` and the `wait_calm` tool: the wait for a calm Mac.
#include "CLI/Answers.h"
#include "Core/Text/Fmt.h"
#include "CLI/Command.h"
#include "CLI/MCPServer.h"
#include "Core/Diagnosis/Monitor.h"
#include "Core/Support/Checked.h"
#include "Core/Support/Text.h"
#include "Platform/Platform.h"

namespace kestrovane::Answers {

// Takes readings until two in a row are calm or the time-out has passed, and returns whether it
// became calm and the seconds waited. The clock, the reading and the progress sink are passed in;
// the overload below supplies them from a session and its monitor. The loop does not sleep, so its
// pace is set by how long a reading takes. The command turns the result into an exit code, and the
// tool turns it into JSON and passes on the server's stop token.
WaitResult waitCalm(double timeout, std::optional<double> below, const std::function<void(const std::string&)>& progress,
                    const std::function<Report()>& read, Clock& clock, int64_t processors, std::stop_token stop) {
    const Date start = clock.now();
    const auto elapsed = [&] { return clock.now().since(start); };
    // NaN compares false everywhere: such a time-out takes no reading either.
    if (!(timeout > elapsed())) return {false, elapsed()};
    bool previousCalm = false;
    // The time-out is checked only between readings, so the wait can overrun by one. With a
    // time-out of 5 s and readings of 2 s, the third starts at 4 s and ends at 6 s, and it may
    // still end the wait as calm.
    do {
        if (stop.stop_requested()) break;
        const Report report = read();
        const double p = share(report.busyCores(), processors);
        // A given limit replaces the verdict entirely, and the comparison is strict: exactly 30%
        // is not calm under a limit of 30.
        const bool calm = below ? p < *below : report.verdict.level == HeatLevel::calm;
        if (calm) {
            // One calm reading may be just a gap between bursts, so it only sets the flag, and a
            // busy one clears it: calm, busy, calm, calm ends at the fourth.
            if (previousCalm) return {true, elapsed()};
            previousCalm = true;
        } else {
            const auto whole = roundedInt<int64_t>(p);
            progress("waiting: " + report.words.machineNamed() + " at " + (whole ? std::to_string(*whole) : std::string("?")) + "%, mostly " +
                     (report.owners.empty() ? std::string("?") : terminalSafe(report.owners.front().owner.name)));
            previousCalm = false;
        }
    } while (timeout > elapsed());
    return {false, elapsed()};
}

WaitResult waitCalm(double timeout, std::optional<double> below, const std::function<void(const std::string&)>& progress,
                    cli::Session& session, std::stop_token stop) {
    // One monitor for the whole wait, so each reading starts from the one before.
    Monitor monitor(session.platform());
    // The lambda holds the monitor by reference; that works because the wait finishes before this
    // function returns.
    return waitCalm(timeout, below, progress, [&monitor] { return monitor.measure(2.0); }, session.platform().clock(),
                    session.processors(), std::move(stop));
}

}  // namespace kestrovane::Answers

namespace kestrovane::cli {

Command waitCommand() {
    Command c;
    c.names = {"wait"};
    c.usage = "wait --calm [--timeout 10m] [--below 30]";
    c.summary = "wait until the {Mac} is calm (or under 30% busy), then exit 0; 2 on timeout";
    c.tool = "wait_calm";
    c.description =
        "Wait until the {Mac} is calm before starting heavy work (a build, a test run). Returns whether it became "
        "calm and how long it waited.";
    c.properties = json::Answer{
        {"timeout_seconds", MCPServer::argument("Give up after this long (default 300, at most 1800).")},
        {"below_percent", MCPServer::argument("Calm means under this CPU percent of the whole {Mac}. Without it, "
                                              "Kestrovane's own verdict decides.")}};
    c.run = [](Session& session, const CommandLine& line) {
        // 600 s is the 10m of the usage line. The tool takes its time-out from
        // MCPServer::waitTimeout instead: 300 s by default, 1800 at most.
        const double timeout = duration(option("--timeout", line.args), 600);
        std::optional<double> below;
        if (const auto text = option("--below", line.args)) below = decimalNumber(*text);
        const auto result =
            Answers::waitCalm(timeout, below, [](const std::string& progress) { err(progress); }, session);
        const int64_t waited = saturatingInt<int64_t>(result.waited);
        if (result.calm) {
            err("calm after " + std::to_string(waited) + " s");
            return 0;
        }
        err("still busy after " + std::to_string(waited) + " s");
        return 2;
    };
    // MCPServer::number takes only JSON numbers and booleans, so a limit sent as the string "30"
    // counts as absent and the verdict decides.
    c.serve = [](Session& session, const json::Answer& arguments, std::stop_token stop) {
        // Nothing is written while waiting: standard output carries only protocol lines. A cancelled call ends
        // after the reading under way.
        const auto result = Answers::waitCalm(MCPServer::waitTimeout(arguments),
                                              MCPServer::number(arguments, "below_percent"),
                                              [](const std::string&) {}, session, std::move(stop));
        return Answers::json(
            json::Answer{{"calm", result.calm}, {"waitedSeconds", saturatingInt<int64_t>(result.waited)}});
    };
    return c;
}

}  // namespace kestrovane::cli
