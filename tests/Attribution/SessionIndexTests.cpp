#include <gtest/gtest.h>

#include <filesystem>

#include "Core/Attribution/Agents.h"
#include "Core/Attribution/SessionIndex.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace sessionIndexTests {

using namespace kestrovane;
using kestrovane::testing::FakePlatform;
using kestrovane::testing::TempDir;

namespace {

ProcRecord rec(int32_t pid, std::string path) {
    ProcRecord r;
    r.pid = pid;
    r.ppid = 1;
    r.path = std::move(path);
    return r;
}

}  // namespace

TEST(Agents, ProductOfAProcess) {
    using Args = std::optional<std::vector<std::string>>;
    struct Case {
        const char* path;
        Args args;
        std::optional<std::string> product;
    };
    const std::vector<Case> cases{
        {"/Applications/Claude.app/Contents/MacOS/claude", std::nullopt, std::nullopt},
        {"/Users/me/.local/bin/claude", std::nullopt, "Claude Code"},
        {"/opt/homebrew/bin/codex", std::nullopt, "Codex"},
        {"/usr/local/bin/droid", std::nullopt, "Factory Droid"},
        {"/usr/local/bin/node",
         Args{{"node", "--no-warnings", "/opt/homebrew/lib/node_modules/@google/gemini-cli/dist/index.js"}},
         "Gemini CLI"},
        {"/usr/local/bin/node", Args{{"node", "/usr/local/lib/node_modules/@anthropic-ai/claude-code/cli.js"}},
         "Claude Code"},
        {"/usr/local/bin/node", Args{{"node", "/usr/local/bin/codex"}}, "Codex"},
        {"/usr/local/bin/bun", Args{{"bun", "/some/where/claude.js"}}, "Claude Code"},
        {"/usr/bin/python3", Args{{"python3", "-m", "/x/aider.py"}}, "Aider"},  // "-m" is skipped, not its value
        {"/usr/local/bin/node", Args{{"node", "server.js"}}, std::nullopt},
        {"/usr/local/bin/node", Args{{"node"}}, std::nullopt},
        {"/usr/local/bin/node", std::nullopt, std::nullopt},
        {"/usr/local/bin/node", Args{{"node", "--inspect", "-e"}}, std::nullopt},
        {"/usr/bin/ruby", Args{{"ruby", "/x/claude.rb"}}, std::nullopt},
        {"/usr/bin/java", Args{{"java", "/x/codex"}}, std::nullopt},
        {"/usr/local/bin/Claude", std::nullopt, std::nullopt},  // case-sensitive
    };
    for (const auto& c : cases) {
        int calls = 0;
        const auto product = Agents::product(rec(1, c.path), [&] {
            ++calls;
            return c.args;
        });
        EXPECT_EQ(product, c.product) << c.path;
        EXPECT_LE(calls, 1) << c.path;
        const std::string name = lastPathComponent(c.path);
        if (!Agents::interpreters().contains(name)) {
            EXPECT_EQ(calls, 0) << c.path;  // only interpreters are asked
        }
    }
}

TEST(SessionIndex, CachesPerPidUntilThePathChanges) {
    FakePlatform platform;
    ProjectIndex projects("/Users/tester");
    SessionIndex sessions(platform, projects);
    platform.processesFake.argumentLists[50] = {"node", "/usr/local/bin/codex"};
    const auto node = rec(50, "/usr/local/bin/node");
    EXPECT_EQ(sessions.agent(node), "Codex");
    platform.processesFake.argumentLists[50] = {"node", "server.js"};
    EXPECT_EQ(sessions.agent(node), "Codex");  // cached for this pid and path

    // The pid now runs another program: examined again.
    EXPECT_EQ(sessions.agent(rec(50, "/usr/bin/python3")), std::nullopt);
    EXPECT_EQ(sessions.agent(node), std::nullopt);  // and again for node, which now runs server.js
    EXPECT_EQ(sessions.agentEntries(), 1u);
}

