// The MCP server's line handler: one request line in, at most one reply line out.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "CLI/MCPServer.h"
#include "CLI/Session.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace mcpServerTests {

using kestrovane::cli::MCPServer;
using Json = nlohmann::json;

namespace {

// Stand-in tools that record their calls instead of measuring.
struct Recorder {
    // The tool lambdas append here through a captured pointer, in call order. The tests read it
    // straight after handle returns, which works because handle runs the tool before it answers.
    std::vector<std::pair<std::string, Json>> calls;
    // The returned server's tools point back at this object, so the recorder must be declared
    // before the server, outlive it and stay at the same address.
    MCPServer server() {
        std::vector<MCPServer::Tool> tools;
        for (const char* name : {"why", "night", "changed"}) {
            // The fields are name, description, input schema and function. The name is captured as
            // a std::string because the lambda adds text to it with +, which two character
            // pointers do not allow.
            tools.push_back({name, std::string("the ") + name + " tool", Json::object(),
                             [this, name = std::string(name)](const Json& arguments, std::stop_token) {
                                 calls.emplace_back(name, arguments);
                                 // The line feed and the slash are there on purpose: the "known
                                 // tool" row expects them escaped as \n and \/ inside the one
                                 // reply line.
                                 return name + " answer\nwith a second line and a / slash";
                             }});
        }
        // The version comes back as serverInfo.version in the initialize reply, and the macOS
        // words make its instructions say "this Mac".
        return MCPServer(std::move(tools), "1.2", kestrovane::MachineWords::macOS());
    }
};

// Replies are compared as exact text, so key order and the lack of spaces count. The id is null
// even when the rejected line contains one, as in the "not JSON" and "too deep object" rows.
const std::string parseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

// One row of the table below. The line is a std::string rather than a character pointer so that it
// can hold a NUL byte in the middle.
struct Case {
    const char* what;
    std::string line;
    std::optional<std::string> reply;  // the exact reply line, or nothing expected
};

}  // namespace

