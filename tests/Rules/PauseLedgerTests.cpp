#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "Core/Rules/PauseLedger.h"
#include "Platform/Linux/LinuxProcesses.h"
#include "tests/helpers/FakeProcesses.h"
#include "tests/helpers/Fixtures.h"

using namespace kestrovane;
using kestrovane::testing::FakeProcesses;
using kestrovane::testing::readText;
using kestrovane::testing::TempDir;

namespace {

constexpr int32_t me = 4242;

// Signals and start times the test scripts; every signal asked for is noted.
struct Scripted {
    std::vector<std::pair<int32_t, int32_t>> sent;
    std::map<int32_t, int32_t> results;           // pid -> result; 0 when not listed
    std::map<int32_t, uint64_t> starts;           // pid -> start time; absent when not listed

    PauseLedger ledger(std::optional<std::filesystem::path> url = std::nullopt) {
        return PauseLedger(
            std::move(url),
            [this](int32_t pid, int32_t sig) {
                sent.emplace_back(pid, sig);
                auto it = results.find(pid);
                return it == results.end() ? 0 : it->second;
            },
            [this](int32_t pid) -> std::optional<uint64_t> {
                auto it = starts.find(pid);
                if (it == starts.end()) return std::nullopt;
                return it->second;
            },
            me);
    }
};

using Sent = std::vector<std::pair<int32_t, int32_t>>;
constexpr int32_t STOP = PauseLedger::stopSignal;
constexpr int32_t CONT = PauseLedger::continueSignal;

std::vector<int32_t> pids(const std::vector<PausedProcess>& entries) {
    std::vector<int32_t> out;
    for (const auto& e : entries) out.push_back(e.pid);
    return out;
}

}  // namespace

TEST(PauseLedger, PausesOncePerPidAndSkipsFailedStops) {
    Scripted s;
    auto ledger = s.ledger();
    s.results[20] = -1;
    s.starts[10] = 100;
    const Date now{1'000'000};
    EXPECT_EQ(ledger.pause({{10, "a"}, {20, "b"}, {30, "c"}, {10, "a again"}}, "app:A", 60, now),
              (std::vector<int32_t>{10, 30}));
    EXPECT_EQ(s.sent, (Sent{{10, STOP}, {20, STOP}, {30, STOP}}));
    // Already held under another owner: neither signalled again nor changed.
    EXPECT_EQ(ledger.pause({{30, "c"}, {40, "d"}}, "app:B", 10, now), (std::vector<int32_t>{40}));
    const auto entries = ledger.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "a");
    EXPECT_EQ(entries[0].started, 100u);
    EXPECT_EQ(entries[0].until, now.adding(60));
    EXPECT_FALSE(entries[1].started);
    EXPECT_EQ(entries[1].owner, "app:A");
    EXPECT_EQ(entries[2].owner, "app:B");
    EXPECT_EQ(ledger.pausedOwners(), (std::set<std::string>{"app:A", "app:B"}));
}

TEST(PauseLedger, NeverSignalsGroupsEveryProcessOrItself) {
    Scripted s;
    auto ledger = s.ledger();
    EXPECT_EQ(ledger.pause({{0, "group"}, {-1, "all"}, {1, "init"}, {me, "self"}, {50, "ok"}}, "x", 60, Date{0}),
              (std::vector<int32_t>{50}));
    EXPECT_EQ(s.sent, (Sent{{50, STOP}}));
}

