#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <memory>

#include "Core/Update/Updater.h"
#include "tests/Update/UpdateTestSupport.h"

namespace kestrovane {
namespace swapTests {

namespace fs = std::filesystem;
using testing::KeyPair;
using testing::readText;
using testing::TempDir;
using testing::UpdatePlatform;
using testing::ZipBuilder;

using testing::bundleID;

// A process id that belonged to a process that has exited and been reaped.
pid_t deadPid() {
    // Without the waitpid below the child would stay a zombie, and kill -0 still succeeds for a
    // zombie, so the script would wait on.
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    ::waitpid(p, nullptr, 0);
    return p;
}

// Polls every 20 milliseconds and returns as soon as the condition holds. It checks once more
// after the deadline, so a change during the last sleep still counts.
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

    // Puts an old bundle in place and swaps the open command for a script that writes its first
    // argument to the opened file. That file tells whether, and with which path, the script opened
    // something.
    void SetUp() override {
        fs::create_directories(userTemp);
        fs::create_directories(installed / "Contents");
        std::ofstream(installed / "Contents" / "which") << "old";
        const auto openStandIn = temp.path() / "open stand-in";
        std::ofstream(openStandIn) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << "'\n";
        fs::permissions(openStandIn, fs::perms::owner_all);
        platform.realTools.standIns["/usr/bin/open"] = openStandIn.string();
    }

    // The bundle's which file says new, the installed one says old; reading it back shows which of
    // the two is in place.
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
    // Gives an empty text while the bundle is missing, as it is for a moment between the script's
    // two moves.
    std::string which() const {
        std::error_code ec;
        return fs::exists(installed / "Contents" / "which", ec) ? readText(installed / "Contents" / "which") : "";
    }
    // The folders an update waits in beside the installed bundle.
    std::vector<fs::path> besideFolders() const {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(applications))
            if (e.path().filename().string().starts_with(".app.kestrovane.update-")) found.push_back(e.path());
        return found;
    }
    // The script names the copy it moves aside with .old- and its own process id, so the search
    // goes by that part of the name.
    bool asideCopiesLeft() const {
        for (const auto& e : fs::directory_iterator(applications))
            if (e.path().filename().string().find(".old-") != std::string::npos) return true;
        return false;
    }
};

TEST_F(Swap, ScriptIsTheSixLinesWithThisSystemsPrograms) {
    platform.realTools.standIns.clear();
    // $1 is the process to wait for, $2 the waiting bundle, $3 the installed one, and $4 is 1 to
    // open it afterwards. If the old bundle can't be moved aside the script stops at once. If the
    // new one can't be moved in, the old one goes back. The folder that held the waiting bundle is
    // then removed whole, which is why install has to be strict about what it accepts.
    EXPECT_EQ(updater.swapScript(),
              "while /bin/kill -0 \"$1\" 2>/dev/null; do /bin/sleep 0.2; done\n"
              "old=\"$3.old-$$\"\n"
              "/bin/mv \"$3\" \"$old\" || exit 1\n"
              "if /bin/mv \"$2\" \"$3\"; then /bin/rm -rf \"$old\"; else /bin/mv \"$old\" \"$3\"; fi\n"
              "/bin/rm -rf \"$(/usr/bin/dirname \"$2\")\"\n"
              "if [ \"$4\" = 1 ]; then : \"$3\"; fi");
    // A program path with a space has to arrive quoted, or the shell would split it into two
    // words.
    platform.realTools.standIns["/usr/bin/open"] = "/opt/my tools/open";
    const auto script = updater.swapScript();
    EXPECT_EQ(script.substr(script.rfind('\n') + 1), "if [ \"$4\" = 1 ]; then '/opt/my tools/open' \"$3\"; fi");
}

TEST_F(Swap, WithADeadProcessTheSwapHappensAtOnceAndTheNewBundleIsOpened) {
    const auto staged = stageNew();
    const fs::path attempt = fs::path(staged).parent_path();
    updater.install(staged, installed.string(), deadPid(), true);
    // Opening is the script's last line, so once this file exists the moves and removals before it
    // are done.
    ASSERT_TRUE(eventually([&] { return fs::exists(opened); }));
    EXPECT_EQ(which(), "new");
    EXPECT_EQ(readText(opened), installed.string());
    EXPECT_FALSE(fs::exists(attempt));
    EXPECT_TRUE(fs::exists(attempt.parent_path()));  // the staging root stays, empty
    EXPECT_FALSE(asideCopiesLeft());
    EXPECT_TRUE(besideFolders().empty());
}

