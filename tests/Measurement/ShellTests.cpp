#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "Core/Measurement/Shell.h"
#include "Core/Support/Text.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "tests/helpers/FakePlatform.h"

namespace shellTests {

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

namespace {

// Tools that hand a program's bytes on in the pieces a test chooses.
class PiecesTools : public kestrovane::testing::FakeTools {
public:
    std::vector<std::string> pieces;
    ToolRun::Outcome stream(const std::string& path, const std::vector<std::string>&, ToolRun::Capture,
                            std::optional<double>, const ToolRun::Sink& sink) override {
        ToolRun::Outcome o;
        if (!locate(path)) return o;
        o.started = true;
        for (const auto& p : pieces) sink(p);
        return o;
    }
};

class PiecesPlatform : public kestrovane::testing::FakePlatform {
public:
    PiecesTools piecesTools;
    Tools& tools() override { return piecesTools; }
};

// The text Shell::stream hands on for `bytes` cut at `cuts`, each piece checked to be valid, whole text.
std::string streamed(PiecesPlatform& platform, std::string_view bytes, const std::vector<size_t>& cuts) {
    platform.piecesTools.pieces.clear();
    size_t from = 0;
    for (size_t cut : cuts) {
        platform.piecesTools.pieces.emplace_back(bytes.substr(from, cut - from));
        from = cut;
    }
    platform.piecesTools.pieces.emplace_back(bytes.substr(from));
    std::string text;
    const bool started = Shell::stream("/usr/bin/tool", {}, false, 30, platform, [&](std::string_view piece) {
        EXPECT_FALSE(piece.empty());
        EXPECT_TRUE(isValidUTF8(piece)) << ::testing::PrintToString(std::string(piece));
        text += piece;
    });
    EXPECT_TRUE(started);
    return text;
}

}  // namespace

TEST(ShellStream, PiecesCutAnywhereDecodeAsTheWholeDoes) {
    PiecesPlatform platform;
    platform.piecesTools.installed.insert("/usr/bin/tool");
    // Characters of every length, invalid sequences of every kind, and sequences cut short at the very end.
    const std::string samples[] = {
        "plain ascii line\n",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\x85 \xE2\x80\xA8 end",
        "a\xFF" "b\xFE\xC0\x80 \xED\xA0\x80 \xF4\x90\x80\x80 \xE2\x82" "A \xF0\x9F\x98 \x80\x80\x80 z",
        "ends mid-character \xE2\x82",
        "ends mid-character \xF0\x9F\x98",
        "\xC3",
        "\x80\xBF\xC3\xA9\xE2",
    };
    for (const std::string& s : samples) {
        const std::string whole = decodeUTF8Lossy(s);
        EXPECT_EQ(streamed(platform, s, {}), whole);
        // One cut at every place, two cuts at every pair of places, and one byte per piece.
        for (size_t i = 0; i <= s.size(); ++i) {
            EXPECT_EQ(streamed(platform, s, {i}), whole) << "cut at " << i;
            for (size_t j = i; j <= s.size(); ++j) EXPECT_EQ(streamed(platform, s, {i, j}), whole) << i << "," << j;
        }
        std::vector<size_t> every(s.size());
        for (size_t i = 0; i < s.size(); ++i) every[i] = i;
        EXPECT_EQ(streamed(platform, s, every), whole);
    }
}

TEST(ShellStream, ARealProgramsOutputArrivesDecodedWhereverItsWritesCutIt) {
    // The euro sign cut between two writes, and a stray byte in the middle.
    std::vector<std::string> pieces;
    EXPECT_TRUE(Shell::stream("/bin/sh", {"-c", "printf 'a\\342\\202'; sleep 0.3; printf '\\254 \\377 b\\n'"}, false, 30,
                              machine(), [&](std::string_view piece) { pieces.emplace_back(piece); }));
    std::string text;
    for (const auto& p : pieces) text += p;
    EXPECT_EQ(text, "a\xE2\x82\xAC \xEF\xBF\xBD b\n");
    EXPECT_EQ(pieces.front(), "a");  // what could be handed on at once was

    // A program past its time-out: what it printed before is handed on.
    std::string before;
    EXPECT_TRUE(Shell::stream("/bin/sh", {"-c", "echo before; sleep 30"}, false, 0.5, machine(),
                              [&](std::string_view piece) { before += piece; }));
    EXPECT_EQ(before, "before\n");

    // Not installed: false, nothing handed on, nothing started.
    bool called = false;
    EXPECT_FALSE(Shell::stream("/no/such/program", {}, false, 10, machine(), [&](std::string_view) { called = true; }));
    EXPECT_FALSE(called);
    kestrovane::testing::FakePlatform fake;
    EXPECT_FALSE(Shell::stream("/usr/bin/pmset", {"-g", "log"}, false, 30, fake, [&](std::string_view) { called = true; }));
    EXPECT_FALSE(called);
    // The fake platform's scripted output arrives as one piece, with the capture and time-out asked for.
    fake.toolsFake.script("/usr/bin/pmset", "log \xFF\n");
    std::string log;
    EXPECT_TRUE(Shell::stream("/usr/bin/pmset", {"-g", "log"}, true, 30, fake, [&](std::string_view p) { log += p; }));
    EXPECT_EQ(log, "log \xEF\xBF\xBD\n");
    EXPECT_EQ(fake.toolsFake.calls.back().capture, ToolRun::Capture::standardError);
    EXPECT_EQ(fake.toolsFake.calls.back().timeout, 30.0);
}

}  // namespace shellTests
