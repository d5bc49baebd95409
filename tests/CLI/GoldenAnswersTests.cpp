// Every command and every MCP tool run on one fixture machine and one fixture data directory, their output
// compared byte for byte with the files in tests/fixtures/cli/golden. KESTROVANE_GOLDEN_UPDATE=1 writes the data
// directory and the expected files anew (only when an answer is meant to change).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "CLI/MCPServer.h"
#include "CLI/Program.h"
#include "CLI/Session.h"
#include "Core/History/Bucket.h"
#include "Core/Sleep/NightStore.h"
#include "tests/helpers/FakeProcesses.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace goldenAnswersTests {

using namespace kestrovane;
using kestrovane::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The host's zone and locale must not leak into the dates of the answers.
const bool zoneFixed = [] {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    // The variables are set while the program's globals are initialised, before a test runs. The
    // value only gives the tests something to assert.
    return true;
}();

fs::path goldenDir() { return kestrovane::testing::fixturesDir() / "cli" / "golden"; }
fs::path dataDir() { return kestrovane::testing::fixturesDir() / "cli" / "data"; }
// Only the exact value 1 switches to writing; "0", "true" or an empty value still compare.
bool updating() {
    const char* v = std::getenv("KESTROVANE_GOLDEN_UPDATE");
    return v && std::string(v) == "1";
}

// Processes whose CPU time grows with the fake clock at a fixed rate, so a reading sees them busy.
class SteadyProcesses : public kestrovane::testing::FakeProcesses {
public:
    // The clock is kept by reference and read at each call, so it must outlive this object.
    explicit SteadyProcesses(kestrovane::testing::FakeClock& clock) : clock_(clock) {}
    std::map<int32_t, double> rates;  // cores per pid

    std::optional<ProcessTable> processTable(const std::function<bool(const ProcRecord&)>& wantsUsage) override {
        if (!table) return std::nullopt;
        ProcessTable t;
        // Each record is copied, so the stored table keeps its own CPU times and every call
        // computes them anew for the clock's current time.
        for (ProcRecord r : *table) {
            r.cpuSeconds = cpu(r.pid);
            // The filter sees the record with its CPU time already filled in. usage() below always
            // gives a value, so it can be dereferenced.
            if (wantsUsage(r)) t.usage[r.pid] = *usage(r.pid);
            t.records.push_back(std::move(r));
        }
        return t;
    }
    std::optional<ProcessUsage> usage(int32_t pid) override {
        ProcessUsage u;
        u.cpuSeconds = cpu(pid);
        // Looked up with count first, since operator[] alone would insert an entry for an unknown
        // pid.
        u.footprint = footprints.count(pid) ? footprints[pid] : 0;
        return u;
    }
    std::map<int32_t, uint64_t> footprints;

private:
    // A rate of 1.5 adds 15 CPU seconds over 10 seconds of uptime, so the difference of two
    // readings comes to 1.5 cores. A pid without a rate stays at 100 and looks idle.
    double cpu(int32_t pid) const {
        const auto it = rates.find(pid);
        return 100.0 + (it == rates.end() ? 0.0 : it->second * clock_.uptimeValue);
    }
    kestrovane::testing::FakeClock& clock_;
};

class FixtureMachine : public kestrovane::testing::FakePlatform {
public:
    // clockFake belongs to the base class, which is constructed first and destroyed last, so the
    // reference held by steady stays valid.
    explicit FixtureMachine(const fs::path& home) : steady(clockFake) {
        environmentFake.home = home.string();
        environmentFake.variables["KESTROVANE_DATA_DIR"] = dataDir().string();
        // The rates given below add up to 3.37 cores, about 42 % of these eight.
        machineFake.activeProcessors = 8;
        // The cast comes before the shift because 16 << 30 does not fit in an int. The same goes
        // for the 3 GiB of Xcode below.
        machineFake.memory = uint64_t{16} << 30;
        // Fills the table, the rate and the footprint under one pid, so the three cannot disagree.
        // Resident size and footprint are given the same value.
        const auto record = [&](int32_t pid, int32_t ppid, std::string path, double rate, uint64_t resident) {
            ProcRecord r = kestrovane::testing::sleepingProcess(pid, ppid, std::move(path));
            r.ageSeconds = 5400;
            r.residentBytes = resident;
            steady.put(r);
            steady.rates[pid] = rate;
            steady.footprints[pid] = resident;
        };
        record(1, 0, "/sbin/launchd", 0.0, 20 << 20);
        record(100, 1, "/Applications/Xcode.app/Contents/MacOS/Xcode", 1.5, uint64_t{3} << 30);
        record(110, 1, "/Applications/iTerm.app/Contents/MacOS/iTerm2", 0.02, 300 << 20);
        record(111, 110, "/bin/zsh", 0.0, 5 << 20);
        // The parents form a chain: terminal 110, shell 111, agent 200 and the compiler 201 that
        // the agent started.
        record(200, 111, (home / ".local/share/claude/versions/2.0.14/claude").string(), 0.95, 600 << 20);
        record(201, 200, "/usr/bin/clang", 0.6, 200 << 20);
        record(300, 1, "/System/Library/Frameworks/CoreServices.framework/Frameworks/Metadata.framework/"
                       "Versions/A/Support/mds_stores",
               0.3, 150 << 20);
        // A leading dash is how a login shell is named in its own argument list.
        steady.argumentLists[111] = {"-zsh"};
        steady.argumentLists[200] = {"claude"};
        // One level below the repository, so the project has to be found by going up to the
        // directory that holds .git.
        steady.workingDirectories[200] = (home / "code" / "shop" / "src").string();
    }
    ProcessSource& processes() override { return steady; }
    SteadyProcesses steady;
};