TEST_F(Swap, WithoutRelaunchNothingIsOpened) {
    const auto staged = stageNew();
    updater.install(staged, installed.string(), deadPid(), false);
    // Nothing is opened here to wait for; the removal of the waiting folder is the last trace the
    // script leaves.
    ASSERT_TRUE(eventually([&] { return besideFolders().empty(); }));
    EXPECT_EQ(which(), "new");
    // Leaves time for an unwanted open to show up before its absence is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(opened));
}

TEST_F(Swap, WaitsForTheProcessAndPutsTheOldBundleBackWhenTheStagedOneIsGone) {
    const auto staged = stageNew();
    const fs::path attempt = fs::path(staged).parent_path();
    // This child stands for the running app and stays until it is killed below.
    const pid_t app = ::fork();
    if (app == 0) {
        ::pause();
        ::_exit(0);
    }
    updater.install(staged, installed.string(), app, true);
    // The script looks every 0.2 seconds, so this spans about three of its checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(which(), "old");  // still waiting
    // The staged bundle already waits beside the installed one, in a folder of its own.
    const auto waiting = besideFolders();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_TRUE(fs::exists(waiting[0] / "Kestrovane.app" / "Contents" / "which"));
    // It was moved and not copied, so the attempt folder no longer holds it.
    EXPECT_FALSE(fs::exists(staged));
    // With the waiting bundle gone, the script's second move has to fail after the old bundle was
    // already moved aside.
    fs::remove_all(waiting[0] / "Kestrovane.app");
    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    // The child was killed and also reaped above; kill -0 succeeds until then, so the reaping is
    // what lets the script go on.
    ASSERT_TRUE(eventually([&] { return fs::exists(opened); }));
    EXPECT_EQ(which(), "old");
    // The user gets the app back either way: the restored old bundle is opened as a new one would
    // be.
    EXPECT_EQ(readText(opened), installed.string());
    EXPECT_FALSE(fs::exists(attempt));
    EXPECT_FALSE(asideCopiesLeft());
    EXPECT_TRUE(besideFolders().empty());
}

TEST_F(Swap, AnUpdateLeftBesideWhenTheInstalledBundleCouldNotBeMovedAsideGoesWithTheNextStaging) {
    // A stand-in for mv that notes the status of each of its runs.
    const auto runs = temp.path() / "mv runs";
    const auto mvStandIn = temp.path() / "mv stand-in";
    std::ofstream(mvStandIn) << "#!/bin/sh\n/bin/mv \"$@\"\ns=$?\necho $s >> '" << runs.string() << "'\nexit $s\n";
    fs::permissions(mvStandIn, fs::perms::owner_all);
    platform.realTools.standIns["/bin/mv"] = mvStandIn.string();
    const auto staged = stageNew();
    // Nothing can be moved aside: the installed bundle is gone by the time the swap runs.
    fs::remove_all(installed);
    // The folder around the bundle still exists and can be written, so install itself succeeds and
    // only the script's first move fails.
    updater.install(staged, installed.string(), deadPid(), true);
    ASSERT_TRUE(eventually([&] { return fs::exists(runs); }));
    // The first status on record must not be 0: the move aside failed.
    EXPECT_NE(readText(runs), "0\n");
    // The script stopped before its clean-up line, so the waiting folder is still there, and
    // nothing was opened.
    ASSERT_EQ(besideFolders().size(), 1u);
    EXPECT_FALSE(fs::exists(opened));

    // Staging again clears the leftover beside the installed bundle, so failed swaps don't pile up
    // in the user's folder.
    const auto next = stageNew();
    EXPECT_TRUE(besideFolders().empty());
    EXPECT_TRUE(fs::exists(next));
}

