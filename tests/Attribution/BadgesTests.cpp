/*
 * Checks a badge index that answers at once from what it already knows and learns slower facts in
 * the background. The fixture builds the index over fakes for the clock, the translation query and
 * the signature reader, plus a temporary launch folder. Tests set up files and fake answers first,
 * then ask, wait for background work and ask again, because signatures, launch folders and bundles
 * affect only later answers. The fakes count their calls, which tells a remembered answer from a
 * repeated query. Expiry is tested by moving the fake clock.
 */
#include "Core/Attribution/Badges.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace kestrovane {
namespace badgesTests {

const MachineWords mac = MachineWords::macOS();

using testing::FakeClock;
using testing::TempDir;

// Answers by pid from a table. A pid without an entry gives no answer, which is distinct from an
// explicit false, and the call is still counted.
class TranslatingProcesses : public ProcessSource {
public:
    std::map<int32_t, bool> answers;
    std::atomic<int> asked{0};
    std::optional<bool> translated(int32_t pid) override {
        ++asked;
        auto found = answers.find(pid);
        if (found == answers.end()) return std::nullopt;
        return found->second;
    }
};

// The map has no lock and is read from background work, so add entries before asking for badges,
// or after waitForBackgroundWork has returned.
class SigningTools : public CodeSigning {
public:
    std::map<std::string, SigningInformation> signatures;
    std::atomic<int> asked{0};
    // When set, every read waits until it is opened.
    std::shared_future<void> gate;
    std::optional<StaticCodeReading> read(const std::string& path) override {
        // Counted before the gate, so a test can see that a read has begun while it is still held.
        ++asked;
        // A default-made shared_future has no state and must not be waited on, so tests that set
        // no gate skip the wait.
        if (gate.valid()) gate.wait();
        auto found = signatures.find(path);
        // No entry stands for a signature that cannot be read. That differs from an entry with a
        // default SigningInformation, which the index reports as unsigned.
        if (found == signatures.end()) return std::nullopt;
        return StaticCodeReading{found->second};
    }
};

// The body goes in unescaped, as the contents of the top-level dictionary, so callers pass
// ready-made key and value elements.
std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

ProcRecord record(int32_t pid, const std::string& path) {
    ProcRecord r;
    r.pid = pid;
    r.path = path;
    return r;
}

// The index works on these very fakes, not on copies: tests change the clock and tables later and
// the index sees it. It is declared last so that it is destroyed first, while the fakes still
// exist.
struct Fixture {
    TempDir dir;
    FakeClock clock;
    TranslatingProcesses processes;
    SigningTools tools;
    std::set<std::string> neverFlaggedPaths;
    std::unique_ptr<BadgeIndex> index;

