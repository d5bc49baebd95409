#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "Core/Measurement/Inspector.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace stackSamplingTests {

using namespace kestrovane;
using namespace kestrovane::testing;
using stackSampling::FrameLine;
using stackSampling::isIdle;
using stackSampling::matchFrame;

namespace {

using Shares = std::vector<std::pair<std::string, double>>;
const std::string emDash = "\u2014";

std::string graph(const std::string& lines) { return "Header\nCall graph:\n" + lines; }

}  // namespace

TEST(StackSampling, TheWorkedExample) {
    const auto sample = Inspector::parseSample(readText(fixturesDir() / "inspector/sample-demo.txt"), "Demo");
    ASSERT_TRUE(sample);
    EXPECT_DOUBLE_EQ(sample->busyCores, 0.6);
    EXPECT_EQ(sample->leaves, (Shares{{"sqrt  " + emDash + " libm.dylib", 1.0}}));
    EXPECT_EQ(sample->ownCode, (Shares{{"compute  (Calc:42)", 1.0}}));
}

TEST(StackSampling, WithoutACallGraphThereIsNoSample) {
    EXPECT_FALSE(Inspector::parseSample("", "Demo"));
    EXPECT_FALSE(Inspector::parseSample("sample: no such process\n", "Demo"));
    const auto empty = Inspector::parseSample("Call graph:", "Demo");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, StackSample{});
    // Lines that match nothing, and only idle or thread-root time, give an empty sample too.
    const auto idle = Inspector::parseSample(graph("  garbage here\n    5 Thread_1\n    + 5 kevent_id  (in libsystem_kernel.dylib)\n"), "Demo");
    ASSERT_TRUE(idle);
    EXPECT_EQ(*idle, StackSample{});
}

TEST(StackSampling, SettlingOwnSamples) {
    // Thread of 20: a frame of 10 whose children hold 7 keeps 3; its children are siblings at one depth, the
    // first settled when the second is read; a return to a smaller depth settles every deeper frame.
    const auto sample = Inspector::parseSample(graph("    20 Thread_1\n"
                                                     "    + 10 outer  (in Demo)\n"
                                                     "    +   4 first  (in Demo)\n"
                                                     "    +   3 second  (in Demo)\n"
                                                     "    +     3 deepest  (in libz.dylib)\n"
                                                     "    + 10 other  (in libq.dylib)\n"
                                                     "    +   10 child  (in libq.dylib)\n"),
                                               "Demo");
    ASSERT_TRUE(sample);
    // Busy: outer 3, first 4, deepest 3, child 10 = 20 of a thread of 20.
    EXPECT_DOUBLE_EQ(sample->busyCores, 1.0);
    EXPECT_EQ(sample->leaves, (Shares{{"child  " + emDash + " libq.dylib", 0.5},
                                      {"first  " + emDash + " Demo", 0.2},
                                      {"deepest  " + emDash + " libz.dylib", 0.15},
                                      {"outer  " + emDash + " Demo", 0.15}}));
    // Own code goes to the innermost frame of the chain in Demo, even under a library leaf; the chain of
    // "other" has no frame in Demo and adds to the leaves only.
    EXPECT_EQ(sample->ownCode, (Shares{{"first", 0.2}, {"second", 0.15}, {"outer", 0.15}}));
}

TEST(StackSampling, SourceLocationsAndDivisors) {
    // A location ending in ":0" is left out of the own-code key. One thread of count 1 and one busy sample
    // divide by 1.
    const auto sample = Inspector::parseSample(graph("    1 Thread_1\n"
                                                     "    + 1 work  (in Demo) + 4  [0x1000]  Work.swift:0\n"),
                                               "Demo");
    ASSERT_TRUE(sample);
    EXPECT_DOUBLE_EQ(sample->busyCores, 1.0);
    EXPECT_EQ(sample->ownCode, (Shares{{"work", 1.0}}));
    EXPECT_EQ(sample->leaves, (Shares{{"work  " + emDash + " Demo", 1.0}}));

    // A root that is not a thread does not set the thread count: busy cores are the busy samples.
    const auto rootless = Inspector::parseSample(graph("    3 work  (in Demo)  Work.swift:7\n"), "Demo");
    ASSERT_TRUE(rootless);
    EXPECT_DOUBLE_EQ(rootless->busyCores, 3.0);
    EXPECT_EQ(rootless->ownCode, (Shares{{"work  (Work.swift:7)", 1.0}}));
}

