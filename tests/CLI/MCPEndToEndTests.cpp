// The built program as an MCP server, driven over real pipes the way an agent's MCP client drives it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/helpers/Fixtures.h"

extern char** environ;

namespace mcpEndToEndTests {

using Json = nlohmann::json;

namespace {

// One `kestrovane mcp` child with its standard input, output and error on pipes.
class Session {
public:
    explicit Session(const std::string& dataDir) {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<std::string> envStrings{"KESTROVANE_DATA_DIR=" + dataDir};
        for (char** e = environ; *e; ++e) {
            if (std::string(*e).rfind("KESTROVANE_DATA_DIR=", 0) != 0) envStrings.emplace_back(*e);
        }
        std::vector<char*> envp;
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string program = KESTROVANE_CLI_PATH, command = "mcp";
        char* argv[] = {program.data(), command.data(), nullptr};
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        input_ = in[1];
        output_ = out[0];
        error_ = err[0];
        if (rc != 0) throw std::runtime_error("could not start the program");
    }
    ~Session() {
        closeInput();
        closeOutput();
        if (error_ >= 0) ::close(error_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }
    void send(const Json& request) { write(request.dump() + "\n"); }
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    void closeOutput() {
        if (output_ >= 0) ::close(output_);
        output_ = -1;
    }

    // The next line of standard output (without its line feed), or nothing at its end or after `seconds`.
    std::optional<std::string> line(int seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{output_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                EXPECT_EQ(buffer_, "") << "output ended inside a line";
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // The next reply, checked as a JSON-RPC response: one line, "2.0", the id, a result or an error.
    Json reply(const Json& id) {
        const auto text = line();
        if (!text) {
            ADD_FAILURE() << "no reply for id " << id;
            return Json();
        }
        const Json message = Json::parse(*text);
        EXPECT_EQ(message["jsonrpc"], "2.0");
        EXPECT_EQ(message["id"], id);
        EXPECT_NE(message.contains("result"), message.contains("error")) << *text;
        return message;
    }

    // The exit code, or 128 + the signal that ended the program; -1 (and the program killed) when it has not
    // ended after `seconds`.
    int waitAtMost(int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

    // The exit code, or 128 + the signal that ended the program.
    int wait() {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1, error_ = -1;
    std::string buffer_;
};

Json request(int id, const std::string& method, const Json& params = nullptr) {
    Json r{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) r["params"] = params;
    return r;
}

Json callText(Session& session, int id, const std::string& name, const Json& arguments) {
    session.send(request(id, "tools/call", {{"name", name}, {"arguments", arguments}}));
    const Json message = session.reply(id);
    const Json& result = message["result"];
    EXPECT_FALSE(result.contains("isError")) << name;
    EXPECT_EQ(result["content"].size(), 1u);
    EXPECT_EQ(result["content"][0]["type"], "text");
    return Json::parse(result["content"][0]["text"].get<std::string>());
}

}  // namespace

TEST(MCPEndToEnd, AClientSessionFromInitializeToToolCalls) {
    kestrovane::testing::TempDir dir;
    Session session((dir.path() / "data").string());
    // What an SDK client sends first: its own protocol version, its capabilities and name.
    session.send(request(0, "initialize",
                         {{"protocolVersion", "2025-03-26"},
                          {"capabilities", Json::object()},
                          {"clientInfo", {{"name", "test-client"}, {"version", "1.0.0"}}}}));
    const Json init = session.reply(0)["result"];
    EXPECT_EQ(init["protocolVersion"], "2025-03-26");
    EXPECT_EQ(init["capabilities"], Json::parse(R"({"tools":{}})"));
    EXPECT_EQ(init["serverInfo"]["name"], "kestrovane");
    EXPECT_TRUE(init["serverInfo"]["version"].is_string());
    session.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

    session.send(request(1, "tools/list", Json::object()));
    const Json tools = session.reply(1)["result"]["tools"];
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"why",
         "What is using this computer right now (CPU, power, temperature), grouped by who is responsible (apps, "
         "agent sessions, terminal commands, simulators), compared with this computer's usual for the hour."},
        {"explain_cpu",
         "Why the computer's CPU is at its current percent: the number split into parts that add up to it (work "
         "you started, apps, Linux services, monitoring tools, short-lived processes), each with why it runs and "
         "what would bring it down, compared with this computer's usual for the hour."},
        {"memory",
         "Memory right now (used, pressure, swap and whether it's moving, compression), the biggest users, apps "
         "whose memory keeps growing, and whether this computer needs more memory, from 30 days of history."},
        {"night",
         "The last sleep: battery lost, what woke the computer and what kept it awake, from the system journal."},
        {"changed", "Apps and Linux services whose CPU use clearly changed after an update."},
        {"agents",
         "Coding-agent sessions running on this computer (Claude Code, Codex\u2026): project, CPU, working or "
         "waiting."},
        {"projects", "Today's CPU work and battery cost per project (git repository)."},
        {"wait_calm",
         "Wait until the computer is calm before starting heavy work (a build, a test run). Returns whether it "
         "became calm and how long it waited."},
    };
    ASSERT_EQ(tools.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(tools[i]["name"], expected[i].first);
        EXPECT_EQ(tools[i]["description"], expected[i].second);
    }
    EXPECT_EQ(tools[7]["inputSchema"], Json::parse(R"({"type":"object","properties":{
        "timeout_seconds":{"type":"number","description":"Give up after this long (default 300, at most 1800)."},
        "below_percent":{"type":"number","description":"Calm means under this CPU percent of the whole computer. Without it, Kestrovane's own verdict decides."}}})"));

    const Json why = callText(session, 2, "why", Json::object());
    EXPECT_TRUE(why.is_object());
    EXPECT_FALSE(why.empty());
    const Json night = callText(session, 3, "night", {{"unknown", true}});
    EXPECT_TRUE(night.is_object());
    // Calm under 1000 % of the Mac whatever it does (a saturated machine reads exactly 100 %): two readings.
    const Json wait = callText(session, 4, "wait_calm", {{"below_percent", 1000}, {"timeout_seconds", 60}});
    EXPECT_EQ(wait["calm"], true);
    EXPECT_GE(wait["waitedSeconds"].get<int>(), 2);

    session.closeInput();
    EXPECT_EQ(session.line(10), std::nullopt);
    EXPECT_EQ(session.wait(), 0);
}

TEST(MCPEndToEnd, BadLinesAndBatchesInOrder) {
    kestrovane::testing::TempDir dir;
    Session session((dir.path() / "data").string());
    // Everything at once: the replies come back one per request, in request order.
    session.write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n"
                  "not json at all\n"
                  "[{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}]\n"
                  "{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n"
                  "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"resources/list\"}\n"
                  "{\"jsonrpc\":\"2.0\",\"id\":\"four\",\"method\":\"ping\"}\n");
    EXPECT_EQ(session.reply(1)["result"], Json::object());
    EXPECT_EQ(session.reply(nullptr)["error"]["code"], -32700);
    EXPECT_EQ(session.reply(nullptr)["error"]["code"], -32700);
    EXPECT_EQ(session.reply(3)["error"], Json::parse(R"({"code":-32601,"message":"Method not found: resources/list"})"));
    EXPECT_EQ(session.reply("four")["result"], Json::object());
}

TEST(MCPEndToEnd, AnOverlongLineIsAParseErrorAndTheNextLineIsServed) {
    kestrovane::testing::TempDir dir;
    Session session((dir.path() / "data").string());
    session.write("{\"id\":1,\"method\":\"ping\",\"params\":{\"pad\":\"" + std::string(9 << 20, 'x') + "\"}}\n");
    session.write(std::string(2000, '[') + "\n");
    session.send(request(2, "ping"));
    EXPECT_EQ(session.reply(nullptr)["error"]["message"], "Parse error");
    EXPECT_EQ(session.reply(nullptr)["error"]["message"], "Parse error");
    EXPECT_EQ(session.reply(2)["result"], Json::object());
}

TEST(MCPEndToEnd, EndOfInputInTheMiddleOfALine) {
    kestrovane::testing::TempDir dir;
    Session session((dir.path() / "data").string());
    session.write(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
    session.closeInput();
    EXPECT_EQ(session.reply(7)["result"], Json::object());
    EXPECT_EQ(session.line(10), std::nullopt);
    EXPECT_EQ(session.wait(), 0);
}

TEST(MCPEndToEnd, AClientThatClosesEarlyEndsTheServerCleanly) {
    kestrovane::testing::TempDir dir;
    Session session((dir.path() / "data").string());
    // The client asks, then hangs up on both ends before the 2-second reading is done: writing the reply
    // must not kill the server with SIGPIPE, and the end of input ends it.
    session.send(request(1, "tools/call", {{"name", "why"}}));
    session.send(request(2, "ping"));
    session.closeOutput();
    session.closeInput();
    EXPECT_EQ(session.wait(), 0);
}

// What an SDK client does when it gives up on a call: it sends "notifications/cancelled" naming the call and
// goes on. The wait ends at once without a reply, and the next request is answered. (The deadlines below only
// tell a hang from an answer: the cancelled wait would hold the server for another 19 seconds.)
TEST(MCPEndToEnd, ACancelledWaitEndsAtOnceWithoutAReply) {
    kestrovane::testing::TempDir dir;
    Session session((dir.path() / "data").string());
    // Never calm below 0%: without the cancellation this wait runs its whole 20 seconds.
    session.send(request(1, "tools/call", {{"name", "wait_calm"}, {"arguments", {{"timeout_seconds", 20}, {"below_percent", -1}}}}));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // A notification that names no running request changes nothing.
    session.send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 99}}}});
    session.send({{"jsonrpc", "2.0"},
                  {"method", "notifications/cancelled"},
                  {"params", {{"requestId", 1}, {"reason", "Request timed out"}}}});
    const auto cancelled = std::chrono::steady_clock::now();
    session.send(request(2, "ping"));
    EXPECT_EQ(session.reply(2)["result"], Json::object());
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(5));
    // Tools still run, one at a time, in order; the end of input lets the last one answer.
    session.send(request(3, "tools/call", {{"name", "wait_calm"}, {"arguments", {{"timeout_seconds", 0}}}}));
    session.send(request(4, "ping"));
    session.closeInput();
    EXPECT_EQ(Json::parse(session.reply(3)["result"]["content"][0]["text"].get<std::string>()),
              Json::parse(R"({"calm":false,"waitedSeconds":0})"));
    EXPECT_EQ(session.reply(4)["result"], Json::object());
    // Never a reply for the cancelled call.
    EXPECT_EQ(session.line(10), std::nullopt);
    EXPECT_EQ(session.wait(), 0);
}

// A client that goes away while a long wait runs (both of its pipes closed) ends the server soon, instead of
// leaving it waiting for half an hour.
TEST(MCPEndToEnd, AClientThatGoesAwayDuringAWaitEndsTheServer) {
    kestrovane::testing::TempDir dir;
    Session session((dir.path() / "data").string());
    session.send(request(1, "tools/call", {{"name", "wait_calm"}, {"arguments", {{"timeout_seconds", 1800}, {"below_percent", -1}}}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    session.closeOutput();
    session.closeInput();
    EXPECT_EQ(session.waitAtMost(60), 0);
}

}  // namespace mcpEndToEndTests