TEST(SessionIndex, ProjectsComeFromWorkingFolders) {
    TempDir dir;
    const std::string home = dir.str() + "/home";
    std::filesystem::create_directories(home + "/Code/shop/.git");
    std::filesystem::create_directories(home + "/Code/shop/src");
    FakePlatform platform;
    ProjectIndex projects(home);
    SessionIndex sessions(platform, projects);
    platform.processesFake.workingDirectories[7] = home + "/Code/shop/src";
    EXPECT_EQ(sessions.project(rec(7, "/bin/zsh")), home + "/Code/shop");
    platform.processesFake.workingDirectories[7] = home;
    EXPECT_EQ(sessions.project(rec(7, "/bin/zsh")), home + "/Code/shop");  // cached
    EXPECT_EQ(sessions.project(rec(7, "/bin/bash")), std::nullopt);        // reused pid: the home folder
    EXPECT_EQ(sessions.project(rec(8, "/bin/zsh")), std::nullopt);         // no working folder
}

TEST(SessionIndex, PruneKeepsA64EntryMargin) {
    FakePlatform platform;
    ProjectIndex projects("/Users/tester");
    SessionIndex sessions(platform, projects);
    std::set<int32_t> alive;
    for (int32_t pid = 1; pid <= 10; ++pid) alive.insert(pid);
    for (int32_t pid = 1; pid <= 74; ++pid) sessions.agent(rec(pid, "/bin/zsh"));
    sessions.prune(alive);
    EXPECT_EQ(sessions.agentEntries(), 74u);
    sessions.agent(rec(75, "/bin/zsh"));
    for (int32_t pid = 1; pid <= 3; ++pid) sessions.project(rec(pid, "/bin/zsh"));
    sessions.prune(alive);
    EXPECT_EQ(sessions.agentEntries(), 10u);
    EXPECT_EQ(sessions.projectEntries(), 3u);  // each map is judged on its own
}

TEST(ProjectIndex, FindRules) {
    TempDir dir;
    const std::string root = dir.str();
    const std::string home = root + "/Users/me";
    std::filesystem::create_directories(home + "/Code/shop/.git");
    std::filesystem::create_directories(home + "/Code/shop/src/lib");
    std::filesystem::create_directories(home + "/Code/nested/src");
    dir.write("Users/me/Code/nested/.git", "");
    dir.write("Users/me/Code/nested/src/.git", "gitdir: elsewhere\n");  // a worktree's .git file
    std::filesystem::create_directories(home + "/Downloads");
    dir.write("Users/me/.git/HEAD", "");  // never found: the walk stops at the home folder
    std::filesystem::create_directories(home + "/Documents/notes");

    ProjectIndex index(home);
    const std::vector<std::pair<std::string, std::optional<std::string>>> table{
        {home + "/Code/shop/src/lib", home + "/Code/shop"},
        {home + "/Code/shop", home + "/Code/shop"},
        {home + "/Code/nested/src", home + "/Code/nested/src"},
        {home + "/Downloads", home + "/Downloads"},
        {home + "/Documents/notes", home + "/Documents/notes"},
        {home, std::nullopt},
        {root + "/Users", std::nullopt},
        {"/", std::nullopt},
        {"/tmp", std::nullopt},
        {"/private/var/folders/x", std::nullopt},
        {"/tmp/kestrovane-no-such-folder/work", "/tmp/kestrovane-no-such-folder/work"},
    };
    for (const auto& [folder, expected] : table) EXPECT_EQ(index.project(folder), expected) << folder;

    // Answers are kept, absent ones too.
    std::filesystem::create_directories(home + "/Documents/.git");
    std::filesystem::remove_all(home + "/Code/shop/.git");
    EXPECT_EQ(index.project(home + "/Code/shop/src/lib"), home + "/Code/shop");
    EXPECT_EQ(index.project(home + "/Documents/notes"), home + "/Documents/notes");
    EXPECT_EQ(index.project(root + "/Users"), std::nullopt);
    ProjectIndex fresh(home);
    EXPECT_EQ(fresh.project(home + "/Documents/notes"), home + "/Documents");
    EXPECT_EQ(fresh.project(home + "/Code/shop/src/lib"), home + "/Code/shop/src/lib");
}

}  // namespace sessionIndexTests
