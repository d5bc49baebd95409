/*
 * Covers a speed test from the tool's report to the finished result: parsing the JSON, attaching
 * the connection, classifying how the tool ended, and running it as a real process. SpeedTest::run
 * looks the tool up through the platform, starts it, then passes what it printed and how it ended
 * on to be classified. The run tests replace the tool with small shell scripts, so pipes, signals
 * and child processes are real while the output is chosen by the test. They need a POSIX shell,
 * and one helper reads /proc, so they belong on Linux. A failed run throws a Failure, which the
 * helpers turn into a value that can be compared.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Core/Network/SpeedTest.h"
#include "Platform/Linux/LinuxTools.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace speedTestTests {

using namespace kestrovane;
using kestrovane::testing::TempDir;
using Failure = SpeedTest::Failure;

namespace {

const Date stamp{1'740'816'900.0};

// Throughput is in bits per second, so 250000000 must read as 250 Mbps. The "other" key is there
// to be ignored.
const char* report = R"({"dl_throughput": 250000000, "ul_throughput": 20000000, "responsiveness": 600,
  "base_rtt": 18.4, "dl_bytes_transferred": 120000000, "ul_bytes_transferred": 30000000, "other": "x"})";

// The real Linux tools, with the speed-test tool pointed at a fixture script.
class ScriptPlatform : public kestrovane::testing::FakePlatform {
public:
    // Only the lookup of the speed-test program is replaced; starting, watching and stopping it
    // stay with LinuxTools. While `script` is unset the lookup finds nothing, just as on a machine
    // without the tool.
    class ScriptTools : public LinuxTools {
    public:
        ScriptTools() : LinuxTools(LinuxRoots{}) {}
        std::optional<std::string> script;
        std::optional<std::string> locate(const std::string& path) override {
            if (path == SpeedTest::program) return script;
            return LinuxTools::locate(path);
        }
    };
    ScriptTools scriptTools;
    Tools& tools() override { return scriptTools; }

    // The clock stands still at `stamp`, so a result's date can be compared exactly.
    ScriptPlatform() { clockFake.nowValue = stamp; }
};

// Writes the body as a shell script and makes it executable. Without the #! line or the execute
// bit the system would refuse to start it as a program.
std::filesystem::path script(const TempDir& dir, const std::string& name, const std::string& body) {
    const auto path = dir.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// The outcome of a run: the result, or the failure it threw.
std::variant<SpeedTestResult, Failure> runWith(ScriptPlatform& platform, int64_t maxSeconds = 20) {
    // This flag stays false for the whole run, so a cancelled outcome here can only come from the
    // way the tool itself ended.
    std::atomic<bool> cancelled{false};
    try {
        return SpeedTest::run(maxSeconds, platform, cancelled);
    } catch (const Failure& f) {
        // Only a Failure becomes a value. Any other exception goes on to the test framework and
        // fails the test.
        return f;
    }
}

Failure failureOf(const std::variant<SpeedTestResult, Failure>& outcome) {
    if (const auto* f = std::get_if<Failure>(&outcome)) return *f;
    // ADD_FAILURE records the problem without leaving the function, so an empty Failure is
    // returned and the caller's comparison still runs.
    ADD_FAILURE() << "the run gave a result";
    return {};
}

// Running still: it exists and is not a zombie waiting for whoever adopted it to reap it.
bool alive(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists,
    // which is why its state is looked at next.
    if (::kill(pid, 0) != 0) return false;
    const std::string stat = kestrovane::testing::readText("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the program name, as in "1234 (sleep) S". The name may itself
    // contain spaces or brackets, so the search is for the last closing one. Text without that
    // shape counts as alive, and the polling caller simply asks again.
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

}  // namespace

TEST(SpeedTestParse, ReadsTheReportsNumbers) {
    const auto r = SpeedTest::parse(report, stamp);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->date, stamp);
    EXPECT_EQ(r->downMbps, 250);
    EXPECT_EQ(r->upMbps, 20);
    EXPECT_EQ(r->rpm, 600);
    // Responsiveness is in round trips per minute, so 600 of them make 60000 ms / 600 = 100 ms
    // each.
    EXPECT_EQ(r->loadedLatency(), 100);
    EXPECT_EQ(r->idleLatency, 18.4);
    // 120000000 down plus 30000000 up.
    EXPECT_EQ(r->bytesUsed, 150'000'000);
    EXPECT_EQ(r->network, "");
    EXPECT_FALSE(r->kind || r->linkMbps || r->rssi || r->competing || r->vpn);
}

TEST(SpeedTestParse, MissingAndUnusableValues) {
    // `result` says whether parse gives anything at all; the fields after it are only compared
    // when it does.
    struct Case {
        const char* text;
        bool result;
        double up;
        std::optional<double> rpm, idle, bytes;
    };
    // Only the download speed is required, and a text in its place is as bad as a missing key.
    // Other unusable values just leave their field empty, or 0 for the upload. Zero or negative
    // responsiveness and latency are dropped, since neither can be a real measurement. For bytes,
    // -5 and 7 give 7, while twice 1.8e19 stops at 2 to the power of 64.
    const Case cases[] = {
        {R"({"dl_throughput": 5e6})", true, 0, {}, {}, {}},
        {R"({"ul_throughput": 5e6})", false, 0, {}, {}, {}},
        {R"({"dl_throughput": "5e6"})", false, 0, {}, {}, {}},
        {R"({"dl_throughput": 5e6, "ul_throughput": "fast"})", true, 0, {}, {}, {}},
        {R"({"dl_throughput": 5e6, "responsiveness": 0, "base_rtt": 0})", true, 0, {}, {}, {}},
        {R"({"dl_throughput": 5e6, "responsiveness": -3, "base_rtt": -1})", true, 0, {}, {}, {}},
        {R"({"dl_throughput": 5e6, "dl_bytes_transferred": 120000000})", true, 0, {}, {}, 120'000'000.0},
        {R"({"dl_throughput": 5e6, "dl_bytes_transferred": 0, "ul_bytes_transferred": 0})", true, 0, {}, {}, {}},
        // Byte counts that are negative or fractional are not counted; sums saturate.
        {R"({"dl_throughput": 5e6, "dl_bytes_transferred": -5, "ul_bytes_transferred": 7})", true, 0, {}, {}, 7.0},
        {R"({"dl_throughput": 5e6, "dl_bytes_transferred": 1.5})", true, 0, {}, {}, {}},
        {R"({"dl_throughput": 5e6, "dl_bytes_transferred": 1.8e19, "ul_bytes_transferred": 1.8e19})", true, 0, {}, {},
         18446744073709551616.0},
        // A number too large for a double is not a usable speed.
        {R"({"dl_throughput": 1e400})", false, 0, {}, {}, {}},
        {R"([{"dl_throughput": 5e6}])", false, 0, {}, {}, {}},
        {"not json", false, 0, {}, {}, {}},
        {"", false, 0, {}, {}, {}},
    };
    for (const Case& c : cases) {
        const auto r = SpeedTest::parse(c.text, stamp);
        ASSERT_EQ(r.has_value(), c.result) << c.text;
        if (!r) continue;
        // Every accepted case has a download of 5e6 bits per second, so 5 is expected throughout.
        EXPECT_EQ(r->downMbps, 5) << c.text;
        EXPECT_EQ(r->upMbps, c.up) << c.text;
        EXPECT_EQ(r->rpm, c.rpm) << c.text;
        EXPECT_EQ(r->idleLatency, c.idle) << c.text;
        EXPECT_EQ(r->loadedLatency(), std::nullopt) << c.text;
        EXPECT_EQ(r->bytesUsed, c.bytes) << c.text;
    }
}

TEST(SpeedTestResult, OnCopiesTheConnectionAndJsonRoundTrips) {
    auto r = *SpeedTest::parse(report, stamp);
    Connection c;
    c.name = "Home";
    c.kind = Connection::Kind::wifi;
    c.linkMbps = 866;
    c.rssi = -61;
    c.vpn = true;
    // `on` returns a changed copy. r keeps its empty connection fields and serves below as the
    // bare result.
    auto on = r.on(c, std::string("Backup"));
    EXPECT_EQ(on.network, "Home");
    EXPECT_EQ(on.kind, Connection::Kind::wifi);
    EXPECT_EQ(on.linkMbps, 866);
    EXPECT_EQ(on.rssi, -61);
    EXPECT_TRUE(on.vpn);
    EXPECT_EQ(on.competing, "Backup");
    // Without a connection the fields stay; competing is always replaced.
    const auto again = on.on(std::nullopt, std::nullopt);
    EXPECT_EQ(again.network, "Home");
    EXPECT_FALSE(again.competing);
    c.linkMbps.reset();
    // When a connection is given, its gaps are copied as well: the earlier 866 does not linger
    // once the new connection has no link speed.
    EXPECT_FALSE(on.on(c, std::nullopt).linkMbps);

    const auto j = on.toJSON();
    EXPECT_EQ(j.at("date"), "2025-03-01T08:15:00Z");
    EXPECT_EQ(j.at("kind"), "wifi");
    EXPECT_EQ(SpeedTestResult::fromJSON(j), on);
    const auto bare = r.toJSON();
    // Absent values leave their key out of the JSON instead of writing null, though null is
    // accepted when reading.
    EXPECT_FALSE(bare.contains("kind") || bare.contains("competing") || bare.contains("rssi"));
    EXPECT_EQ(SpeedTestResult::fromJSON(bare), r);
    for (const char* key : {"date", "downMbps", "upMbps", "network", "vpn"}) {
        auto missing = bare;
        missing.erase(key);
        EXPECT_FALSE(SpeedTestResult::fromJSON(missing)) << key;
    }
    auto wrong = j;
    // Signal strength must be a whole number. A fraction is not rounded; it refuses the whole
    // result.
    wrong["rssi"] = -61.5;
    EXPECT_FALSE(SpeedTestResult::fromJSON(wrong));
    wrong = j;
    wrong["competing"] = nullptr;  // null reads as absent
    EXPECT_EQ(SpeedTestResult::fromJSON(wrong)->competing, std::nullopt);
}

TEST(SpeedTestOutcome, ClassifiesHowTheToolEnded) {
    ToolRun::Watched w;
    // `started` is left unset here, so the tool never ran and the launch error itself becomes the
    // failure text.
    w.error = "/usr/bin/networkQuality: No such file or directory";
    EXPECT_EQ(failureOf([&]() -> std::variant<SpeedTestResult, Failure> {
                  try { return SpeedTest::outcome(w, stamp); } catch (const Failure& f) { return f; }
              }()),
              Failure::failed(w.error));
    const auto classify = [](std::string out, std::string err, bool signaled) -> std::variant<SpeedTestResult, Failure> {
        ToolRun::Watched w;
        w.started = true;
        // For a signalled end the status holds the signal number, 15 for SIGTERM; otherwise it is
        // the exit code.
        w.status = signaled ? 15 : 1;
        w.signaled = signaled;
        w.output = std::move(out);
        w.errorOutput = std::move(err);
        try {
            return SpeedTest::outcome(w, stamp);
        } catch (const Failure& f) {
            return f;
        }
    };
    EXPECT_EQ(failureOf(classify(report, "", true)), Failure::cancelled());  // a signal wins over a full report
    EXPECT_TRUE(std::holds_alternative<SpeedTestResult>(classify(report, "warning", false)));  // exit status ignored
    // The sign of a lost connection is found inside a longer message and despite its capitals.
    EXPECT_EQ(failureOf(classify("", "The Internet connection appears to be OFFLINE.", false)), Failure::offline());
    EXPECT_EQ(failureOf(classify("", "Error: Not Connected", false)), Failure::offline());
    // With no known message, the error text is passed on with the blank space around it trimmed.
    // If nothing is left after trimming, as in the next case, a fixed sentence takes its place.
    EXPECT_EQ(failureOf(classify("", "  \n something broke\n", false)), Failure::failed("something broke"));
    EXPECT_EQ(failureOf(classify("", " \n", false)), Failure::failed("networkQuality stopped without a result"));
    // A lone 0xFF is not valid UTF-8, so it is replaced by U+FFFD, whose three bytes are EF BF BD.
    EXPECT_EQ(failureOf(classify("", "bad \xff byte", false)), Failure::failed("bad \xEF\xBF\xBD byte"));
}

TEST(SpeedTestRun, OnLinuxTheToolIsMissingAndNothingIsStarted) {
    // The test rests on nothing being at that path, so it can say nothing on a machine where
    // something is.
    if (std::filesystem::exists(SpeedTest::program)) GTEST_SKIP() << "this machine has a tool at that path";
    LinuxTools linuxTools(LinuxRoots{});
    std::atomic<bool> cancelled{false};
    const auto watched = linuxTools.runWatched(SpeedTest::program, {"-c"}, cancelled);
    EXPECT_FALSE(watched.started);
    EXPECT_EQ(watched.error, std::string(SpeedTest::program) + ": No such file or directory");
    ScriptPlatform platform;
    // No script was set, so the whole run fails with the same text as the direct call above.
    const auto f = failureOf(runWith(platform));
    EXPECT_EQ(f.kind, Failure::Kind::failed);
    EXPECT_EQ(f.text, std::string(SpeedTest::program) + ": No such file or directory");
}

TEST(SpeedTestRun, ReportFromTheToolWithItsThreeArguments) {
    TempDir dir;
    ScriptPlatform platform;
    dir.write("report.json", report);
    // The script checks that it got exactly "-c -M 20" and otherwise prints its arguments as an
    // error and exits with 2. On success it writes progress to standard error before the report,
    // which must not turn the result into a failure.
    platform.scriptTools.script = script(dir, "nq", "[ \"$#\" = 3 ] && [ \"$1 $2 $3\" = \"-c -M 20\" ] || { echo \"args: $*\" >&2; exit 2; }\n"
                                                    "echo 'measuring...' >&2\ncat '" + (dir.path() / "report.json").string() + "'\n")
                                      .string();
    const auto outcome = runWith(platform, 20);
    // The message after << is only evaluated when the assertion fails. That matters because
    // failureOf records a failure of its own when given a result.
    ASSERT_TRUE(std::holds_alternative<SpeedTestResult>(outcome)) << failureOf(outcome).what();
    const auto& r = std::get<SpeedTestResult>(outcome);
    EXPECT_EQ(r, *SpeedTest::parse(report, stamp));
    EXPECT_EQ(r.date, stamp);  // stamped with the platform's clock
    // With 7 seconds the script's check fails on purpose. Its complaint comes back as the failure
    // text and shows that the limit reached the command line.
    EXPECT_EQ(failureOf(runWith(platform, 7)), Failure::failed("args: -c -M 7"));
}

TEST(SpeedTestRun, NotConnectedSilenceAndOtherErrors) {
    TempDir dir;
    ScriptPlatform platform;
    platform.scriptTools.script = script(dir, "offline", "echo 'Error: Not Connected' >&2\nexit 1\n").string();
    EXPECT_EQ(failureOf(runWith(platform)), Failure::offline());
    platform.scriptTools.script = script(dir, "silent", "exit 0\n").string();
    EXPECT_EQ(failureOf(runWith(platform)), Failure::failed("networkQuality stopped without a result"));
    // This report is valid JSON but has no download speed, so it does not count as a result and
    // the error output decides.
    platform.scriptTools.script = script(dir, "broken", "echo '{\"ul_throughput\": 1}'\necho 'server said no' >&2\nexit 1\n").string();
    EXPECT_EQ(failureOf(runWith(platform)), Failure::failed("server said no"));
    // Killed by a signal of its own: cancelled, even with a whole report printed.
    platform.scriptTools.script = script(dir, "killed", std::string("echo '") + "{\"dl_throughput\": 5e6}" + "'\nkill -TERM $$\nsleep 5\n").string();
    // In the script $$ is the shell itself, so the tool ends by SIGTERM although nobody set the
    // run's cancel flag.
    EXPECT_EQ(failureOf(runWith(platform)), Failure::cancelled());
}

TEST(SpeedTestRun, AReportSplitAcrossManyWritesAndAFloodOnStandardError) {
    TempDir dir;
    ScriptPlatform platform;
    std::string body;
    const std::string text = R"({"dl_throughput": 250000000, "ul_throughput": 20000000})";
    // The 55 characters go out in 8 separate writes with pauses between them. printf adds no
    // newline, so the pieces join up exactly, and parsing after the first read would see only a
    // fragment.
    for (size_t i = 0; i < text.size(); i += 7)
        body += "printf '%s' '" + text.substr(i, 7) + "'\nsleep 0.01\n";
    platform.scriptTools.script = script(dir, "split", body).string();
    auto outcome = runWith(platform);
    ASSERT_TRUE(std::holds_alternative<SpeedTestResult>(outcome)) << failureOf(outcome).what();
    EXPECT_EQ(std::get<SpeedTestResult>(outcome).downMbps, 250);

    // Far more on standard error than a pipe holds, before the report: both streams are read as they come.
    platform.scriptTools.script =
        script(dir, "flood", "head -c 1000000 /dev/zero | tr '\\0' 'x' >&2\necho '{\"dl_throughput\": 5e6}'\n").string();
    // A Linux pipe holds 64 KiB by default. If standard error were left unread until the end, the
    // script would block on its 1000000 bytes, never reach the report, and the run would hang.
    outcome = runWith(platform);
    ASSERT_TRUE(std::holds_alternative<SpeedTestResult>(outcome)) << failureOf(outcome).what();
    EXPECT_EQ(std::get<SpeedTestResult>(outcome).downMbps, 5);
}

TEST(SpeedTestRun, CancelStopsTheToolAndItsChildren) {
    TempDir dir;
    ScriptPlatform platform;
    // The script stores the process id of its background sleep here ($! in the shell), so the test
    // can follow a process it did not start itself.
    const auto pidFile = dir.path() / "child.pid";
    platform.scriptTools.script =
        script(dir, "slow", "sleep 60 &\necho $! > '" + pidFile.string() + "'\necho started >&2\nwait\n").string();
    // The task runs in the background and is declared after dir and platform. Locals are destroyed
    // in reverse order, so it goes away before the things it works with.
    auto task = SpeedTest::start(20, platform);
    const auto begin = std::chrono::steady_clock::now();
    // The shell creates the file before echo fills it. Waiting for a size above zero keeps
    // std::stoi below from meeting an empty text.
    while (!std::filesystem::exists(pidFile) || std::filesystem::file_size(pidFile) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const pid_t child = std::stoi(kestrovane::testing::readText(pidFile));
    EXPECT_FALSE(task->waitFor(0.2));  // still running
    const auto cancelledAt = std::chrono::steady_clock::now();
    task->cancel();
    // An assertion, because get below is only meaningful once the task has ended; on a timeout the
    // test stops here.
    ASSERT_TRUE(task->waitFor(10));
    // The polite request is enough: no wait for the forced stop.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, std::chrono::milliseconds(1500));
    try {
        // The failure arose in the background run and is thrown again here, in the thread that
        // asks for the result.
        task->get();
        ADD_FAILURE() << "a cancelled run gave a result";
    } catch (const Failure& f) {
        EXPECT_EQ(f, Failure::cancelled());
    }
    // The tool's own child went with it (it may linger a moment as a zombie until it is reaped).
    for (int i = 0; i < 200 && alive(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // By now the loop has given the child up to 200 * 10 ms = 2 seconds to disappear. Stopping
    // only the shell would have left its sleep running for a minute.
    EXPECT_FALSE(alive(child));
}

TEST(SpeedTestRun, WhatTheToolLeftRunningCannotHoldTheRun) {
    TempDir dir;
    ScriptPlatform platform;
    // A background program keeps both pipes open long after the tool itself has ended.
    platform.scriptTools.script =
        script(dir, "leaves", "sleep 30 &\necho $! > '" + (dir.path() / "pid").string() +
                                  "'\necho '{\"dl_throughput\": 5e6}'\nexit 0\n")
            .string();
    const auto begin = std::chrono::steady_clock::now();
    const auto outcome = runWith(platform);
    // The leftover sleep lasts 30 seconds and holds the pipes all that time. Waiting for end of
    // file on them would take as long, so finishing within 5 seconds shows that the tool's own
    // exit ends the run.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    ::kill(std::stoi(kestrovane::testing::readText(dir.path() / "pid")), SIGKILL);
    // The leftover process has already been killed at this point, so it does not outlive the test
    // even if this assertion returns early.
    ASSERT_TRUE(std::holds_alternative<SpeedTestResult>(outcome)) << failureOf(outcome).what();
    EXPECT_EQ(std::get<SpeedTestResult>(outcome).downMbps, 5);
}

TEST(SpeedTestRun, ACancelBeforeTheStartStartsNothing) {
    TempDir dir;
    ScriptPlatform platform;
    // Creating this file is all the script does, so its absence afterwards proves that the script
    // never ran.
    const auto marker = dir.path() / "ran";
    platform.scriptTools.script = script(dir, "nq", "touch '" + marker.string() + "'\n").string();
    // The flag is already set when run is entered, so it has to be checked before the tool is
    // started and not only while it is being watched.
    std::atomic<bool> cancelled{true};
    EXPECT_THROW(SpeedTest::run(20, platform, cancelled), Failure);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace speedTestTests
