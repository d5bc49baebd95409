#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "tests/CLI/RunProgram.h"
#include "tests/helpers/Fixtures.h"

namespace whyEndToEndTests {

using kestrovane::testing::runProgram;
using kestrovane::testing::TempDir;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A process that keeps one core busy under a name no other process has, until the test ends. It is started
// through a shell that exits at once, so it stands on its own instead of inside the test's process tree.
class BusyChild {
public:
    explicit BusyChild(const TempDir& dir) {
        const fs::path program = dir.path() / name;
        fs::copy_file("/bin/sh", program);
        const auto started = runProgram(
            "/bin/sh", {"-c", "\"$0\" -c 'while :; do :; done' </dev/null >/dev/null 2>&1 & echo $!", program.string()});
        pid_ = std::atoi(started.out.c_str());
    }
    ~BusyChild() {
        if (pid_ > 0) kill(pid_, SIGKILL);
    }
    bool running() const { return pid_ > 0 && kill(pid_, 0) == 0; }

    static constexpr const char* name = "kvbusychild";

private:
    pid_t pid_ = -1;
};

}  // namespace

TEST(WhyEndToEnd, AnswersWithAnEmptyDataDirectoryAndFindsABusyChild) {
    TempDir dir;
    fs::create_directories(dir.path() / "data");
    BusyChild child(dir);
    ASSERT_TRUE(child.running());
    const std::map<std::string, std::string> env{{"KESTROVANE_DATA_DIR", (dir.path() / "data").string()}};

    const auto text = runProgram(KESTROVANE_CLI_PATH, {"why"}, env);
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.err, "");
    EXPECT_NE(text.out.find(" of the computer"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.back(), '\n');

    const auto answer = runProgram(KESTROVANE_CLI_PATH, {"--json", "why"}, env);
    EXPECT_EQ(answer.exitCode, 0) << answer.err;
    const Json j = Json::parse(answer.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << answer.out;
    EXPECT_TRUE(j["usualPercent"].is_null());  // no history yet
    bool found = false;
    for (const auto& owner : j["owners"]) found = found || owner["name"] == BusyChild::name;
    EXPECT_TRUE(found) << answer.out;
    EXPECT_TRUE(fs::is_empty(dir.path() / "data"));  // the program only reads
}

TEST(WhyEndToEnd, ExplainAnswersWithAMissingDataDirectory) {
    TempDir dir;
    const std::map<std::string, std::string> env{{"KESTROVANE_DATA_DIR", (dir.path() / "missing").string()}};
    const auto answer = runProgram(KESTROVANE_CLI_PATH, {"why", "extra", "--explain", "--json"}, env);
    EXPECT_EQ(answer.exitCode, 0) << answer.err;
    const Json j = Json::parse(answer.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << answer.out;
    EXPECT_TRUE(j.contains("summary"));
    EXPECT_TRUE(j["usualPercent"].is_null());
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(WhyEndToEnd, AHistoryThatIsANamedPipeIsNotWaitedOn) {
    TempDir dir;
    fs::create_directories(dir.path() / "data");
    const auto history = dir.path() / "data" / "history.jsonl";
    ASSERT_EQ(::mkfifo(history.c_str(), 0600), 0);
    // Nobody ever writes to the pipe: an open that waits for a writer would hang the program for good. The
    // watchdog lets it go after a while so a failure ends.
    std::atomic<bool> answered{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (answered) return;
        const int fd = ::open(history.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    });
    const std::map<std::string, std::string> env{{"KESTROVANE_DATA_DIR", (dir.path() / "data").string()}};
    const auto started = std::chrono::steady_clock::now();
    const auto answer = runProgram(KESTROVANE_CLI_PATH, {"why", "--json"}, env);
    answered = true;
    watchdog.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << "the program waited on the pipe";
    EXPECT_EQ(answer.exitCode, 0) << answer.err;
    const Json j = Json::parse(answer.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << answer.out;
    EXPECT_TRUE(j["usualPercent"].is_null());
}

// ICU is opened only for what needs it; an answer in the user's own zone needs none of it, so neither form of
// `why` loads its libraries (the loader names every library it loads when asked to).
TEST(WhyEndToEnd, NeitherFormLoadsTheUnicodeLibraries) {
    TempDir dir;
    fs::create_directories(dir.path() / "data");
    const std::map<std::string, std::string> env{{"KESTROVANE_DATA_DIR", (dir.path() / "data").string()},
                                                 {"LD_DEBUG", "files"}};
    for (const std::vector<std::string>& args : {std::vector<std::string>{"why"}, {"why", "--json"}}) {
        const auto answer = runProgram(KESTROVANE_CLI_PATH, args, env);
        EXPECT_EQ(answer.exitCode, 0) << answer.err;
        // The loader speaks: were it silent, finding no ICU would prove nothing.
        ASSERT_NE(answer.err.find("libstdc++.so"), std::string::npos) << answer.err;
        EXPECT_EQ(answer.err.find("libicu"), std::string::npos) << args.back() << "\n" << answer.err;
    }
}

}  // namespace whyEndToEndTests