// All rows go through the same server, so a rejected line must leave it able to answer the next
// one.
TEST(MCPServerLine, EdgeCases) {
    // A line has one of three outcomes. Text that is not a JSON object, or is nested too deeply,
    // gives the parse error. An object without an id or without a text method gives no reply. The
    // rest are answered under their own id, and an id of null counts as present. In "too deep
    // object" the 520 arrays sit inside the outer object, which makes 521 levels.
    const std::vector<Case> cases = {
        {"empty line", "", parseError},
        {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", parseError},
        {"bare number", "42", parseError},
        {"not JSON", "{\"id\":1,", parseError},
        {"text at top", "\"ping\"", parseError},
        {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
        {"tools/call notification", R"({"method":"tools/call","params":{"name":"why"}})", std::nullopt},
        {"id without method", R"({"jsonrpc":"2.0","id":1})", std::nullopt},
        {"numeric method", R"({"jsonrpc":"2.0","id":1,"method":7})", std::nullopt},
        {"ping with null id", R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {"text id", R"({"id":"abc","method":"ping"})", R"({"id":"abc","jsonrpc":"2.0","result":{}})"},
        {"numeric id", R"({"id":17,"method":"ping"})", R"({"id":17,"jsonrpc":"2.0","result":{}})"},
        {"jsonrpc not examined", R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
         R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {"params given as an array", R"({"id":1,"method":"ping","params":[1,2]})",
         R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {"unknown method", R"({"id":5,"method":"resources/list"})",
         R"({"error":{"code":-32601,"message":"Method not found: resources\/list"},"id":5,"jsonrpc":"2.0"})"},
        {"method case matters", R"({"id":5,"method":"PING"})",
         R"({"error":{"code":-32601,"message":"Method not found: PING"},"id":5,"jsonrpc":"2.0"})"},
        {"unknown tool, no name", R"({"id":2,"method":"tools/call","params":{}})",
         R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool .","type":"text"}],"isError":true}})"},
        {"unknown tool, other case", R"({"id":2,"method":"tools/call","params":{"name":"WHY"}})",
         R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool WHY.","type":"text"}],"isError":true}})"},
        {"unknown tool, numeric name", R"({"id":2,"method":"tools/call","params":{"name":3}})",
         R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool .","type":"text"}],"isError":true}})"},
        {"known tool", R"({"id":3,"method":"tools/call","params":{"name":"night","arguments":{"x":[1]}}})",
         R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"night answer\nwith a second line and a \/ slash","type":"text"}]}})"},
        // Ids are echoed as written, also those the library holds only approximately.
        {"id beyond 64 bits", R"({"id":18446744073709551616,"method":"ping"})",
         R"({"id":18446744073709551616,"jsonrpc":"2.0","result":{}})"},
        {"id with a fraction", R"({"id":0.1000000000000000055511151231257827,"method":"ping"})",
         R"({"id":0.1000000000000000055511151231257827,"jsonrpc":"2.0","result":{}})"},
        {"id given twice", R"({"id":1.50,"method":"x","id":2.50})",
         R"({"error":{"code":-32601,"message":"Method not found: x"},"id":2.50,"jsonrpc":"2.0"})"},
        {"id in params is not the id", R"({"params":{"id":7.0},"id":1e2,"method":"ping"})",
         R"({"id":1e2,"jsonrpc":"2.0","result":{}})"},
        {"largest integer", R"({"id":18446744073709551615,"method":"ping"})",
         R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
        // No JSON text holds a NUL byte: what follows one is not passed over.
        {"NUL after the request", std::string(R"({"id":1,"method":"ping"})") + '\0' + " this is not JSON {{{",
         parseError},
        {"too deep", std::string(600, '[') + std::string(600, ']'), parseError},
        {"too deep object", "{\"id\":1,\"method\":\"ping\",\"params\":" + std::string(520, '[') +
                                std::string(520, ']') + "}",
         parseError},
    };
    Recorder recorder;
    const MCPServer server = recorder.server();
    for (const auto& c : cases) {
        // Both sides are optional strings, so a row that expects nothing fails on any reply, even
        // an empty one.
        EXPECT_EQ(server.handle(c.line), c.reply) << c.what;
    }
    // Only the one call with an id ran a tool, with its arguments as given.
    ASSERT_EQ(recorder.calls.size(), 1u);
    // The count check before this must stop the test on failure, since calls[0] does not exist in
    // an empty vector.
    EXPECT_EQ(recorder.calls[0].first, "night");
    EXPECT_EQ(recorder.calls[0].second, Json::parse(R"({"x":[1]})"));
}

// The version is echoed without being compared with a list of known ones. When it is missing, is
// not text, or params is not an object, the server answers with its own "2025-06-18".
TEST(MCPServerLine, InitializeEchoesATextProtocolVersionOnly) {
    Recorder recorder;
    const MCPServer server = recorder.server();
    // Each line passed in carries an id, so there is a reply to dereference. An id of 0 counts as
    // an id like any other.
    const auto result = [&](const std::string& line) { return Json::parse(*server.handle(line))["result"]; };
    EXPECT_EQ(result(R"({"id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})")["protocolVersion"],
              "2024-11-05");
    EXPECT_EQ(result(R"({"id":0,"method":"initialize","params":{"protocolVersion":"anything"}})")["protocolVersion"],
              "anything");
    EXPECT_EQ(result(R"({"id":0,"method":"initialize"})")["protocolVersion"], "2025-06-18");
    EXPECT_EQ(result(R"({"id":0,"method":"initialize","params":{"protocolVersion":3}})")["protocolVersion"],
              "2025-06-18");
    // The version text is present here, but as an array element and not under its key, so it is
    // not picked up.
    EXPECT_EQ(result(R"({"id":0,"method":"initialize","params":["2024-11-05"]})")["protocolVersion"], "2025-06-18");
    const Json full = result(R"({"id":0,"method":"initialize"})");
    // The whole result is compared, so a new or renamed key in the initialize reply has to be
    // added here too.
    EXPECT_EQ(full, Json::parse(R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},
        "serverInfo":{"name":"kestrovane","version":"1.2"},
        "instructions":"Kestrovane explains why this Mac is busy, warm or losing battery. Call wait_calm before starting heavy work when the Mac is already busy."})"));
}

// A tool receives an object whether the arguments are absent or of the wrong type, so it can look
// up keys without first testing what it was given.
TEST(MCPServerLine, ToolsCallWithoutArgumentsRunsWithAnEmptyObject) {
    Recorder recorder;
    const MCPServer server = recorder.server();
    server.handle(R"({"id":1,"method":"tools/call","params":{"name":"why"}})");
    // The array [1] is replaced by an empty object; the call is neither refused nor given the
    // array.
    server.handle(R"({"id":2,"method":"tools/call","params":{"name":"why","arguments":[1]}})");
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[0].second, Json::object());
    EXPECT_EQ(recorder.calls[1].second, Json::object());
}