// The fixture history: twelve days of half-hour records with an update of Xcode five days ago that made it
// heavier, an agent's project today, and a helper whose memory climbs all morning.
void writeData(Date now) {
    fs::create_directories(dataDir());
    std::ofstream history(dataDir() / "history.jsonl", std::ios::trunc);
    // The start of the last complete half hour. For 1,000,000 seconds the current one starts at
    // 999,000, so the last record starts at 997,200.
    const double last = std::floor(now.secondsSince1970 / 1800) * 1800 - 1800;
    // Counts down, so the lines are written from oldest to newest. The values vary by remainders
    // of i instead of random numbers, which makes every rewrite give the same history.
    for (int i = 12 * 48; i >= 0; --i) {
        Bucket b;
        b.start = Date{last - 1800.0 * i};
        b.seconds = 600;
        // The last 240 records are the five days after the update. The same flag raises the load
        // from 0.3-0.4 to 0.9-1.0 cores and changes the version from 15.4 to 16.0, so both happen
        // in the same record.
        const bool updated = i < 5 * 48;
        const double xcode = updated ? 0.9 + (i % 3) * 0.05 : 0.3 + (i % 3) * 0.05;
        // The total stays at least 0.6 cores above the share of Xcode, which leaves room for the
        // agent's 0.4.
        b.cores = xcode + 0.6 + (i % 5) * 0.2;
        b.peakCores = b.cores + 0.5;
        b.temperature = 50 + i % 9;
        b.memoryUsed = 9e9 + (i % 7) * 1e8;
        b.memoryAvailable = 30 + i % 11;
        b.memoryTightSeconds = i % 13 == 0 ? 300 : 0;
        b.swapUsed = 5e8;
        b.owners.push_back(OwnerShare{"app:Xcode", "Xcode", xcode, std::nullopt,
                                      std::optional<SharedText>(updated ? "16.0" : "15.4"), std::nullopt});
        // The last 16 half hours, so eight hours of project work.
        if (i < 16) {
            b.owners.push_back(OwnerShare{"agent:Claude Code@~/code/shop", "Claude Code", 0.4, std::nullopt,
                                          std::nullopt, std::optional<SharedText>("~/code/shop")});
        }
        // Grows by 40 MB a record, from 1.54 GB at i = 39 to 3.1 GB at i = 0. Older records carry
        // no memory list.
        if (i < 40) {
            b.memory = std::vector<MemoryShare>{MemoryShare{"app:Xcode", "Xcode", 1.5e9 + (40 - i) * 4e7}};
        }
        history << b.line().value() << "\n";
    }
    Night n;
    // The night runs from 12 hours to 4.5 hours before now, so it is over when the commands ask
    // for it.
    n.start = Date{now.secondsSince1970 - 12 * 3600};
    n.end = n.start.adding(7.5 * 3600);
    n.onBattery = true;
    n.charges = {Night::Charge(n.start, 80, false), Night::Charge(n.end, 71, false)};
    SleepCulprit c;
    c.name = "Wi-Fi or Bluetooth";
    c.kind = SleepCulprit::Kind::network;
    c.wakes = 3;
    c.awakeSeconds = 95;
    SleepCulprit held;
    held.name = "backupd";
    held.kind = SleepCulprit::Kind::assertion;
    held.awakeSeconds = 600;
    n.culprits = {c, held};
    n.wakes = {Night::Wake{n.start.adding(3600), 30, c.name, c.kind, std::nullopt}};
    // The old file goes first, so the merge starts with no stored nights and the result holds this
    // one alone.
    fs::remove(NightStore::defaultURL(dataDir()));
    NightStore(NightStore::defaultURL(dataDir())).merge({n}, now);
    // The lock file is not part of the fixture, so it is not left in the directory.
    fs::remove(dataDir() / "nights.json.lock");
}