TEST(StackSampling, OnlyTheTenLargestAreKept) {
    std::string lines = "    200 Thread_1\n";
    for (int i = 1; i <= 12; ++i) lines += "    + " + std::to_string(i) + " f" + std::to_string(i) + "\n";
    const auto sample = Inspector::parseSample(graph(lines), "Demo");
    ASSERT_TRUE(sample);
    ASSERT_EQ(sample->leaves.size(), 10u);
    EXPECT_EQ(sample->leaves.front().first, "f12");
    EXPECT_DOUBLE_EQ(sample->leaves.front().second, 12.0 / 78.0);
    EXPECT_EQ(sample->leaves.back().first, "f3");
    EXPECT_TRUE(sample->ownCode.empty());
}

TEST(StackSampling, NothingAfterTheSummaryCounts) {
    const auto sample = Inspector::parseSample(graph("    4 Thread_1\n    + 4 work  (in Demo)\n"
                                                     "Total number in stack (recursive counted multiple times):\n"
                                                     "    + 400 hidden  (in Demo)\n"),
                                               "Demo");
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->leaves, (Shares{{"work  " + emDash + " Demo", 1.0}}));
}

TEST(StackSampling, CountsThatAreNoNumberSkipTheirLine) {
    const auto sample = Inspector::parseSample(graph("    99999999999999999999 huge  (in Demo)\n"
                                                     "    5 Thread_1\n    + 5 work  (in Demo)\n"),
                                               "Demo");
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->leaves, (Shares{{"work  " + emDash + " Demo", 1.0}}));
}