TEST(MCPServerLine, RepliesAreOneLineEvenForBadUTF8AndFailingTools) {
    std::vector<MCPServer::Tool> tools;
    // The bytes FF and FE never occur in valid UTF-8, and the text ends in a real line feed. Both
    // would break a reply that has to be one line of valid JSON.
    tools.push_back({"bad", "", Json::object(), [](const Json&, std::stop_token) { return std::string("name \xff\xfe end\n"); }});
    // The return type is written out because a body that only throws would otherwise be deduced as
    // returning void.
    tools.push_back({"throws", "", Json::object(), [](const Json&, std::stop_token) -> std::string { throw std::runtime_error("x"); }});
    const MCPServer server(std::move(tools), "dev", kestrovane::MachineWords::macOS());
    const auto bad = server.handle(R"({"id":1,"method":"tools/call","params":{"name":"bad"}})");
    ASSERT_TRUE(bad);
    // A raw line feed would make a client that reads line by line see two broken messages.
    EXPECT_EQ(bad->find('\n'), std::string::npos);
    // Each bad byte becomes one U+FFFD (EF BF BD), so two bytes give two of them. The line feed is
    // back after parsing, which shows it was escaped and not dropped.
    EXPECT_EQ(Json::parse(*bad)["result"]["content"][0]["text"], "name \xEF\xBF\xBD\xEF\xBF\xBD end\n");
    const auto thrown = server.handle(R"({"id":2,"method":"tools/call","params":{"name":"throws"}})");
    ASSERT_TRUE(thrown);
    // An exception from a tool does not leave handle. It becomes an ordinary result marked isError
    // under the request's id, not a JSON-RPC error.
    EXPECT_EQ(Json::parse(*thrown)["result"]["isError"], true);
    EXPECT_EQ(Json::parse(*thrown)["id"], 2);
}

namespace {

// The serving loop over real pipes, with a tool that runs until it is stopped and one that answers at once.
struct Served {
    // Guards active, mostActive and runs, which the tools change while the test thread waits on
    // them.
    std::mutex lock;
    // The _any variant is needed because std::condition_variable has no wait that takes a stop
    // token.
    std::condition_variable_any changed;
    // mostActive keeps the highest value active ever reached, so an overlap of two tools still
    // shows after both have ended.
    int active = 0, mostActive = 0;
    std::vector<std::string> runs;  // "name:id" of each run, as it starts
    // The test writes to in[1] and the server reads in[0]; the server writes to out[1] and the
    // test reads out[0].
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    // Holds bytes read beyond the last reply handed out, since one read can bring several replies
    // or part of one.
    std::string buffered;
    std::thread loop;

