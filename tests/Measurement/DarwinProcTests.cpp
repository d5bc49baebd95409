/*
 * Checks how details of a process are obtained: the raw argument area is split into strings, and
 * DarwinProc's readers fetch arguments, folder, start time and thread activity through a platform
 * object. Most tests fill processesFake under a pid and then ask for that pid; a pid without an
 * entry gives nothing. Responsibility uses the same platform lookup that respFn exposes, but
 * filters the raw answer. The last test makes such calls on a real LinuxPlatform with the test's
 * own pid, so it checks loose properties instead of exact values.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "Core/Measurement/DarwinProc.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "tests/helpers/FakePlatform.h"

namespace darwinProcTests {

using namespace kestrovane;
using kestrovane::testing::FakePlatform;

namespace {
// An argument area: the count, the executable path with padding, the arguments, then the environment.
std::string area(int32_t argc, const std::string& body) {
    // The count goes in as four raw bytes in the machine's own byte order, ahead of a body that
    // may contain NULs.
    std::string s(4, '\0');
    std::memcpy(s.data(), &argc, 4);
    return s + body;
}
using Args = std::vector<std::string>;
}  // namespace

TEST(DarwinProc, ParsesTheKernelArgumentArea) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs, where a plain literal would be cut at the first one.
    // The run of NULs after the path is its terminator plus padding, and all of it is skipped.
    const std::string exec = "/usr/bin/tool\0\0\0\0"s;
    // The count of 4 stops the parser before HOME, and the empty string between two NULs takes one
    // of the four places.
    EXPECT_EQ(DarwinProc::parseArgumentArea(area(4, exec + "tool\0-v\0\0file.txt\0HOME=/x\0"s)),
              (Args{"tool", "-v", "", "file.txt"}));
    // The count says 3 but only two strings are there.
    EXPECT_EQ(DarwinProc::parseArgumentArea(area(3, exec + "a\0b"s)), (Args{"a", "b"}));
    EXPECT_EQ(DarwinProc::parseArgumentArea(area(0, exec + "a\0"s)), Args{});
    // A path that never ends, or with nothing after it, gives an empty list, not an absent one.
    EXPECT_EQ(DarwinProc::parseArgumentArea(area(2, "/no/terminator"s)), Args{});
    EXPECT_EQ(DarwinProc::parseArgumentArea(area(2, exec)), Args{});
    // The byte FF is not valid UTF-8, so it becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(DarwinProc::parseArgumentArea(area(1, exec + "x\xFFy\0"s)), Args{"x\xEF\xBF\xBDy"});
    // Four bytes hold a count and no body at all, which is absent.
    EXPECT_FALSE(DarwinProc::parseArgumentArea(std::string(4, '\1')));
}

TEST(DarwinProc, ReadsDetailsThroughThePlatform) {
    FakePlatform p;
    auto& procs = p.processesFake;
    procs.argumentLists[7] = {"node", "\xFF"};
    procs.workingDirectories[7] = "/Users/tester/project";
    // A root or empty folder is reported as absent, just like pid 10, which has no entry.
    procs.workingDirectories[8] = "/";
    procs.workingDirectories[9] = "";
    // The fraction is cut, not rounded: 123.99 ends as 123.
    procs.startTimes[7] = Date{1'700'000'123.99};

    EXPECT_EQ(DarwinProc::arguments(7, p), (Args{"node", "\xEF\xBF\xBD"}));
    EXPECT_FALSE(DarwinProc::arguments(8, p));
    EXPECT_EQ(DarwinProc::workingDirectory(7, p), "/Users/tester/project");
    EXPECT_FALSE(DarwinProc::workingDirectory(8, p));
    EXPECT_FALSE(DarwinProc::workingDirectory(9, p));
    EXPECT_FALSE(DarwinProc::workingDirectory(10, p));
    EXPECT_EQ(DarwinProc::startTime(7, p), 1'700'000'123u);
    EXPECT_FALSE(DarwinProc::startTime(8, p));
    EXPECT_FALSE(DarwinProc::usage(7, p));
}

TEST(DarwinProc, BusyThreadsAreRunningOrAboveNineThousandths) {
    FakePlatform p;
    std::vector<DarwinProc::ThreadInfo> threads(10);
    // Thread 0 is busy because it runs and thread 1 because 15 is above 9. Thread 2 sits exactly
    // on the limit and is not, which leaves 2 of 10.
    threads[0].running = true;
    threads[1].cpuUsage = 15;
    threads[2].cpuUsage = 9;
    p.processesFake.threadLists[5] = threads;
    EXPECT_EQ(DarwinProc::threadActivity(5, p), (DarwinProc::ThreadActivity{10, 2}));

    // At most 512 threads are looked at.
    p.processesFake.threadLists[6] = std::vector<DarwinProc::ThreadInfo>(600, DarwinProc::ThreadInfo{true, {}});
    // The cap also applies to the total, so 600 threads are reported as 512.
    EXPECT_EQ(DarwinProc::threadActivity(6, p), (DarwinProc::ThreadActivity{512, 512}));
    p.processesFake.threadLists[7] = {};
    EXPECT_FALSE(DarwinProc::threadActivity(7, p));
    EXPECT_FALSE(DarwinProc::threadActivity(8, p));
}

TEST(Responsibility, AbsentWithoutTheLookupAndBelowOne) {
    FakePlatform p;
    // The answers are in place from the start, but they stay out of reach until the lookup itself
    // is switched on.
    p.processesFake.responsible = {{10, 3}, {11, 0}, {12, -1}};
    EXPECT_FALSE(DarwinProc::respFn(p));
    EXPECT_FALSE(Responsibility::pid(10, p));

    p.processesFake.responsibleLookup = true;
    ASSERT_TRUE(DarwinProc::respFn(p));
    EXPECT_EQ(DarwinProc::respFn(p)(12), -1);  // callers judge the raw answer
    EXPECT_EQ(Responsibility::pid(10, p), 3);
    EXPECT_FALSE(Responsibility::pid(11, p));
    EXPECT_FALSE(Responsibility::pid(12, p));
}

// Linux has no kernel lookup of its own: the answer comes from systemd's units, or without systemd from the
// desktop session's and the logins' process trees, and names nobody or a process that exists.
TEST(DarwinProc, LinuxAnswersResponsibilityFromItsOwnRecords) {
    LinuxPlatform machine;
    EXPECT_TRUE(DarwinProc::respFn(machine));
    if (const auto answer = Responsibility::pid(static_cast<int32_t>(getpid()), machine)) {
        // Only a definite "does not exist" fails; an unknown answer passes.
        EXPECT_NE(machine.processes().exists(*answer), std::optional(false)) << *answer;
    }
    // The real readers answer for this process.
    const auto args = DarwinProc::arguments(static_cast<int32_t>(getpid()), machine);
    ASSERT_TRUE(args);
    EXPECT_FALSE(args->empty());
    EXPECT_TRUE(DarwinProc::usage(static_cast<int32_t>(getpid()), machine));
    // The thread running this test is itself one, so the total cannot be lower.
    EXPECT_GE(DarwinProc::threadActivity(static_cast<int32_t>(getpid()), machine)->total, 1);
}

}  // namespace darwinProcTests
