/*
 * Starts real programs through the posix runners and through LinuxTools, then checks what comes
 * back: text, status, time-out flag and streamed pieces. Most scripts run under /bin/sh and report
 * on themselves through /proc, their exit status or their own pid, so the tests need a live Linux
 * system. Runs that collect output return it in the outcome, while streamed runs pass it to a
 * callback, which Pieces records together with the time of the first arrival. The time limits
 * leave wide gaps, so a slow machine still passes while a run that waits for the whole script
 * fails.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "Core/Support/Text.h"
#include "Platform/Linux/LinuxTools.h"
#include "Platform/Posix/PosixTools.h"

namespace linuxToolsTests {

using namespace kestrovane;

namespace {
// Keeps only the text and drops status, error and time-out flag, so a failed start shows up in the
// caller's comparison as wrong output.
std::string sh(const std::string& script, ToolRun::Capture capture = ToolRun::Capture::standardOutput) {
    return posix::runProgram("/bin/sh", {"-c", script}, capture, 30).output;
}
}  // namespace

TEST(LinuxTools, LocatesProgramsWhereThisSystemKeepsThem) {
    LinuxTools tools(LinuxRoots{});
    EXPECT_EQ(tools.locate("/bin/sh"), "/bin/sh");
    EXPECT_FALSE(tools.locate("/usr/bin/pmset-not-here"));
    EXPECT_FALSE(tools.locate("/etc"));        // a folder is no program
    EXPECT_FALSE(tools.locate("sh"));          // only absolute paths
    // Not every system has lsof, hence the condition. The path asked for lies in another folder
    // than the program, and the answer is the path where it was found, not the one given.
    if (posix::isExecutableFile("/usr/bin/lsof")) {
        EXPECT_EQ(tools.locate("/usr/sbin/lsof"), "/usr/bin/lsof");
    }
}

TEST(LinuxTools, AMissingProgramIsNeverStarted) {
    LinuxTools tools(LinuxRoots{});
    const auto o = tools.run("/usr/bin/pmset-not-here", {"-g", "log"}, ToolRun::Capture::standardOutput, 5);
    EXPECT_FALSE(o.started);
    // With no process there is no exit code, and -1 can't be mistaken for one, since those run
    // from 0 to 255.
    EXPECT_EQ(o.status, -1);
    EXPECT_NE(o.error.find("/usr/bin/pmset-not-here"), std::string::npos);
}

TEST(PosixTools, TheChildStartsClean) {
    // A descriptor this process left inheritable must not reach the child.
    const int leaked = ::dup2(STDERR_FILENO, 57);
    // dup2 returns the new descriptor, so any other value means the setup failed and the listing
    // below would prove nothing.
    ASSERT_EQ(leaked, 57);
    ASSERT_EQ(::fcntl(leaked, F_SETFD, 0), 0);
    // The shell replaces $$ with its own pid, so this lists the descriptors of the very program
    // that was started.
    const std::string fds = sh("ls /proc/$$/fd");
    ::close(leaked);
    std::vector<std::string> names;
    for (auto n : splitNonEmpty(fds, '\n')) names.emplace_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2"})) << fds;

    // Standard input is the null device; the program leads its own process group.
    EXPECT_EQ(sh("readlink /proc/$$/fd/0"), "/dev/null\n");
    // The shell splits the stat line into positional parameters: $1 is the pid and $5 the process
    // group. They are equal only in a group's leader.
    EXPECT_EQ(sh("set -- $(cat /proc/$$/stat); [ \"$1\" = \"$5\" ] && echo leader"), "leader\n");
}

TEST(PosixTools, CapturesTheChosenStreamsAndTheStatus) {
    const std::string script = "echo out; echo err >&2; exit 7";
    auto o = posix::runProgram("/bin/sh", {"-c", script}, ToolRun::Capture::standardOutput, 30);
    EXPECT_TRUE(o.started);
    EXPECT_EQ(o.output, "out\n");
    EXPECT_EQ(o.status, 7);
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(sh(script, ToolRun::Capture::standardError), "err\n");
    // Both streams arrive in the order they were written, not one after the other by stream.
    EXPECT_EQ(sh(script, ToolRun::Capture::both), "out\nerr\n");
    // A signal that ends the program is its status.
    EXPECT_EQ(posix::runProgram("/bin/sh", {"-c", "kill -9 $$"}, ToolRun::Capture::both, std::nullopt).status, 9);
}

TEST(PosixTools, AProgramThatClosesItsOutputButKeepsRunningIsStoppedAtTheTimeOut) {
    const auto start = std::chrono::steady_clock::now();
    // Closing both outputs gives the reader end-of-file at once, while the sleep goes on for 30
    // seconds. A runner that took end-of-file for the end of the program would then wait without
    // watching its limit of 0.5.
    const auto o = posix::runProgram("/bin/sh", {"-c", "echo early; exec >&- 2>&-; sleep 30"},
                                     ToolRun::Capture::standardOutput, 0.5);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(o.output, "early\n");
    EXPECT_TRUE(o.timedOut);
    EXPECT_EQ(o.status, 15);  // SIGTERM
    EXPECT_LT(took, 10.0);
}

namespace {

// What a streamed run handed on: the pieces, and when the first one came.
struct Pieces {
    std::vector<std::string> pieces;
    std::optional<double> firstAfter;  // seconds after the start
    // Set when the object is made, so create it just before the run it is to time.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // The callback holds a pointer to this object, which must therefore stay in place until the
    // run is over.
    ToolRun::Sink sink() {
        return [this](std::string_view bytes) {
            if (!firstAfter)
                firstAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Copies the bytes, so the record doesn't depend on how long the view stays valid.
            pieces.emplace_back(bytes);
        };
    }
    std::string joined() const {
        std::string all;
        for (const auto& p : pieces) all += p;
        return all;
    }
};

// Signal 0 delivers nothing and only tests whether the pid exists. A child that has ended but
// hasn't been waited for still counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(PosixToolsStream, HandsTheOutputOnInPiecesAsItIsWrittenKeepingNone) {
    // Several megabytes: many pieces, none kept in the outcome, all of them in order.
    Pieces big;
    // The numbers and their newlines come to 2,688,895 bytes, far more than a pipe holds by
    // default, so the program can finish only if it is read while it writes.
    const auto o = posix::streamProgram("/bin/sh", {"-c", "seq 1 400000"}, ToolRun::Capture::standardOutput, 30,
                                        big.sink());
    EXPECT_TRUE(o.started);
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(o.output.empty());
    EXPECT_GT(big.pieces.size(), 3u);
    EXPECT_EQ(big.joined(), posix::runProgram("/bin/sh", {"-c", "seq 1 400000"}, ToolRun::Capture::standardOutput,
                                              30).output);

    // What is written early arrives before the program ends, a line cut between two writes included.
    Pieces early;
    const auto start = std::chrono::steady_clock::now();
    posix::streamProgram("/bin/sh", {"-c", "printf 'first li'; sleep 1; printf 'ne\\nsecond\\n'"},
                         ToolRun::Capture::standardOutput, 30, early.sink());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // An assertion that ends the test, because front() on an empty vector is undefined.
    ASSERT_GE(early.pieces.size(), 2u);
    EXPECT_EQ(early.pieces.front(), "first li");
    ASSERT_TRUE(early.firstAfter);
    // The script sleeps for one second between its writes. If the first piece comes after 0.02 s
    // and the run takes 1.02 s, the bound is 0.52 and the check passes; output held back to the
    // end would arrive near 1.02 and fail.
    EXPECT_LT(*early.firstAfter, took - 0.5);
    EXPECT_EQ(early.joined(), "first line\nsecond\n");

    // The stream chosen, as run chooses it.
    Pieces err;
    posix::streamProgram("/bin/sh", {"-c", "echo out; echo err >&2"}, ToolRun::Capture::standardError, 30, err.sink());
    EXPECT_EQ(err.joined(), "err\n");
}

TEST(PosixToolsStream, AProgramPastItsTimeOutIsStoppedMidStream) {
    Pieces got;
    const auto start = std::chrono::steady_clock::now();
    const auto o = posix::streamProgram("/bin/sh", {"-c", "echo before; sleep 30; echo after"},
                                        ToolRun::Capture::standardOutput, 0.5, got.sink());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(o.timedOut);
    // If only the sleep were stopped, the shell would go on to print "after". Its absence shows
    // that the shell was stopped too.
    EXPECT_EQ(got.joined(), "before\n");
    EXPECT_LT(took, 5.0);

    // A program that prints without pause is stopped all the same.
    size_t bytes = 0;
    // Here there is always more to read, so a limit checked only when the pipe falls quiet would
    // never be noticed.
    const auto endless = posix::streamProgram("/usr/bin/yes", {}, ToolRun::Capture::standardOutput, 0.5,
                                              [&](std::string_view piece) { bytes += piece.size(); });
    EXPECT_TRUE(endless.timedOut);
    EXPECT_GT(bytes, 0u);
}

TEST(PosixToolsStream, ATakerThatGivesUpLeavesNoProgramBehind) {
    std::string first;
    // exec replaces the shell with sleep under the same pid, so the number printed is that of the
    // process left running.
    EXPECT_THROW(posix::streamProgram("/bin/sh", {"-c", "echo $$; exec sleep 30"}, ToolRun::Capture::standardOutput,
                                      60,
                                      [&](std::string_view piece) {
                                          // Stored before the throw, since the pid is needed after
                                          // the exception has left the call.
                                          first = piece;
                                          throw std::runtime_error("no room");
                                      }),
                 std::runtime_error);
    ASSERT_FALSE(first.empty());
    // Stopped and reaped before the exception went on: the pid is gone at once.
    EXPECT_FALSE(alive(std::stoi(first)));
}

TEST(LinuxToolsStream, AMissingProgramIsNeverStartedAndHandsNothingOn) {
    LinuxTools tools(LinuxRoots{});
    bool called = false;
    const auto o = tools.stream("/usr/bin/pmset-not-here", {"-g", "log"}, ToolRun::Capture::standardOutput, 5,
                                [&](std::string_view) { called = true; });
    EXPECT_FALSE(o.started);
    EXPECT_FALSE(called);
    EXPECT_NE(o.error.find("/usr/bin/pmset-not-here"), std::string::npos);
    // An installed one streams through the same search.
    std::string out;
    EXPECT_TRUE(tools.stream("/bin/sh", {"-c", "echo hi"}, ToolRun::Capture::standardOutput, 5,
                             [&](std::string_view piece) { out += piece; })
                    .started);
    EXPECT_EQ(out, "hi\n");
}

}  // namespace linuxToolsTests