TEST_F(Swap, AFolderThatCannotBeWrittenIsNamedAndNothingStarts) {
    const auto staged = stageNew();
    const fs::path missing = temp.path() / "No Such Folder";
    // The message is compared in full, since it names the folder the user has to deal with.
    try {
        updater.install(staged, (missing / "Kestrovane.app").string(), deadPid(), true);
        FAIL();
    } catch (const UpdateError& e) {
        EXPECT_EQ(e.message(), "Kestrovane can't write to " + missing.string() +
                                   ". Move Kestrovane.app to a folder you own, or download it again.");
    }
    // A script started by mistake would find the process dead and act at once; this pause gives it
    // time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The refusal comes before the bundle is moved, so it remains ready for another try.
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
    // The text starts with the attempt folder, but the three .. lead through the staging root and
    // the temporary folder to the test folder, and from there to Downloads. A comparison of
    // prefixes alone would accept it.
    const std::string sneaky = (attempt / ".." / ".." / ".." / "Downloads" / "Kestrovane.app").string();
    // This one does lie inside the attempt, but one level too deep: its parent is the bundle, not
    // the attempt folder.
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
    // Neither the foreign bundle nor the staged one was touched by the refused attempts.
    EXPECT_TRUE(fs::exists(elsewhere));
    EXPECT_TRUE(fs::exists(staged));
    EXPECT_EQ(which(), "old");
}

// A private folder on a tmpfs, /dev/shm, when that is another file system than the test's temporary folder.
class OtherFileSystem {
public:
    explicit OtherFileSystem(const fs::path& than) {
        std::string pattern = "/dev/shm/kestrovane-swap-XXXXXX";
        // mkdtemp fills in the X characters in place, so it needs a writable string. On failure
        // path_ stays empty, which unusable() reports.
        if (!::mkdtemp(pattern.data())) return;
        path_ = pattern;
        struct stat a {}, b {};
        // Equal device numbers mean one file system. A failed stat counts as unusable too, as
        // nothing is then known about the two.
        if (::stat(path_.c_str(), &a) != 0 || ::stat(than.c_str(), &b) != 0 || a.st_dev == b.st_dev) why_ = "same";
    }
    ~OtherFileSystem() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    // Empty when usable; else why not.
    std::string unusable() const {
        if (path_.empty()) return "/dev/shm is not there";
        if (!why_.empty()) return "/dev/shm is on the same file system as the temporary folder";
        return "";
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    std::string why_;
};

// An updater whose staging folder lies on another file system than the installed bundle.
class SwapAcrossFileSystems : public Swap {
protected:
    // Declared before the updater that works in it, so the folder is removed after far and
    // farPlatform are gone.
    OtherFileSystem shm{temp.path()};
    std::unique_ptr<UpdatePlatform> farPlatform;
    std::unique_ptr<Updater> far;

