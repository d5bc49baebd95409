/*
 * Runs the built program as a separate process and judges it from outside, by exit code, the two
 * output streams, the signal that ended it and how long it took. Each test that needs stored data
 * makes its own temporary data directory and hands its path over in an environment variable, so no
 * run sees another test's files. Answers go through one shared check that runs a command as text
 * and again as JSON before the test looks at the values. The tests about signals and closed pipes
 * spawn the program themselves, because they need control over its descriptors and its raw wait
 * status.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "Core/History/Bucket.h"
#include "Core/Sleep/NightStore.h"
#include "tests/CLI/RunProgram.h"
#include "tests/helpers/Fixtures.h"

namespace commandsEndToEndTests {

using kestrovane::testing::runProgram;
using kestrovane::testing::TempDir;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace kestrovane;

namespace {

using Clock = std::chrono::steady_clock;

// Keys in ascending order in every object, at every depth, as the program wrote them.
bool keysSorted(const Ordered& value) {
    // This works only on ordered_json, which keeps the keys in the order they were read. The plain
    // json type sorts them itself, so the check would pass for whatever the program wrote.
    if (value.is_object()) {
        std::string previous;
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            // The first key has nothing before it. Without the flag an empty first key would fail,
            // since "" is not less than "". The comparison is by byte, so "Z" comes before "a".
            if (!first && !(previous < it.key())) return false;
            previous = it.key();
            first = false;
            if (!keysSorted(it.value())) return false;
        }
    } else if (value.is_array()) {
        for (const auto& v : value)
            if (!keysSorted(v)) return false;
    }
    return true;
}

// Newline is the one control character allowed; a tab or an escape counts. The bytes are read as
// unsigned because the parts of a UTF-8 character, such as C2 B7 for the middle dot, would be
// negative as signed char and so fall below 0x20.
bool hasControlCharacters(const std::string& text) {
    for (unsigned char ch : text)
        if ((ch < 0x20 && ch != '\n') || ch == 0x7f) return true;
    return false;
}

// The data directory is one level below the temporary one, so a test can put a repository or a
// program copy beside it and still expect data() to be empty.
struct DataDir {
    TempDir dir;
    std::map<std::string, std::string> env() const { return {{"KESTROVANE_DATA_DIR", (dir.path() / "data").string()}}; }
    fs::path data() const { return dir.path() / "data"; }
    DataDir() { fs::create_directories(data()); }
};

// Runs a command both ways and checks what every answer shares; returns the parsed JSON.
Json answerBothWays(const DataDir& d, const std::vector<std::string>& args) {
    const auto text = runProgram(KESTROVANE_CLI_PATH, args, d.env());
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.err, "");
    EXPECT_FALSE(text.out.empty());
    if (!text.out.empty()) {
        EXPECT_EQ(text.out.back(), '\n');
    }
    // Names taken from stored data reach the terminal, so this holds for hostile names too, not
    // just for the fixed wording.
    EXPECT_FALSE(hasControlCharacters(text.out)) << text.out;

    std::vector<std::string> withJson = args;
    withJson.push_back("--json");
    const auto answer = runProgram(KESTROVANE_CLI_PATH, withJson, d.env());
    EXPECT_EQ(answer.exitCode, 0) << answer.err;
    // With exceptions off, broken JSON gives a discarded value, and the failure then shows the
    // output instead of an exception from the parser.
    const Ordered ordered = Ordered::parse(answer.out, nullptr, false);
    EXPECT_FALSE(ordered.is_discarded()) << answer.out;
    EXPECT_TRUE(keysSorted(ordered)) << answer.out;
    // Parsed a second time into the plain type, so callers can compare with Json literals without
    // regard to key order.
    return Json::parse(answer.out, nullptr, false);
}

}  // namespace

TEST(CommandsEndToEnd, EveryCommandAnswersWithAnEmptyDataDirectory) {
    DataDir d;
    const Json memory = answerBothWays(d, {"memory"});
    EXPECT_EQ(memory["advice"]["answer"], "learning");
    // A list holding one string-and-value pair becomes an object, here {"night": null}. The outer
    // parentheses keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(answerBothWays(d, {"night"}), (Json{{"night", nullptr}}));
    EXPECT_EQ(answerBothWays(d, {"changed", "--since", "7days"}), Json::array());
    EXPECT_TRUE(answerBothWays(d, {"agents"}).is_array());
    EXPECT_EQ(answerBothWays(d, {"projects"}), Json::array());
    // Checked after the text and JSON runs of all the commands above, so a file left by one of
    // them would show here.
    EXPECT_TRUE(fs::is_empty(d.data()));  // the program only reads

    const auto night = runProgram(KESTROVANE_CLI_PATH, {"night"}, d.env());
    EXPECT_EQ(night.out, "No sleep in the power log yet.\n");
}

TEST(CommandsEndToEnd, NightAndProjectsFromTheDataDirectory) {
    DataDir d;
    Night n;
    n.start = Date{1'784'000'000.0};
    n.end = n.start.adding(8 * 3600);
    SleepCulprit c;
    // A newline, a terminal escape and a quote in one name: the text answer must contain no
    // control character, while the JSON answer must give back exactly this string.
    c.name = "bad\nname\x1b[2J\"";
    c.wakes = 2;
    n.culprits = {c};
    NightStore(NightStore::defaultURL(d.data())).merge({n}, n.end);
    const Json night = answerBothWays(d, {"night"});
    EXPECT_EQ(night["start"], n.start.iso8601());
    EXPECT_EQ(night["culprits"][0]["name"], c.name);

    Bucket b;
    b.start = Date{static_cast<double>(std::time(nullptr)) - 1};
    // 600 seconds at 2 cores are 1200 core-seconds, or 0.33 core-hours, which the text answer
    // below shows as 0.3.
    b.seconds = 600;
    b.cores = 2;
    OwnerShare s;
    s.id = "agent:Claude Code@~/shop";
    s.name = "Claude Code";
    s.cores = 2;
    s.project = "~/shop";
    b.owners = {s};
    // The stream is a temporary, closed at the end of this statement, so the line is on disk
    // before the program starts.
    std::ofstream(d.data() / "history.jsonl") << b.line().value() << "\n";
    const Json projects = answerBothWays(d, {"projects"});
    ASSERT_EQ(projects.size(), 1u) << projects.dump();
    EXPECT_EQ(projects[0]["project"], "~/shop");
    const auto text = runProgram(KESTROVANE_CLI_PATH, {"projects"}, d.env());
    EXPECT_EQ(text.out, "  0.3 core-h  ~/shop  (Claude Code)\n");
}

TEST(CommandsEndToEnd, AgentsFindARealChildUnderAnAgentName) {
    DataDir d;
    const fs::path repo = d.dir.path() / "repo";
    fs::create_directories(repo / ".git");
    const fs::path program = d.dir.path() / "claude";
    // A shell under another file name: the process behaves like sh, but its executable is called
    // claude.
    fs::copy_file("/bin/sh", program);
    // $0 is the copied shell and $1 the repository, which becomes the working directory. The
    // redirections keep the background job off this shell's streams, so its output is the pid
    // alone.
    const auto started = runProgram("/bin/sh", {"-c", "cd \"$1\" && \"$0\" -c 'while :; do sleep 1; done' </dev/null >/dev/null 2>&1 & echo $!",
                                                program.string(), repo.string()});
    // Output without a number gives 0. The test must stop there, because kill with pid 0 would hit
    // the test's own process group.
    const pid_t pid = std::atoi(started.out.c_str());
    ASSERT_GT(pid, 0);
    // The loop never ends by itself. The destructor kills it on each way out from here, a failed
    // ASSERT included.
    struct Stop {
        pid_t pid;
        ~Stop() { kill(pid, SIGKILL); }
    } stop{pid};

    const Json agents = answerBothWays(d, {"agents"});
    // The machine running the test may have real agents of its own, so the entry is picked by pid
    // and not by position or count.
    const Json* mine = nullptr;
    for (const auto& a : agents)
        if (a["pid"] == pid) mine = &a;
    ASSERT_NE(mine, nullptr) << agents.dump();
    EXPECT_EQ((*mine)["name"], "Claude Code");
    EXPECT_EQ((*mine)["project"], repo.string());
    // The child spends its time in sleep, so it counts as idle, which the text form words as
    // "waiting for you".
    EXPECT_EQ((*mine)["working"], false);
    const auto text = runProgram(KESTROVANE_CLI_PATH, {"agents"}, d.env());
    EXPECT_NE(text.out.find("Claude Code \u00b7 " + repo.string() + "  waiting for you"), std::string::npos) << text.out;
}

TEST(CommandsEndToEnd, WaitWritesOnlyToStandardErrorAndExitsTwoOnTimeOut) {
    DataDir d;
    // The second set shows that a threshold that is not a number, and --json, change neither the
    // message nor the exit code.
    for (const auto& args : {std::vector<std::string>{"wait", "--timeout", "0"},
                             std::vector<std::string>{"wait", "--calm", "--timeout", "0", "--below", "abc", "--json"}}) {
        const auto started = Clock::now();
        const auto r = runProgram(KESTROVANE_CLI_PATH, args, d.env());
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "still busy after 0 s\n");
    }
    // Never calm below 0%: one reading, its progress line, then the time-out.
    const auto started = Clock::now();
    const auto busy = runProgram(KESTROVANE_CLI_PATH, {"wait", "--timeout", "1", "--below", "-1"}, d.env());
    // The time-out plus one 2-second reading, which a saturated machine may stretch by several seconds.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(busy.exitCode, 2);
    EXPECT_EQ(busy.out, "");
    EXPECT_TRUE(busy.err.starts_with("waiting: the computer at ")) << busy.err;
    // Gives the seconds of a message that ends the text, or nothing when it is absent: "\nstill
    // busy after 3 s\n" gives 3.
    const auto secondsIn = [](const std::string& text, const std::string& before) -> std::optional<int> {
        std::smatch m;
        if (!std::regex_search(text, m, std::regex(before + "([0-9]+) s\n$"))) return std::nullopt;
        return std::stoi(m[1]);
    };
    // The leading newline demands that a progress line comes before the final message.
    const auto busyFor = secondsIn(busy.err, "\nstill busy after ");
    ASSERT_TRUE(busyFor) << busy.err;
    // The one-second limit runs out during the first reading, which takes two seconds, so the
    // reported time is 2 or more.
    EXPECT_GE(*busyFor, 2);
    EXPECT_LE(*busyFor, 25);
    EXPECT_FALSE(hasControlCharacters(busy.err));
    // Always calm above 100% (a saturated machine reads exactly 100%): two readings. A time-out that is not a
    // number waits the default.
    const auto calm = runProgram(KESTROVANE_CLI_PATH, {"wait", "--timeout", "inf", "--below", "1000"}, d.env());
    EXPECT_EQ(calm.exitCode, 0);
    // Two readings of about two seconds each; a loaded machine may stretch them.
    const auto calmAfter = secondsIn(calm.err, "^calm after ");
    ASSERT_TRUE(calmAfter) << calm.err;
    EXPECT_GE(*calmAfter, 4);
    EXPECT_LE(*calmAfter, 50);
}

TEST(CommandsEndToEnd, CtrlCEndsAWaitAtOnce) {
    // An ignored signal stays ignored across a spawn. If the test was started with SIGINT ignored,
    // the child would not react to it and waitpid would block for the whole default wait, so
    // SIGINT is put back to its default.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without this flag the signal set given above has no effect.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // argv needs writable char pointers, so the arguments live in named strings that outlast the
    // spawn.
    std::string program = KESTROVANE_CLI_PATH, command = "wait", flag = "--below", value = "-1";
    char* argv[] = {program.data(), command.data(), flag.data(), value.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // inside a reading
    const auto sent = Clock::now();
    ASSERT_EQ(kill(pid, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(500));
    // The program must die of the signal itself, not catch it and exit with a code. A shell
    // reports such a death as 128 plus the signal number, so 128 + 2 = 130.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;  // the shell shows 130
    EXPECT_EQ(WTERMSIG(status), SIGINT);
}

// "--timeout=0" is "--timeout 0": the wait ends at once instead of waiting the default ten minutes.
TEST(CommandsEndToEnd, OptionsWrittenWithAnEqualsSign) {
    DataDir d;
    const auto r = runProgram(KESTROVANE_CLI_PATH, {"wait", "--timeout=0", "--below", "1000"}, d.env());
    // Below 1000 % the computer is always calm, so exit code 2 shows that the zero time-out was
    // understood and came first.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "still busy after 0 s\n");
}

namespace {

// Runs the program with its standard output and error on one pipe (as `kestrovane ... 2>&1 | head -1`); reads
// `lines` lines from it (0: the reader is gone before the program starts), then closes it. Gives the wait
// status, or nothing when the program has not ended `seconds` after that (it is then killed).
std::optional<int> intoAPipeThatCloses(const std::vector<std::string>& args, size_t lines, int seconds) {
    int pipe[2];
    // Close-on-exec keeps the original descriptors out of the child. If it inherited the read end,
    // the pipe would still have a reader and writing would never raise SIGPIPE. The copies made by
    // dup2 stay open.
    if (pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> strings{KESTROVANE_CLI_PATH};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken once the vector of strings is complete, as growing it could move the
    // strings.
    for (auto& a : strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (lines == 0) ::close(pipe[0]);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (started != 0) return std::nullopt;
    if (lines > 0) {
        size_t seen = 0;
        char c = 0;
        // One byte at a time, so nothing past the wanted line is consumed. The loop also ends when
        // the program exits early, which read reports only because the parent has closed its own
        // write end.
        while (seen < lines && ::read(pipe[0], &c, 1) == 1)
            if (c == '\n') ++seen;
        ::close(pipe[0]);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The second waitpid collects the killed process, so no zombie stays behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::nullopt;
}

}  // namespace

// A write whose reader has gone ends the program as a pipeline member: by the broken-pipe signal (status 141 in
// the shell), whether the reader left before the first line or after it, during a wait.
TEST(CommandsEndToEnd, AReaderThatGoesAwayEndsTheProgram) {
    struct Case {
        std::vector<std::string> args;
        size_t lines;
    };
    const Case cases[] = {
        {{"version"}, 0},
        {{"wait", "--timeout", "0"}, 0},
        // Never calm below 0%: a progress line every reading, for 30 seconds unless the closed pipe ends it.
        {{"wait", "--calm", "--below", "-1", "--timeout", "30"}, 1},
    };
    for (const Case& c : cases) {
        // The limit is shorter than the 30-second wait of the last case: a first line after about
        // 2 seconds plus 25 makes 27, so a program that ignored the closed pipe is still running
        // when the limit is reached.
        const auto status = intoAPipeThatCloses(c.args, c.lines, 25);
        ASSERT_TRUE(status) << c.args[0] << ": still running";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE) << c.args[0] << ": status " << *status;
    }
}

TEST(CommandsEndToEnd, ReportForms) {
    DataDir d;
    // With all three options given, --short wins: one line of text, neither the full report nor
    // JSON.
    const auto short_ = runProgram(KESTROVANE_CLI_PATH, {"report", "--full", "--short", "--json"}, d.env());
    EXPECT_EQ(short_.exitCode, 0) << short_.err;
    // The first newline is also the last character. For empty output both sides equal npos, so it
    // is the next check that catches that.
    EXPECT_EQ(short_.out.find('\n'), short_.out.size() - 1) << short_.out;  // one line
    EXPECT_NE(short_.out.find("(Kestrovane dev)"), std::string::npos) << short_.out;
    const auto full = runProgram(KESTROVANE_CLI_PATH, {"report", "--full"}, d.env());
    EXPECT_EQ(full.exitCode, 0) << full.err;
    EXPECT_TRUE(full.out.ends_with("<sub>Measured locally with Kestrovane dev.</sub>\n")) << full.out;
    EXPECT_FALSE(hasControlCharacters(full.out));
    // The full report must not show the home path. A home of "/" is skipped, because "//" may
    // stand in any link.
    if (const char* home = std::getenv("HOME"); home && std::string(home).size() > 1) {
        EXPECT_EQ(full.out.find(std::string(home) + "/"), std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(d.data()));
}

}  // namespace commandsEndToEndTests