// Standard output of one run of the program's dispatch, with its exit code.
std::string captured(const std::function<int()>& run, int& code) {
    // Text still in the buffer from earlier output would otherwise end up in the captured file.
    std::fflush(stdout);
    TempDir dir;
    // A file takes output of any length, while a pipe would fill up and block with nobody reading
    // it during the run.
    const fs::path file = dir.path() / "out";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    // The descriptor is switched back right after this call, so the run has to flush what it
    // printed before it returns.
    code = run();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    return kestrovane::testing::readText(file);
}

void compare(const std::string& name, const std::string& actual) {
    const fs::path expected = goldenDir() / name;
    // An update run writes the answer and checks nothing, so the new files have to be looked over
    // by hand.
    if (updating()) {
        fs::create_directories(goldenDir());
        std::ofstream(expected, std::ios::binary | std::ios::trunc) << actual;
        return;
    }
    // A failed ASSERT leaves only this function, so the caller goes on to the remaining answers.
    ASSERT_TRUE(fs::exists(expected)) << expected;
    EXPECT_EQ(kestrovane::testing::readText(expected), actual) << name;
}

struct Home {
    TempDir dir;
    Home() { fs::create_directories(dir.path() / "code" / "shop" / ".git"); }
};

// Every call builds a new home, machine and session, so no answer depends on the clock or the
// loaded history of the one before.
std::string commandOutput(const std::vector<std::string>& args, int& code) {
    Home home;
    FixtureMachine platform(home.dir.path());
    // The program name comes first, as in a real argument vector.
    std::vector<const char*> argv{"kestrovane"};
    for (const auto& a : args) argv.push_back(a.c_str());
    const auto line = cli::CommandLine::parse(static_cast<int>(argv.size()), argv.data());
    cli::Session session(platform, line.program);
    return captured([&] { return cli::run(line, session); }, code);
}

std::string mcpReply(const std::string& request) {
    Home home;
    FixtureMachine platform(home.dir.path());
    cli::Session session(platform, "kestrovane");
    const cli::MCPServer server(session);
    // A request that gets no answer is written as a fixed text, so that case can be compared as
    // well.
    return server.handle(request).value_or("(no reply)") + "\n";
}

// Drops the hyphens and joins with underscores: changed --since 2d becomes changed_since_2d, and
// no arguments at all become none.
std::string fileName(const std::vector<std::string>& args) {
    std::string name;
    for (const auto& a : args) {
        std::string part;
        for (char ch : a) part += (ch == '-' ? "" : std::string(1, ch));
        name += (name.empty() ? "" : "_") + part;
    }
    return name.empty() ? "none" : name;
}

}  // namespace

TEST(GoldenAnswers, EveryCommandAsTextAndJSON) {
    ASSERT_TRUE(zoneFixed);
    // Written before the first command reads it, and dated from the start time of a new fake
    // clock, so the history ends just before the machine's present. The MCP test below reads this
    // same directory.
    if (updating()) writeData(kestrovane::testing::FakeClock().nowValue);
    const std::vector<std::vector<std::string>> commands{
        {"why"},     {"why", "--explain"}, {"memory"},  {"night"},         {"changed"},        {"changed", "--since", "2d"},
        {"agents"},  {"projects"},         {"report"},  {"report", "--short"}, {"report", "--full"}, {"version"},
        {"help"},    {},
    };
    for (const auto& args : commands) {
        int code = -1;
        const std::string text = commandOutput(args, code);
        EXPECT_EQ(code, 0) << fileName(args);
        compare(fileName(args) + ".txt", text);
        // These have a text file only. The check for an empty list must come first, as args[0]
        // does not exist then.
        if (args.empty() || args[0] == "report" || args[0] == "version" || args[0] == "help") continue;
        auto withJson = args;
        withJson.push_back("--json");
        compare(fileName(args) + ".json", commandOutput(withJson, code));
        EXPECT_EQ(code, 0) << fileName(args);
    }
}

TEST(GoldenAnswers, EveryMCPTool) {
    ASSERT_TRUE(zoneFixed);
    compare("mcp_initialize.jsonl",
            mcpReply(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"));
    compare("mcp_tools_list.jsonl", mcpReply(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
    for (const std::string tool : {"why", "explain_cpu", "memory", "night", "changed", "agents", "projects"}) {
        // The last quote inside the first raw string opens the tool's name in the JSON, and the
        // first one of the next string closes it.
        compare("mcp_" + tool + ".jsonl",
                mcpReply(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":")" + tool +
                         R"(","arguments":{"days":3}}})"));
    }
    // Kept out of the loop because it takes a time limit and a threshold instead of days.
    compare("mcp_wait_calm.jsonl",
            mcpReply(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"wait_calm",)"
                     R"("arguments":{"timeout_seconds":5,"below_percent":99}}})"));
}

}  // namespace goldenAnswersTests
