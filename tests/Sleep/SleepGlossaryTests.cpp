/*
 * Checks how a name from a night's sleep record is judged to belong to the system or to an app,
 * and which sentences describe it. SleepLog::isMacOS draws on a fixed table, on encyclopedia
 * entries and on the names found in the system folders. SleepGlossary::entry picks a title and
 * description for the name, and didTonight tells what the culprit did, with purpose turning its
 * detail into plain words. SystemExecutables carries both the folder names and the MachineWords
 * through these calls, so the same functions speak of a Mac or a Linux computer. The tests fill it
 * from the folders of a FakeTools or from a ready-made set of names.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Core/Sleep/SleepGlossary.h"
#include "Core/Sleep/SleepLog.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace sleepGlossaryTests {

using namespace kestrovane;

const MachineWords mac = MachineWords::macOS();
using kestrovane::testing::TempDir;

namespace {
// The two fallback descriptions are compared whole, so rewording either in the glossary means
// changing it here too.
const std::string builtIn = "A built-in part of macOS. Apple doesn't document it, but it ships with every Mac.";
const std::string installed = "Not part of macOS: an app you installed, or one of its helpers.";

// Takes the detail after the wakes, unlike SleepCulprit itself, so that cases without a detail or
// awake time can leave both out.
SleepCulprit culprit(std::string name, SleepCulprit::Kind kind, int64_t wakes, std::optional<std::string> detail = {},
                     double awake = 0) {
    return SleepCulprit{std::move(name), kind, std::move(detail), wakes, awake};
}
}  // namespace

TEST(SleepLogMacOS, KnownNamesNeedNoDiskAndMatchExactly) {
    kestrovane::testing::FakeTools tools;
    // This folder yields no names, so each name accepted below is known without a directory
    // listing.
    tools.folders = {"/nonexistent-folder/"};
    const SleepLog::SystemExecutables system(tools, mac);
    for (std::string name : {"Notification", "Scheduled maintenance", "Wi-Fi or Bluetooth", "powerd", "mds_stores"})
        EXPECT_TRUE(SleepLog::isMacOS(name, system)) << name;
    // The sizes pin both tables: a name added or removed there needs its count changed here.
    EXPECT_EQ(SleepLog::macOS().size(), 39u);
    EXPECT_EQ(SleepLog::keepsAwake().size(), 5u);
    EXPECT_FALSE(SleepLog::isMacOS("Powerd", system));
    // An encyclopedia entry of the system category counts (exact or by prefix); one of another category does not.
    EXPECT_TRUE(SleepLog::isMacOS("launchd", system));
    EXPECT_TRUE(SleepLog::isMacOS("com.apple.fixtured", system));
    EXPECT_FALSE(SleepLog::isMacOS("logioptionsplus_agent", system));
    EXPECT_FALSE(SleepLog::isMacOS("git", system));
}

TEST(SleepLogMacOS, ProgramsInTheSystemFoldersCountByNameAppBundlesWithoutTheirEnding) {
    // Writing a file also creates the folders above it. So CoreServices holds two entries, both
    // directories: "Fixture Finder.app", which loses its ending, and "nested", which counts under
    // its own name although the tool inside it does not.
    TempDir dir;
    dir.write("libexec/nightwatchd", "");
    dir.write("sbin/fixture-helper", "");
    dir.write("CoreServices/Fixture Finder.app/Contents/Info.plist", "");
    dir.write("CoreServices/nested/deeper-tool", "");
    kestrovane::testing::FakeTools tools;
    // A folder that cannot be listed adds nothing and does not keep the others out.
    tools.folders = {(dir.path() / "libexec").string() + "/", (dir.path() / "missing").string() + "/",
                     (dir.path() / "sbin").string() + "/", (dir.path() / "CoreServices").string() + "/"};
    const auto names = SleepLog::systemExecutables(tools);
    // Comparing whole sets also catches extra names, such as "Contents" or "deeper-tool", and
    // leaves the order of listing open.
    EXPECT_EQ(names, (std::unordered_set<std::string>{"nightwatchd", "fixture-helper", "Fixture Finder", "nested"}));

    // This object does its own reading, apart from the direct call above. The lookups that follow
    // must stay ahead of the write of "later": they make sure the folders have been read by then.
    const SleepLog::SystemExecutables system(tools, mac);
    EXPECT_TRUE(SleepLog::isMacOS("nightwatchd", system));
    EXPECT_TRUE(SleepLog::isMacOS("Fixture Finder", system));
    EXPECT_FALSE(SleepLog::isMacOS("Fixture Finder.app", system));
    EXPECT_FALSE(SleepLog::isMacOS("deeper-tool", system));  // not listed recursively
    // Read once, then kept: programs installed later are not seen by this instance.
    dir.write("libexec/later", "");
    EXPECT_FALSE(SleepLog::isMacOS("later", system));
}

TEST(SleepLogMacOS, TheFoldersAreReadOnceEvenFromManyThreads) {
    TempDir dir;
    dir.write("bin/x", "");
    kestrovane::testing::FakeTools tools;
    tools.folders = {(dir.path() / "bin").string() + "/"};
    const SleepLog::SystemExecutables system(tools, mac);
    std::vector<std::thread> threads;
    // Atomic because eight threads add to it at once. Each adds 1 only if it finds "x", so a total
    // of 8 means that no thread got its answer from a set still empty or half filled.
    std::atomic<int> yes{0};
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { yes += SleepLog::isMacOS("x", system) ? 1 : 0; });
    // The threads use the counter and the shared lookup by reference, so they must end before
    // either goes out of scope; destroying a thread that is still joinable would also terminate
    // the program.
    for (auto& t : threads) t.join();
    EXPECT_EQ(yes.load(), 8);
}

TEST(SleepGlossary, EntriesComeFromTheTableTheEncyclopediaOrTheTest) {
    // Built from a ready-made set, so "fixture-daemon" is a system name here without any folder
    // holding it.
    const SleepLog::SystemExecutables system(std::unordered_set<std::string>{"fixture-daemon"}, mac);
    EXPECT_EQ(SleepGlossary::entries().size(), 41u);
    EXPECT_EQ(SleepGlossary::entry("mds_stores", system).title, "Spotlight");
    EXPECT_EQ(SleepGlossary::entry("Notification", system).title, "Hardware wake");
    EXPECT_EQ(SleepGlossary::entry("cloudtelemetryd", system).what,
              "Sends Apple anonymous reports on how iCloud is working: small uploads. “Share iCloud Analytics” in "
              "Privacy & Security › Analytics turns it off.");
    // The encyclopedia describes it on its own.
    EXPECT_EQ(SleepGlossary::entry("launchd", system).title, "launchd (process starter)");
    // An app from elsewhere can have a description of its own: isMacOS rejects this name, yet it
    // does not get the "installed" text.
    EXPECT_EQ(SleepGlossary::entry("logioptionsplus_agent", system).title, "Logitech Options+");
    // A family entry (group false) or the generic background-service entry falls through to the last rule.
    EXPECT_EQ(SleepGlossary::entry("git", system), (SleepGlossary::Entry{"git", installed}));
    // The last rule keeps the raw name as the title and lets isMacOS choose the text: this name
    // passes by its prefix, the next by the set, and "SomeApp Helper" by neither.
    EXPECT_EQ(SleepGlossary::entry("com.apple.fixtured", system), (SleepGlossary::Entry{"com.apple.fixtured", builtIn}));
    EXPECT_EQ(SleepGlossary::entry("fixture-daemon", system), (SleepGlossary::Entry{"fixture-daemon", builtIn}));
    EXPECT_EQ(SleepGlossary::entry("SomeApp Helper", system), (SleepGlossary::Entry{"SomeApp Helper", installed}));
}

TEST(SleepGlossary, PurposeTakesTheFirstMatchingRowInAnyLetterCase) {
    struct Case {
        std::optional<std::string> detail;
        std::optional<std::string> purpose;
    };
    // Row order matters for "powernap maintenance": a row matching plain "maintenance" placed
    // ahead of the Power Nap one would win instead. An absent detail, an empty one and one without
    // a known word all give no purpose.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"nothing known here", std::nullopt},
        {"photo backup", "a Time Machine backup"},
        {"com.apple.metadata.spotlight", "updating the Spotlight index"},
        {"Spotlight", "updating the Spotlight index"},
        {"com.apple.BACKUPD", "a Time Machine backup"},
        {"com.apple.NSURLSessionTask.x", "finishing a download or upload"},
        {"courier.push.apple.com", "staying connected to Apple's push service"},
        {"SMC.SysState", "a hardware wake event"},
        {"powernap maintenance", "Power Nap: checking mail, calendars and iCloud"},
        // The Kelvin sign lower-cases to k.
        {"cloud\u212Ait sync", "syncing with iCloud"},
    };
    for (const Case& c : cases) EXPECT_EQ(SleepGlossary::purpose(c.detail), c.purpose) << c.detail.value_or("(none)");
}

TEST(SleepGlossary, WhatEachCulpritDidTonight) {
    // With an empty set, only the tables and the encyclopedia can make a name a system one, as
    // they do for powerd and dasd but not for "SomeApp Helper".
    const SleepLog::SystemExecutables system(std::unordered_set<std::string>{}, mac);
    using K = SleepCulprit::Kind;
    // The purpose follows a colon when the detail has one; without it, as for dasd below, the
    // sentence ends after the timer.
    EXPECT_EQ(SleepGlossary::didTonight(culprit("powerd", K::scheduled, 2, "com.apple.maintenance.x"), system),
              "Woke the Mac 2 times on a timer macOS set: routine upkeep.");
    EXPECT_EQ(SleepGlossary::didTonight(culprit("dasd", K::scheduled, 1), system),
              "Woke the Mac once on a timer macOS set.");
    EXPECT_EQ(SleepGlossary::didTonight(culprit("SomeApp Helper", K::scheduled, 1), system),
              "Asked macOS to wake the Mac once.");
    EXPECT_EQ(SleepGlossary::didTonight(culprit("SomeApp Helper", K::scheduled, 3, "backup"), system),
              "Asked macOS to wake the Mac 3 times: a Time Machine backup.");
    EXPECT_EQ(SleepGlossary::didTonight(culprit("Wi-Fi or Bluetooth", K::network, 1), system),
              "Woke the Mac once. Each was a few seconds to answer the network, then back to sleep.");
    // 330 s is 5.5 minutes and reads as 6 min, while the 45 s of the next case stay in seconds. A
    // detail without a known purpose drops the "while" part instead of showing the raw text.
    EXPECT_EQ(SleepGlossary::didTonight(culprit("someagent", K::assertion, 0, "nothing known", 330), system),
              "Didn't wake the Mac. Once it was awake, it kept it from going back to sleep, for 6 min in all.");
    EXPECT_EQ(SleepGlossary::didTonight(culprit("backupd", K::assertion, 0, "com.apple.backupd", 45), system),
              "Didn't wake the Mac. Once it was awake, it kept it from going back to sleep while a Time Machine "
              "backup, for 45 s in all.");
    // Only a count of 1 reads "once"; zero takes the plural form.
    EXPECT_EQ(SleepGlossary::didTonight(culprit("Notification", K::other, 0), system), "Woke the Mac 0 times.");
    EXPECT_EQ(SleepGlossary::didTonight(culprit("Notification", K::other, 1), system), "Woke the Mac once.");
}

TEST(SleepGlossary, LinuxWords) {
    const MachineWords words = MachineWords::forLinux();
    // The words travel inside this object, so the calls below take the same arguments as on a Mac.
    const SleepLog::SystemExecutables system(std::unordered_set<std::string>{"fixture-daemon"}, words);
    // The Linux text is a sentence of its own, not the Mac one with the system's name swapped.
    EXPECT_EQ(SleepGlossary::entry("fixture-daemon", system).what,
              "A built-in part of Linux: it came with the system, not with an app.");
    EXPECT_EQ(SleepGlossary::entry("SomeApp Helper", system).what,
              "Not part of Linux: an app you installed, or one of its helpers.");
    using K = SleepCulprit::Kind;
    EXPECT_EQ(SleepGlossary::didTonight(culprit("fixture-daemon", K::scheduled, 2), system),
              "Woke the computer 2 times on a timer Linux set.");
    EXPECT_EQ(SleepGlossary::didTonight(culprit("SomeApp Helper", K::scheduled, 1), system),
              "Asked Linux to wake the computer once.");
    EXPECT_EQ(SleepGlossary::didTonight(culprit("eth0", K::network, 1), system),
              "Woke the computer once. Each was a few seconds to answer the network, then back to sleep.");
    EXPECT_EQ(SleepGlossary::didTonight(culprit("someagent", K::assertion, 0, "nothing known", 330), system),
              "Didn't wake the computer. Once it was awake, it kept it from going back to sleep, for 6 min in all.");
    EXPECT_EQ(SleepGlossary::didTonight(culprit("rtc", K::other, 1), system), "Woke the computer once.");
    // The rows written for a Mac speak in the computer's words.
    EXPECT_EQ(SleepGlossary::entry("Notification", system).what,
              "The computer's power chip woke it: an incoming notification, a connected device or the lid sensor. "
              "Linux doesn't log which.");
    EXPECT_EQ(SleepGlossary::entry("Scheduled maintenance", system).what, "Linux woke itself on a timer for routine upkeep.");
}

// What ended a full wake, where the log names it: parts of the machine, in its words.
TEST(SleepGlossary, WhatEndedAFullWake) {
    const SleepLog::SystemExecutables system(std::unordered_set<std::string>{}, MachineWords::forLinux());
    EXPECT_EQ(SleepGlossary::entry("Lid", system), (SleepGlossary::Entry{"Lid", "Opening the lid woke the computer."}));
    EXPECT_EQ(SleepGlossary::entry("Other hardware", system).title, "Hardware wake");
    // Despite its name, isMacOS also accepts parts of a Linux computer, and matches them by exact
    // letter case.
    EXPECT_TRUE(SleepLog::isMacOS("Power button", system));
    EXPECT_FALSE(SleepLog::isMacOS("power button", system));
    using K = SleepCulprit::Kind;
    // The kind alone does not bring the sentence about answering the network: "eth0" gets it
    // above, this name does not. The device address has no known purpose and is left out.
    EXPECT_EQ(SleepGlossary::didTonight(culprit("Network card", K::network, 1, "0000:02:00.0"), system),
              "Woke the computer once.");
    // "Timer" counts as part of the system, so Linux set the timer; an app's name would read
    // "Asked Linux to wake the computer". "rtc0" adds no purpose.
    EXPECT_EQ(SleepGlossary::didTonight(culprit("Timer", K::scheduled, 2, "rtc0"), system),
              "Woke the computer 2 times on a timer Linux set.");
}

}  // namespace sleepGlossaryTests
