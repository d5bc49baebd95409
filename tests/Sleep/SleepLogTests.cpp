#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "Core/Sleep/SleepLog.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/FixtureTools.h"
#include "tests/helpers/Fixtures.h"

namespace sleepLogTests {

using namespace kestrovane;
using kestrovane::testing::TempDir;

namespace {

// 2024-03-10 in UTC, the day most lines below are stamped with (zone +0000 unless said otherwise).
constexpr double day = 1'710'028'800.0;

double utc(int hour, int minute = 0, int second = 0) { return day + hour * 3600 + minute * 60 + second; }

// One log line in the layout the power-management log writes: time stamp, the kind padded to a column, a TAB,
// then the message and more TAB-separated fields.
std::string line(const std::string& stamp, const std::string& kind, const std::string& message) {
    std::string k = kind;
    k.resize(std::max<size_t>(k.size(), 24), ' ');
    return stamp + " " + k + "\t" + message + "\t\n";
}

std::string at(int hour, int minute = 0, int second = 0, const std::string& zone = "+0000") {
    char buf[64];
    std::snprintf(buf, sizeof buf, "2024-03-10 %02d:%02d:%02d %s", hour, minute, second, zone.c_str());
    return buf;
}

std::string sleepLine(const std::string& stamp, const std::string& message = "Entering Sleep state due to 'Software Sleep pid=1':Using AC (Charge:100%)") {
    return line(stamp, "Sleep", message);
}
std::string wakeLine(const std::string& stamp, const std::string& message = "Wake from Deep Idle [CDNVA] : due to UserActivity Assertion Using AC (Charge:100%)") {
    return line(stamp, "Wake", message);
}
std::string darkWakeLine(const std::string& stamp, const std::string& message) {
    return line(stamp, "DarkWake", message);
}

std::vector<Night> parse(const std::string& log, double minHours = 0) { return SleepLog::nights(log, minHours); }

}  // namespace

TEST(SleepLogParser, SkipsLinesThatDoNotFitTheLayout) {
    const std::string night = sleepLine(at(1)) + wakeLine(at(7));
    ASSERT_EQ(parse(night).size(), 1u);
    // Each of these, put in place of the sleep line, leaves no night.
    const std::string spoiled[] = {
        std::string("2024-03-10 01:00:00 +0000 Sleep\t").substr(0, 27) + "\n",  // 27 bytes
        "x" + sleepLine(at(1)).substr(1),                                          // starts with a letter
        at(1) + " Sleep                   Entering Sleep state\n",                // no TAB after the kind
        line(at(1), "Sleep Services", "Entering Sleep state"),                    // another kind
        line("2024/03/10 01:00:00 +0000", "Sleep", "x"),                          // byte 4 is no dash
        line("2024-03-10 01:0a:00 +0000", "Sleep", "x"),                          // a letter among the digits
    };
    for (const std::string& s : spoiled) EXPECT_TRUE(parse(s + wakeLine(at(7))).empty()) << s;
}

TEST(SleepLogParser, ReadsTimeZonesAndRollsFieldsOverAsTimegmDoes) {
    auto startOf = [](const std::string& stamp) {
        auto nights = parse(sleepLine(stamp) + wakeLine("2024-03-12 00:00:00 +0000"));
        return nights.empty() ? std::nan("") : nights[0].start.secondsSince1970;
    };
    // 02:15 at -0800 is 10:15 UTC; at +0530 it is 20:45 UTC the day before.
    EXPECT_EQ(startOf("2024-03-10 02:15:00 -0800"), utc(10, 15));
    EXPECT_EQ(startOf("2024-03-10 02:15:00 +0530"), utc(2, 15) - 5.5 * 3600);
    EXPECT_EQ(startOf("2024-03-09 20:45:00 +0000"), utc(2, 15) - 5.5 * 3600);
    // Any byte but "-" means east; separators other than the dash at byte 4 are not examined.
    EXPECT_EQ(startOf("2024-03.10 02x15y00 ~0100"), utc(1, 15));
    // Month 13 is January of the next year; day 0 the last day of the month before.
    EXPECT_EQ(startOf("2023-13-10 00:00:00 +0000"), startOf("2024-01-10 00:00:00 +0000"));
    EXPECT_EQ(startOf("2024-03-00 00:00:00 +0000"), startOf("2024-02-29 00:00:00 +0000"));
}

TEST(SleepLogParser, ASleepSoonAfterAFullWakeReopensTheNight) {
    const std::string first = sleepLine(at(0, 0)) + wakeLine(at(7, 0));
    // Back to sleep after 300 s: one night from the first sleep to the last wake.
    auto nights = parse(first + sleepLine(at(7, 5)) + wakeLine(at(7, 40)));
    ASSERT_EQ(nights.size(), 1u);
    EXPECT_EQ(nights[0].start.secondsSince1970, utc(0));
    EXPECT_EQ(nights[0].end.secondsSince1970, utc(7, 40));
    // After exactly 600 s: two nights.
    nights = parse(first + sleepLine(at(7, 10)) + wakeLine(at(7, 40)));
    ASSERT_EQ(nights.size(), 2u);
    EXPECT_EQ(nights[1].start.secondsSince1970, utc(7, 10));
    // A sleep stamped before the last wake also continues the night.
    EXPECT_EQ(parse(first + sleepLine(at(6, 0)) + wakeLine(at(7, 40))).size(), 1u);
    // A reopened night that never wakes again is not returned, its earlier part included.
    EXPECT_TRUE(parse(first + sleepLine(at(7, 5))).empty());
}

TEST(SleepLogParser, IgnoresWakesOutsideANightAndKeepsOnlyClosedNights) {
    const std::string log = darkWakeLine(at(0), "DarkWake from Deep Idle [CDN] : due to EC.RTC (Alarm)/ 45 secs") +
                            wakeLine(at(0, 10)) + sleepLine(at(1)) + wakeLine(at(7)) + wakeLine(at(7, 30)) +
                            sleepLine(at(23));
    const auto nights = parse(log);
    ASSERT_EQ(nights.size(), 1u);
    EXPECT_EQ(nights[0].start.secondsSince1970, utc(1));
    EXPECT_EQ(nights[0].end.secondsSince1970, utc(7));
    EXPECT_TRUE(nights[0].wakes.empty());
    // The minimum length is applied to what finish returns.
    EXPECT_EQ(parse(log, 6.0).size(), 1u);
    EXPECT_TRUE(parse(log, 6.01).empty());
}

TEST(SleepLogParser, AScheduledDarkWakeOnBatteryWithItsChargeAndDuration) {
    const std::string log =
        sleepLine(at(1), "Entering Sleep state due to 'Idle Sleep':TCPKeepAlive=active Using Batt (Charge:70%) 2 secs") +
        darkWakeLine(at(2), "DarkWake to FullWake from Deep Idle [CDNVA] : due to NUB.SPMI0.SW3 RTC (ALARM)/ Using BATT (Charge:63%) 45 secs") +
        sleepLine(at(3)) + wakeLine(at(7));
    const auto nights = parse(log);
    ASSERT_EQ(nights.size(), 1u);
    const Night& n = nights[0];
    EXPECT_TRUE(n.onBattery);
    ASSERT_EQ(n.wakes.size(), 1u);
    EXPECT_EQ(n.wakes[0].culprit, "Scheduled maintenance");
    EXPECT_EQ(n.wakes[0].kind, SleepCulprit::Kind::scheduled);
    EXPECT_FALSE(n.wakes[0].detail);
    EXPECT_EQ(n.wakes[0].seconds, 45);
    ASSERT_EQ(n.charges.size(), 4u);
    EXPECT_EQ(n.charges[0], Night::Charge(Date{utc(1)}, 70, false));
    EXPECT_EQ(n.charges[1], Night::Charge(Date{utc(2)}, 63, false));
    EXPECT_EQ(n.charges[2].onAC, true);
    ASSERT_EQ(n.culprits.size(), 1u);
    EXPECT_EQ(n.culprits[0], (SleepCulprit{"Scheduled maintenance", SleepCulprit::Kind::scheduled, std::nullopt, 1, 45}));
}

TEST(SleepLogParser, ChargeReadingsNeedDigitsRightAfterTheMarker) {
    auto charges = [](const std::string& message) {
        auto nights = parse(sleepLine(at(1), message) + wakeLine(at(7), "Wake"));
        return nights.empty() ? std::vector<Night::Charge>{} : nights[0].charges;
    };
    EXPECT_EQ(charges("x (Charge:63%)").size(), 1u);
    EXPECT_TRUE(charges("x (Charge: 63%)").empty());
    EXPECT_TRUE(charges("x (Charge:-63%)").empty());
    EXPECT_TRUE(charges("x (Charge:+63%)").empty());
    EXPECT_TRUE(charges("x (charge:63%)").empty());
    EXPECT_TRUE(charges("x (Charge:99999999999999999999%)").empty());  // beyond a 64-bit integer
    EXPECT_TRUE(charges("x (Charge:6\u0663%)").empty());                // an Arabic-Indic digit in the run
    EXPECT_EQ(charges("x (Charge:9223372036854775807%)").at(0).percent, 9223372036854775807);
    // The power source of the line goes with the reading; a line that names none leaves it absent.
    EXPECT_EQ(charges("Using AC (Charge:80%)").at(0).onAC, true);
    EXPECT_EQ(charges("using batt (Charge:80%)").at(0).onAC, false);
    EXPECT_EQ(charges("(Charge:80%)").at(0).onAC, std::nullopt);
}

TEST(SleepLogParser, WakeRequestsNameTheScheduledWakes) {
    const std::string requests =
        line(at(0, 30), "Wake Requests",
             "[process=mDNSResponder request=Maintenance deltaSecs=7200 wakeAt=2024-03-10 02:30:00] "
             "[*process=powerd request=SleepService deltaSecs=5000 wakeAt=2024-03-10 01:53:20 info=\"wake.timer\"]");
    const std::string cleared = line(at(3, 30), "Wake Requests", "[process=dasd request=Maintenance]");
    const std::string log = requests + sleepLine(at(1)) +
                            darkWakeLine(at(2), "DarkWake from Deep Idle [CDN] : due to SMC.OutboxNotEmpty rtc/Maintenance 10 secs") +
                            sleepLine(at(2, 1)) + cleared + darkWakeLine(at(4), "DarkWake : due to RTC/Maintenance 5 secs") +
                            sleepLine(at(4, 1)) + wakeLine(at(7));
    const auto nights = parse(log);
    ASSERT_EQ(nights.size(), 1u);
    ASSERT_EQ(nights[0].wakes.size(), 2u);
    EXPECT_EQ(nights[0].wakes[0].culprit, "powerd");
    EXPECT_EQ(nights[0].wakes[0].detail, "wake.timer");
    EXPECT_EQ(nights[0].wakes[1].culprit, "Scheduled maintenance");
    EXPECT_FALSE(nights[0].wakes[1].detail);
}

TEST(SleepLogParser, ClassifiesWakeReasons) {
    struct Case {
        std::string message;
        std::string culprit;
        SleepCulprit::Kind kind;
        std::optional<std::string> detail;
    };
    const Case cases[] = {
        {"DarkWake : due to WiFiBT/Network", "Wi-Fi or Bluetooth", SleepCulprit::Kind::network, std::nullopt},
        {"DarkWake : due to ARPT/WLAN maintenance", "Scheduled maintenance", SleepCulprit::Kind::scheduled, std::nullopt},
        {"DarkWake : due to BLUETOOTH", "Wi-Fi or Bluetooth", SleepCulprit::Kind::network, std::nullopt},
        // Other hardware: the reason up to the first capital U, trimmed.
        {"DarkWake : due to  EC.LidOpen/Lid Open Using AC (Charge:90%)", "Notification", SleepCulprit::Kind::other,
         "EC.LidOpen/Lid Open"},
        {"DarkWake : due to NUB.SPMISw3IRQ", "Notification", SleepCulprit::Kind::other, "N"},
        // Without "due to " the whole message is the reason.
        {"DarkWake from Standby [CDN] : smc.sysstate", "Notification", SleepCulprit::Kind::other,
         "DarkWake from Standby [CDN] : smc.sysstate"},
        // Letter case folded beyond ASCII: the Kelvin sign lowercases to k; a dotted capital I lowercases to i and a
        // combining dot, so "RTC/" spelled with a Turkish capital does not read as rtc/.
        {"DarkWake : due to NETWOR\u212A \u00e9", "Wi-Fi or Bluetooth", SleepCulprit::Kind::network, std::nullopt},
        {"DarkWake : due to MA\u0130NTENANCE \u00e9", "Notification", SleepCulprit::Kind::other,
         "MA\u0130NTENANCE \u00e9"},
        {"DarkWake : due to Rtc (Alarm) \u00e9", "Scheduled maintenance", SleepCulprit::Kind::scheduled, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto nights = parse(sleepLine(at(1)) + darkWakeLine(at(2), c.message) + wakeLine(at(7)));
        ASSERT_EQ(nights.size(), 1u);
        ASSERT_EQ(nights[0].wakes.size(), 1u);
        const auto& w = nights[0].wakes[0];
        EXPECT_EQ(w.culprit, c.culprit) << c.message;
        EXPECT_EQ(w.kind, c.kind) << c.message;
        EXPECT_EQ(w.detail, c.detail) << c.message;
    }
}

TEST(SleepLogParser, AWakeLastsUntilTheNextEventAtMost) {
    auto wakeSeconds = [](const std::string& message, int nextMinute, int nextSecond) {
        const auto nights = parse(sleepLine(at(1)) + darkWakeLine(at(2), message) +
                                  sleepLine(at(2, nextMinute, nextSecond)) + wakeLine(at(7)));
        return nights.at(0).wakes.at(0).seconds;
    };
    EXPECT_EQ(wakeSeconds("DarkWake : due to RTC/Maintenance Using BATT (Charge:63%) 45 secs", 0, 20), 20);
    EXPECT_EQ(wakeSeconds("DarkWake : due to RTC/Maintenance 45 secs", 5, 0), 45);
    EXPECT_EQ(wakeSeconds("DarkWake : due to RTC/Maintenance 2.5 secs", 5, 0), 2.5);
    // The last "secs" counts; no duration, or one that is no finite number, is 0 and still one wake.
    EXPECT_EQ(wakeSeconds("DarkWake : 10 secs due to RTC/Maintenance 30 secs", 5, 0), 30);
    for (std::string bad : {"DarkWake : due to RTC/Maintenance", "secs due to RTC", "due to RTC/x nan secs",
                            "due to RTC/x inf secs", "due to RTC/x -inf secs", "due to RTC/x 1e999 secs",
                            "due to RTC/x -45 secs", "due to RTC/x 4 5secs"}) {
        EXPECT_EQ(wakeSeconds(bad, 5, 0), 0) << bad;
    }
    const auto nights = parse(sleepLine(at(1)) + darkWakeLine(at(2), "due to RTC/x nan secs") + wakeLine(at(7)));
    EXPECT_EQ(nights.at(0).culprits.at(0).wakes, 1);
    EXPECT_EQ(nights.at(0).culprits.at(0).awakeSeconds, 0);
}

TEST(SleepLogParser, AssertionsHeldWhileAwakeMakeCulprits) {
    auto assertion = [](const std::string& stamp, const std::string& message) {
        return line(stamp, "Assertions", message);
    };
    const std::string released =
        "PID 412(backupd) Released BackgroundTask \"com.apple.backupd.scheduling\" 00:02:00  id:0x0x1 Aggregate:0x1";
    // A dark wake of 10 minutes from 02:00; backupd held its assertion from 02:03 to 02:05.
    const std::string base = sleepLine(at(1)) + darkWakeLine(at(2), "due to RTC/Maintenance 600 secs");
    auto culprits = [&](const std::string& assertions) {
        return parse(base + assertions + sleepLine(at(2, 10)) + wakeLine(at(7))).at(0).culprits;
    };

    auto c = culprits(assertion(at(2, 5), released));
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].name, "Scheduled maintenance");
    EXPECT_EQ(c[1], (SleepCulprit{"backupd", SleepCulprit::Kind::assertion, "com.apple.backupd.scheduling", 0, 120}));