TEST(PauseLedger, ADeadlineThatNeverComesStopsNothing) {
    Scripted s;
    auto ledger = s.ledger();
    for (double seconds : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_TRUE(ledger.pause({{50, "x"}}, "x", seconds, Date{0}).empty());
    EXPECT_TRUE(s.sent.empty());
    EXPECT_TRUE(ledger.entries().empty());
}

TEST(PauseLedger, ContinuesOnlyTheSameProcess) {
    struct Case {
        std::optional<uint64_t> startedAtPause;
        std::optional<uint64_t> startNow;
        bool continued;
    };
    const Case cases[] = {
        {100, 100, true},
        {100, std::nullopt, true},
        {100, 200, false},  // the pid was reused: the new process is left alone
        {std::nullopt, 200, true},
    };
    for (const Case& c : cases) {
        Scripted s;
        auto ledger = s.ledger();
        if (c.startedAtPause) s.starts[10] = *c.startedAtPause;
        ledger.pause({{10, "a"}}, "o", 60, Date{0});
        s.starts.erase(10);
        if (c.startNow) s.starts[10] = *c.startNow;
        s.sent.clear();
        ledger.resume(std::nullopt);
        EXPECT_EQ(s.sent, c.continued ? (Sent{{10, CONT}}) : Sent{});
        EXPECT_TRUE(ledger.entries().empty());
    }
}

TEST(PauseLedger, ResumeByOwner) {
    Scripted s;
    auto ledger = s.ledger();
    ledger.pause({{10, "a"}, {11, "b"}}, "A", 60, Date{0});
    ledger.pause({{20, "c"}}, "B", 60, Date{0});
    s.sent.clear();
    ledger.resume(std::string("nobody"));
    EXPECT_TRUE(s.sent.empty());
    EXPECT_EQ(ledger.entries().size(), 3u);
    s.results[10] = -1;  // a failed continue is not noticed: the entry goes anyway
    ledger.resume(std::string("A"));
    EXPECT_EQ(s.sent, (Sent{{10, CONT}, {11, CONT}}));
    EXPECT_EQ(pids(ledger.entries()), (std::vector<int32_t>{20}));
}

TEST(PauseLedger, ResumeDueAtOrAfterTheDeadline) {
    Scripted s;
    auto ledger = s.ledger();
    const Date now{5000};
    ledger.pause({{10, "zero"}}, "A", 0, now);
    ledger.pause({{20, "later"}}, "A", 100, now);
    s.sent.clear();
    EXPECT_EQ(pids(ledger.resumeDue(now)), (std::vector<int32_t>{10}));
    EXPECT_EQ(s.sent, (Sent{{10, CONT}}));
    EXPECT_TRUE(ledger.resumeDue(now.adding(99)).empty());
    EXPECT_EQ(pids(ledger.resumeDue(now.adding(100))), (std::vector<int32_t>{20}));
}

TEST(PauseLedger, FileFormWithDatesSince2001AndItsLife) {
    TempDir dir;
    const auto url = PauseLedger::defaultURL(dir.path() / "data");
    EXPECT_EQ(url.filename(), "paused.json");
    Scripted s;
    s.starts[10] = 123456789012345ull;
    const Date now = Date::fromReferenceDate(800'000'000);
    {
        auto ledger = s.ledger(url);
        // Pausing nothing into an empty ledger writes nothing.
        ledger.pause({}, "A", 60, now);
        EXPECT_FALSE(std::filesystem::exists(url));
        ledger.pause({{10, "Docker"}, {11, "vm"}}, "app:Docker", 30.5, now);
    }
    EXPECT_EQ(readText(url), R"([{"pid":10,"name":"Docker","owner":"app:Docker","started":123456789012345,)"
                             R"("until":800000030.5},{"pid":11,"name":"vm","owner":"app:Docker","until":800000030.5}])");
    auto again = s.ledger(url);
    ASSERT_EQ(again.entries().size(), 2u);
    EXPECT_EQ(again.entries()[0].until, now.adding(30.5));
    EXPECT_EQ(again.entries()[0].started, 123456789012345ull);

    // Nothing due leaves the file untouched; an unknown owner still rewrites it.
    const auto before = std::filesystem::last_write_time(url);
    EXPECT_TRUE(again.resumeDue(now).empty());
    EXPECT_EQ(std::filesystem::last_write_time(url), before);
    again.resume(std::string("nobody"));
    EXPECT_TRUE(std::filesystem::exists(url));
    again.resume(std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(url));
}

TEST(PauseLedger, UnsafeEntriesInTheFileAreDropped) {
    TempDir dir;
    const auto url = dir.write("paused.json", R"([{"pid":0,"name":"g","owner":"o","until":1},)"
                                              R"({"pid":-1,"name":"all","owner":"o","until":1},)"
                                              R"({"pid":1,"name":"init","owner":"o","until":1},)"
                                              R"({"pid":4242,"name":"me","owner":"o","until":1},)"
                                              R"({"pid":77,"name":"ok","owner":"o","until":1}])");
    Scripted s;
    auto ledger = s.ledger(url);
    EXPECT_EQ(pids(ledger.entries()), (std::vector<int32_t>{77}));
    ledger.resume(std::nullopt);
    EXPECT_EQ(s.sent, (Sent{{77, CONT}}));
}

TEST(PauseLedger, AnUndecodableFileLoadsEmptyAndIsSetAside) {
    const char* bad[] = {
        "not json",
        R"({"pid":10})",
        R"([{"pid":10,"name":"a","owner":"o"}])",
        R"([{"pid":10,"name":"a","owner":"o","until":"soon"}])",
        R"([{"pid":4294967296,"name":"a","owner":"o","until":1}])",
        R"([{"pid":10,"name":"a","owner":"o","until":1,"started":-5}])",
        R"([{"pid":10.5,"name":"a","owner":"o","until":1}])",
    };
    for (const char* text : bad) {
        TempDir dir;
        const auto url = dir.write("paused.json", text);
        Scripted s;
        auto ledger = s.ledger(url);
        EXPECT_TRUE(ledger.entries().empty()) << text;
        ledger.pause({{50, "x"}}, "o", 60, Date{0});
        EXPECT_EQ(readText(dir.path() / "paused.json.unreadable"), text);
        EXPECT_EQ(pids(s.ledger(url).entries()), (std::vector<int32_t>{50}));
    }
}

TEST(PauseLedger, ThePlatformGetsTheSignalsByName) {
    FakeProcesses processes;
    processes.ownPid = 900;
    processes.startMarks[10] = 5;
    PauseLedger ledger(std::nullopt, processes);
    EXPECT_EQ(ledger.pause({{10, "a"}, {900, "self"}}, "o", 60, Date{0}), (std::vector<int32_t>{10}));
    EXPECT_EQ(ledger.entries()[0].started, 5u);
    ledger.resume(std::nullopt);
    using P = std::vector<std::pair<int32_t, ProcessSignal>>;
    EXPECT_EQ(processes.signalsSent, (P{{10, ProcessSignal::stop}, {10, ProcessSignal::resume}}));
    // Only the two numbers the ledger speaks reach the platform.
    auto signal = PauseLedger::signalThrough(processes);
    EXPECT_EQ(signal(10, 9), -1);
    processes.refuseSignals.insert(10);
    EXPECT_EQ(signal(10, PauseLedger::stopSignal), -1);
    EXPECT_EQ(processes.signalsSent.size(), 3u);
}

// ---- Real processes ------------------------------------------------------------------------------------------

namespace {

// A `sleep` child of the test, killed and reaped at the end.
class Child {
public:
    Child() {
        char program[] = "sleep";
        char seconds[] = "60";
        char* argv[] = {program, seconds, nullptr};
        if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    int32_t pid() const { return pid_; }

    // The state letter in /proc/<pid>/stat.
    char state() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
    }
    // Waits up to 5 seconds for the state to become one of `states`.
    bool reaches(const std::string& states) const {
        for (int i = 0; i < 500; ++i) {
            if (states.find(state()) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace

TEST(PauseLedgerOnLinux, PausesAndResumesRealChildrenAlsoAfterReloading) {
    TempDir dir;
    const auto url = dir.path() / "paused.json";
    LinuxProcesses processes{LinuxRoots{}};
    Child a, b;
    ASSERT_GT(a.pid(), 0);
    ASSERT_GT(b.pid(), 0);
    ASSERT_TRUE(a.reaches("SR"));
    ASSERT_TRUE(b.reaches("SR"));
    const Date now{1'800'000'000};
    {
        PauseLedger ledger(url, processes);
        EXPECT_EQ(ledger.pause({{a.pid(), "sleep"}, {b.pid(), "sleep"}}, "cmd:sleep", 60, now),
                  (std::vector<int32_t>{a.pid(), b.pid()}));
        EXPECT_TRUE(a.reaches("T"));
        EXPECT_TRUE(b.reaches("T"));
        EXPECT_TRUE(ledger.entries()[0].started.has_value());
        ledger.resume(std::string("nobody"));
        EXPECT_EQ(a.state(), 'T');
    }
    // A new run of the program continues what the last one stopped.
    PauseLedger reloaded(url, processes);
    EXPECT_EQ(reloaded.entries().size(), 2u);
    EXPECT_TRUE(reloaded.resumeDue(now.adding(59)).empty());
    EXPECT_EQ(a.state(), 'T');
    EXPECT_EQ(reloaded.resumeDue(now.adding(60)).size(), 2u);
    EXPECT_TRUE(a.reaches("SR"));
    EXPECT_TRUE(b.reaches("SR"));
    EXPECT_FALSE(std::filesystem::exists(url));
}

TEST(PauseLedgerOnLinux, AReusedPidWithAnotherStartIsLeftAlone) {
    TempDir dir;
    LinuxProcesses processes{LinuxRoots{}};
    Child child;
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(child.reaches("SR"));
    const auto mark = processes.startMark(child.pid());
    ASSERT_TRUE(mark);
    // The file says this pid was paused when another process, which started at another moment, had it.
    const auto url = dir.write("paused.json", "[{\"pid\":" + std::to_string(child.pid()) +
                                                  ",\"name\":\"old\",\"owner\":\"o\",\"started\":" +
                                                  std::to_string(*mark + 1) + ",\"until\":0}]");
    ::kill(child.pid(), SIGSTOP);
    ASSERT_TRUE(child.reaches("T"));
    PauseLedger ledger(url, processes);
    EXPECT_EQ(ledger.resumeDue(Date::fromReferenceDate(0)).size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(child.state(), 'T');
    EXPECT_TRUE(ledger.entries().empty());
}
