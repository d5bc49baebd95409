/*
 * Checks the text that tells a user where a process or a group of processes came from. The small
 * steps are tested first: shortening paths, wording ages, naming the install source, walking up
 * the parents and picking a group's root process. The test of whole lines then combines them,
 * joining the parts with middle dots. Processes are built by hand and looked up by pid in a map,
 * so nothing here depends on what is running on the machine.
 */
#include <gtest/gtest.h>

#include "Core/Attribution/Origin.h"
#include "tests/helpers/FakePlatform.h"

namespace originTests {

using namespace kestrovane;

// The wording for a Mac, shared by the tests below; the Linux wording is made only where the two
// are compared.
const MachineWords mac = MachineWords::macOS();

// The home is replaced only where a folder name ends: "/Users/meg/x" begins with the nine
// characters of "/Users/me", but a "g" follows instead of "/", so the path stays whole.
TEST(Origin, AbbreviatesPathsInTheHomeFolder) {
    struct Case {
        const char* path;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/Users/me/Code/x", "/Users/me", "~/Code/x"},
        {"/Users/me", "/Users/me", "~"},
        {"/Users/me", "/Users/me/", "~"},            // one trailing "/" of the home is ignored
        {"/Users/me/", "/Users/me", "~/"},
        {"/Users/meg/x", "/Users/me", "/Users/meg/x"},
        {"/etc", "/", "/etc"},                          // a home of "/" abbreviates nothing
        {"/", "/", "/"},
        {"/Users/me/x", "//", "/Users/me/x"},            // "/" once trimmed is not empty
        {"/Users/me/x", "/Users/me//", "/Users/me/x"},  // only one "/" is trimmed
        {"/Users/Me/x", "/Users/me", "/Users/Me/x"},    // case-sensitive
        {"Users/me/x", "/Users/me", "Users/me/x"},
        {"/Users/me/x", "", "/Users/me/x"},             // an unknown home abbreviates nothing
    };
    for (const auto& c : cases) EXPECT_EQ(Origin::abbreviate(c.path, c.home), c.expected) << c.path << " " << c.home;
}

// A missing home becomes the empty string, which abbreviate and installSource both treat as
// unknown.
TEST(Origin, HomeComesFromThePlatform) {
    kestrovane::testing::FakePlatform platform;
    platform.environmentFake.home = "/home/tester";
    EXPECT_EQ(Origin::home(platform), "/home/tester");
    platform.environmentFake.home.reset();
    EXPECT_EQ(Origin::home(platform), "");
}

namespace {

// Cases that give no age get 10 seconds, which is where "up 10 s" in the expected lines comes
// from.
ProcActivity process(int32_t pid, int32_t ppid, const std::string& path, double age = 10) {
    ProcActivity p;
    p.record.pid = pid;
    p.record.ppid = ppid;
    p.record.path = path;
    p.record.ageSeconds = age;
    return p;
}

// A pid given twice keeps the later process.
Origin::ProcessMap mapOf(const std::vector<ProcActivity>& processes) {
    Origin::ProcessMap map;
    for (const auto& p : processes) map[p.record.pid] = p;
    return map;
}

}  // namespace

// The largest unit that fits is used and the rest is dropped: 86399 s is 23.99 hours and reads "23
// h". Negative and NaN ages count as 0. An age of 1e300 is held to the largest signed 64-bit
// number, 9223372036854775807, and dividing that by 86400 gives the 106751991167300 days expected
// here.
TEST(Origin, UptimeInWholeUnits) {
    const std::pair<double, const char*> cases[] = {
        {59.9, "up 59 s"},  {60, "up 1 min"},         {3599, "up 59 min"},   {3600, "up 1 h"},
        {86399, "up 23 h"}, {86400, "up 1 day"},      {172799, "up 1 day"},  {172800, "up 2 days"},
        {-3, "up 0 s"},     {std::nan(""), "up 0 s"}, {1e300, "up 106751991167300 days"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(Origin::uptime(seconds), text) << seconds;
}

// Narrow rules win over broad ones: Xcode lies in /Applications but is not reported as a plain
// app, and node_modules under /usr/local is npm, while /usr/local/bin alone says nothing.
TEST(Origin, InstallSources) {
    const std::string home = "/Users/me/";
    using K = InstallSource::Kind;
    // An unusual location is shown up to the bundle, so ".../Tool.app/Contents/MacOS/Tool" becomes
    // "~/Downloads/Tool.app". Paths in /var/folders are replaced by a phrase instead of being
    // shown.
    const std::pair<const char*, std::optional<InstallSource>> cases[] = {
        {"/Applications/Xcode.app/Contents/MacOS/Xcode", InstallSource{K::xcode, ""}},
        {"/Users/me/Library/Developer/x", InstallSource{K::xcode, ""}},
        {"/usr/local/lib/node_modules/x/cli.js", InstallSource{K::npm, ""}},
        {"/Users/me/.nvm/versions/node", InstallSource{K::npm, ""}},
        {"/opt/homebrew/bin/git", InstallSource{K::homebrew, ""}},
        {"/usr/libexec/x", InstallSource{K::macOS, ""}},
        {"/usr/local/bin/tool", std::nullopt},
        {"/Users/me/Applications/A.app/Contents/MacOS/A", InstallSource{K::app, ""}},
        {"/Users/me/Downloads/Tool.app/Contents/MacOS/Tool", InstallSource::unusual("~/Downloads/Tool.app")},
        {"/Users/me/Downloads/run", InstallSource::unusual("~/Downloads/run")},
        {"/private/tmp/x/run", InstallSource::unusual("/private/tmp/x/run")},
        {"/var/folders/ab/T/run", InstallSource::unusual("a temporary folder")},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(Origin::installSource(path, home), expected) << path;
    // The label names the place, while the installer text says only that the source is unknown.
    EXPECT_EQ(InstallSource::unusual("/tmp/x").label(mac), "Runs from /tmp/x");
    EXPECT_EQ(InstallSource::unusual("/tmp/x").installer(mac), "Unknown (unusual location)");
    // Without a known home, the home rules match nothing (not every path under "/").
    EXPECT_EQ(Origin::installSource("/Downloads/run", ""), std::nullopt);
    EXPECT_EQ(Origin::installSource("/Downloads/run", "/"), std::nullopt);
}

TEST(Origin, ChainsSkipNoiseCollapseRunsAndShorten) {
    const auto map = mapOf({process(1, 0, "/sbin/launchd"), process(10, 1, "/Applications/Terminal.app/Contents/MacOS/Terminal"),
                            process(11, 10, "/usr/bin/login"), process(12, 11, "/bin/zsh"), process(13, 12, "/bin/zsh"),
                            process(14, 13, "/usr/local/bin/node"), process(15, 14, "/bin/sh"),
                            process(16, 15, "/usr/bin/make"), process(17, 16, "/usr/bin/cc")});
    // Five processes lie above pid 14, but launchd and login are skipped and the two zsh in a row
    // become one, which leaves three names.
    EXPECT_EQ(Origin::chain(14, map, 4, {}), (std::vector<std::string>{"Terminal", "zsh", "node"}));
    // Six names remain here: Terminal, zsh, node, sh, make and cc. With a limit of four, the first
    // and the last three are kept and an ellipsis, not counted in the limit, stands for the
    // middle.
    EXPECT_EQ(Origin::chain(17, map, 4, {}), (std::vector<std::string>{"Terminal", "\u2026", "sh", "make", "cc"}));
    // A title given for a pid replaces the program's name in the chain.
    EXPECT_EQ(Origin::chain(14, map, 4, {{14, "Claude Code"}}),
              (std::vector<std::string>{"Terminal", "zsh", "Claude Code"}));
    EXPECT_TRUE(Origin::chain(99, map, 4, {}).empty());
    // A parent loop ends at the first repeated pid.
    const auto loop = mapOf({process(20, 21, "/bin/a"), process(21, 20, "/bin/b")});
    // The walk goes from 20 to 21 and stops when 20 comes up again; without that check it would
    // not end.
    EXPECT_EQ(Origin::lineage(20, loop).size(), 2u);
}

// Three rules apply in turn: the owner's root pid if it is in the list, then the oldest process
// inside the bundle, then the oldest whose parent is outside the list.
TEST(Origin, RootProcessOfAnOwner) {
    Owner owner;
    owner.bundlePath = "/Applications/Mail.app";
    const std::vector<ProcActivity> processes{process(5, 1, "/usr/libexec/helper", 500),
                                              process(6, 1, "/Applications/Mail.app/Contents/MacOS/Mail", 100),
                                              process(7, 6, "/Applications/Mail.app/Contents/MacOS/Mail", 300)};
    // Pid 5 is older still at 500 seconds, but it runs from outside the bundle; 7 beats 6 by 300
    // to 100, although 6 is its parent.
    EXPECT_EQ(Origin::root(owner, processes)->record.pid, 7);  // the oldest program of the bundle
    owner.rootPid = 6;
    // The named root wins even though pid 7 is older.
    EXPECT_EQ(Origin::root(owner, processes)->record.pid, 6);
    owner.rootPid = 99;  // not among them: the bundle rule again
    EXPECT_EQ(Origin::root(owner, processes)->record.pid, 7);
    owner.bundlePath.reset();
    owner.rootPid.reset();
    // Pids 5 and 6 both have launchd as parent, and 5 is the older; 7 is out because its parent 6
    // is in the group.
    EXPECT_EQ(Origin::root(owner, processes)->record.pid, 5);  // the oldest whose parent is outside the group
    // An owner without processes has no root, so callers must handle an absent result.
    EXPECT_EQ(Origin::root(owner, {}), std::nullopt);
}

TEST(Origin, Lines) {
    const auto map = mapOf({process(1, 0, "/sbin/launchd"), process(10, 1, "/Applications/Terminal.app/Contents/MacOS/Terminal"),
                            process(12, 10, "/bin/zsh"), process(14, 12, "/opt/homebrew/bin/node", 720),
                            process(15, 14, "/opt/homebrew/bin/node", 700),
                            process(30, 1, "/Applications/Cursor.app/Contents/MacOS/Cursor"),
                            process(31, 30, "/usr/local/bin/claude", 7200)});
    Owner command;
    command.kind = OwnerKind::command;
    command.name = "node";
    command.rootPid = 14;
    // The age is that of the root process, 720 s or 12 minutes, not the 700 s of its child, which
    // would read 11.
    EXPECT_EQ(Origin::line(command, {map.at(14), map.at(15)}, map, "/Users/me", mac),
              "Terminal \u2192 zsh \u2192 node \u00b7 Homebrew \u00b7 2 processes \u00b7 up 12 min");
    // For an orphan, a fixed phrase takes the place of the parent chain; with a single process the
    // count is left out.
    command.orphaned = true;
    EXPECT_EQ(Origin::line(command, {map.at(14)}, map, "/Users/me", mac),
              "Left running after its terminal closed \u00b7 Homebrew \u00b7 up 12 min");

    Owner agent;
    agent.kind = OwnerKind::agent;
    agent.rootPid = 31;
    agent.project = "/Users/me/code/shop";
    // An agent's line names its project and the app it runs in, found through its parent Cursor,
    // instead of the whole chain.
    EXPECT_EQ(Origin::line(agent, {map.at(31)}, map, "/Users/me", mac),
              "Agent session \u00b7 ~/code/shop \u00b7 in Cursor \u00b7 up 2 h");

    Owner kernel;
    kernel.kind = OwnerKind::kernel;
    // The kernel gets a fixed sentence, so its empty process list does not matter.
    EXPECT_EQ(Origin::line(kernel, {}, map, "/Users/me", mac), "The core of macOS");
    // Pid 61 is not in the map and its parent is launchd, which chains leave out, so the line says
    // what launched it instead.
    EXPECT_EQ(Origin::line(process(61, 1, "/usr/sbin/cupsd", 5).record, map, "/Users/me", mac),
              "Launched by launchd \u00b7 Part of macOS \u00b7 up 5 s");
    {
        const MachineWords words = MachineWords::forLinux();
        EXPECT_EQ(Origin::line(kernel, {}, map, "/Users/me", words), "The core of Linux");
        EXPECT_EQ(Origin::line(map.at(12).record, map, "/Users/me", words),
                  "Terminal \u2192 zsh \u00b7 Part of Linux \u00b7 up 10 s");
        // The kind named macOS means "part of the system", and the words passed in decide which
        // system is named.
        EXPECT_EQ((InstallSource{InstallSource::Kind::macOS, ""}.installer(words)), "Linux");
        // What started a process no parent names is the machine's service manager, not launchd.
        EXPECT_EQ(Origin::line(process(61, 1, "/usr/sbin/cupsd", 5).record, map, "/Users/me", words),
                  "Launched by the service manager \u00b7 Part of Linux \u00b7 up 5 s");
    }
    // With no processes and no special kind there is nothing to tell, and the line is empty.
    Owner empty;
    empty.kind = OwnerKind::other;
    EXPECT_EQ(Origin::line(empty, {}, map, "/Users/me", mac), "");

    Owner app;
    app.kind = OwnerKind::app;
    app.bundlePath = "/Users/me/Tools/Thing.app";
    const auto thing = process(40, 1, "/Users/me/Tools/Thing.app/Contents/MacOS/Thing", 30);
    // The line shows the folder that holds the bundle, not the bundle itself, and "Opened as an
    // app" stands where a command would have its chain.
    EXPECT_EQ(Origin::line(app, {thing}, mapOf({process(1, 0, "/sbin/launchd"), thing}), "/Users/me", mac),
              "Opened as an app \u00b7 ~/Tools \u00b7 up 30 s");

    EXPECT_EQ(Origin::line(map.at(12).record, map, "/Users/me", mac), "Terminal \u2192 zsh \u00b7 Part of macOS \u00b7 up 10 s");
    // An unusual location comes first because it is the most telling part; the launcher follows in
    // lower case.
    EXPECT_EQ(Origin::line(process(50, 1, "/tmp/x/run", 5).record, map, "/Users/me", mac),
              "Runs from /tmp/x/run \u00b7 launched by launchd \u00b7 up 5 s");
    EXPECT_EQ(Origin::simulatorsLine({"iPhone 16", "iPad"}, 1), "From Xcode's Simulator \u00b7 iPhone 16, iPad \u00b7 1 processes");

    // A simulator owner: its device's runtime, else its detail, then the count from two processes on.
    Owner simulator;
    simulator.kind = OwnerKind::simulator;
    simulator.name = "iPhone 16";
    simulator.detail = "iOS 18.1";
    // The runtime differs from the detail above on purpose (18.2 against 18.1), so the expected
    // text proves which one was used.
    simulator.simulator = SimulatorDevice{"0A1B2C3D-0000-0000-0000-000000000000", "iPhone 16", "iOS 18.2"};
    const auto sim = process(60, 1, "/Library/Developer/CoreSimulator/Volumes/iOS/launchd_sim", 90);
    const auto app2 = process(61, 60, "/Users/me/Library/Developer/CoreSimulator/Devices/x/App.app/App", 30);
    // Simulator lines carry no age, although both processes have one.
    EXPECT_EQ(Origin::line(simulator, {sim, app2}, map, "/Users/me", mac),
              "From Xcode's Simulator \u00b7 iOS 18.2 \u00b7 2 processes");
    simulator.simulator.reset();
    // Without a device the detail is used, and a single process adds no count.
    EXPECT_EQ(Origin::line(simulator, {sim}, map, "/Users/me", mac), "From Xcode's Simulator \u00b7 iOS 18.1");
    simulator.detail.reset();
    // With neither device nor detail, that part is dropped without leaving an empty separator.
    EXPECT_EQ(Origin::line(simulator, {sim, app2}, map, "/Users/me", mac), "From Xcode's Simulator \u00b7 2 processes");
}

}  // namespace originTests
