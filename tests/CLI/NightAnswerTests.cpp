/*
 * Checks how recorded nights become the sleep answer, in text and JSON, and where those nights
 * come from. The first tests build nights by hand with night() and culprit() and pass them
 * straight to the formatters, the choice of night or the merge. The last two go the whole way: a
 * shell script stands in for the system's log program, Answers::nights() reads its output together
 * with the store in a temporary directory, and the result is compared or formatted. Times in the
 * text follow the Berlin calendar, while the JSON carries UTC.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "CLI/Answers.h"
#include "Core/Sleep/NightStore.h"
#include "Platform/Linux/LinuxPowerLog.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/FixtureTools.h"
#include "tests/helpers/Fixtures.h"

namespace nightAnswerTests {

using namespace kestrovane;
using kestrovane::testing::TempDir;
using Json = nlohmann::json;

namespace {

const Date base{1'784'000'000.0};  // an evening in July 2026

const Calendar& berlin() {
    static const Calendar c = *Calendar::zone("Europe/Berlin", "en_US");
    return c;
}

// Only "powerd" is listed as part of the system, which is why it gets the "(macOS, normal)" note
// in the culprit lines and Wi-Fi does not. Static, since callers receive a reference.
const SleepLog::SystemExecutables& system() {
    static const SleepLog::SystemExecutables s(std::unordered_set<std::string>{"powerd"}, MachineWords::macOS());
    return s;
}

// A night starting `day` days after the base evening, `hours` long; on battery from `from` to `to` percent.
Night night(int day, double hours, std::optional<std::pair<int, int>> battery = std::nullopt) {
    Night n;
    n.start = base.adding(day * 86400.0);
    n.end = n.start.adding(hours * 3600);
    // Without battery figures the night has no charges and therefore no drop. With them, one
    // reading at each end gives the drop: 90 and 84 make 6 points. The readings leave the power
    // source open; the flag alone says battery.
    if (battery) {
        n.onBattery = true;
        n.charges = {Night::Charge(n.start, battery->first, std::nullopt),
                     Night::Charge(n.end, battery->second, std::nullopt)};
    }
    return n;
}

SleepCulprit culprit(const std::string& name, int64_t wakes, double seconds) {
    SleepCulprit c;
    c.name = name;
    // The kind follows the wake count: a culprit with no wakes is one that held the machine awake,
    // and its line says "held awake" in place of a number of wakes.
    c.kind = wakes > 0 ? SleepCulprit::Kind::network : SleepCulprit::Kind::assertion;
    c.wakes = wakes;
    c.awakeSeconds = seconds;
    return c;
}


}  // namespace

TEST(NightAnswer, ChoosesTheLatestNightOfThreeHours) {
    // The newest night lasts only 40 minutes, so the 9-hour one before it is chosen. When no night
    // reaches three hours, as in the next check, the newest is taken however short: half an hour
    // wins over two hours.
    EXPECT_EQ(Answers::chosenNight({night(0, 8), night(1, 9), night(2, 40.0 / 60)})->start, night(1, 9).start);
    EXPECT_EQ(Answers::chosenNight({night(0, 2), night(1, 1), night(2, 0.5)})->start, night(2, 0.5).start);
    EXPECT_EQ(Answers::chosenNight({}), std::nullopt);
}

TEST(NightAnswer, NoNightAtAll) {
    EXPECT_EQ(Answers::nightText({}, berlin(), system()), "No sleep in the power log yet.");
    EXPECT_EQ(Answers::nightJSON({}, system()), (Json{{"night", nullptr}}));
    EXPECT_EQ(Answers::json(Answers::nightJSON({}, system())), "{\n  \"night\": null\n}");
}

TEST(NightAnswer, BatteryLossWithTheUsual) {
    // 6 points over 7.5 hours against a usual of 0.5 points an hour: (usual 4%).
    const std::vector<Night> nights{night(0, 8, {{90, 86}}), night(1, 8, {{90, 86}}), night(2, 7.5, {{90, 84}})};
    // The earlier nights each lose 4 points in 8 hours, 0.5 an hour. Over 7.5 hours that makes
    // 3.75 points, shown rounded as 4%.
    const auto t = kestrovane::testing::splitLines(Answers::nightText(nights, berlin(), system()));
    const std::string when = berlin().dateShortTime(nights[2].start) + "\u2013" + berlin().shortTime(nights[2].end);
    EXPECT_EQ(t.at(0), "Lost 6% asleep " + when + " (usual 4%).");
    EXPECT_EQ(t.at(1), "Slept 7.5 h, awake in the dark for <1 min over 0 wakes.");
    const Json j = Answers::nightJSON(nights, system());
    EXPECT_EQ(j.size(), 10u);
    EXPECT_EQ(j["drop"], 6);
    EXPECT_DOUBLE_EQ(j["usualDropPerHour"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(j["hours"].get<double>(), 7.5);
    EXPECT_EQ(j["start"], nights[2].start.iso8601());
    // nlohmann::json keeps object keys sorted, so the first one is the first by alphabet, whatever
    // order the fields were added in.
    EXPECT_EQ(j.begin().key(), "awakeSeconds");
}

TEST(NightAnswer, OnPowerShowsNoCostAndNoUsual) {
    Night onPower = night(2, 7);
    // These readings name the power source, unlike those from night(). The JSON still carries the
    // usual loss from the two battery nights, but the text leaves it out because this night has no
    // cost to compare.
    onPower.charges = {Night::Charge(onPower.start, 100, true), Night::Charge(onPower.end, 100, true)};
    const std::vector<Night> nights{night(0, 8, {{90, 86}}), night(1, 8, {{90, 86}}), onPower};
    const auto t = kestrovane::testing::splitLines(Answers::nightText(nights, berlin(), system()));
    EXPECT_TRUE(t.at(0).starts_with("Asleep "));
    EXPECT_TRUE(t.at(0).ends_with(" (on power, so no battery cost).")) << t.at(0);
    const Json j = Answers::nightJSON(nights, system());
    EXPECT_TRUE(j["drop"].is_null());
    EXPECT_DOUBLE_EQ(j["usualDropPerHour"].get<double>(), 0.5);
}

// A night without a drop is "on power" only when a reading said so.
TEST(NightAnswer, WithoutADropSaysOnlyWhatTheLogTells) {
    struct Case {
        bool onBattery;
        std::vector<std::optional<bool>> power;  // one reading of 80% each
        const char* ending;
    };
    // One reading that says "on power" is enough, even after one that does not know its source. If
    // no reading says so, the ending admits that the source was not logged, unless the night
    // itself is marked as on battery.
    const Case cases[] = {
        {false, {true}, " (on power, so no battery cost)."},
        {false, {std::nullopt, true}, " (on power, so no battery cost)."},
        {false, {}, " (power source not logged)."},               // no battery figures at all
        {false, {std::nullopt}, " (power source not logged)."},
        {true, {false}, " (on battery, charge not logged)."},     // one reading on battery gives no drop
        {true, {}, " (on battery, charge not logged)."},
    };
    for (const auto& c : cases) {
        Night n = night(0, 8);
        n.onBattery = c.onBattery;
        for (const auto& p : c.power) n.charges.emplace_back(n.start, 80, p);
        // Makes sure each case really has no drop; otherwise the first line would be the "Lost"
        // one and the endings would not be tested.
        ASSERT_FALSE(n.drop());
        const auto t = kestrovane::testing::splitLines(Answers::nightText({n}, berlin(), system()));
        const std::string when = berlin().dateShortTime(n.start) + "\u2013" + berlin().shortTime(n.end);
        EXPECT_EQ(t.at(0), "Asleep " + when + c.ending) << c.ending;
    }
}

TEST(NightAnswer, CulpritLines) {
    Night n = night(0, 8);
    Night::Wake wake;
    wake.at = n.start.adding(3600);
    wake.seconds = 90;
    wake.culprit = "Wi-Fi";
    n.wakes = {wake};
    // Culprits are shown in the order given, not sorted by wakes: powerd with 1 stays ahead of
    // Wi-Fi with 3. Seconds are rounded to minutes, so 90 gives 2 min and 3000 gives 50 min. The
    // summary line counts the single entry in n.wakes, not the wakes of the culprits.
    n.culprits = {culprit("powerd", 1, 90), culprit("Wi-Fi", 3, 3000), culprit("Music", 0, 600)};
    for (int i = 0; i < 6; ++i) n.culprits.push_back(culprit("extra" + std::to_string(i), 2, 60));
    n.culprits.push_back(culprit("evil\x1b[2J\nname", 2, 60));
    const auto t = kestrovane::testing::splitLines(Answers::nightText({n}, berlin(), system()));
    EXPECT_EQ(t.at(1), "Slept 8.0 h, awake in the dark for 2 min over 1 wakes.");
    ASSERT_EQ(t.size(), 8u);  // two lines, then the first 6 of 10 culprits
    EXPECT_EQ(t.at(2), "  1 wake     2 min     powerd  (macOS, normal)");
    EXPECT_EQ(t.at(3), "  3 wakes    50 min    Wi-Fi");
    EXPECT_EQ(t.at(4), "  held awake 10 min    Music");
    const Json j = Answers::nightJSON({n}, system());
    // The limit of six applies to the text only; the JSON keeps all ten, including the last, whose
    // name holds control characters.
    ASSERT_EQ(j["culprits"].size(), 10u);
    EXPECT_EQ(j["culprits"][0], (Json{{"name", "powerd"}, {"kind", "network"}, {"wakes", 1}, {"awakeSeconds", 90.0},
                                      {"macOS", true}, {"detail", nullptr}}));
    EXPECT_EQ(j["wakes"], 1);
    EXPECT_TRUE(Json::parse(Answers::json(j), nullptr, false).is_object());
}

TEST(NightAnswer, FreshNightsWinOverStoredOnes) {
    Night stored = night(1, 8);
    stored.culprits = {culprit("stored", 1, 10)};
    Night storedTwin = stored;
    storedTwin.culprits = {culprit("second", 1, 10)};
    Night fresh = night(1, 8);
    fresh.culprits = {culprit("fresh", 1, 10)};
    // Nights with the same start are one night. Five go in and three come out, ordered by start:
    // the fresh night replaces both stored twins, and without a fresh one the first twin is kept,
    // as the last check shows.
    const auto merged = Answers::mergedNights({night(2, 5), stored, storedTwin}, {fresh, night(0, 4)});
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0].start, night(0, 4).start);
    EXPECT_EQ(merged[1].culprits.at(0).name, "fresh");
    EXPECT_EQ(merged[2].start, night(2, 5).start);
    EXPECT_EQ(Answers::mergedNights({stored, storedTwin}, {}).at(0).culprits.at(0).name, "stored");
}

namespace {

using kestrovane::testing::FixturePlatform;

std::string logLine(const std::string& stamp, const std::string& kind, const std::string& message) {
    std::string k = kind;
    // Pads the kind to a fixed 24-character column before the tab; a longer kind would be cut.
    k.resize(24, ' ');
    return stamp + " " + k + "\t" + message + "\t\n";
}

}  // namespace

TEST(NightAnswer, NightsFromTheLogAndTheStore) {
    TempDir dir;
    FixturePlatform platform;
    // Neither a log program nor a file: no nights.
    EXPECT_TRUE(Answers::nights(platform, dir.path()).empty());

    // A stored night only: answered from the store.
    Night stored = night(-3, 8);
    stored.culprits = {culprit("stored", 1, 10)};
    NightStore(NightStore::defaultURL(dir.path())).merge({stored}, stored.end);
    ASSERT_EQ(Answers::nights(platform, dir.path()).size(), 1u);

    // A log program at the tool's path adds its night.
    const std::string log =
        logLine("2024-03-10 01:00:00 +0000", "Sleep",
                "Entering Sleep state due to 'Software Sleep pid=1':Using AC (Charge:100%)") +
        logLine("2024-03-10 02:00:00 +0000", "DarkWake", "due to wifibt 4 secs") +
        logLine("2024-03-10 07:00:00 +0000", "Wake",
                "Wake from Deep Idle [CDNVA] : due to UserActivity Assertion Using AC (Charge:100%)");
    dir.write("log.txt", log);
    // The script answers only to the arguments "-g log" and exits with 2 otherwise, so a changed
    // command line would lose the night and fail the count below.
    const auto script = dir.write("pmset", "#!/bin/sh\n[ \"$1 $2\" = \"-g log\" ] || exit 2\ncat '" +
                                               (dir.path() / "log.txt").string() + "'\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    platform.fixtureTools.where["/usr/bin/pmset"] = script.string();
    const auto nights = Answers::nights(platform, dir.path());
    ASSERT_EQ(nights.size(), 2u);
    EXPECT_EQ(nights[0].start, Date{1'710'032'400.0});  // sorted by start: the log's night of 2024 first
    // The stored night, three days before the base evening, is later than the log's and comes back
    // unchanged from the store.
    EXPECT_EQ(nights[1], NightStore(NightStore::defaultURL(dir.path())).load().at(0));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nights.json.unreadable"));
}

// Linux: a fixture journal and UPower's charge history, read through a stand-in journalctl, make the night that
// the answer tells.
TEST(NightAnswer, ALinuxNightFromTheJournalAndUPower) {
    const auto fixture = kestrovane::testing::fixturesDir() / "sleep" / "linux";
    TempDir dir;
    const auto script = dir.write("journalctl", "#!/bin/sh\n[ \"$1\" = \"--output=json\" ] || exit 2\ncat '" +
                                                    (fixture / "journal.json").string() + "'\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    // Member order matters: linuxLog is built from roots, so roots must be declared first. The
    // tools and clock belong to the base class and exist before either. The tool path added
    // further down reaches linuxLog although it was built earlier.
    struct LinuxLogPlatform : FixturePlatform {
        LinuxRoots roots;
        LinuxPowerLog linuxLog{fixtureTools, clockFake, roots};
        explicit LinuxLogPlatform(LinuxRoots r) : roots(std::move(r)) {}
        PowerLogSource& powerLog() override { return linuxLog; }
    } platform(LinuxRoots::under(fixture.string()));
    // No journal: no night.
    EXPECT_EQ(Answers::nightText(Answers::nights(platform, dir.path()), berlin(), system()),
              "No sleep in the power log yet.");

    platform.fixtureTools.where["/usr/bin/journalctl"] = script.string();
    const auto nights = Answers::nights(platform, dir.path());
    ASSERT_EQ(nights.size(), 3u);
    const Night& last = nights.back();
    const auto t = kestrovane::testing::splitLines(Answers::nightText(nights, berlin(), system()));
    const std::string when = berlin().dateShortTime(last.start) + "\u2013" + berlin().shortTime(last.end);
    // The line ends right after the times: no usual loss is given for this night.
    EXPECT_EQ(t.at(0), "Lost 6% asleep " + when + ".");
    // The interrupt that woke it is the cause of the full wake that ended the night, not a dark wake.
    EXPECT_EQ(t.at(1), "Slept 8.2 h, awake in the dark for <1 min over 0 wakes.");
    EXPECT_EQ(t.at(2), "  1 wake     <1 min    Other hardware  (macOS, normal)");
    const Json j = Answers::nightJSON(nights, system());
    // From 22:30 to 06:45 is 8.25 hours, which the text above shows as 8.2 h.
    EXPECT_EQ(j["start"], "2027-01-14T22:30:00Z");
    EXPECT_EQ(j["end"], "2027-01-15T06:45:00Z");
    EXPECT_EQ(j["onBattery"], true);
    EXPECT_EQ(j["drop"], 6);
    EXPECT_EQ(j["culprits"][0]["detail"], "IRQ 9");
}

}  // namespace nightAnswerTests