    Served() {
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        std::vector<MCPServer::Tool> tools;
        // Called with +1 when a tool starts and -1 when it ends. It takes the lock itself, so a
        // tool must not hold the lock when calling it.
        const auto track = [this](const Json& arguments, int change) {
            std::lock_guard guard(lock);
            active += change;
            mostActive = std::max(mostActive, active);
            // Only starts are recorded. The name comes from the "tag" argument because a tool is
            // not told the id of its request.
            if (change > 0) runs.push_back(arguments.value("tag", std::string("?")));
            changed.notify_all();
        };
        tools.push_back({"block", "", Json::object(), [this, track](const Json& arguments, std::stop_token stop) {
                             track(arguments, +1);
                             std::unique_lock guard(lock);
                             // Until the call is cancelled; a server that never cancels fails after the bound.
                             changed.wait_for(guard, stop, std::chrono::seconds(20), [] { return false; });
                             // Released before the second track call, which locks the same
                             // non-recursive mutex and would otherwise deadlock.
                             guard.unlock();
                             track(arguments, -1);
                             // A cancelled call gets no reply, so "stopped" is not seen by the
                             // client. If the cancellation never came, the call would end by
                             // itself and its reply would turn up in nextId as an unexpected id.
                             return std::string(stop.stop_requested() ? "stopped" : "ran out");
                         }});
        // Enters and leaves the count like "block" does, so starting it beside a running tool
        // would raise mostActive to 2.
        tools.push_back({"quick", "", Json::object(), [track](const Json& arguments, std::stop_token) {
                             track(arguments, +1);
                             track(arguments, -1);
                             return std::string("done");
                         }});
        // The server is moved into the closure and so lives as long as the thread. The thread
        // starts only after both pipes exist.
        loop = std::thread([this, server = MCPServer(std::move(tools), "dev", kestrovane::MachineWords::macOS())] {
            // run returns once the input has ended. Closing out[1] after it is what lets nextId
            // see the end of the output.
            server.run(in[0], out[1]);
            ::close(out[1]);
        });
    }
    ~Served() {
        // The write end must be closed before the join, because run returns only at the end of its
        // input. The test for -1 avoids closing a descriptor twice after closeInput.
        if (in[1] >= 0) ::close(in[1]);
        loop.join();
        ::close(in[0]);
        ::close(out[0]);
    }
    // The line and its line feed go out in a single write, and a short write counts as a failure.
    // The function returns void because ASSERT macros require it.
    void send(const std::string& line) { ASSERT_EQ(::write(in[1], (line + "\n").data(), line.size() + 1), ssize_t(line.size() + 1)); }
    void call(int id, const std::string& tool) {
        // Call 1 of "block" gets the tag "block:1", which is how the test recognises it in runs.
        send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                  {"params", {{"name", tool}, {"arguments", {{"tag", tool + ":" + std::to_string(id)}}}}}}.dump());
    }
    // Takes Json and not int so that a test can send the text "1" as well as the number 1. The
    // message has no id of its own, so no reply is due for it.
    void cancel(const Json& id) {
        send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}}.dump());
    }
    void closeInput() {
        ::close(in[1]);
        // Tells the destructor that this end is already closed.
        in[1] = -1;
    }
    // The next reply's id, or "none" when the output ends or nothing comes within the bound.
    Json nextId() {
        for (;;) {
            // Complete lines already buffered are used before polling; otherwise a reply that came
            // in with an earlier read would wait for output that may never follow.
            if (const auto end = buffered.find('\n'); end != std::string::npos) {
                const Json reply = Json::parse(buffered.substr(0, end));
                buffered.erase(0, end + 1);
                return reply["id"];
            }
            pollfd fd{out[0], POLLIN, 0};
            // A time-out gives 0 and an error gives -1; both end the search as "none".
            if (::poll(&fd, 1, 20000) <= 0) return "none";
            char chunk[4096];
            const ssize_t n = ::read(out[0], chunk, sizeof chunk);
            // A read of 0 bytes is the end of the output, reached after run has returned and its
            // end was closed.
            if (n <= 0) return "none";
            buffered.append(chunk, static_cast<size_t>(n));
        }
    }
    void waitForRuns(size_t count) {
        std::unique_lock guard(lock);
        // The condition is tested before sleeping, so runs that have already started are not
        // missed. Entries are never removed, so count is the total since the start, not the number
        // of tools running now.
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return runs.size() >= count; });
    }
};

}  // namespace

// Requests that arrive while a tool runs wait their turn, in order. A cancellation ends the running call at
// once with no reply, or drops a waiting request; other requests and tools still run one at a time.
TEST(MCPServerLoop, CancellationsWhileAToolRuns) {
    Served served;
    served.call(1, "block");
    // Without this wait, the cancellations below could arrive before call 1 has started, and the
    // test would no longer cover a running tool.
    served.waitForRuns(1);
    served.call(2, "quick");
    served.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
    // Names request 3 just as a cancellation would, but under another method, so the ping must
    // still be answered.
    served.send(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"requestId":3}})");
    served.cancel(2);  // still waiting: dropped
    // Queued behind the ping, so it starts only after call 1 has ended and reply 3 is out.
    served.call(4, "block");
    served.cancel("1");  // not the running call's id (a text, not the number)
    served.cancel(1);
    // The first reply is 3, which shows that neither call 1 nor call 2 was answered.
    EXPECT_EQ(served.nextId(), 3);
    // The second run is "block:4", since call 2 was dropped before it started. Waiting for it
    // makes sure that the next cancellation hits a running call and not a queued one.
    served.waitForRuns(2);
    served.send(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
    served.cancel(4);
    EXPECT_EQ(served.nextId(), 5);
    served.call(6, "quick");
    // The input ends right behind call 6, which must still be run and answered before the loop
    // returns.
    served.closeInput();
    EXPECT_EQ(served.nextId(), 6);
    EXPECT_EQ(served.nextId(), "none");
    // By now the output has ended and no tool is running, so runs is read without the lock. The
    // absence of "quick:2" shows that a dropped request never starts.
    EXPECT_EQ(served.runs, (std::vector<std::string>{"block:1", "block:4", "quick:6"}));
    EXPECT_EQ(served.mostActive, 1);
}