    // `injected`: the caller decides which paths are never flagged; otherwise the index's own rule does.
    explicit Fixture(bool injected = true) {
        // Only "agents" is created. "missing" stays absent, so each test also runs with a
        // configured launch folder that does not exist.
        std::filesystem::create_directories(dir.path() / "agents");
        // Left empty, this function makes the index fall back to its own rule.
        std::function<bool(const std::string&)> neverFlagged;
        // The set is looked up at each call, so paths inserted after the index is built still
        // count.
        if (injected) neverFlagged = [this](const std::string& p) { return neverFlaggedPaths.contains(p); };
        index = std::make_unique<BadgeIndex>(BadgeIndex::Dependencies{
            clock, processes, tools, "/Users/tester", std::move(neverFlagged),
            std::vector<std::string>{(dir.path() / "agents").string(), (dir.path() / "missing").string()}});
    }
    std::vector<Badge> badges(const std::string& path, int32_t pid = 100) {
        return index->badges(record(pid, path), {path});
    }
    // The first call starts whatever reads or scans are due, the wait lets them finish, and the
    // second call returns the result. A single call would show only what was known before.
    std::vector<Badge> settled(const std::string& path, int32_t pid = 100) {
        badges(path, pid);
        index->waitForBackgroundWork();
        return badges(path, pid);
    }
};

using Badges = std::vector<Badge>;

TEST(Badges, LabelsAndHelp) {
    struct Case {
        Badge badge;
        std::string label;
        std::string help;
    };
    const std::vector<Case> cases{
        {Badge::rosetta, "Intel \xC2\xB7 Rosetta",
         "Built for Intel Macs. Rosetta translates it, which costs extra CPU and power."},
        {Badge::login, "Starts at login",
         "A launch agent, a daemon or an app's login item starts it when you log in or the Mac starts."},
        {Badge::unsigned_, "Unsigned", "Has no code signature at all."},
        {Badge::devBuild, "Dev build",
         "Built locally, for example by Xcode, so it isn't signed by an identified developer. Normal for your own "
         "builds."},
    };
    // Must stop the test on failure, since the loop indexes allBadges by the table's size. A newly
    // added badge fails here until it gets a row.
    ASSERT_EQ(cases.size(), allBadges.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(allBadges[i], c.badge) << c.label;  // in the order badges are returned
        EXPECT_EQ(rawValue(c.badge), c.label);
        EXPECT_EQ(badgeFromRawValue(c.label), c.badge);
        EXPECT_EQ(help(c.badge, mac), c.help) << c.label;
    }
    // The reverse lookup is exact: another separator or a different letter case yields no badge.
    EXPECT_FALSE(badgeFromRawValue("Intel . Rosetta"));
    EXPECT_FALSE(badgeFromRawValue("unsigned"));
    EXPECT_FALSE(badgeFromRawValue("Starts at Login"));
    EXPECT_FALSE(badgeFromRawValue("Dev Build"));
}

TEST(Badges, UnsignedShowsOnceTheSignatureIsRead) {
    Fixture f;
    const std::string tool = "/Applications/Tool.app/Contents/MacOS/Tool";
    const std::string adhoc = "/opt/adhoc";
    const std::string unknown = "/opt/unknown";
    f.tools.signatures[tool] = SigningInformation{};
    f.tools.signatures[adhoc] = SigningInformation{{}, std::nullopt, false, false, 0x2};
    // The signature is not known yet, and the index shows nothing rather than guessing.
    EXPECT_EQ(f.badges(tool), Badges{});
    f.index->waitForBackgroundWork();
    EXPECT_EQ(f.badges(tool), Badges{Badge::unsigned_});
    // Ad hoc and unreadable signatures show nothing.
    EXPECT_EQ(f.settled(adhoc), Badges{});
    // A failed read is remembered too. Each path here is asked for twice, yet the count ends at 3,
    // one read per path.
    EXPECT_EQ(f.settled(unknown), Badges{});
    // A path is read once.
    EXPECT_EQ(f.tools.asked.load(), 3);
}

TEST(Badges, DevBuildsAndNeverFlaggedSourcesAreNotChecked) {
    Fixture f;
    for (const std::string path : {"/src/app/Build/Products/Debug/App", "/Users/tester/Library/Developer/Xcode/DerivedData/x/App"}) {
        // This entry would earn the unsigned badge if it were read, so its absence shows that the
        // dev build rule came first.
        f.tools.signatures[path] = SigningInformation{};
        EXPECT_EQ(f.settled(path), Badges{Badge::devBuild}) << path;
    }
    f.neverFlaggedPaths.insert("/opt/homebrew/bin/node");
    f.tools.signatures["/opt/homebrew/bin/node"] = SigningInformation{};
    EXPECT_EQ(f.settled("/opt/homebrew/bin/node"), Badges{});
    // This path has no signature entry, so empty badges alone would prove nothing; the zero count
    // below shows that a relative path is not read.
    EXPECT_EQ(f.settled("relative/tool"), Badges{});
    EXPECT_EQ(f.tools.asked.load(), 0);
}

TEST(Badges, ByDefaultProgramsOfTheSystemAndOfPackageManagersAreNeverFlagged) {
    Fixture f(false);
    // Part of the system, Homebrew, Xcode and npm: never checked, unsigned or not.
    for (const std::string path : {"/usr/bin/python3", "/bin/sh", "/System/Library/CoreServices/x",
                                   "/opt/homebrew/bin/node", "/usr/local/Cellar/jq/1.7/bin/jq",
                                   "/Applications/Xcode.app/Contents/Developer/usr/bin/swift",
                                   "/Users/tester/Library/Developer/CoreSimulator/Devices/x/sim",
                                   "/usr/local/lib/node_modules/x/cli.js", "/Users/tester/.nvm/versions/node/v20/bin/node"}) {
        // Every path is given an empty signature, so a missing badge can come only from the
        // default rule.
        f.tools.signatures[path] = SigningInformation{};
        EXPECT_EQ(f.settled(path), Badges{}) << path;
    }
    // Checked before the second loop, so that the later count of 3 belongs entirely to the three
    // paths there.
    EXPECT_EQ(f.tools.asked.load(), 0);
    // An app, an unusual place or a place no rule knows is checked.
    for (const std::string path : {"/Applications/Tool.app/Contents/MacOS/Tool", "/Users/tester/Downloads/run",
                                   "/usr/local/bin/tool"}) {
        f.tools.signatures[path] = SigningInformation{};
        EXPECT_EQ(f.settled(path), Badges{Badge::unsigned_}) << path;
    }
    EXPECT_EQ(f.tools.asked.load(), 3);

    // A rule the caller gives replaces the default one.
    Fixture injected;
    // Both outcomes flip against the default rule: the tool flagged above is now exempt, and the
    // system's python3 is now flagged.
    injected.neverFlaggedPaths.insert("/usr/local/bin/tool");
    for (const std::string path : {"/usr/bin/python3", "/usr/local/bin/tool"})
        injected.tools.signatures[path] = SigningInformation{};
    EXPECT_EQ(injected.settled("/usr/bin/python3"), Badges{Badge::unsigned_});
    EXPECT_EQ(injected.settled("/usr/local/bin/tool"), Badges{});
}

TEST(Badges, LaunchAgentsThatStartOnTheirOwn) {
    Fixture f;
    const auto agents = f.dir.path() / "agents";
    // The first argument is the program. Disabled set to false does not hold the job back.
    f.dir.write("agents/a.plist", plist("<key>ProgramArguments</key><array><string>/opt/a</string><string>-x</string>"
                                        "</array><key>RunAtLoad</key><true/><key>Disabled</key><false/>"));
    // Disabled set to true wins over RunAtLoad.
    f.dir.write("agents/b.plist", plist("<key>Program</key><string>/opt/b</string><key>RunAtLoad</key><true/>"
                                        "<key>Disabled</key><true/>"));
    // A KeepAlive dictionary counts as starting on its own, whatever its conditions; a plain
    // false, as in the next file, does not.
    f.dir.write("agents/c.plist", plist("<key>Program</key><string>/opt/c</string><key>KeepAlive</key>"
                                        "<dict><key>SuccessfulExit</key><false/></dict>"));
    f.dir.write("agents/d.plist", plist("<key>Program</key><string>/opt/d</string><key>KeepAlive</key><false/>"));
    // The contents would qualify, but the name does not end in .plist.
    f.dir.write("agents/e.txt", plist("<key>Program</key><string>/opt/e</string><key>RunAtLoad</key><true/>"));
    // Cut-off XML here and a top-level array in the next file are skipped without spoiling the
    // scan of the other files.
    f.dir.write("agents/broken.plist", "<plist><dict><key>Program</key>");
    f.dir.write("agents/list.plist", "<?xml version=\"1.0\"?><plist><array><string>/opt/f</string></array></plist>");
    // An argument list holding anything but texts names no program, as the inspector reads it too.
    f.dir.write("agents/mixed.plist", plist("<key>ProgramArguments</key><array><string>/opt/g</string><integer>5"
                                            "</integer></array><key>RunAtLoad</key><true/>"));
    // A folder with a matching name must not count or stop the scan.
    std::filesystem::create_directory(agents / "dir.plist");
    EXPECT_EQ(BadgeIndex::loginPrograms({agents.string()}), (std::set<std::string>{"/opt/a", "/opt/c"}));

    // The first call only starts the scan.
    EXPECT_EQ(f.badges("/opt/a"), Badges{});
    f.index->waitForBackgroundWork();
    EXPECT_EQ(f.badges("/opt/a"), Badges{Badge::login});
    EXPECT_EQ(f.badges("/opt/b"), Badges{});
    // The later path of the owner counts too.
    EXPECT_EQ(f.index->badges(record(5, "/opt/x"), {"/opt/x", "/opt/c"}), Badges{Badge::login});
}

// One reading of launch property lists for the badges and the process inspector.
TEST(Badges, LaunchJobFiles) {
    const auto arguments = [](const std::string& items) {
        return "<key>ProgramArguments</key><array>" + items + "</array>";
    };
    struct Case {
        std::string body;
        std::optional<std::string> program;
    };
    // Program wins over ProgramArguments when it is a string; with another type it is passed over
    // and the first argument is used. An empty list, a list with a non-string anywhere in it, or a
    // bare string in place of the list gives no program.
    const std::vector<Case> cases{
        {"<key>Program</key><string>/opt/p</string>" + arguments("<string>/opt/a</string>"), "/opt/p"},
        {arguments("<string>/opt/a</string><string>-x</string>"), "/opt/a"},
        {arguments(""), std::nullopt},
        {arguments("<string>/opt/a</string><integer>5</integer>"), std::nullopt},
        {arguments("<integer>5</integer><string>/opt/a</string>"), std::nullopt},
        {"<key>Program</key><integer>5</integer>" + arguments("<string>/opt/a</string>"), "/opt/a"},
        {"<key>ProgramArguments</key><string>/opt/a</string>", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto job = LaunchJobFile::parse(plist(c.body + "<key>Label</key><string>l</string>"));
        // A job without a usable program still parses, and its label can still be read.
        ASSERT_TRUE(job) << c.body;
        EXPECT_EQ(job->program, c.program) << c.body;
        EXPECT_EQ(job->label, "l");
        EXPECT_FALSE(job->startsOnItsOwn);
    }
    // Parsing fails only as a whole: when the top level is not a dictionary, or the text is no
    // property list.
    EXPECT_FALSE(LaunchJobFile::parse("<?xml version=\"1.0\"?><plist><array/></plist>"));
    EXPECT_FALSE(LaunchJobFile::parse("not a property list"));
}

TEST(Badges, LaunchFoldersAreReadAgainAfterAMinute) {
    Fixture f;
    // Scans the still empty folder, so the file written next is unknown until that scan expires.
    f.settled("/opt/late");
    f.dir.write("agents/late.plist", plist("<key>Program</key><string>/opt/late</string><key>RunAtLoad</key><true/>"));
    f.clock.nowValue = f.clock.nowValue.adding(60);
    // At exactly 60 seconds the old scan still holds. At 61 the next call starts a new one, and
    // the call after the wait sees the agent.
    EXPECT_EQ(f.settled("/opt/late"), Badges{});
    f.clock.nowValue = f.clock.nowValue.adding(1);
    EXPECT_EQ(f.settled("/opt/late"), Badges{Badge::login});
}

TEST(Badges, BundleLoginItemsAndAgents) {
    Fixture f;
    const std::string bundle = (f.dir.path() / "Some.app").string();
    // An empty dictionary is enough: the login item is found by its place in the bundle, not by
    // keys in its Info.plist.
    f.dir.write("Some.app/Contents/Library/LoginItems/Starter.app/Contents/Info.plist", plist(""));
    // BundleProgram is relative to the bundle, so this resolves to the bundle path followed by
    // /Contents/MacOS/Helper.
    f.dir.write("Some.app/Contents/Library/LaunchAgents/helper.plist",
                plist("<key>BundleProgram</key><string>Contents/MacOS/Helper</string><key>RunAtLoad</key><true/>"));
    f.dir.write("Some.app/Contents/Library/LaunchAgents/off.plist",
                plist("<key>BundleProgram</key><string>Contents/MacOS/Off</string>"));
    const BundleLoginItems items = BundleLoginItems::scan(bundle);
    EXPECT_EQ(items.apps, std::vector<std::string>{bundle + "/Contents/Library/LoginItems/Starter.app"});
    EXPECT_EQ(items.programs, std::set<std::string>{bundle + "/Contents/MacOS/Helper"});
    // A bundle that does not exist gives an empty result, not an error.
    EXPECT_EQ(BundleLoginItems::scan(bundle + "/nothing.app"), BundleLoginItems{});

    const std::string starter = bundle + "/Contents/Library/LoginItems/Starter.app/Contents/MacOS/Starter";
    EXPECT_EQ(f.badges(starter), Badges{});
    f.index->waitForBackgroundWork();
    // The scan records the app folder, and a program inside that folder counts. The executable
    // itself is never created, so the path alone decides.
    EXPECT_EQ(f.badges(starter), Badges{Badge::login});
    // Needs no wait of its own, since the scan started for the starter already covered the whole
    // bundle.
    EXPECT_EQ(f.badges(bundle + "/Contents/MacOS/Helper"), Badges{Badge::login});
    EXPECT_EQ(f.badges(bundle + "/Contents/MacOS/Off"), Badges{});
    // A sibling whose name only begins like the login item does not count.
    EXPECT_EQ(f.badges(bundle + "/Contents/Library/LoginItems/Starter.appx"), Badges{});
}

TEST(Badges, KnownBundlesAreScannedAgainAfterTenMinutes) {
    Fixture f;
    const std::string bundle = (f.dir.path() / "Late.app").string();
    const std::string starter = bundle + "/Contents/Library/LoginItems/Go.app/Contents/MacOS/Go";
    // The bundle does not exist yet, and that empty result is kept like any other.
    EXPECT_EQ(f.settled(starter), Badges{});
    f.dir.write("Late.app/Contents/Library/LoginItems/Go.app/Contents/Info.plist", plist(""));
    f.clock.nowValue = f.clock.nowValue.adding(600);
    // At exactly 600 seconds the empty result still holds; at 601 the bundle is scanned again.
    EXPECT_EQ(f.settled(starter), Badges{});
    f.clock.nowValue = f.clock.nowValue.adding(1);
    EXPECT_EQ(f.settled(starter), Badges{Badge::login});
}

TEST(Badges, RosettaAnswersFollowPidAndPath) {
    Fixture f;
    f.processes.answers[7] = true;
    // The translation answer comes within the first call, unlike signatures and scans, so no wait
    // is needed.
    EXPECT_EQ(f.index->badges(record(7, "/opt/intel"), {}), Badges{Badge::rosetta});
    EXPECT_EQ(f.index->badges(record(7, "/opt/intel"), {}), Badges{Badge::rosetta});
    EXPECT_EQ(f.processes.asked.load(), 1);
    // A reused pid runs another executable: asked again.
    f.processes.answers[7] = false;
    EXPECT_EQ(f.index->badges(record(7, "/opt/native"), {}), Badges{});
    EXPECT_EQ(f.processes.asked.load(), 2);
    // Pruned answers are asked again; an absent answer counts as not translated.
    f.index->prune({});
    f.processes.answers.erase(7);
    EXPECT_EQ(f.index->badges(record(7, "/opt/native"), {}), Badges{});
    EXPECT_EQ(f.processes.asked.load(), 3);
    // prune takes the pids to keep: the empty set dropped pid 7, while this one keeps it. The
    // count stays at 3, so an absent answer is remembered as well.
    f.index->prune({7});
    f.index->badges(record(7, "/opt/native"), {});
    EXPECT_EQ(f.processes.asked.load(), 3);
}

TEST(Badges, BackgroundWorkOutlivingTheIndexIsDropped) {
    using namespace std::chrono_literals;
    Fixture f;
    // Declared after the fixture, so it is destroyed first. If the assertion below ends the test
    // early, the abandoned promise releases the held read before the index goes away.
    std::promise<void> open;
    f.tools.gate = open.get_future().share();
    for (int i = 0; i < 20; ++i) f.badges("/opt/p" + std::to_string(i));
    // The first of the twenty signature reads is running, held at the gate.
    for (int i = 0; i < 20000 && f.tools.asked.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    // A count of 1 with twenty paths queued shows that the reads do not all start together.
    ASSERT_EQ(f.tools.asked.load(), 1);
    // The gate opens once the index is going away: the running read finishes, the other nineteen never start.
    std::thread opener([&] {
        // Gives reset time to begin. If the gate opened earlier, the next queued read could start
        // and push the count past 1.
        std::this_thread::sleep_for(200ms);
        open.set_value();
    });
    f.index.reset();
    // The thread uses the local promise by reference and must be joined before it is destroyed, or
    // the program terminates.
    opener.join();
    EXPECT_EQ(f.tools.asked.load(), 1);
}

}  // namespace
}  // namespace kestrovane
