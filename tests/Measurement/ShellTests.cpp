#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "Core/Measurement/Shell.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "tests/helpers/FakePlatform.h"

using namespace kestrovane;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// These tests start real programs.
Platform& machine() {
    static LinuxPlatform platform;
    return platform;
}

}  // namespace

TEST(Shell, AMissingProgram) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Shell::run("/no/such/program", {}, false, 10, machine()), "");
    EXPECT_LT(secondsSince(start), 1.0);
    const auto s = Shell::status("/no/such/program", {"x"}, machine());
    EXPECT_EQ(s.status, -1);
    EXPECT_FALSE(s.output.empty());
}

TEST(Shell, RunCapturesOneStreamUntrimmed) {
    EXPECT_EQ(Shell::run("/bin/sh", {"-c", "echo out; echo err >&2"}, false, 30, machine()), "out\n");
    EXPECT_EQ(Shell::run("/bin/sh", {"-c", "echo out; echo err >&2"}, true, 30, machine()), "err\n");
    // Arguments reach the program as they are: no shell sees them.
    EXPECT_EQ(Shell::run("/bin/echo", {"$HOME", "a b", "*"}, false, 30, machine()), "$HOME a b *\n");
    // A stray byte becomes one replacement character.
    EXPECT_EQ(Shell::run("/usr/bin/printf", {"a\\377b"}, false, 30, machine()), "a\xEF\xBF\xBD" "b");
}

TEST(Shell, SeveralMegabytesArriveWhole) {
    const std::string out = Shell::run("/bin/sh", {"-c", "head -c 6000000 /dev/zero | tr '\\0' x"}, false, 60, machine());
    EXPECT_EQ(out.size(), 6'000'000u);
    EXPECT_EQ(out.find_first_not_of('x'), std::string::npos);
}

TEST(Shell, StatusJoinsStreamsTrimsAndKeepsTheExitStatus) {
    const auto s = Shell::status("/bin/sh", {"-c", "printf '  ok \\n' >&2; exit 3"}, machine());
    EXPECT_EQ(s.status, 3);
    EXPECT_EQ(s.output, "ok");
    EXPECT_EQ(Shell::status("/bin/sh", {"-c", "echo a; echo b >&2"}, machine()).output, "a\nb");
}

TEST(Shell, AProgramPastItsTimeOutIsStoppedAndWhatItPrintedIsKept) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Shell::run("/bin/sh", {"-c", "echo before; sleep 30; echo after"}, false, 0.5, machine()), "before\n");
    EXPECT_LT(secondsSince(start), 5.0);
}

TEST(Shell, AProgramIgnoringTheStopRequestIsForced) {
    const auto start = std::chrono::steady_clock::now();
    const std::string out =
        Shell::run("/bin/sh", {"-c", "trap '' TERM; echo $$; while :; do sleep 1; done"}, false, 0.5, machine());
    const double took = secondsSince(start);
    // Asked at 0.5 s, forced about 2 s later.
    EXPECT_GE(took, 2.3);
    EXPECT_LT(took, 10.0);
    const pid_t pid = std::stoi(out);
    EXPECT_FALSE(alive(pid));
}

TEST(Shell, AGrandchildHoldingThePipeDoesNotHoldTheCall) {
    // The grandchild ignores the stop request too and keeps the pipe open after its parent has exited.
    const auto start = std::chrono::steady_clock::now();
    const std::string out = Shell::run("/bin/sh", {"-c", "(trap '' TERM; exec sleep 60) & echo $!"}, false, 0.5, machine());
    const double took = secondsSince(start);
    EXPECT_GE(took, 2.3);
    EXPECT_LT(took, 10.0);
    ASSERT_FALSE(out.empty());
    const pid_t grandchild = std::stoi(out);
    // Forced with its group; its new parent reaps it.
    for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(grandchild));
}

TEST(Shell, AGrandchildThatLeftTheGroupStillCannotHoldTheCall) {
    const auto start = std::chrono::steady_clock::now();
    const std::string out =
        Shell::run("/bin/sh", {"-c", "setsid sh -c 'trap \"\" TERM; echo $$; exec sleep 60' & wait"}, false, 0.5, machine());
    const double took = secondsSince(start);
    EXPECT_GE(took, 2.3);
    EXPECT_LT(took, 10.0);
    // It is out of reach of the group's signals; this test cleans it up.
    if (!out.empty()) ::kill(std::stoi(out), SIGKILL);
}

TEST(Shell, UsesThePlatformsTools) {
    kestrovane::testing::FakePlatform platform;
    platform.toolsFake.script("/usr/bin/pmset", "log \xFF\n", 1);
    EXPECT_EQ(Shell::run("/usr/bin/pmset", {"-g", "log"}, false, 30, platform), "log \xEF\xBF\xBD\n");
    ASSERT_EQ(platform.toolsFake.calls.size(), 1u);
    EXPECT_EQ(platform.toolsFake.calls[0].capture, ToolRun::Capture::standardOutput);
    EXPECT_EQ(platform.toolsFake.calls[0].timeout, 30.0);
    EXPECT_EQ(Shell::status("/usr/bin/pmset", {}, platform), (Shell::Status{1, "log \xEF\xBF\xBD"}));
    EXPECT_EQ(platform.toolsFake.calls[1].capture, ToolRun::Capture::both);
    EXPECT_FALSE(platform.toolsFake.calls[1].timeout);
    EXPECT_EQ(Shell::run("/usr/bin/nettop", {}, false, 3, platform), "");
    EXPECT_EQ(Shell::status("/usr/bin/ditto", {}, platform).status, -1);
}