// Booleans count as 1 and 0. Text is not converted even when it looks like a number, and keys are
// matched by exact case.
TEST(MCPServerArguments, NumbersBooleansAndEverythingElse) {
    const Json args = Json::parse(
        R"({"int":7,"frac":2.5,"neg":-3,"yes":true,"no":false,"text":"7","null":null,"list":[7],"obj":{"a":1}})");
    EXPECT_EQ(MCPServer::number(args, "int"), 7.0);
    EXPECT_EQ(MCPServer::number(args, "frac"), 2.5);
    EXPECT_EQ(MCPServer::number(args, "neg"), -3.0);
    EXPECT_EQ(MCPServer::number(args, "yes"), 1.0);
    EXPECT_EQ(MCPServer::number(args, "no"), 0.0);
    for (const char* absent : {"text", "null", "list", "obj", "missing", "INT"}) {
        EXPECT_EQ(MCPServer::number(args, absent), std::nullopt) << absent;
    }
    // A missing or non-numeric time-out gives 300 and a large one is cut to 1800. There is no
    // lower bound: -4 comes back as it is, and wait_calm then takes no reading.
    EXPECT_EQ(MCPServer::waitTimeout(Json::object()), 300);
    EXPECT_EQ(MCPServer::waitTimeout(Json{{"timeout_seconds", 5000}}), 1800);
    EXPECT_EQ(MCPServer::waitTimeout(Json{{"timeout_seconds", "60"}}), 300);
    EXPECT_EQ(MCPServer::waitTimeout(Json{{"timeout_seconds", -4}}), -4);
}

namespace {

struct FakeServer {
    kestrovane::testing::TempDir data;
    kestrovane::testing::FakePlatform platform;
    // Held by pointer because the session may only be built once the environment variable is set,
    // which happens in the constructor's body. Declared last, it is destroyed before the platform
    // it was built with.
    std::unique_ptr<kestrovane::cli::Session> session;
    FakeServer() {
        platform.environmentFake.variables["KESTROVANE_DATA_DIR"] = (data.path() / "data").string();
        session = std::make_unique<kestrovane::cli::Session>(platform);
    }
    // Unpacks two layers of JSON: the reply line is one document, and the text inside its content
    // is another, written by the tool.
    Json call(const MCPServer& server, const std::string& name, const Json& arguments) {
        const Json request{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/call"},
                           {"params", {{"name", name}, {"arguments", arguments}}}};
        const auto reply = server.handle(request.dump());
        EXPECT_TRUE(reply);
        const Json message = Json::parse(*reply);
        // A failed tool carries plain text instead of JSON, so this check reports the failure
        // ahead of the parse below.
        EXPECT_FALSE(message["result"].contains("isError"));
        return Json::parse(message["result"]["content"][0]["text"].get<std::string>());
    }
};

}  // namespace

TEST(MCPTools, TheTableInOrderWithItsSchemas) {
    FakeServer fake;
    const MCPServer server(*fake.session);
    const Json list = Json::parse(*server.handle(R"({"id":1,"method":"tools/list"})"))["result"]["tools"];
    std::vector<std::string> names;
    for (const auto& tool : list) {
        names.push_back(tool["name"]);
        // Exactly name, description and inputSchema; an additional key would be noticed here.
        EXPECT_EQ(tool.size(), 3u);
        EXPECT_EQ(tool["inputSchema"].size(), 2u);
        EXPECT_EQ(tool["inputSchema"]["type"], "object");
        // Tools without arguments have empty properties and skip this loop. Each argument that
        // does exist must be a number with a description and nothing else.
        for (const auto& [argument, schema] : tool["inputSchema"]["properties"].items()) {
            EXPECT_EQ(schema.size(), 2u) << argument;
            EXPECT_EQ(schema["type"], "number") << argument;
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"why", "explain_cpu", "memory", "night", "changed", "agents",
                                                "projects", "wait_calm"}));
    EXPECT_EQ(list[0]["inputSchema"]["properties"], Json::object());
    // Position 5 is "agents" in the order checked above, and position 4 is "changed". Reordering
    // the table means changing these indexes.
    EXPECT_EQ(list[5]["description"],
              "Coding-agent sessions running on this Mac (Claude Code, Codex\u2026): project, CPU, working or "
              "waiting.");
    EXPECT_EQ(list[4]["inputSchema"]["properties"]["days"]["description"],
              "How far back to look, in days (default 30).");
}

