#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Core/Update/Updater.h"
#include "tests/Update/UpdateTestSupport.h"

namespace kestrovane {
namespace {

namespace fs = std::filesystem;
using testing::KeyPair;
using testing::readText;
using testing::TempDir;
using testing::UpdatePlatform;
using testing::ZipBuilder;

using testing::bundleID;

// A process id that belonged to a process that has exited and been reaped.
pid_t deadPid() {
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    ::waitpid(p, nullptr, 0);
    return p;
}

template <class Condition>
bool eventually(Condition c, double seconds = 10) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (c()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return c();
}

class Swap : public ::testing::Test {
protected:
    TempDir temp;
    // Spaces in every path the script gets.
    fs::path userTemp = temp.path() / "Temp Folder";
    fs::path applications = temp.path() / "My Apps";
    fs::path installed = applications / "Kestrovane.app";
    fs::path opened = temp.path() / "opened.txt";
    UpdatePlatform platform{userTemp};
    KeyPair keys;
    Updater updater{"https://example.invalid/feed", keys.publicBase64(), 10, bundleID, platform};

    void SetUp() override {
        fs::create_directories(userTemp);
        fs::create_directories(installed / "Contents");
        std::ofstream(installed / "Contents" / "which") << "old";
        const auto openStandIn = temp.path() / "open stand-in";
        std::ofstream(openStandIn) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << "'\n";
        fs::permissions(openStandIn, fs::perms::owner_all);
        platform.realTools.standIns["/usr/bin/open"] = openStandIn.string();
    }

    std::string stageNew() {
        const auto zip = ZipBuilder()
                             .bundle("Kestrovane.app", bundleID, "12")
                             .file("Kestrovane.app/Contents/which", "new")
                             .bytes();
        Release r;
        r.build = 12;
        r.size = static_cast<int64_t>(zip.size());
        r.signature = keys.sign(zip);
        return updater.stage(zip, r, std::nullopt);
    }
    std::string which() const {
        std::error_code ec;
        return fs::exists(installed / "Contents" / "which", ec) ? readText(installed / "Contents" / "which") : "";
    }
    bool asideCopiesLeft() const {
        for (const auto& e : fs::directory_iterator(applications))
            if (e.path().filename().string().find(".old-") != std::string::npos) return true;
        return false;
    }
};

TEST_F(Swap, ScriptIsTheSixLinesWithThisSystemsPrograms) {
    platform.realTools.standIns.clear();
    EXPECT_EQ(updater.swapScript(),
              "while /bin/kill -0 \"$1\" 2>/dev/null; do /bin/sleep 0.2; done\n"
              "old=\"$3.old-$$\"\n"
              "/bin/mv \"$3\" \"$old\" || exit 1\n"
              "if /bin/mv \"$2\" \"$3\"; then /bin/rm -rf \"$old\"; else /bin/mv \"$old\" \"$3\"; fi\n"
              "/bin/rm -rf \"$(/usr/bin/dirname \"$2\")\"\n"
              "if [ \"$4\" = 1 ]; then : \"$3\"; fi");
    platform.realTools.standIns["/usr/bin/open"] = "/opt/my tools/open";
    const auto script = updater.swapScript();
    EXPECT_EQ(script.substr(script.rfind('\n') + 1), "if [ \"$4\" = 1 ]; then '/opt/my tools/open' \"$3\"; fi");
}

TEST_F(Swap, WithADeadProcessTheSwapHappensAtOnceAndTheNewBundleIsOpened) {
    const auto staged = stageNew();
    const fs::path attempt = fs::path(staged).parent_path();
    updater.install(staged, installed.string(), deadPid(), true);
    ASSERT_TRUE(eventually([&] { return fs::exists(opened); }));
    EXPECT_EQ(which(), "new");
    EXPECT_EQ(readText(opened), installed.string());
    EXPECT_FALSE(fs::exists(attempt));
    EXPECT_TRUE(fs::exists(attempt.parent_path()));  // the staging root stays, empty
    EXPECT_FALSE(asideCopiesLeft());
}

TEST_F(Swap, WithoutRelaunchNothingIsOpened) {
    const auto staged = stageNew();
    updater.install(staged, installed.string(), deadPid(), false);
    ASSERT_TRUE(eventually([&] { return !fs::exists(fs::path(staged).parent_path()); }));
    EXPECT_EQ(which(), "new");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(opened));
}

TEST_F(Swap, WaitsForTheProcessAndPutsTheOldBundleBackWhenTheStagedOneIsGone) {
    const auto staged = stageNew();
    const fs::path attempt = fs::path(staged).parent_path();
    const pid_t app = ::fork();
    if (app == 0) {
        ::pause();
        ::_exit(0);
    }
    updater.install(staged, installed.string(), app, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(which(), "old");  // still waiting
    EXPECT_TRUE(fs::exists(staged));
    fs::remove_all(staged);
    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(opened); }));
    EXPECT_EQ(which(), "old");
    EXPECT_EQ(readText(opened), installed.string());
    EXPECT_FALSE(fs::exists(attempt));
    EXPECT_FALSE(asideCopiesLeft());
}

TEST_F(Swap, AFolderThatCannotBeWrittenIsNamedAndNothingStarts) {
    const auto staged = stageNew();
    const fs::path missing = temp.path() / "No Such Folder";
    try {
        updater.install(staged, (missing / "Kestrovane.app").string(), deadPid(), true);
        FAIL();
    } catch (const UpdateError& e) {
        EXPECT_EQ(e.message(), "Kestrovane can't write to " + missing.string() +
                                   ". Move Kestrovane.app to a folder you own, or download it again.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(opened));
}

TEST_F(Swap, OnlyABundleStagedByThisUpdaterIsInstalled) {
    const auto staged = stageNew();
    // A bundle elsewhere: the script would delete the folder that holds it.
    const fs::path elsewhere = temp.path() / "Downloads" / "Kestrovane.app";
    fs::create_directories(elsewhere / "Contents");
    // A link inside the attempt folder that leads elsewhere, and a path that only looks like it is inside.
    const fs::path attempt = fs::path(staged).parent_path();
    fs::create_directory_symlink(elsewhere, attempt / "Linked.app");
    const std::string sneaky = (attempt / ".." / ".." / ".." / "Downloads" / "Kestrovane.app").string();
    const std::string notABundle = (attempt / "Kestrovane.app" / "Contents").string();
    for (const std::string& candidate : {elsewhere.string(), (attempt / "Linked.app").string(), sneaky, notABundle,
                                         (attempt / "Missing.app").string()}) {
        try {
            updater.install(candidate, installed.string(), deadPid(), true);
            ADD_FAILURE() << candidate;
        } catch (const UpdateError& e) {
            EXPECT_EQ(e.message(), "The staged update isn't in Kestrovane's own update folder. It was not installed.");
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(fs::exists(elsewhere));
    EXPECT_TRUE(fs::exists(staged));
    EXPECT_EQ(which(), "old");
}

}  // namespace
}  // namespace kestrovane
