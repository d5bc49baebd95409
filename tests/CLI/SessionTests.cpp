#include "CLI/Session.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

#include "CLI/Answers.h"
#include "CLI/MCPServer.h"
#include "Core/History/HistoryStore.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace sessionTests {

using namespace kestrovane;
using kestrovane::testing::TempDir;
using Json = nlohmann::json;

namespace {

// Twenty days of 10-minute slots before `now`, each `cores` busy, with one project's work in the last hour.
std::string historyText(Date now, double cores) {
    std::string text;
    for (int i = 20 * 144; i > 0; --i) {
        Bucket b;
        b.start = Date::fromSecondsSince1970(std::floor(now.secondsSince1970 / 600) * 600 - 600.0 * i);
        b.seconds = 600;
        b.cores = cores + (i % 3) * 0.25;
        b.owners = {OwnerShare{"agent:Claude Code@~/shop", "Claude Code", cores, std::nullopt, std::nullopt,
                               std::optional<SharedText>("~/shop")}};
        text += b.line().value() + "\n";
    }
    return text;
}

struct ServerSession {
    TempDir dir;
    kestrovane::testing::FakePlatform platform;
    std::unique_ptr<cli::Session> session;
    std::unique_ptr<cli::MCPServer> server;

    ServerSession() {
        platform.machineFake.activeProcessors = 4;
        platform.environmentFake.variables["KESTROVANE_DATA_DIR"] = dir.str();
        dir.write("history.jsonl", historyText(platform.clock().now(), 1.0));
        session = std::make_unique<cli::Session>(platform);
        server = std::make_unique<cli::MCPServer>(*session);
    }
    Json call(const std::string& tool) const {
        const auto reply = server->handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                                          tool + R"("}})");
        const Json message = Json::parse(reply.value_or("null"));
        return Json::parse(message["result"]["content"][0]["text"].get<std::string>());
    }
};

}  // namespace

// A server session answers every tool from the history it loaded first, whatever happens to the file later.
TEST(Session, EveryToolOfAServerAnswersFromTheOneHistory) {
    ServerSession s;
    const Json why = s.call("why");
    ASSERT_TRUE(why["usualPercent"].is_array()) << why.dump();
    const Json explain = s.call("explain_cpu");
    const Json projects = s.call("projects");
    ASSERT_EQ(projects.size(), 1u) << projects.dump();

    // The file now says the Mac is usually three times as busy, and the project worked three times as long.
    s.dir.write("history.jsonl", historyText(s.platform.clock().now(), 3.0));
    EXPECT_EQ(s.call("why")["usualPercent"], why["usualPercent"]);
    EXPECT_EQ(s.call("explain_cpu")["usualPercent"], explain["usualPercent"]);
    EXPECT_EQ(s.call("projects")[0]["coreHours"], projects[0]["coreHours"]);
}

// The data directory and the processor count are decided when the session is made.
TEST(Session, FactsAreDecidedOnce) {
    ServerSession s;
    EXPECT_EQ(s.session->dataDirectory(), s.dir.path());
    EXPECT_EQ(s.session->processors(), 4);
    s.platform.environmentFake.variables["KESTROVANE_DATA_DIR"] = "/elsewhere";
    s.platform.machineFake.activeProcessors = 16;
    EXPECT_EQ(s.session->dataDirectory(), s.dir.path());
    EXPECT_EQ(s.session->processors(), 4);
    EXPECT_EQ(&s.session->history(), &s.session->history());
}

// Memory-growth texts give times in the calendar passed, not in the host's zone.
TEST(Session, MemoryGrowthIsDatedInTheCallersCalendar) {
    const Calendar host = Calendar::current();
    // A zone fourteen hours ahead of UTC, or eleven behind when the host is in it already.
    const std::string zoneName = host.identifier() == "Pacific/Kiritimati" ? "Pacific/Pago_Pago" : "Pacific/Kiritimati";
    const Calendar zone = *Calendar::zone(zoneName, "en_GB");
    const Date now = Date{1'800'000'000.0};
    std::vector<Bucket> history;
    for (int i = 0; i < 24; ++i) {
        Bucket b;
        b.start = now.adding(-600.0 * (24 - i) * 2);
        b.seconds = 600;
        b.memory = std::vector<MemoryShare>{MemoryShare{"app:Preview", "Preview", (1.0 + 0.125 * i) * 1073741824.0}};
        history.push_back(b);
    }
    Report report;
    report.sample.takenAt = now;
    OwnerActivity preview;
    preview.owner.id = "app:Preview";
    preview.owner.name = "Preview";
    preview.owner.kind = OwnerKind::app;
    ProcActivity p;
    p.record.pid = 42;
    p.record.path = "/Applications/Preview.app/Contents/MacOS/Preview";
    p.footprintBytes = uint64_t{4} << 30;
    preview.processes = {p};
    report.owners = {preview};

    const Answers::Why why = Answers::judged(report, history, now, zone);
    const auto growth = std::find_if(why.report.diagnoses.begin(), why.report.diagnoses.end(),
                                     [](const Diagnosis& d) { return d.id == "memory-growth:app:Preview"; });
    ASSERT_NE(growth, why.report.diagnoses.end());
    const Date since = history.front().start;
    EXPECT_NE(growth->explanation.find(" at " + zone.shortTime(since) + " "), std::string::npos) << growth->explanation;
    ASSERT_NE(zone.shortTime(since), host.shortTime(since));
    EXPECT_EQ(growth->explanation.find(" at " + host.shortTime(since) + " "), std::string::npos) << growth->explanation;
}

}  // namespace sessionTests