TEST(MCPTools, WaitCalmCapsTheTimeOutAndWritesNothing) {
    FakeServer fake;
    const MCPServer server(*fake.session);
    // A time-out of 0 or less takes no reading.
    const auto start = fake.platform.clock().now();
    // The answer has the same form as after a real wait: not calm, with zero seconds waited.
    EXPECT_EQ(fake.call(server, "wait_calm", {{"timeout_seconds", 0}}), Json::parse(R"({"calm":false,"waitedSeconds":0})"));
    EXPECT_EQ(fake.call(server, "wait_calm", {{"timeout_seconds", -5}}), Json::parse(R"({"calm":false,"waitedSeconds":0})"));
    // The platform's clock has not moved across both calls, which shows that no time was spent on
    // a reading.
    EXPECT_EQ(fake.platform.clock().now().since(start), 0);
    // Never calm below 0%: the wait runs to the cap of 1800 s and starts no reading after it.
    testing::internal::CaptureStderr();
    // No CPU percentage is below -1, so only the time-out can end this wait, and the 5000 asked
    // for is cut to 1800.
    const Json capped = fake.call(server, "wait_calm", {{"timeout_seconds", 5000}, {"below_percent", -1}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(capped["calm"], false);
    EXPECT_GE(capped["waitedSeconds"].get<int>(), 1800);
    // The wait may overrun the cap a little, because a reading begun just before it is allowed to
    // finish. Two readings take 4 seconds in the calm case below, so one lasts about 2.
    EXPECT_LT(capped["waitedSeconds"].get<int>(), 1803);
    // Under 100% the fake Mac is calm at once: two readings.
    EXPECT_EQ(fake.call(server, "wait_calm", {{"below_percent", 100}, {"timeout_seconds", "x"}}),
              Json::parse(R"({"calm":true,"waitedSeconds":4})"));
}

TEST(MCPTools, NightIgnoresUnknownArguments) {
    FakeServer fake;
    // The scripted log has one night: sleep at 70%, a short DarkWake at 63%, sleep again, then a
    // full wake at 60%.
    fake.platform.toolsFake.script(
        "/usr/bin/pmset",
        "2024-03-10 01:00:00 -0800 Sleep               \tEntering Sleep state due to 'Idle Sleep':Using Batt "
        "(Charge:70%) 2 secs\t\n"
        "2024-03-10 02:00:00 -0800 DarkWake            \tDarkWake from Deep Idle [CDN] : due to EC.RTC "
        "(Alarm)/Maintenance Using BATT (Charge:63%) 45 secs\t\n"
        "2024-03-10 02:00:20 -0800 Sleep               \tEntering DarkWake state:Using Batt (Charge:63%)\t\n"
        "2024-03-10 07:00:00 -0800 Wake                \tDarkWake to FullWake : due to UserActivity Using AC "
        "(Charge:60%)\t\n");
    const MCPServer server(*fake.session);
    const Json plain = fake.call(server, "night", Json::object());
    // The night of the log, not an empty answer.
    EXPECT_EQ(plain["start"], "2024-03-10T09:00:00Z");
    // From 70% at the first sleep to 60% at the full wake. The 63% in between does not split the
    // night in two.
    EXPECT_EQ(plain["drop"], 10);
    // The log has two waking entries, the DarkWake and the final Wake, but the night counts one.
    EXPECT_EQ(plain["wakes"], 1);
    // The whole answer is compared with the one for no arguments, so a number, an array and a null
    // under unused names must change nothing in it.
    EXPECT_EQ(fake.call(server, "night", {{"days", 3}, {"x", {1, 2}}, {"y", nullptr}}), plain);
}

}  // namespace mcpServerTests
