/*
 * Exercises PauseLedger, which stops processes by signal, keeps an entry with owner and deadline
 * for each, optionally in a JSON file, and later continues them. The first tests replace the
 * system with scripted callbacks, so signals, start times and owners are plain data and nothing
 * real is stopped. The later ones use real children, /proc and file locks on Linux. A typical test
 * pauses, compares the outcome, the signals sent and the entries, then resumes by owner or by
 * deadline. Tests of the file build another ledger on the same path to see what was really saved.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <type_traits>
#include <fstream>
#include <map>
#include <thread>

#include "Core/Rules/PauseLedger.h"
#include "Core/Storage/DocumentFile.h"
#include "Platform/Linux/LinuxProcesses.h"
#include "tests/helpers/FakeProcesses.h"
#include "tests/helpers/Fixtures.h"

namespace pauseLedgerTests {

using namespace kestrovane;
using kestrovane::testing::FakeProcesses;
using kestrovane::testing::readText;
using kestrovane::testing::TempDir;

namespace {

// The identity handed to each scripted ledger. The pid also stands as a literal 4242 in the JSON
// of UnsafeEntriesInTheFileAreDropped, so the two must change together.
constexpr int32_t me = 4242;
constexpr uint32_t myUid = 501;

// Signals, start times and owners the test scripts; every signal asked for is noted. Every process is the
// user's own unless `owners` says otherwise.
struct Scripted {
    std::vector<std::pair<int32_t, ProcessSignal>> sent;
    std::map<int32_t, int32_t> results;           // pid -> result; 0 when not listed
    std::map<int32_t, uint64_t> starts;           // pid -> start time; absent when not listed
    // Three cases: a pid not listed belongs to myUid, a listed value is that uid, and a listed
    // nullopt means the owner cannot be told.
    std::map<int32_t, std::optional<uint32_t>> owners;
    std::function<void(int32_t, ProcessSignal)> onSignal;
    std::function<void(int32_t)> onStartTime;

    // The callbacks capture this, so the Scripted must outlive the ledger and stay where it is;
    // tests declare it first. The maps are read at each call, so a test can change the script
    // after the ledger is made.
    PauseLedger ledger(std::optional<std::filesystem::path> url = std::nullopt) {
        return PauseLedger(
            std::move(url),
            [this](int32_t pid, ProcessSignal sig) {
                // The hook runs before the signal is noted or its result looked up, so a test sees
                // the world as it was just before the signal.
                if (onSignal) onSignal(pid, sig);
                // Noted whatever the result, so a refused stop shows up in `sent` too.
                sent.emplace_back(pid, sig);
                auto it = results.find(pid);
                return it == results.end() ? 0 : it->second;
            },
            [this](int32_t pid) -> std::optional<uint64_t> {
                // Runs before the lookup, so the hook can change the very start time this call
                // returns. APidThatChangesHandsWhileTheEntryIsSavedIsNotStopped depends on that
                // order.
                if (onStartTime) onStartTime(pid);
                auto it = starts.find(pid);
                if (it == starts.end()) return std::nullopt;
                return it->second;
            },
            [this](int32_t pid) -> std::optional<uint32_t> {
                auto it = owners.find(pid);
                return it == owners.end() ? std::optional<uint32_t>(myUid) : it->second;
            },
            me, myUid);
    }
};

using Sent = std::vector<std::pair<int32_t, ProcessSignal>>;
constexpr ProcessSignal STOP = ProcessSignal::stop;
constexpr ProcessSignal CONT = ProcessSignal::resume;
using Refusal = PauseOutcome::Refusal;
using Pids = std::vector<int32_t>;

// The signal function speaks of signals by name: a bare number (the way one system numbers them) is no signal.
static_assert(std::is_invocable_r_v<int32_t, PauseLedger::SignalFunction, int32_t, ProcessSignal>);
// Fails to compile if the parameter ever becomes something an integer converts to, which would let
// a raw signal number through.
static_assert(!std::is_invocable_v<PauseLedger::SignalFunction, int32_t, int32_t>);

// Keeps the ledger's order, so comparing with a Pids literal checks the order as well as the
// members.
std::vector<int32_t> pids(const std::vector<PausedProcess>& entries) {
    std::vector<int32_t> out;
    for (const auto& e : entries) out.push_back(e.pid);
    return out;
}

}  // namespace

// Pid 10 is asked for twice and signalled once, keeping the first name. The stop of 20 fails, so
// it is refused and leaves no entry. Pid 30 is then asked for by a second owner and stays with the
// first.
TEST(PauseLedger, PausesOncePerPidAndSkipsFailedStops) {
    Scripted s;
    auto ledger = s.ledger();
    s.results[20] = -1;
    s.starts[10] = 100;
    const Date now{1'000'000};
    const auto first = ledger.pause({{10, "a"}, {20, "b"}, {30, "c"}, {10, "a again"}}, "app:A", 60, now);
    EXPECT_EQ(first.paused, (Pids{10, 30}));
    EXPECT_EQ(first.refused, (std::vector<Refusal>{{20, "Kestrovane couldn't pause b."}}));
    EXPECT_EQ(s.sent, (Sent{{10, STOP}, {20, STOP}, {30, STOP}}));
    // Already held under another owner: neither signalled again nor changed, nor refused.
    const auto second = ledger.pause({{30, "c"}, {40, "d"}}, "app:B", 10, now);
    // Pid 30 is in neither list: a process the ledger already holds is passed over in silence, so
    // a caller cannot read its absence from `paused` as a refusal.
    EXPECT_EQ(second.paused, (Pids{40}));
    EXPECT_TRUE(second.refused.empty());
    const auto entries = ledger.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "a");
    EXPECT_EQ(entries[0].started, 100u);
    EXPECT_EQ(entries[0].until, now.adding(60));
    // This is pid 30, since 20 left no entry. No start time was scripted for it, and the pause
    // goes through without one.
    EXPECT_FALSE(entries[1].started);
    EXPECT_EQ(entries[1].owner, "app:A");
    EXPECT_EQ(entries[2].owner, "app:B");
    EXPECT_EQ(ledger.pausedOwners(), (std::set<std::string>{"app:A", "app:B"}));
}

// To kill(), pid 0 means the caller's process group and -1 every process it may signal, so such
// numbers must be turned away before a signal is sent. Ownership is checked separately, because a
// privileged caller's signal would succeed.
TEST(PauseLedger, NeverSignalsGroupsEveryProcessItselfOrAnotherUsersProcess) {
    Scripted s;
    s.owners[60] = 0;             // root's, though the caller may have the right to signal it
    s.owners[61] = 65534;         // nobody's
    s.owners[62] = std::nullopt;  // gone, or hidden
    auto ledger = s.ledger();
    const auto outcome = ledger.pause(
        {{0, "group"}, {-1, "all"}, {1, "init"}, {me, "self"}, {60, "sshd"}, {50, "ok"}, {61, "daemon"}, {62, "gone"}},
        "x", 60, Date{0});
    EXPECT_EQ(outcome.paused, (Pids{50}));
    // Refusals come in the order asked, each with its own reason; pid 50, in the middle of the
    // request, is absent because it was paused.
    EXPECT_EQ(outcome.refused, (std::vector<Refusal>{
                                   {0, "group is part of the system, so Kestrovane won't pause it."},
                                   {-1, "all is part of the system, so Kestrovane won't pause it."},
                                   {1, "init is part of the system, so Kestrovane won't pause it."},
                                   {me, "This is Kestrovane."},
                                   {60, "sshd belongs to another user, so Kestrovane won't pause it."},
                                   {61, "daemon belongs to another user, so Kestrovane won't pause it."},
                                   {62, "Kestrovane can't tell whose process gone is, so it won't pause it."},
                               }));
    EXPECT_EQ(s.sent, (Sent{{50, STOP}}));
    EXPECT_EQ(pids(ledger.entries()), (Pids{50}));
}

TEST(PauseLedger, ADeadlineThatNeverComesStopsNothing) {
    Scripted s;
    auto ledger = s.ledger();
    // NaN compares false with every time and infinity is never reached, so neither deadline could
    // ever come due. Both must be refused before the stop is sent.
    for (double seconds : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        const auto outcome = ledger.pause({{50, "x"}}, "x", seconds, Date{0});
        EXPECT_TRUE(outcome.paused.empty());
        EXPECT_EQ(outcome.refused, (std::vector<Refusal>{
                                       {50, "A pause without an end would stop x for good, so Kestrovane didn't pause it."}}));
    }
    EXPECT_TRUE(s.sent.empty());
    EXPECT_TRUE(ledger.entries().empty());
}

// The continue is withheld only when both start times are known and differ. If either is missing,
// the process is continued, since otherwise it could stay stopped for good.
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
        // Forgets the start time used by the pause, so that the resume sees only startNow. Without
        // this the second case would still find 100 instead of nothing.
        s.starts.erase(10);
        if (c.startNow) s.starts[10] = *c.startNow;
        s.sent.clear();
        ledger.resume(std::nullopt);
        EXPECT_EQ(s.sent, c.continued ? (Sent{{10, CONT}}) : Sent{});
        // The entry goes in all four cases, also when no signal was sent, so a reused pid does not
        // linger in the ledger.
        EXPECT_TRUE(ledger.entries().empty());
    }
}

TEST(PauseLedger, ResumeByOwner) {
    Scripted s;
    auto ledger = s.ledger();
    ledger.pause({{10, "a"}, {11, "b"}}, "A", 60, Date{0});
    ledger.pause({{20, "c"}}, "B", 60, Date{0});
    s.sent.clear();
    // An owner without entries matches nothing: no signal is sent and all three entries stay.
    ledger.resume(std::string("nobody"));
    EXPECT_TRUE(s.sent.empty());
    EXPECT_EQ(ledger.entries().size(), 3u);
    s.results[10] = -1;  // a failed continue is not noticed: the entry goes anyway
    ledger.resume(std::string("A"));
    EXPECT_EQ(s.sent, (Sent{{10, CONT}, {11, CONT}}));
    EXPECT_EQ(pids(ledger.entries()), (Pids{20}));
}

// The deadline itself counts as due. The first entry ends at 5000 + 0 and is resumed at 5000; the
// second ends at 5100, so 5099 leaves it and 5100 resumes it.
TEST(PauseLedger, ResumeDueAtOrAfterTheDeadline) {
    Scripted s;
    auto ledger = s.ledger();
    const Date now{5000};
    ledger.pause({{10, "zero"}}, "A", 0, now);
    ledger.pause({{20, "later"}}, "A", 100, now);
    s.sent.clear();
    EXPECT_EQ(pids(ledger.resumeDue(now)), (Pids{10}));
    EXPECT_EQ(s.sent, (Sent{{10, CONT}}));
    EXPECT_TRUE(ledger.resumeDue(now.adding(99)).empty());
    EXPECT_EQ(pids(ledger.resumeDue(now.adding(100))), (Pids{20}));
}

// Follows the file from absent, through written and reloaded, to removed. Its text is compared
// whole, so key order and number format are part of what is fixed here.
TEST(PauseLedger, FileFormWithDatesSince2001AndItsLife) {
    TempDir dir;
    const auto url = PauseLedger::defaultURL(dir.path() / "data");
    EXPECT_EQ(url.filename(), "paused.json");
    Scripted s;
    // Larger than 32 bits can hold, so a narrowed start time would show up both in the text and
    // after reloading.
    s.starts[10] = 123456789012345ull;
    const Date now = Date::fromReferenceDate(800'000'000);
    {
        // The scope ends this ledger before the file is read. Its end leaves the entries in the
        // file, which is how a later run can find them.
        auto ledger = s.ledger(url);
        // Pausing nothing into an empty ledger writes nothing.
        ledger.pause({}, "A", 60, now);
        EXPECT_FALSE(std::filesystem::exists(url));
        ledger.pause({{10, "Docker"}, {11, "vm"}}, "app:Docker", 30.5, now);
    }
    // The deadline is seconds since the reference date: 800000000 + 30.5 gives 800000030.5. Pid 11
    // has no known start time, so its "started" key is left out rather than written as null or 0.
    EXPECT_EQ(readText(url), R"([{"pid":10,"name":"Docker","owner":"app:Docker","started":123456789012345,)"
                             R"("until":800000030.5},{"pid":11,"name":"vm","owner":"app:Docker","until":800000030.5}])");
    auto again = s.ledger(url);
    ASSERT_EQ(again.entries().size(), 2u);
    EXPECT_EQ(again.entries()[0].until, now.adding(30.5));
    EXPECT_EQ(again.entries()[0].started, 123456789012345ull);

    // Nothing due leaves the file untouched; an unknown owner still rewrites it.
    const auto before = std::filesystem::last_write_time(url);
    // Both deadlines lie 30.5 seconds after now, so nothing is due yet.
    EXPECT_TRUE(again.resumeDue(now).empty());
    EXPECT_EQ(std::filesystem::last_write_time(url), before);
    again.resume(std::string("nobody"));
    EXPECT_TRUE(std::filesystem::exists(url));
    again.resume(std::nullopt);
    // When the last entry goes, the file is removed instead of being left as an empty list.
    EXPECT_FALSE(std::filesystem::exists(url));
}

TEST(PauseLedger, UnsafeEntriesInTheFileAreDropped) {
    TempDir dir;
    // The same pids that pause refuses must be dropped on loading too, because a resume signals
    // whatever the entries name: a continue to -1 would go to every process the caller may signal.
    // Pid 4242 is the scripted ledger's own.
    const auto url = dir.write("paused.json", R"([{"pid":0,"name":"g","owner":"o","until":1},)"
                                              R"({"pid":-1,"name":"all","owner":"o","until":1},)"
                                              R"({"pid":1,"name":"init","owner":"o","until":1},)"
                                              R"({"pid":4242,"name":"me","owner":"o","until":1},)"
                                              R"({"pid":77,"name":"ok","owner":"o","until":1}])");
    Scripted s;
    auto ledger = s.ledger(url);
    EXPECT_EQ(pids(ledger.entries()), (Pids{77}));
    ledger.resume(std::nullopt);
    EXPECT_EQ(s.sent, (Sent{{77, CONT}}));
}

TEST(PauseLedger, AnUndecodableFileLoadsEmptyAndIsSetAside) {
    // In order: no JSON, an object instead of a list, no deadline, a deadline that is text, a pid
    // of 2^32 that would become 0 if cut to 32 bits, a negative start time, and a fractional pid.
    // One bad entry makes the whole file undecodable.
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
        // Looked at after a pause has saved a new list, so the old text must have been kept under
        // the other name rather than written over.
        EXPECT_EQ(readText(dir.path() / "paused.json.unreadable"), text);
        // A fresh ledger reads the new file from disk and finds only the entry just made.
        EXPECT_EQ(pids(s.ledger(url).entries()), (Pids{50}));
    }
}

TEST(PauseLedger, ThePlatformGetsTheSignalsByName) {
    FakeProcesses processes;
    processes.ownPid = 900;
    processes.uid = 501;
    processes.startMarks[10] = 5;
    processes.owners = {{10, 501}, {11, 0}, {900, 501}};
    // This constructor takes signals, start marks, owners and the caller's own pid and uid from
    // one platform object instead of separate callbacks.
    PauseLedger ledger(std::nullopt, processes);
    const auto outcome = ledger.pause({{10, "a"}, {900, "self"}, {11, "root's"}}, "o", 60, Date{0});
    EXPECT_EQ(outcome.paused, (Pids{10}));
    // Pid 900 is refused as the ledger's own process, and 11 because uid 0 is not the caller's
    // 501.
    EXPECT_EQ(outcome.refused.size(), 2u);
    EXPECT_EQ(ledger.entries()[0].started, 5u);
    ledger.resume(std::nullopt);
    EXPECT_EQ(processes.signalsSent, (Sent{{10, STOP}, {10, CONT}}));
    auto signal = PauseLedger::signalThrough(processes);
    processes.refuseSignals.insert(10);
    // A signal the platform refuses comes back as -1, the result pause treats as a failed stop.
    // The fake still records the attempt, which makes the third signal counted below.
    EXPECT_EQ(signal(10, STOP), -1);
    EXPECT_EQ(processes.signalsSent.size(), 3u);
    // Without the platform's word on who the caller is, nothing is paused.
    processes.uid.reset();
    PauseLedger blind(std::nullopt, processes);
    // With no uid to compare owners against, even pid 10, paused a moment ago by the other ledger,
    // is refused. The count stays at 3, so no stop was tried.
    EXPECT_TRUE(blind.pause({{10, "a"}}, "o", 60, Date{0}).paused.empty());
    EXPECT_EQ(processes.signalsSent.size(), 3u);
}

// The order is save, then stop. The other way round, a program that died between the two would
// leave a process stopped with no record from which to continue it.
TEST(PauseLedger, AProcessIsStoppedOnlyOnceItsEntryIsSaved) {
    TempDir dir;
    const auto url = dir.path() / "paused.json";
    Scripted s;
    // At the moment of each stop, the file already lists the process.
    std::vector<bool> listedAtStop;
    s.onSignal = [&](int32_t pid, ProcessSignal sig) {
        if (sig != STOP) return;
        // Reads the file afresh instead of asking the ledger, so the check is about what is on
        // disk and not what is in memory. A file that does not load counts as not listed.
        const auto entries = DocumentFile(url).load<std::vector<PausedProcess>>(PauseLedger::decode);
        listedAtStop.push_back(entries && std::any_of(entries->begin(), entries->end(),
                                                      [&](const PausedProcess& p) { return p.pid == pid; }));
    };
    auto ledger = s.ledger(url);
    EXPECT_EQ(ledger.pause({{10, "a"}, {11, "b"}}, "A", 60, Date{0}).paused, (Pids{10, 11}));
    EXPECT_EQ(listedAtStop, (std::vector<bool>{true, true}));

    // A stop that fails takes its entry back out of the file.
    s.results[12] = -1;
    // The entry for 12 was saved before its stop was tried, so the failure has to be followed by a
    // second save without it.
    EXPECT_TRUE(ledger.pause({{12, "c"}}, "A", 60, Date{0}).paused.empty());
    EXPECT_EQ(pids(s.ledger(url).entries()), (Pids{10, 11}));
}

TEST(PauseLedger, AProcessWhoseEntryCannotBeSavedIsNotStopped) {
    TempDir dir;
    // The data folder's place is taken by a file: nothing can be written under it (whatever the user's rights).
    dir.write("data", "not a folder");
    const auto url = dir.path() / "data" / "paused.json";
    Scripted s;
    auto ledger = s.ledger(url);
    const auto outcome = ledger.pause({{10, "Docker"}, {11, "vm"}}, "app:Docker", 60, Date{0});
    EXPECT_TRUE(outcome.paused.empty());
    EXPECT_EQ(outcome.refused,
              (std::vector<Refusal>{
                  {10, "Kestrovane couldn't save its list of paused processes, so it didn't pause Docker."},
                  {11, "Kestrovane couldn't save its list of paused processes, so it didn't pause vm."}}));
    // The save comes before the stop, so a failed save means no signal at all, and the entries in
    // memory are taken back as well.
    EXPECT_TRUE(s.sent.empty());
    EXPECT_TRUE(ledger.entries().empty());
}

// Pausing needs the file and gives up when it cannot have it. Resuming must not wait for it,
// because a stopped process would stay stopped as long as someone else held the lock.
TEST(PauseLedger, ALockHeldElsewhereRefusesThePauseButNeverHoldsUpAResume) {
    TempDir dir;
    const auto url = dir.path() / "paused.json";
    Scripted s;
    auto ledger = s.ledger(url);
    ASSERT_EQ(ledger.pause({{10, "a"}}, "A", 60, Date{0}).paused, (Pids{10}));

    // Another process takes the file's lock and keeps it.
    const int other = ::open((dir.path() / "paused.json.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    std::promise<void> reached;
    // A promise can be fulfilled only once, so this counts on the ledger asking for pid 20's start
    // time a single time before it gives up. The filter keeps lookups for other pids from
    // fulfilling it.
    s.onStartTime = [&](int32_t pid) {
        if (pid == 20) reached.set_value();
    };
    // launch::async gives the pause a thread of its own; a deferred call would not start before
    // get().
    auto pausing = std::async(std::launch::async, [&] { return ledger.pause({{20, "b"}}, "B", 60, Date{0}); });
    reached.get_future().wait();
    // The pause now waits for the file; the resume goes ahead of it at once.
    ledger.resume(std::string("A"));
    // Not ready yet means that the resume returned while the pause was still waiting.
    EXPECT_NE(pausing.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(s.sent, (Sent{{10, STOP}, {10, CONT}}));

    // The lock is still held here, so the pause ends because it gives up by itself, not because
    // the file became free.
    const auto outcome = pausing.get();
    EXPECT_TRUE(outcome.paused.empty());
    EXPECT_EQ(outcome.refused, (std::vector<Refusal>{
                                   {20, "Kestrovane couldn't save its list of paused processes, so it didn't pause b."}}));
    EXPECT_EQ(s.sent, (Sent{{10, STOP}, {10, CONT}}));
    EXPECT_TRUE(ledger.entries().empty());
    ::close(other);
    // The next change brings the file up to date.
    ledger.resume(std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(url));
}

// The first start lookup finds no file and gives 100. Once the entry is saved, the next lookup
// gives 200. The ledger has to ask again just before the stop, see the difference and take the
// entry back.
TEST(PauseLedger, APidThatChangesHandsWhileTheEntryIsSavedIsNotStopped) {
    TempDir dir;
    const auto url = dir.path() / "paused.json";
    Scripted s;
    s.starts[10] = 100;
    // Once the file lists it, the pid belongs to a process that started later.
    s.onStartTime = [&](int32_t) {
        if (std::filesystem::exists(url)) s.starts[10] = 200;
    };
    auto ledger = s.ledger(url);
    const auto outcome = ledger.pause({{10, "a"}}, "A", 60, Date{0});
    EXPECT_TRUE(outcome.paused.empty());
    // The same reason as for a stop the system refused, so a caller cannot tell the two apart by
    // the text.
    EXPECT_EQ(outcome.refused, (std::vector<Refusal>{{10, "Kestrovane couldn't pause a."}}));
    EXPECT_TRUE(s.sent.empty());
    EXPECT_TRUE(ledger.entries().empty());
    EXPECT_FALSE(std::filesystem::exists(url));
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
        // On failure the pid is set to -1, which the destructor tests for and which makes the
        // tests' check on pid() fail.
        if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~Child() {
        // The guard matters: kill(-1, SIGKILL) would go to every process the test may signal.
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
        // The name in parentheses may itself hold spaces or brackets, so the last ')' is the one
        // to find. In "123 (sleep) S 1" it is at index 10 and the state letter at 12.
        const auto close = text.rfind(')');
        // Gives '?' when the file is missing or too short, a letter no caller waits for.
        return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
    }
    // Waits up to 5 seconds for the state to become one of `states`.
    bool reaches(const std::string& states) const {
        // 500 tries 10 ms apart. Signals take effect some time after kill() returns, so a state
        // has to be waited for rather than read once.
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
    // S is sleeping and R running, since a child that has just started may be in either; T, used
    // below, is stopped by a signal.
    ASSERT_TRUE(a.reaches("SR"));
    ASSERT_TRUE(b.reaches("SR"));
    // Deadlines are measured against the dates passed in and not the clock, so the 60 seconds of
    // this test take no real time.
    const Date now{1'800'000'000};
    {
        PauseLedger ledger(url, processes);
        EXPECT_EQ(ledger.pause({{a.pid(), "sleep"}, {b.pid(), "sleep"}}, "cmd:sleep", 60, now).paused,
                  (Pids{a.pid(), b.pid()}));
        EXPECT_TRUE(a.reaches("T"));
        EXPECT_TRUE(b.reaches("T"));
        EXPECT_TRUE(ledger.entries()[0].started.has_value());
        ledger.resume(std::string("nobody"));
        EXPECT_EQ(a.state(), 'T');
    }
    // A new run of the program continues what the last one stopped.
    PauseLedger reloaded(url, processes);
    // The first ledger ended without continuing the children, and its entries came back from the
    // file.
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
    // The entry is returned and dropped as due although no continue is sent, so the count says how
    // many entries ended, not how many processes were continued.
    EXPECT_EQ(ledger.resumeDue(Date::fromReferenceDate(0)).size(), 1u);
    // A continue that should not have been sent needs time to show. There is no state change to
    // wait for, so the test pauses briefly before it looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(child.state(), 'T');
    EXPECT_TRUE(ledger.entries().empty());
}

TEST(PauseLedgerOnLinux, AnotherUsersProcessIsLeftRunningEvenForRoot) {
    // Changing to another uid needs root. Root could also signal that process, so a refusal must
    // come from the ownership check and not from a failing kill().
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    LinuxProcesses processes{LinuxRoots{}};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. _exit ends the child without running the exit handlers it copied from the
        // test.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    // A failed ASSERT returns from the test at once, so the child is killed and reaped in a
    // destructor.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{child};
    // Until its setuid has run, the child still belongs to root, the same user as the test, and
    // the ledger would be free to pause it.
    for (int i = 0; i < 500 && processes.ownerUid(child) != 65534u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(processes.ownerUid(child), 65534u);
    PauseLedger ledger(std::nullopt, processes);
    const auto outcome = ledger.pause({{child, "nobody's"}}, "o", 60, Date{0});
    EXPECT_TRUE(outcome.paused.empty());
    ASSERT_EQ(outcome.refused.size(), 1u);
    EXPECT_EQ(outcome.refused[0].reason, "nobody's belongs to another user, so Kestrovane won't pause it.");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in("/proc/" + std::to_string(child) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.substr(text.rfind(')') + 2, 1), "T");
}

namespace {

// The entry a ledger writes for a process: its pid, name "sleep", owner "o", the start mark given.
std::string entryText(int32_t pid, uint64_t started) {
    return "{\"pid\":" + std::to_string(pid) + ",\"name\":\"sleep\",\"owner\":\"o\",\"started\":" +
           std::to_string(started) + ",\"until\":0}";
}

}  // namespace

// Both ledgers start with no file. The second must take in what the first has saved since, or its
// own save would wipe out the entry for a.
TEST(PauseLedgerOnLinux, TwoLedgersOnOneFileKeepEachOthersEntries) {
    TempDir dir;
    const auto url = dir.path() / "paused.json";
    LinuxProcesses processes{LinuxRoots{}};
    Child a, b;
    ASSERT_TRUE(a.reaches("SR"));
    ASSERT_TRUE(b.reaches("SR"));
    // Two programs, each with a ledger made before either paused anything.
    PauseLedger first(url, processes), second(url, processes);
    EXPECT_EQ(first.pause({{a.pid(), "sleep"}}, "A", 60, Date{0}).paused, (Pids{a.pid()}));
    EXPECT_EQ(second.pause({{b.pid(), "sleep"}}, "B", 60, Date{0}).paused, (Pids{b.pid()}));
    // A third ledger, loaded from the file, shows that both entries are on disk and in the order
    // they were made.
    EXPECT_EQ(pids(PauseLedger(url, processes).entries()), (Pids{a.pid(), b.pid()}));
    // Resuming everything resumes what the other program paused as well.
    second.resume(std::nullopt);
    EXPECT_TRUE(a.reaches("SR"));
    EXPECT_TRUE(b.reaches("SR"));
    EXPECT_FALSE(std::filesystem::exists(url));
}

// An entry is believed only while its process is really stopped and has the start mark recorded.
// Otherwise it is replaced, because keeping it would make the ledger skip a process that is
// running.
TEST(PauseLedgerOnLinux, AStaleEntryIsDroppedAndTheProcessPausedAnew) {
    LinuxProcesses processes{LinuxRoots{}};
    struct Case {
        const char* what;
        bool stoppedNow;
        uint64_t markShift;  // added to the process's start mark in the entry
        bool pausedAnew;
    };
    // A shift of 0 gives the entry the process's real start mark, a shift of 1 that of some other
    // process. In the third row the process is already stopped, so it is passed over without a
    // refusal and keeps its old entry.
    const Case cases[] = {
        {"continued, but its entry kept (a resume whose save failed)", false, 0, true},
        {"the pid now has a process that started at another moment", false, 1, true},
        {"stopped under this entry still", true, 0, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Child child;
        ASSERT_TRUE(child.reaches("SR"));
        const auto mark = processes.startMark(child.pid());
        ASSERT_TRUE(mark);
        if (c.stoppedNow) {
            ::kill(child.pid(), SIGSTOP);
            ASSERT_TRUE(child.reaches("T"));
        }
        const auto url = dir.write("paused.json", "[" + entryText(child.pid(), *mark + c.markShift) + "]");
        PauseLedger ledger(url, processes);
        const auto outcome = ledger.pause({{child.pid(), "sleep"}}, "again", 60, Date{0});
        EXPECT_EQ(outcome.paused, c.pausedAnew ? Pids{child.pid()} : Pids{}) << c.what;
        EXPECT_TRUE(outcome.refused.empty()) << c.what;
        // Stopped in all three cases, either by the new pause or by the signal sent above.
        EXPECT_TRUE(child.reaches("T")) << c.what;
        const auto entries = PauseLedger(url, processes).entries();
        ASSERT_EQ(entries.size(), 1u) << c.what;
        EXPECT_EQ(entries[0].owner, c.pausedAnew ? "again" : "o") << c.what;
        // A new pause records the real mark, which replaces the shifted one of the second row.
        EXPECT_EQ(entries[0].started, c.pausedAnew ? *mark : *mark + c.markShift) << c.what;
    }
}

TEST(PauseLedgerOnLinux, TheLockFileIsNeverFollowedThroughALink) {
    LinuxProcesses processes{LinuxRoots{}};
    // Both kinds of link matter: one to an existing file, whose content or mode could be changed,
    // and one to nothing, where opening with creation would make the target.
    for (const bool dangling : {false, true}) {
        TempDir dir;
        const auto target = dir.path() / "elsewhere";
        if (!dangling) {
            dir.write("elsewhere", "someone's file");
            // Set outright, so that the comparison below does not depend on the umask.
            std::filesystem::permissions(target, std::filesystem::perms(0644));
        }
        std::filesystem::create_symlink(target, dir.path() / "paused.json.lock");
        Child child;
        ASSERT_TRUE(child.reaches("SR"));
        PauseLedger ledger(dir.path() / "paused.json", processes);
        // The link standing in the lock file's place does not prevent the pause; it succeeds
        // without touching the target.
        EXPECT_EQ(ledger.pause({{child.pid(), "sleep"}}, "o", 60, Date{0}).paused, (Pids{child.pid()}));
        EXPECT_TRUE(child.reaches("T"));
        if (dangling) {
            EXPECT_FALSE(std::filesystem::exists(target));
        } else {
            EXPECT_EQ(readText(target), "someone's file");
            EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0644));
        }
        ledger.resume(std::nullopt);
        EXPECT_TRUE(child.reaches("SR"));
    }
}

namespace {

// Runs `body` as the first process of a private pid namespace that has its own /proc, and gives what it
// returned; "skip: <why>" when this system does not let the test make one.
std::string inPrivatePidNamespace(const std::function<std::string()>& body) {
    // Carries the returned text back from the forked processes, as an exit status has room for a
    // small number only.
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return "skip: no pipe";
    // The namespaces are changed in a child, so the test program itself keeps its own.
    const pid_t outer = ::fork();
    if (outer < 0) return "skip: no fork";
    if (outer == 0) {
        ::close(pipe[0]);
        // Never returns: it sends the text and ends the process. Each step below is therefore
        // reached only if the one before it worked.
        const auto say = [&](const std::string& text) {
            (void)!::write(pipe[1], text.data(), text.size());
            ::_exit(0);
        };
        // A new pid namespace takes effect for children made afterwards, not for the caller, which
        // is why a second fork follows.
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
            say(std::string("skip: private namespaces are not allowed here (") + std::strerror(errno) + ")");
        // Mounts may be shared with the namespace they were copied from. Without this the /proc
        // mounted below could appear in the rest of the system as well.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            say(std::string("skip: mounts cannot be made private here (") + std::strerror(errno) + ")");
        const pid_t first = ::fork();
        if (first < 0) say("skip: no first process in the namespace");
        if (first == 0) {
            // A proc mount shows the pid namespace of the process that mounts it, so this has to
            // happen in the inner process.
            if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                say(std::string("skip: no /proc of the namespace (") + std::strerror(errno) + ")");
            say(body());
        }
        ::waitpid(first, nullptr, 0);
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string out;
    char buffer[512];
    // Zero means that every copy of the write end is closed, which is why this process closed its
    // own above; otherwise the loop would wait for ever. An interrupted read is tried again, and
    // any other error ends the loop with what has arrived.
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe[0]);
    ::waitpid(outer, nullptr, 0);
    return out;
}

}  // namespace

// Does with a real pid what the scripted test of a pid changing hands does with data: the process
// is replaced between the ledger's checks and its stop.
TEST(PauseLedgerOnLinux, APidGivenToAnotherProcessBeforeTheStopIsLeftRunning) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a private pid namespace and choose the next pid";
    // In a namespace of its own, the pid of a process that ended is given to the next process on request.
    const std::string result = inPrivatePidNamespace([]() -> std::string {
        TempDir dir;
        const auto url = dir.path() / "paused.json";
        LinuxProcesses processes{LinuxRoots{}};
        const auto sleeper = [] {
            const pid_t p = ::fork();
            if (p == 0) {
                for (;;) ::pause();
            }
            return p;
        };
        const pid_t victim = sleeper();
        // The file's lock is held, so the pause waits between its checks and its signal; the wait begins when
        // the ledger opens the lock file.
        const std::string lock = url.string() + ".lock";
        // Made by the test, because no ledger has created the lock file yet.
        const int holder = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (holder < 0 || ::flock(holder, LOCK_EX) != 0) return "skip: no lock";
        const int watch = ::inotify_init1(IN_CLOEXEC);
        // The watch is added after the test's own open, which would otherwise raise the event too.
        if (watch < 0 || ::inotify_add_watch(watch, lock.c_str(), IN_OPEN) < 0) return "skip: no inotify";
        PauseLedger ledger(url, processes);
        auto pausing = std::async(std::launch::async, [&] { return ledger.pause({{victim, "victim"}}, "o", 60, Date{0}); });
        pollfd ready{watch, POLLIN, 0};
        // Waits up to 10 seconds. The text has no "skip: " in front, so a pause that never opens
        // the file fails the test instead of skipping it.
        if (::poll(&ready, 1, 10'000) != 1) return "the pause never reached the file";

        // Meanwhile the process ends and its pid goes to another one.
        ::kill(victim, SIGKILL);
        ::waitpid(victim, nullptr, 0);
        {
            // The kernel tries the number after the one written here, so victim - 1 makes the next
            // process get the victim's pid: for pid 3 it writes 2. The inner scope closes the
            // stream, and so writes the number, before the next fork.
            std::ofstream last("/proc/sys/kernel/ns_last_pid");
            last << victim - 1;
        }
        const pid_t impostor = sleeper();
        // Let go explicitly: the new process shares the lock file's descriptor.
        ::flock(holder, LOCK_UN);
        ::close(holder);
        const auto outcome = pausing.get();
        std::string text;
        // Some other process may have taken the pid, or the write may have been refused. The
        // situation was then never set up, so the test is skipped.
        if (impostor != victim) {
            text = "skip: the pid was not given again";
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            int status = 0;
            // WUNTRACED reports a child that has stopped, not only one that has ended, and WNOHANG
            // returns 0 at once while it still runs.
            const bool stopped = ::waitpid(impostor, &status, WUNTRACED | WNOHANG) == impostor && WIFSTOPPED(status);
            text = "paused " + std::to_string(outcome.paused.size()) + "; " +
                   (outcome.refused.empty() ? std::string("none refused") : outcome.refused[0].reason) + "; " +
                   (stopped ? "the new process stopped" : "the new process runs") + "; " +
                   std::to_string(ledger.entries().size()) + " entries";
        }
        ::kill(impostor, SIGKILL);
        ::waitpid(impostor, nullptr, 0);
        return text;
    });
    // "skip: " is six characters long, so substr(6) leaves just the reason.
    if (result.starts_with("skip: ")) GTEST_SKIP() << result.substr(6);
    // With the lock free again, the pause finds another start mark under the pid, sends no stop
    // and takes its entry back.
    EXPECT_EQ(result, "paused 0; Kestrovane couldn't pause victim.; the new process runs; 0 entries");
}

}  // namespace pauseLedgerTests