    // Timed out counts too; a type that does not keep the Mac awake, a zero or badly written duration does not.
    EXPECT_EQ(culprits(assertion(at(2, 5), "PID 7(cloudd) TimedOut PreventSystemSleep 00:00:30")).size(), 2u);
    EXPECT_EQ(culprits(assertion(at(2, 5), "PID 7(cloudd) TimedOut PreventSystemSleep 00:00:30")).at(1).detail,
              "PreventSystemSleep");  // no quoted name: the type
    for (std::string ignored :
         {"PID 412(backupd) Released BackgroundTask \"x\" 00:00:00", "PID 412(backupd) Released UserIsActive \"x\" 00:02:00",
          "PID 412(backupd) Released BackgroundTask \"x\" 0:02:00", "PID 412(backupd) Created BackgroundTask \"x\" 00:02:00",
          "PID 412 backupd Released BackgroundTask \"x\" 00:02:00", "PID 412(backupd) Released BackgroundTask \"x\" nan:00:0",
          "PID 412(backupd) Released BackgroundTask \"x\" inf:00:0"}) {
        EXPECT_EQ(culprits(assertion(at(2, 5), ignored)).size(), 1u) << ignored;
    }
    // A process name with spaces (and parentheses of its own) runs to the ")" before " Released " or " TimedOut ".
    struct Spaced {
        const char* message;
        const char* name;
        const char* detail;
        double seconds;
    };
    for (const Spaced& s : {
             Spaced{"PID 412(Google Chrome Helper) Released BackgroundTask \"x\" 00:02:00 id:0x1", "Google Chrome Helper",
                    "x", 120},
             Spaced{"PID 77(Code Helper (Renderer)) TimedOut PreventSystemSleep 00:00:30", "Code Helper (Renderer)",
                    "PreventSystemSleep", 30},
         }) {
        c = culprits(assertion(at(2, 5), s.message));
        ASSERT_EQ(c.size(), 2u) << s.message;
        EXPECT_EQ(c[1], (SleepCulprit{s.name, SleepCulprit::Kind::assertion, s.detail, 0, s.seconds})) << s.message;
    }
    for (std::string ignored : {"PID 412(Google Chrome Helper) Created BackgroundTask \"x\" 00:02:00",
                                "PID 412(Google Chrome Helper) Released UserIsActive \"x\" 00:02:00",
                                "PID 412 Google Chrome Helper Released BackgroundTask \"x\" 00:02:00",
                                "PID 412(Google Chrome Helper) Released "}) {
        EXPECT_EQ(culprits(assertion(at(2, 5), ignored)).size(), 1u) << ignored;
    }
    // Held while asleep only (outside every wake): nothing.
    EXPECT_EQ(culprits(assertion(at(2, 30), released)).size(), 1u);
    // An assertion that reaches into a wake by a whole second stays; one that only touches its start adds nothing.
    EXPECT_EQ(culprits(assertion(at(2, 0, 0), "PID 9(apsd) Released ApplePushServiceTask \"p\" 00:00:05")).size(), 1u);
    c = culprits(assertion(at(2, 0, 1), "PID 9(apsd) Released ApplePushServiceTask \"p\" 00:00:05"));
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1].awakeSeconds, 1);
    EXPECT_EQ(c[1].wakes, 0);
    // Under a second of awake time (a wake of 0.6 s) is dropped.
    const auto shortWake = parse(sleepLine(at(1)) + darkWakeLine(at(2), "due to wifibt 0.6 secs") +
                                 assertion(at(2, 0, 5), "PID 9(apsd) Released ApplePushServiceTask \"p\" 00:00:10") +
                                 wakeLine(at(7)));
    ASSERT_EQ(shortWake.at(0).culprits.size(), 1u);
    EXPECT_EQ(shortWake.at(0).culprits[0].name, "Wi-Fi or Bluetooth");
}