    // When the skip is taken, far stays null; that is fine because the test framework doesn't run
    // the test body after a skip in SetUp.
    void SetUp() override {
        Swap::SetUp();
        if (const auto why = shm.unusable(); !why.empty()) GTEST_SKIP() << why;
        farPlatform = std::make_unique<UpdatePlatform>(shm.path());
        farPlatform->realTools.standIns = platform.realTools.standIns;
        far = std::make_unique<Updater>("https://example.invalid/feed", keys.publicBase64(), 10, bundleID, *farPlatform);
    }
    // Does what stageNew does, but through far and with an archive chosen by the test.
    std::string stageFar(const ZipBuilder& zip) {
        const auto bytes = zip.bytes();
        Release r;
        r.build = 12;
        r.size = static_cast<int64_t>(bytes.size());
        r.signature = keys.sign(bytes);
        return far->stage(bytes, r, std::nullopt);
    }
    static ZipBuilder newBundle() {
        return ZipBuilder().bundle("Kestrovane.app", bundleID, "12").file("Kestrovane.app/Contents/which", "new");
    }
};

TEST_F(SwapAcrossFileSystems, TheStagedBundleIsBroughtBesideTheInstalledOneAndSwappedIn) {
    const auto staged = stageFar(newBundle().file("Kestrovane.app/Contents/Resources/data", std::string(200000, 'd')));
    // Makes sure the bundle really lies on the other file system; otherwise the test would only
    // repeat the plain swap.
    ASSERT_TRUE(fs::path(staged).string().starts_with(shm.path().string()));
    const pid_t app = ::fork();
    if (app == 0) {
        ::pause();
        ::_exit(0);
    }
    // Ended whatever happens, so no waiting child outlives the test.
    struct Ending {
        // now() sets pid to -1, so the destructor does nothing after an early call. The destructor
        // matters when an ASSERT leaves the test before that call.
        pid_t pid;
        void now() {
            if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
        ~Ending() { now(); }
    } ending{app};
    // A folder can't be renamed across file systems, so its content has to be copied. That is
    // finished when install returns, so the script still only has renames to do.
    far->install(staged, installed.string(), app, true);
    // Before the swap: the whole new bundle beside the installed one, the staging attempt gone.
    const auto waiting = besideFolders();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(readText(waiting[0] / "Kestrovane.app" / "Contents" / "which"), "new");
    // The full size shows that the copy is complete before the old bundle is touched.
    EXPECT_EQ(fs::file_size(waiting[0] / "Kestrovane.app" / "Contents" / "Resources" / "data"), 200000u);
    EXPECT_FALSE(fs::exists(fs::path(staged).parent_path()));
    EXPECT_EQ(which(), "old");
    ending.now();
    ASSERT_TRUE(eventually([&] { return fs::exists(opened); }));
    EXPECT_EQ(which(), "new");
    EXPECT_TRUE(besideFolders().empty());
    EXPECT_FALSE(asideCopiesLeft());
}

// A tmpfs of 64 KiB mounted for one test (root only), unmounted after it.
class SmallDisk {
public:
    // Mounting needs privileges; without them mounted() is false and the folder stays an ordinary
    // one.
    explicit SmallDisk(const fs::path& at) : at_(at) {
        fs::create_directories(at_);
        mounted_ = ::mount("kestrovane-test", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") == 0;
    }
    ~SmallDisk() {
        // A detached unmount works even while something still has the disk open, so the test
        // folder can be removed afterwards.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

TEST_F(SwapAcrossFileSystems, ACopyThatFailsLeavesTheInstalledBundleAsItWasAndStartsNothing) {
    struct Case {
        const char* what;
        std::function<std::string()> prepare;  // gives the staged bundle, or "" to skip the case
    };
    // Kept outside the case that creates it, as the disk has to stay mounted through install and
    // the checks.
    std::unique_ptr<SmallDisk> disk;
    const Case cases[] = {
        {"a file that cannot be copied",
         [&]() -> std::string {
             const auto staged = stageFar(newBundle());
             // A named pipe is no regular file, folder or link, so the copy fails on it. It is
             // added after staging, so the archive checks never meet it.
             const auto pipe = fs::path(staged) / "Contents" / "pipe";
             return ::mkfifo(pipe.c_str(), 0600) == 0 ? staged : "";
         }},
        {"a full disk",
         [&]() -> std::string {
             // The installed bundle on a disk too small for the new one.
             fs::remove_all(applications);
             // Mounted at the same path as before, so installed and the helper functions now look
             // at the small disk.
             disk = std::make_unique<SmallDisk>(applications);
             if (!disk->mounted()) return "";
             fs::create_directories(installed / "Contents");
             std::ofstream(installed / "Contents" / "which") << "old";
             // The big file has 1,048,576 bytes and the disk 65,536, so the copy has to run out of
             // room.
             return stageFar(newBundle().file("Kestrovane.app/Contents/Resources/big", std::string(1 << 20, 'x')));
         }},
    };
    int ran = 0;
    for (const Case& c : cases) {
        const std::string staged = c.prepare();
        // An empty path means this system can't set the case up; it is skipped and not counted as
        // a failure.
        if (staged.empty()) continue;
        ++ran;
        // The copy fails inside install, before a script is started, so the error reaches the
        // caller.
        EXPECT_THROW(far->install(staged, installed.string(), deadPid(), true), fs::filesystem_error) << c.what;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(which(), "old") << c.what;
        // The half-made copy has to be cleared away by install itself, as no script runs that
        // could do it.
        EXPECT_TRUE(besideFolders().empty()) << c.what;
        EXPECT_FALSE(asideCopiesLeft()) << c.what;
        EXPECT_FALSE(fs::exists(opened)) << c.what;
        // The staged bundle may only be removed after a complete copy, so here it is still there.
        EXPECT_TRUE(fs::exists(fs::path(staged) / "Contents" / "which")) << c.what;
        // Unmounting hides the installed bundle, so this comes after the checks.
        disk.reset();
    }
    if (ran < 2) std::cout << "[ note ] the full-disk case needs root to mount a small tmpfs; it was skipped\n";
}

}  // namespace
}  // namespace kestrovane
