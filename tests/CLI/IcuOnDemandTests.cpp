#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "CLI/MCPServer.h"
#include "CLI/Session.h"
#include "Core/History/Bucket.h"
#include "Core/Support/IcuLibrary.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace icuOnDemandTests {

using namespace kestrovane;
using kestrovane::testing::TempDir;
using Json = nlohmann::json;

// A `why` pass over twenty days of history (hours and days of the user's zone, names of owners, the usual band)
// needs nothing ICU alone can do, so it does not open it. Each test runs in a process of its own under CTest;
// run by hand after another test, ICU may already be open.
TEST(IcuOnDemand, AWhyPassWithHistoryDoesNotOpenIcu) {
    if (icuOpened()) GTEST_SKIP() << "ICU was opened by an earlier test in this process";
    TempDir dir;
    kestrovane::testing::FakePlatform platform;
    platform.machineFake.activeProcessors = 4;
    platform.environmentFake.variables["KESTROVANE_DATA_DIR"] = dir.str();
    const Date now = platform.clock().now();
    std::string history;
    for (int i = 20 * 144; i > 0; --i) {
        Bucket b;
        b.start = Date::fromSecondsSince1970(std::floor(now.secondsSince1970 / 600) * 600 - 600.0 * i);
        b.seconds = 600;
        b.cores = 1.0 + (i % 3) * 0.25;
        b.owners = {OwnerShare{"agent:Claude Code@~/shop", "Claude Code", 1.0, std::nullopt, std::nullopt,
                               std::optional<SharedText>("~/shop")}};
        history += b.line().value() + "\n";
    }
    dir.write("history.jsonl", history);
    cli::Session session(platform);
    cli::MCPServer server(session);
    const auto reply = server.handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"why"}})");
    const Json message = Json::parse(reply.value_or("null"));
    const Json why = Json::parse(message["result"]["content"][0]["text"].get<std::string>());
    ASSERT_TRUE(why["usualPercent"].is_array()) << why.dump();
    EXPECT_FALSE(icuOpened());
}

}  // namespace icuOnDemandTests