TEST(StackSampling, FrameLines) {
    struct Case {
        std::string rest;
        std::optional<FrameLine> expected;
    };
    const std::vector<Case> cases{
        {"1000 main  (in Demo) + 64  [0x100003f40]  Main.swift:10", FrameLine{"1000", "main", "Demo", "Main.swift:10"}},
        {"7 sqrt  (in libm.dylib) + 1,234  [0x18e3f0008,0x1]", FrameLine{"7", "sqrt", "libm.dylib", std::nullopt}},
        {"3 ???  (in <unknown binary>)  [0x1]", FrameLine{"3", "???", "<unknown binary>", std::nullopt}},
        {"3 Thread_1   DispatchQueue_1: com.apple.main-thread  (serial)",
         FrameLine{"3", "Thread_1   DispatchQueue_1: com.apple.main-thread  (serial)", std::nullopt, std::nullopt}},
        // The symbol is as short as the rest allows: spaces and parentheses of its own stay in it.
        {"2 Foo::bar(int) const  (in Demo) + 8", FrameLine{"2", "Foo::bar(int) const", "Demo", std::nullopt}},
        {"2 a (in b (in c)", FrameLine{"2", "a", "b (in c", std::nullopt}},
        // An offset that is not followed by white space belongs to a source location instead.
        {"4 f +12:34", FrameLine{"4", "f", std::nullopt, "+12:34"}},
        {"4 f  [0xab]:9", FrameLine{"4", "f", std::nullopt, "[0xab]:9"}},
        {"4 f  x:", FrameLine{"4", "f  x:", std::nullopt, std::nullopt}},
        {"4 f  :12", FrameLine{"4", "f  :12", std::nullopt, std::nullopt}},
        {"12", std::nullopt},
        {"12main", std::nullopt},
        {"main 12", std::nullopt},
        {"", std::nullopt},
        // All the white space after the count goes before the symbol; an image part needs white space of its own.
        {"5  (in Demo)", FrameLine{"5", "(in Demo)", std::nullopt, std::nullopt}},
        // A final carriage return is white space; a symbol never spans one in its middle.
        {"6 g  (in Demo)\r", FrameLine{"6", "g", "Demo", std::nullopt}},
        {"6 g\rh", std::nullopt},
        // Any Unicode space separates.
        {"8\u00a0h\u2003(in Demo)", FrameLine{"8", "h", "Demo", std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(matchFrame(c.rest), c.expected) << c.rest;
}

TEST(StackSampling, LongLinesAreMatchedInLinearTime) {
    // Patterns that make a backtracking matcher try every split of the line.
    const std::string opens(200'000, ' ');
    std::string manyIns;
    for (int i = 0; i < 40'000; ++i) manyIns += " (in x";
    std::string manyColons;
    for (int i = 0; i < 40'000; ++i) manyColons += " a:1b";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(matchFrame("1 f" + opens + "g")->symbol, "f" + opens + "g");
    EXPECT_EQ(matchFrame("1 f" + manyIns)->symbol, "f" + manyIns);
    EXPECT_EQ(matchFrame("1 f" + manyColons)->symbol, "f" + manyColons);
    std::string semaphores;
    for (int i = 0; i < 40'000; ++i) semaphores += "semaphore_";
    EXPECT_FALSE(isIdle(semaphores));
    EXPECT_TRUE(isIdle(semaphores + "wait"));
    const auto parsed = Inspector::parseSample(graph("    1 Thread_1\n    + 1 f" + manyIns + "\n"), "Demo");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->leaves.size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(StackSampling, IdleFunctions) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"mach_msg2_trap", true},
        {"__workq_kernreturn", true},
        {"my_kevent_wrapper", true},  // an idle name anywhere in the symbol
        {"read", true},
        {"read(int, void*)", true},
        {"read_data", false},  // "read" must be a word of its own at the start
        {"do_read", false},
        {"poll", true},
        {"-[Waiter poll]", true},
        {"epoll_wait", false},
        {"poll_once", false},
        {"semaphore_wait_trap", true},
        {"semaphore_timedwait_trap", true},
        {"semaphore_signal_trap", false},
        {"semaphore_ x wait", false},
        {"__psynch_cvwait", true},
        {"compute", false},
        {"", false},
    };
    for (const auto& [symbol, idle] : cases) EXPECT_EQ(isIdle(symbol), idle) << symbol;
}

TEST(StackSampling, SamplingRunsTheSamplerForTheGivenSecondsPlusThirty) {
    FakePlatform platform;
    platform.toolsFake.script("/usr/bin/sample", readText(fixturesDir() / "inspector/sample-demo.txt"));
    const auto sample = Inspector::sampleStacks(4242, "Demo", 3, platform);
    ASSERT_TRUE(sample);
    EXPECT_DOUBLE_EQ(sample->busyCores, 0.6);
    ASSERT_EQ(platform.toolsFake.calls.size(), 1u);
    const auto& call = platform.toolsFake.calls[0];
    EXPECT_EQ(call.path, "/usr/bin/sample");
    EXPECT_EQ(call.arguments, (std::vector<std::string>{"4242", "3", "-mayDie"}));
    EXPECT_EQ(call.capture, ToolRun::Capture::standardOutput);
    EXPECT_EQ(call.timeout, 33.0);

    // The largest number of seconds gives a time limit 30 s beyond it, not an overflow.
    const auto huge = Inspector::sampleStacks(4242, "Demo", INT64_MAX, platform);
    ASSERT_TRUE(huge);
    ASSERT_EQ(platform.toolsFake.calls.size(), 2u);
    EXPECT_EQ(platform.toolsFake.calls[1].arguments[1], "9223372036854775807");
    ASSERT_TRUE(platform.toolsFake.calls[1].timeout);
    EXPECT_GT(*platform.toolsFake.calls[1].timeout, 9.2e18);
    EXPECT_TRUE(std::isfinite(*platform.toolsFake.calls[1].timeout));
}

TEST(StackSampling, RefusedTargetsAreNeverSampled) {
    FakePlatform platform;
    platform.toolsFake.script("/usr/bin/sample", readText(fixturesDir() / "inspector/sample-demo.txt"));
    platform.processesFake.ownPid = 777;
    for (int32_t pid : {0, 1, -1, -4242, INT32_MIN, 777}) EXPECT_FALSE(Inspector::sampleStacks(pid, "Demo", 3, platform)) << pid;
    for (int64_t seconds : {int64_t{0}, int64_t{-5}, INT64_MIN}) EXPECT_FALSE(Inspector::sampleStacks(4242, "Demo", seconds, platform));
    EXPECT_TRUE(platform.toolsFake.calls.empty());
}

TEST(StackSampling, AMissingSamplerGivesNothing) {
    FakePlatform platform;
    EXPECT_FALSE(Inspector::sampleStacks(4242, "Demo", 3, platform));
}

TEST(StackSampling, HugeCountsSaturateInsteadOfOverflowing) {
    // Two roots of the largest count, and a child pushing its parent's child sum past it.
    const auto sample = Inspector::parseSample(graph("    9223372036854775807 first\n"
                                                     "    9223372036854775807 second\n"
                                                     "    + 9223372036854775807 a\n"
                                                     "    + 9223372036854775807 b\n"),
                                               "Demo");
    ASSERT_TRUE(sample);
    ASSERT_EQ(sample->leaves.size(), 3u);
    EXPECT_EQ(sample->leaves[0].first, "first");
    EXPECT_DOUBLE_EQ(sample->busyCores, static_cast<double>(INT64_MAX));
}

}  // namespace stackSamplingTests
