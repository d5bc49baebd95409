// The MCP tools that answer from the history and a reading, called through the server's request handling on a
// fake machine with a history of three weeks in its data directory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CLI/MCPServer.h"
#include "CLI/Session.h"
#include "Core/History/Bucket.h"
#include "Core/History/Calendar.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace mcpToolsThroughServerTests {

using kestrovane::cli::MCPServer;
using Json = nlohmann::json;
using namespace kestrovane;
using kestrovane::testing::sleepingProcess;

namespace {

constexpr double day = 86400;
constexpr double slot = 600;
constexpr int historyDays = 21;

// Apps updated this many days before now: 0.2 cores before, 0.6 after.
const std::vector<std::pair<std::string, double>> updates{
    {"app:A", 3.25}, {"app:D", 3.75}, {"app:B", 5}, {"app:C", 10}};

struct Machine {
    kestrovane::testing::TempDir dir;
    kestrovane::testing::FakePlatform platform;
    Date now;
    std::filesystem::path home = dir.path() / "home";
    std::vector<Bucket> written;

    Machine() {
        platform.environmentFake.variables["KESTROVANE_DATA_DIR"] = (dir.path() / "data").string();
        platform.environmentFake.home = home.string();
        platform.machineFake.activeProcessors = 8;
        // Early afternoon of a day in this machine's own calendar, which the tools use.
        now = Calendar::current().startOfDay(Date{1'800'000'000.0}).adding(14 * 3600);
        platform.clockFake.nowValue = now;
        std::filesystem::create_directories(home / "code" / "shop" / ".git");
        std::filesystem::create_directories(home / "code" / "shop" / "src");
        writeHistory();
        runAnAgent();
    }

    // Three weeks of 10-minute records: 2 cores busy, memory tight for a minute of each, the four updated apps
    // and an agent session in ~/code/shop.
    void writeHistory() {
        std::string text;
        const double last = std::floor(now.secondsSince1970 / slot) * slot - slot;
        for (double start = last - historyDays * day; start <= last; start += slot) {
            Bucket b;
            b.start = Date{start};
            b.seconds = slot;
            b.cores = b.peakCores = 2.0;
            b.memoryUsed = 8.0 * (1u << 30);
            b.memoryTightSeconds = 60;
            for (const auto& [key, age] : updates) {
                const bool after = start >= now.secondsSince1970 - age * day;
                b.owners.push_back(OwnerShare{key, key.substr(4), after ? 0.6 : 0.2, std::nullopt,
                                              std::string(after ? "2.0" : "1.0"), std::nullopt});
            }
            b.owners.push_back(OwnerShare{"agent:Claude Code@~/code/shop", "Claude Code in shop", 1.5, std::nullopt,
                                          std::nullopt, std::string("~/code/shop")});
            text += b.line().value() + "\n";
            written.push_back(std::move(b));
        }
        dir.write("data/history.jsonl", text);
    }

    // Claude Code started in a terminal, working in a git repository, with git running under it.
    void runAnAgent() {
        platform.processesFake.put(sleepingProcess(1, 0, "/sbin/launchd"));
        platform.processesFake.put(sleepingProcess(100, 1, "/Applications/iTerm.app/Contents/MacOS/iTerm2"));
        platform.processesFake.put(sleepingProcess(101, 100, "/bin/zsh"));
        platform.processesFake.put(sleepingProcess(200, 101, home.string() + "/.local/share/claude/versions/2.0.14/claude"));
        platform.processesFake.put(sleepingProcess(201, 200, "/usr/bin/git"));
        platform.processesFake.argumentLists[101] = {"-zsh"};
        platform.processesFake.argumentLists[200] = {"claude"};
        platform.processesFake.workingDirectories[200] = (home / "code" / "shop" / "src").string();
    }

    // One tools/call through the server's request handling; the tool's answer parsed.
    // The session the server answers from, made once the data directory holds the history.
    std::unique_ptr<kestrovane::cli::Session> session;
    kestrovane::cli::Session& sessionFor() {
        if (!session) session = std::make_unique<kestrovane::cli::Session>(platform);
        return *session;
    }

    Json call(const MCPServer& server, const std::string& name, const Json& arguments = Json::object()) {
        const Json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                           {"params", {{"name", name}, {"arguments", arguments}}}};
        const auto reply = server.handle(request.dump());
        if (!reply) {
            ADD_FAILURE() << "no reply to " << name;
            return nullptr;
        }
        const Json message = Json::parse(*reply);
        EXPECT_EQ(message["id"], 1);
        EXPECT_FALSE(message["result"].contains("isError")) << *reply;
        return Json::parse(message["result"]["content"][0]["text"].get<std::string>());
    }
};

std::set<std::string> keys(const Json& changes) {
    std::set<std::string> out;
    for (const auto& change : changes) out.insert(change["key"].get<std::string>());
    return out;
}

}  // namespace

TEST(MCPToolsThroughServer, ChangedLooksBackTheDaysItIsGiven) {
    Machine machine;
    const MCPServer server(machine.sessionFor());
    using Keys = std::set<std::string>;
    const Keys all{"app:A", "app:B", "app:C", "app:D"};
    EXPECT_EQ(keys(machine.call(server, "changed")), all);
    EXPECT_EQ(keys(machine.call(server, "changed", {{"days", 7}})), (Keys{"app:A", "app:D", "app:B"}));
    // Text is no number: the default of 30 days.
    EXPECT_EQ(keys(machine.call(server, "changed", {{"days", "7"}})), all);
    // A fraction passes unchanged: 3.5 days reach the update 3.25 days ago, not the one 3.75 days ago.
    EXPECT_EQ(keys(machine.call(server, "changed", {{"days", 3.5}})), Keys{"app:A"});
    const Json a = machine.call(server, "changed", {{"days", 3.5}})[0];
    EXPECT_EQ(a["from"], "1.0");
    EXPECT_EQ(a["to"], "2.0");
    EXPECT_NEAR(a["beforePercent"].get<double>(), 0.2 / 8 * 100, 1e-9);
    EXPECT_NEAR(a["afterPercent"].get<double>(), 0.6 / 8 * 100, 1e-9);
}

TEST(MCPToolsThroughServer, MemoryJudgesTheHistory) {
    Machine machine;
    const MCPServer server(machine.sessionFor());
    const Json memory = machine.call(server, "memory");
    // A minute of tight memory in each of the records of the last 30 days.
    EXPECT_DOUBLE_EQ(memory["advice"]["tightSeconds"].get<double>(), 60.0 * static_cast<double>(machine.written.size()));
    EXPECT_NE(memory["advice"]["answer"], "learning");
    EXPECT_GE(memory["advice"]["days"].get<int>(), historyDays);
    EXPECT_DOUBLE_EQ(memory["advice"]["peakNeedBytes"].get<double>(), 8.0 * (1u << 30));
    // The reading's owners by memory.
    ASSERT_FALSE(memory["top"].empty());
    EXPECT_TRUE(memory.contains("swapUsedBytes"));
}

TEST(MCPToolsThroughServer, ExplainCPUComparesWithTheUsualForThisHour) {
    Machine machine;
    const MCPServer server(machine.sessionFor());
    const Json explained = machine.call(server, "explain_cpu");
    // Two of eight cores busy at this hour every day: 25% is usual.
    EXPECT_EQ(explained["usualPercent"], Json::array({25.0, 25.0}));
    EXPECT_TRUE(explained["summary"].is_string());
    EXPECT_FALSE(explained["summary"].get<std::string>().empty());
    EXPECT_TRUE(explained["parts"].is_array());
}

TEST(MCPToolsThroughServer, AgentsListTheRunningSessions) {
    Machine machine;
    const MCPServer server(machine.sessionFor());
    const Json agents = machine.call(server, "agents");
    ASSERT_EQ(agents.size(), 1u) << agents.dump();
    EXPECT_EQ(agents[0]["name"], "Claude Code");
    EXPECT_EQ(agents[0]["pid"], 200);
    EXPECT_EQ(agents[0]["project"], "~/code/shop");
    EXPECT_EQ(agents[0]["processes"], 2);
    EXPECT_EQ(agents[0]["version"], "2.0.14");
}

TEST(MCPToolsThroughServer, ProjectsCountTodaysWork) {
    Machine machine;
    const MCPServer server(machine.sessionFor());
    const Date midnight = Calendar::current().startOfDay(machine.now);
    double today = 0;
    for (const Bucket& b : machine.written)
        if (b.start >= midnight) today += 1.5 * slot / 3600;
    ASSERT_GT(today, 0);
    const Json projects = machine.call(server, "projects");
    ASSERT_EQ(projects.size(), 1u) << projects.dump();
    EXPECT_EQ(projects[0]["project"], "~/code/shop");
    EXPECT_NEAR(projects[0]["coreHours"].get<double>(), today, 1e-9);
    EXPECT_EQ(projects[0]["sources"][0]["name"], "Claude Code in shop");
}

}  // namespace mcpToolsThroughServerTests
