#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "Core/Support/Text.h"
#include "Platform/Linux/LinuxTools.h"
#include "Platform/Posix/PosixTools.h"

using namespace kestrovane;

namespace {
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
    if (posix::isExecutableFile("/usr/bin/lsof")) {
        EXPECT_EQ(tools.locate("/usr/sbin/lsof"), "/usr/bin/lsof");
    }
}

TEST(LinuxTools, AMissingProgramIsNeverStarted) {
    LinuxTools tools(LinuxRoots{});
    const auto o = tools.run("/usr/bin/pmset-not-here", {"-g", "log"}, ToolRun::Capture::standardOutput, 5);
    EXPECT_FALSE(o.started);
    EXPECT_EQ(o.status, -1);
    EXPECT_NE(o.error.find("/usr/bin/pmset-not-here"), std::string::npos);
}

TEST(PosixTools, TheChildStartsClean) {
    // A descriptor this process left inheritable must not reach the child.
    const int leaked = ::dup2(STDERR_FILENO, 57);
    ASSERT_EQ(leaked, 57);
    ASSERT_EQ(::fcntl(leaked, F_SETFD, 0), 0);
    const std::string fds = sh("ls /proc/$$/fd");
    ::close(leaked);
    std::vector<std::string> names;
    for (auto n : splitNonEmpty(fds, '\n')) names.emplace_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2"})) << fds;

    // Standard input is the null device; the program leads its own process group.
    EXPECT_EQ(sh("readlink /proc/$$/fd/0"), "/dev/null\n");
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
    EXPECT_EQ(sh(script, ToolRun::Capture::both), "out\nerr\n");
    // A signal that ends the program is its status.
    EXPECT_EQ(posix::runProgram("/bin/sh", {"-c", "kill -9 $$"}, ToolRun::Capture::both, std::nullopt).status, 9);
}

TEST(PosixTools, AProgramThatClosesItsOutputButKeepsRunningIsStoppedAtTheTimeOut) {
    const auto start = std::chrono::steady_clock::now();
    const auto o = posix::runProgram("/bin/sh", {"-c", "echo early; exec >&- 2>&-; sleep 30"},
                                     ToolRun::Capture::standardOutput, 0.5);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(o.output, "early\n");
    EXPECT_TRUE(o.timedOut);
    EXPECT_EQ(o.status, 15);  // SIGTERM
    EXPECT_LT(took, 10.0);
}