TEST(SleepLogParser, RanksCulpritsByAwakeTimeThenWakes) {
    std::string log = sleepLine(at(1));
    int minute = 0;
    auto wake = [&](const std::string& reason, int secs) {
        log += darkWakeLine(at(2, minute), "due to " + reason + " " + std::to_string(secs) + " secs");
        log += sleepLine(at(2, minute + 1));
        minute += 2;
    };
    // Wi-Fi: 5 wakes of 6 s (30 s). Notification: 2 wakes of 15 s (30 s). Maintenance: 1 wake of 50 s.
    for (int i = 0; i < 5; ++i) wake("wifibt", 6);
    for (int i = 0; i < 2; ++i) wake("EC.Lid", 15);
    wake("rtc/x", 50);
    log += wakeLine(at(7));
    const auto nights = parse(log);
    ASSERT_EQ(nights.size(), 1u);
    const auto& c = nights[0].culprits;
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].name, "Scheduled maintenance");
    EXPECT_EQ(c[1].name, "Wi-Fi or Bluetooth");
    EXPECT_EQ(c[1].wakes, 5);
    EXPECT_EQ(c[2].name, "Notification");
    EXPECT_EQ(c[2].wakes, 2);
    EXPECT_EQ(c[2].awakeSeconds, 30);
}

// A log that names what ended a full wake (the platform's retelling of its own records does) counts it as a wake
// of that culprit, though not as a dark wake; a name it does not know, or none, makes no culprit.
TEST(SleepLogParser, TheCauseOfAFullWakeIsACulpritOfItsNight) {
    const std::string log =
        sleepLine(at(1)) + darkWakeLine(at(2), "due to wifibt 30 secs") +
        wakeLine(at(6), "Wake from Sleep due to 'suspend exit' [cause=lid source=PNP0C0D:00]: Using AC") +
        sleepLine(at(6, 5)) + wakeLine(at(7), "Wake from Sleep due to 'suspend exit' [cause=lid]") +
        sleepLine(at(20)) + wakeLine(at(21), "Wake from Sleep due to 'suspend exit' [cause=timer source=rtc0]") +
        sleepLine(at(22)) + wakeLine(at(23), "Wake from Sleep due to 'suspend exit' [cause=tachyons source=x]");
    const auto nights = parse(log);
    ASSERT_EQ(nights.size(), 3u);
    using K = SleepCulprit::Kind;
    EXPECT_EQ(nights[0].wakes.size(), 1u);
    EXPECT_EQ(nights[0].culprits, (std::vector<SleepCulprit>{{"Wi-Fi or Bluetooth", K::network, std::nullopt, 1, 30},
                                                             {"Lid", K::other, "PNP0C0D:00", 2, 0}}));
    EXPECT_TRUE(nights[1].wakes.empty());
    EXPECT_EQ(nights[1].culprits, (std::vector<SleepCulprit>{{"Timer", K::scheduled, "rtc0", 1, 0}}));
    EXPECT_TRUE(nights[2].culprits.empty());
}

TEST(SleepLogParser, UnionLengthCountsOverlapsOnce) {
    auto span = [](double s, double e) { return std::pair<Date, Date>{Date{s}, Date{e}}; };
    EXPECT_EQ(SleepLog::unionLength({span(30, 31), span(5, 20), span(0, 10)}), 21);
    EXPECT_EQ(SleepLog::unionLength({span(0, 10), span(2, 3)}), 10);
    EXPECT_EQ(SleepLog::unionLength({}), 0);
}

TEST(SleepLogParser, LinesEndAtEveryKindOfBreakAndFieldsMayBeSpacedOddly) {
    // Tabs and runs of spaces around the kind and the message; every line break the parser knows.
    const std::string s = at(1) + "  Sleep  \t\t  Entering Sleep Using Batt (Charge:50%)  \t extra";
    const std::string d = at(2) + " DarkWake\t due to rtc/x 5 secs";
    const std::string w = at(7) + " Wake                \tWake Using AC (Charge:40%)";
    for (std::string br : {"\n", "\r", "\r\n", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        const auto nights = parse(s + br + d + br + "garbage line" + br + br + w);
        ASSERT_EQ(nights.size(), 1u) << "break of " << br.size() << " bytes";
        EXPECT_EQ(nights[0].charges.size(), 2u);
        EXPECT_EQ(nights[0].wakes.size(), 1u);
        EXPECT_TRUE(nights[0].onBattery);
    }
    // Breaks of every kind in one log, each line read whole.
    const auto mixed = parse(s + "\r\n" + d + "\xE2\x80\xA8" + "garbage line\n\xC2\x85" + w + "\r");
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_EQ(mixed[0].charges.size(), 2u);
    EXPECT_EQ(mixed[0].wakes.size(), 1u);
    // Bytes that are not UTF-8 are replaced, not trusted.
    const auto nights = parse(s + "\n" + at(2) + " DarkWake\t due to \xFF\xFE 5 secs\n" + w);
    ASSERT_EQ(nights.size(), 1u);
    EXPECT_EQ(nights[0].wakes.at(0).detail, "\xEF\xBF\xBD\xEF\xBF\xBD 5 secs");
}

TEST(SleepLogParser, FinishLeavesTheStateAsItWas) {
    SleepLog::Parser parser;
    parser.feed(sleepLine(at(1)).substr(0, sleepLine(at(1)).size() - 1));
    parser.feed(darkWakeLine(at(2), "due to wifibt 4 secs"));
    parser.feed(wakeLine(at(7)));
    parser.feed(sleepLine(at(23)));
    const auto before = parser.nights;
    const auto first = parser.finish();
    EXPECT_EQ(parser.nights, before);
    EXPECT_EQ(parser.finish(), first);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(parser.current);
}

// The real reading path: the platform runs whatever it finds at the tool's path.
using kestrovane::testing::FixturePlatform;

TEST(SleepLogRead, RunsTheLogProgramWhereThePlatformFindsIt) {
    TempDir dir;
    const std::string log = sleepLine(at(1)) + darkWakeLine(at(2), "due to wifibt 4 secs") + wakeLine(at(7));
    dir.write("log.txt", log);
    // A stand-in that prints the log only when asked the way the log is asked for, and a warning on stderr.
    const auto script = dir.write("pmset", "#!/bin/sh\n[ \"$1 $2\" = \"-g log\" ] || exit 2\necho warning >&2\ncat '" +
                                               (dir.path() / "log.txt").string() + "'\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);

    FixturePlatform platform;
    // Not installed: nothing runs, no nights.
    EXPECT_EQ(SleepLog::read(platform), "");
    platform.fixtureTools.where["/usr/bin/pmset"] = script.string();
    const std::string text = SleepLog::read(platform);
    EXPECT_EQ(text, log);
    EXPECT_EQ(platform.fixtureTools.calls.back(), (std::vector<std::string>{"-g", "log"}));
    const auto nights = SleepLog::nights(text, 1.0);
    ASSERT_EQ(nights.size(), 1u);
    EXPECT_EQ(nights[0].culprits.at(0).name, "Wi-Fi or Bluetooth");
}

TEST(SleepLogRead, AsksTheFakePlatformWithTheArgumentsAndTimeOut) {
    kestrovane::testing::FakePlatform platform;
    EXPECT_EQ(SleepLog::read(platform), "");
    platform.toolsFake.script("/usr/bin/pmset", "log text");
    EXPECT_EQ(SleepLog::read(platform), "log text");
    const auto& call = platform.toolsFake.calls.back();
    EXPECT_EQ(call.path, "/usr/bin/pmset");
    EXPECT_EQ(call.arguments, (std::vector<std::string>{"-g", "log"}));
    EXPECT_EQ(call.capture, ToolRun::Capture::standardOutput);
    EXPECT_EQ(call.timeout, 30.0);
}

namespace {

// Everything a parser holds after reading `log` cut into pieces at `cuts` (line by line through SleepLog::Lines).
SleepLog::Parser fedInPieces(std::string_view log, const std::vector<size_t>& cuts) {
    SleepLog::Parser parser;
    SleepLog::Lines lines(parser);
    size_t from = 0;
    for (size_t cut : cuts) {
        lines.add(log.substr(from, cut - from));
        from = cut;
    }
    lines.add(log.substr(from));
    lines.finish();
    return parser;
}

void expectSameState(const SleepLog::Parser& a, const SleepLog::Parser& b, const std::string& where) {
    EXPECT_EQ(a.nights, b.nights) << where;
    EXPECT_EQ(a.current, b.current) << where;
    EXPECT_EQ(a.nextWake, b.nextWake) << where;
    EXPECT_EQ(a.held, b.held) << where;
    EXPECT_EQ(a.woken, b.woken) << where;
    EXPECT_EQ(a.currentWoken, b.currentWoken) << where;
}

// A log in which every line counts (a charge, a wake, a request or a held assertion) and every kind of line break
// ends one, a character of two, three and four bytes among them.
std::string everyBreakLog() {
    const std::string breaks[] = {"\n", "\r", "\r\n", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    std::vector<std::string> lines = {
        at(1) + " Sleep                   \tEntering Sleep Using Batt (Charge:90%)",
        at(1, 10) + " Wake Requests           \t[*process=caf\xC3\xA9 info=\"\xE2\x82\xAC\"]",
        at(2) + " DarkWake                \tdue to rtc/x Using BATT (Charge:88%) 30 secs",
        at(2, 0, 20) + " Assertions              \tPID 7(\xF0\x9F\x98\x80) Released BackgroundTask \"job\" 00:00:20",
        at(3) + " DarkWake                \tdue to NUB \xC3\xA9 Using BATT (Charge:86%) 40 secs",
        at(3, 0, 30) + " Sleep                   \tEntering Sleep Using Batt (Charge:85%)",
        at(4) + " DarkWake                \tdue to wifibt (Charge:84%) 10 secs",
        at(7) + " Wake                    \tWake Using AC (Charge:80%)",
        at(7, 5) + " Sleep                   \tEntering Sleep Using AC (Charge:81%)",
        at(9) + " Wake                    \tWake Using AC (Charge:82%)",
        at(23) + " Sleep                   \tEntering Sleep Using AC (Charge:99%)",
    };
    std::string log;
    for (size_t i = 0; i < lines.size(); ++i) log += lines[i] + breaks[i % std::size(breaks)];
    return log + at(23, 30) + " DarkWake                \tdue to wlan 5 secs";  // the last line has no break
}

}  // namespace

TEST(SleepLogLines, PiecesCutAnywhereGiveWhatTheWholeLogGives) {
    const std::string log = everyBreakLog();
    const SleepLog::Parser whole = fedInPieces(log, {});
    ASSERT_EQ(whole.nights.size(), 1u);
    EXPECT_EQ(whole.nights[0].charges.size(), 8u);
    EXPECT_EQ(whole.nights[0].wakes.size(), 3u);
    ASSERT_TRUE(whole.current);
    EXPECT_EQ(whole.current->wakes.size(), 1u);
    EXPECT_EQ(whole.held.size(), 1u);
    EXPECT_EQ(SleepLog::nights(log, 0), std::move(SleepLog::Parser(whole)).finish());

    // One cut at every place (inside a CR LF, inside each multi-byte break and character), then one byte a piece.
    for (size_t i = 0; i <= log.size(); ++i) expectSameState(fedInPieces(log, {i}), whole, "cut at " + std::to_string(i));
    std::vector<size_t> every(log.size());
    for (size_t i = 0; i < log.size(); ++i) every[i] = i;
    expectSameState(fedInPieces(log, every), whole, "a byte at a time");
    // Empty pieces change nothing.
    expectSameState(fedInPieces(log, {0, 0, 40, 40, log.size(), log.size()}), whole, "empty pieces");
}

// A wake stamped before its night began (the clock was set back) closes the night at its start, never before:
// read a byte at a time or whole, the log gives the same nights.
TEST(SleepLogLines, AWakeStampedBeforeItsSleepGivesTheSameNightsInPiecesAndWhole) {
    const std::string log = sleepLine(at(2)) + wakeLine(at(1)) + sleepLine(at(3)) + wakeLine(at(9));
    std::vector<size_t> every(log.size());
    for (size_t i = 0; i < log.size(); ++i) every[i] = i;
    const auto pieces = fedInPieces(log, every).finish();
    EXPECT_EQ(pieces, SleepLog::nights(log, 0));
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].start, Date{utc(2)});
    EXPECT_EQ(pieces[0].end, Date{utc(2)});
    EXPECT_EQ(pieces[1].hours(), 6.0);
}

TEST(SleepLogLines, ALogEndingInABreakHasNoLastLineAndTextWithoutBreaksIsOneLine) {
    const std::string log = sleepLine(at(1)) + wakeLine(at(7));
    for (std::string_view end : {"\r", "\r\n", "\xC2\x85", "\xE2\x80\xA9"}) {
        const std::string text = log.substr(0, log.size() - 1) + std::string(end);
        for (size_t i = 0; i <= text.size(); ++i)
            expectSameState(fedInPieces(text, {i}), fedInPieces(log, {}), "cut at " + std::to_string(i));
    }
    // A start of a break that never finishes is text of the line.
    const SleepLog::Parser cut = fedInPieces(sleepLine(at(1)) + wakeLine(at(7)).substr(0, 60) + "\xE2\x80", {});
    EXPECT_EQ(cut.nights.at(0).end, Date{utc(7)});
}

// The log read as the log program prints it, through the real runner.
TEST(SleepLogRead, NightsAreReadAsTheLogProgramPrintsThem) {
    TempDir dir;
    std::string log;
    for (int night = 0; night < 20; ++night) {
        // The same day's lines moved to another day each time.
        std::string one = everyBreakLog() + "\n";
        char date[16];
        std::snprintf(date, sizeof date, "2024-%02d-%02d", 4 + night / 20, 1 + night % 20);
        for (size_t at = one.find("2024-03-10"); at != std::string::npos; at = one.find("2024-03-10", at))
            one.replace(at, 10, date);
        log += one;
    }
    dir.write("log.txt", log);
    // A stand-in that prints the log in uneven writes with pauses between them, so that it arrives in many
    // pieces cut inside lines, breaks and characters.
    const auto script = dir.write(
        "pmset", "#!/bin/sh\n[ \"$1 $2\" = \"-g log\" ] || exit 2\nf='" + (dir.path() / "log.txt").string() +
                     "'\nsize=$(wc -c < \"$f\")\ni=0\nwhile [ $i -lt $size ]; do\n"
                     "  dd if=\"$f\" bs=1 skip=$i count=997 status=none\n  i=$((i+997))\n  sleep 0.01\ndone\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);

    FixturePlatform platform;
    EXPECT_TRUE(SleepLog::readNights(platform, 0).empty());  // not installed: nothing runs, no nights
    platform.fixtureTools.where["/usr/bin/pmset"] = script.string();
    const auto nights = SleepLog::readNights(platform, 1.0);
    EXPECT_EQ(platform.fixtureTools.calls.back(), (std::vector<std::string>{"-g", "log"}));
    EXPECT_EQ(nights, SleepLog::nights(log, 1.0));
    EXPECT_EQ(nights.size(), 20u);
}

TEST(SleepLogRead, NightsComeFromThePlatformsOwnRecordsWhereItKeepsThem) {
    class Retold : public PowerLogSource {
    public:
        std::optional<std::string> log() override { return sleepLine(at(1)) + wakeLine(at(7)) + "\xFF"; }
    };
    class RetellingPlatform : public kestrovane::testing::FakePlatform {
    public:
        Retold retold;
        PowerLogSource& powerLog() override { return retold; }
    };
    RetellingPlatform platform;
    platform.toolsFake.script("/usr/bin/pmset", sleepLine(at(2)) + wakeLine(at(9)));
    const auto nights = SleepLog::readNights(platform, 1.0);
    EXPECT_TRUE(platform.toolsFake.calls.empty());
    ASSERT_EQ(nights.size(), 1u);
    EXPECT_EQ(nights[0].start, Date{utc(1)});
    // Without such records the log program is asked, with the same arguments and time-out as for the text.
    kestrovane::testing::FakePlatform plain;
    plain.toolsFake.script("/usr/bin/pmset", sleepLine(at(2)) + wakeLine(at(9)));
    EXPECT_EQ(SleepLog::readNights(plain, 1.0), SleepLog::nights(SleepLog::read(plain), 1.0));
    ASSERT_EQ(plain.toolsFake.calls.size(), 2u);
    EXPECT_EQ(plain.toolsFake.calls[0].arguments, plain.toolsFake.calls[1].arguments);
    EXPECT_EQ(plain.toolsFake.calls[0].timeout, 30.0);
    EXPECT_EQ(plain.toolsFake.calls[0].capture, ToolRun::Capture::standardOutput);
}

}  // namespace sleepLogTests
