#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/Sleep/SleepLog.h"
#include "Platform/Linux/LinuxPowerLog.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/FixtureTools.h"
#include "tests/helpers/Fixtures.h"

namespace linuxPowerLogTests {

using namespace kestrovane;
using namespace kestrovane::linuxpower;
using kestrovane::testing::TempDir;
using Kind = JournalEvent::Kind;

namespace {

// The tests' clock: 2027-01-15 08:00:00 UTC, as FakeClock starts.
constexpr double now = 1'800'000'000.0;

std::filesystem::path fixture() { return kestrovane::testing::fixturesDir() / "sleep" / "linux"; }

// One journal entry as journalctl --output=json prints it.
std::string entry(double time, const std::string& transport, const std::string& identifier, const std::string& uid,
                  const nlohmann::json& message, const std::string& boot = "b1") {
    nlohmann::json j{{"__REALTIME_TIMESTAMP", std::to_string(static_cast<uint64_t>(time * 1e6))},
                     {"_BOOT_ID", boot},
                     {"_TRANSPORT", transport},
                     {"SYSLOG_IDENTIFIER", identifier},
                     {"MESSAGE", message}};
    if (!uid.empty()) j["_UID"] = uid;
    return j.dump() + "\n";
}
std::string kernel(double time, const nlohmann::json& message, const std::string& boot = "b1") {
    return entry(time, "kernel", "kernel", "", message, boot);
}
std::string sleepService(double time, const std::string& message, const std::string& uid = "0") {
    return entry(time, "journal", "systemd-sleep", uid, message);
}
std::string logind(double time, const std::string& message, const std::string& uid = "0") {
    return entry(time, "journal", "systemd-logind", uid, message);
}

// The nights the platform's log tells for `journal` (the machine's files under `root`), as `night` reads them.
std::vector<Night> nightsOf(const std::string& journal, const std::string& root = {}) {
    TempDir empty;
    kestrovane::testing::FakeTools tools;
    kestrovane::testing::FakeClock clock;
    tools.script("/usr/bin/journalctl", journal);
    LinuxPowerLog log(tools, clock, LinuxRoots::under(root.empty() ? empty.str() : root));
    return SleepLog::nights(log.log().value_or(""), 1.0);
}

}  // namespace

// The journal's wordings, kernel and systemd-sleep, old and new, and the lines that tell nothing.
TEST(LinuxPowerLogJournal, EventsOfEachWording) {
    struct Case {
        std::string line;
        std::optional<JournalEvent> event;
    };
    const double t = 1'799'000'000.25;
    const std::vector<Case> cases{
        {kernel(t, "PM: suspend entry (s2idle)"), JournalEvent{Kind::sleep, t, "suspend entry (s2idle)"}},
        {kernel(t, "PM: suspend entry (deep)"), JournalEvent{Kind::sleep, t, "suspend entry (deep)"}},
        {kernel(t, "PM: suspend exit"), JournalEvent{Kind::wake, t, "suspend exit"}},
        {kernel(t, "PM: hibernation entry"), JournalEvent{Kind::sleep, t, "hibernation entry"}},
        {kernel(t, "PM: hibernation exit"), JournalEvent{Kind::wake, t, "hibernation exit"}},
        {kernel(t, "PM: Triggering wakeup from IRQ 9"), JournalEvent{Kind::wakeCause, t, "IRQ 9"}},
        {kernel(t, "PM: active wakeup source: PNP0C0D:00"), JournalEvent{Kind::wakeCause, t, "PNP0C0D:00"}},
        {kernel(t, "PM: last active wakeup source: rtc0"), JournalEvent{Kind::wakeCause, t, "rtc0"}},
        {kernel(t, "PM: wakeup source alarmtimer.0.auto"), JournalEvent{Kind::wakeCause, t, "alarmtimer.0.auto"}},
        {kernel(t, "PM: hibernation: hibernation entry"), JournalEvent{Kind::sleep, t, "hibernation entry"}},
        {kernel(t, "PM: hibernation: hibernation exit"), JournalEvent{Kind::wake, t, "hibernation exit"}},
        {kernel(t, "(0)[1520:systemd-sleep]PM: suspend entry (deep)"),
         JournalEvent{Kind::sleep, t, "suspend entry (deep)"}},
        {logind(t, "Lid opened."), JournalEvent{Kind::userWake, t, "lid"}},
        {logind(t, "Power key pressed."), JournalEvent{Kind::userWake, t, "power-button"}},
        {logind(t, "Lid closed."), std::nullopt},
        {logind(t, "Lid opened.", "1000"), std::nullopt},
        {sleepService(t, "Performing sleep operation 'suspend'..."),
         JournalEvent{Kind::sleep, t, "sleep operation 'suspend'"}},
        {sleepService(t, "Entering sleep state 'hibernate'..."),
         JournalEvent{Kind::sleep, t, "sleep operation 'hibernate'"}},
        {sleepService(t, "Suspending system..."), JournalEvent{Kind::sleep, t, "sleep operation 'suspend'"}},
        {sleepService(t, "System returned from sleep operation 'suspend'."),
         JournalEvent{Kind::wake, t, "system returned"}},
        {sleepService(t, "System returned from sleep state."), JournalEvent{Kind::wake, t, "system returned"}},
        {sleepService(t, "System resumed."), JournalEvent{Kind::wake, t, "system returned"}},
        {sleepService(t, "Failed to put system to sleep. System resumed again: Device or resource busy"),
         JournalEvent{Kind::wake, t, "sleep failed"}},
        {sleepService(t, "Failed to suspend system. System resumed again: Device or resource busy"),
         JournalEvent{Kind::wake, t, "sleep failed"}},
        // Text the journal could not keep as UTF-8 comes as its bytes.
        {kernel(t, nlohmann::json::array({'P', 'M', ':', ' ', 's', 'u', 's', 'p', 'e', 'n', 'd', ' ', 'e', 'x', 'i',
                                          't', 0xff})),
         JournalEvent{Kind::wake, t, "suspend exit"}},
        // A wake-cause name stops at anything the log form could read as its own words.
        {kernel(t, "PM: active wakeup source: name (Charge:5%) Using AC"), JournalEvent{Kind::wakeCause, t, "name"}},
        // Nothing to tell.
        {kernel(t, "Freezing user space processes"), std::nullopt},
        {kernel(t, "ACPI: PM: Waking up from system sleep state S3"), std::nullopt},
        {kernel(t, "PM: Triggering wakeup from IRQ x"), std::nullopt},
        {kernel(t, "PM: Wakeup pending, aborting suspend"), std::nullopt},
        {sleepService(t, "Froze user sessions"), std::nullopt},
        // Anyone may log under a name of their choosing: only root's systemd-sleep and the kernel's own count.
        {sleepService(t, "System returned from sleep operation 'suspend'.", "1000"), std::nullopt},
        {sleepService(t, "Performing sleep operation 'suspend'...", ""), std::nullopt},
        {entry(t, "syslog", "kernel", "1000", "PM: suspend exit"), std::nullopt},
        {entry(t, "journal", "systemd-logind", "0", "PM: suspend entry (deep)"), std::nullopt},
        // Not an entry.
        {"not json\n", std::nullopt},
        {"[1,2]\n", std::nullopt},
        {R"({"MESSAGE":"PM: suspend exit","_TRANSPORT":"kernel"})" "\n", std::nullopt},
        {R"({"__REALTIME_TIMESTAMP":"-5","MESSAGE":"PM: suspend exit","_TRANSPORT":"kernel"})" "\n", std::nullopt},
        {R"({"__REALTIME_TIMESTAMP":"1","MESSAGE":null,"_TRANSPORT":"kernel"})" "\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto events = journalEvents(c.line);
        if (c.event) {
            ASSERT_EQ(events.size(), 1u) << c.line;
            EXPECT_EQ(events[0].kind, c.event->kind) << c.line;
            EXPECT_EQ(events[0].what, c.event->what) << c.line;
            EXPECT_NEAR(events[0].time, c.event->time, 1e-6) << c.line;
        } else {
            EXPECT_TRUE(events.empty()) << c.line;
        }
    }
}

TEST(LinuxPowerLogJournal, ANewBootIsAnEvent) {
    const auto events = journalEvents(kernel(100, "PM: suspend entry (deep)", "b1") +
                                      kernel(200, "Linux version 6.1", "b2") + kernel(201, "Linux version 6.1", "b2") +
                                      kernel(300, "x", "b3"));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], (JournalEvent{Kind::boot, 200, "start-up"}));
    EXPECT_EQ(events[2], (JournalEvent{Kind::boot, 300, "start-up"}));
}

// UPower's history lines: time, percent, state; the power source from the state.
TEST(LinuxPowerLogHistory, RecordsAndStates) {
    const std::string text =
        "1611582586\t86.000\tdischarging\n"
        "1611582500\t87,500\tcharging\n"        // written in a locale with a decimal comma; out of order
        "1611582600\t100.000\tfully-charged\n"
        "1611582700\t99.000\tpending-charge\n"
        "1611582800\t98.000\tpending-discharge\n"
        "1611582900\t0.000\tempty\n"
        "1611583000\t50.000\tunknown\n"
        "1611583100\t150.000\tcharging\n"       // no percentage
        "1611583200\t-1.000\tcharging\n"
        "1611583300\tnan\tcharging\n"
        "1611583400\t50.000\n"
        "x\t50.000\tcharging\n"
        "1611583500\t50.000\tcharging\textra\n"
        "\n";
    const auto records = chargeHistory(text);
    const std::vector<ChargeRecord> expected{
        {1611582500, 87.5, true},          {1611582586, 86, false},
        {1611582600, 100, true},           {1611582700, 99, true},
        {1611582800, 98, std::nullopt},    {1611582900, 0, std::nullopt},
        {1611583000, 50, std::nullopt},
    };
    EXPECT_EQ(records, expected);
}

// Each sleep and wake with the charge at that moment: at a sleep the last record before it, at a wake the first
// one written in the minutes after it (the one before is from before the sleep).
TEST(LinuxPowerLogLines, ChargesAtSleepAndWake) {
    const std::vector<JournalEvent> events{
        {Kind::sleep, 10'000.4, "sleep operation 'suspend'"},
        {Kind::sleep, 10'000.7, "suspend entry (deep)"},  // the kernel telling the same sleep
        {Kind::wakeCause, 40'000, "IRQ 9"},
        {Kind::wake, 40'000.2, "suspend exit"},
        {Kind::wake, 40'000.5, "system returned"},        // systemd-sleep telling the same wake
        {Kind::wakeCause, 41'000, "IRQ 9"},               // awake: nothing woke it
    };
    const std::vector<ChargeRecord> pack{{9'000, 87, false}, {9'900, 86, false}, {40'030, 80, false}};
    const std::string lines = logLines(events, {pack});
    EXPECT_EQ(lines,
              "1970-01-01 02:46:40 +0000 Sleep                   \tEntering Sleep state due to 'sleep operation "
              "'suspend'': Using Batt (Charge:86%)\t\n"
              "1970-01-01 11:06:40 +0000 Wake                    \tWake from Sleep due to 'suspend exit' "
              "[cause=device source=IRQ 9]: Using Batt (Charge:80%)\t\n");
    const auto nights = SleepLog::nights(lines, 0);
    ASSERT_EQ(nights.size(), 1u);
    EXPECT_EQ(nights[0].drop(), 6);
    EXPECT_TRUE(nights[0].onBattery);
    EXPECT_TRUE(nights[0].wakes.empty());
    ASSERT_EQ(nights[0].culprits.size(), 1u);
    EXPECT_EQ(nights[0].culprits[0].name, "Other hardware");
    EXPECT_EQ(nights[0].culprits[0].detail, "IRQ 9");

    // Nothing written after the wake: the wake carries no reading rather than the one from before the sleep.
    const std::string late = logLines(events, {{{9'900, 86, false}, {40'000 + 700, 80, false}}});
    EXPECT_NE(late.find("due to 'suspend exit' [cause=device source=IRQ 9]\t\n"), std::string::npos) << late;
    const auto lateNights = SleepLog::nights(late, 0);
    ASSERT_EQ(lateNights.size(), 1u);
    EXPECT_EQ(lateNights[0].drop(), std::nullopt);
    EXPECT_TRUE(lateNights[0].onBattery);
}

// Two packs: the mean charge; a discharging pack means battery power.
TEST(LinuxPowerLogLines, TwoPacksAndNoPacks) {
    const std::vector<JournalEvent> events{{Kind::sleep, 1000, "suspend entry (deep)"},
                                           {Kind::wake, 5000, "suspend exit"}};
    const std::string two = logLines(events, {{{900, 100, std::nullopt}}, {{900, 61, false}}});
    EXPECT_NE(two.find("Using Batt (Charge:81%)"), std::string::npos) << two;  // 80.5 rounds up

    // Without UPower: the sleep and wake alone, nothing said of power; the night is not known to be on power.
    const std::string none = logLines(events, {});
    EXPECT_EQ(none.find("Using"), std::string::npos);
    EXPECT_EQ(none.find("Charge"), std::string::npos);
    const auto nights = SleepLog::nights(none, 0);
    ASSERT_EQ(nights.size(), 1u);
    EXPECT_FALSE(nights[0].onBattery);
    EXPECT_FALSE(nights[0].onPowerKnown());
    EXPECT_TRUE(nights[0].charges.empty());

    // A wake without a sleep before it, and a new boot while awake, tell nothing.
    EXPECT_EQ(logLines({{Kind::wake, 10, "suspend exit"}, {Kind::boot, 20, "start-up"}}, {}), "");
}

// Only the machine's own batteries' histories: not a mouse's, not another kind of history.
TEST(LinuxPowerLogFiles, TheMachinesBatteriesOnly) {
    kestrovane::testing::FakeTools tools;
    kestrovane::testing::FakeClock clock;
    LinuxPowerLog log(tools, clock, LinuxRoots::under(fixture().string()));
    const auto files = log.batteryHistoryFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(std::filesystem::path(files[0]).filename(), "history-charge-L17M3PG1-52-12759.dat");
}

TEST(LinuxPowerLogFiles, MatchedByModelSerialOrNeither) {
    struct Case {
        std::string uevent;
        std::string file;
        bool matches;
    };
    const std::vector<Case> cases{
        {"POWER_SUPPLY_MODEL_NAME=DELL 5XJ2816\nPOWER_SUPPLY_SERIAL_NUMBER=1234\n", "DELL_5XJ2816-60-1234", true},
        {"POWER_SUPPLY_MODEL_NAME=DELL 5XJ2816\n", "DELL_5XJ2816-60", true},
        {"POWER_SUPPLY_MODEL_NAME=DELL 5XJ2816\n", "Logitech-DELL_5XJ2816-1", false},
        {"POWER_SUPPLY_SERIAL_NUMBER=A1B2C3\n", "45-A1B2C3", true},
        {"POWER_SUPPLY_SERIAL_NUMBER=A1B2C3\n", "A1B2C3-x", false},
        {"", "45", true},
        {"", "generic_id", true},
        {"POWER_SUPPLY_SCOPE=Device\nPOWER_SUPPLY_MODEL_NAME=DELL 5XJ2816\n", "DELL_5XJ2816-60", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        dir.write("sys/class/power_supply/BAT0/uevent", "POWER_SUPPLY_TYPE=Battery\n" + c.uevent);
        dir.write("var/lib/upower/history-charge-" + c.file + ".dat", "1\t50.000\tcharging\n");
        kestrovane::testing::FakeTools tools;
        kestrovane::testing::FakeClock clock;
        LinuxPowerLog log(tools, clock, LinuxRoots::under(dir.str()));
        EXPECT_EQ(log.batteryHistoryFiles().size(), c.matches ? 1u : 0u) << c.uevent << " " << c.file;
    }
    // No battery at all (a desktop): no history counts, not even one that looks like a battery's.
    TempDir desktop;
    desktop.write("var/lib/upower/history-charge-generic_id.dat", "1\t50.000\tcharging\n");
    kestrovane::testing::FakeTools tools;
    kestrovane::testing::FakeClock clock;
    EXPECT_TRUE(LinuxPowerLog(tools, clock, LinuxRoots::under(desktop.str())).batteryHistoryFiles().empty());
}

// The journal through the platform's tools with its arguments and time-out.
TEST(LinuxPowerLogRead, AsksJournalctlForTheKernelsAndSystemdSleepsLinesOfTheMonth) {
    kestrovane::testing::FakeTools tools;
    kestrovane::testing::FakeClock clock;
    LinuxPowerLog log(tools, clock, LinuxRoots::under(fixture().string()));
    // No journal: nothing to tell, and the power manager's program is not asked instead.
    EXPECT_EQ(log.log(), std::string());
    tools.script("/usr/bin/journalctl", kestrovane::testing::readText(fixture() / "journal.json"));
    const auto text = log.log();
    ASSERT_TRUE(text);
    const auto& call = tools.calls.back();
    EXPECT_EQ(call.path, "/usr/bin/journalctl");
    EXPECT_EQ(call.capture, ToolRun::Capture::standardOutput);
    EXPECT_EQ(call.timeout, 30.0);
    const std::vector<std::string> arguments{"--output=json", "--since=-30d", "--no-pager", "--quiet",
                                             "--output-fields=MESSAGE,_TRANSPORT,SYSLOG_IDENTIFIER,_UID,_BOOT_ID",
                                             "_TRANSPORT=kernel", "+", "SYSLOG_IDENTIFIER=systemd-sleep", "+",
                                             "SYSLOG_IDENTIFIER=systemd-logind"};
    EXPECT_EQ(call.arguments, arguments);

    const auto nights = SleepLog::nights(*text, 1.0);
    ASSERT_EQ(nights.size(), 3u) << *text;  // the December night is older than 30 days; the failed sleep is short
    // Asleep when the battery ran out; back with the next boot.
    EXPECT_EQ(nights[0].start, Date{1'799'622'000.0});
    EXPECT_EQ(nights[0].end, Date{1'799'654'403.0});
    EXPECT_TRUE(nights[0].onBattery);
    // On AC, woken by the clock's alarm.
    EXPECT_EQ(nights[1].start, Date{1'799'881'800.0});
    EXPECT_EQ(nights[1].end, Date{1'799'910'312.0});
    EXPECT_TRUE(nights[1].onPowerKnown());
    EXPECT_EQ(nights[1].drop(), std::nullopt);
    ASSERT_EQ(nights[1].culprits.size(), 1u);
    EXPECT_EQ(nights[1].culprits[0].name, "Timer");
    // On battery from 86 % to 80 %: the lines in others' names did not end it early.
    EXPECT_EQ(nights[2].start, Date{1'799'965'800.0});
    EXPECT_EQ(nights[2].end, Date{1'799'995'500.0});
    EXPECT_EQ(nights[2].drop(), 6);
    ASSERT_EQ(nights[2].charges.size(), 2u);
    EXPECT_EQ(nights[2].charges[0].onAC, false);
    EXPECT_TRUE(nights[2].wakes.empty());
    ASSERT_EQ(nights[2].culprits.size(), 1u);
    EXPECT_EQ(nights[2].culprits[0].detail, "IRQ 9");
    // The mouse's 5 % never appears.
    for (const Night& n : nights)
        for (const auto& c : n.charges) EXPECT_NE(c.percent, 5);
}

TEST(LinuxPowerLogRead, WithoutUPowerTheSleepsComeWithoutCharges) {
    TempDir empty;
    kestrovane::testing::FakeTools tools;
    kestrovane::testing::FakeClock clock;
    tools.script("/usr/bin/journalctl", kestrovane::testing::readText(fixture() / "journal.json"));
    LinuxPowerLog log(tools, clock, LinuxRoots::under(empty.str()));
    const auto nights = SleepLog::nights(*log.log(), 1.0);
    ASSERT_EQ(nights.size(), 3u);
    for (const Night& n : nights) {
        EXPECT_TRUE(n.charges.empty());
        EXPECT_FALSE(n.onBattery);
        EXPECT_FALSE(n.onPowerKnown());
    }
}

// The sleep analysis takes the platform's log where it keeps one, and runs the power manager's program otherwise.
TEST(LinuxPowerLogRead, TheSleepAnalysisAsksThePlatform) {
    struct LinuxLogPlatform : kestrovane::testing::FakePlatform {
        LinuxPowerLog linuxLog{toolsFake, clockFake, LinuxRoots::under(fixture().string())};
        PowerLogSource& powerLog() override { return linuxLog; }
    } platform;
    platform.toolsFake.script("/usr/bin/journalctl", kestrovane::testing::readText(fixture() / "journal.json"));
    const std::string text = SleepLog::read(platform);
    EXPECT_NE(text.find("\tEntering Sleep state due to"), std::string::npos);
    for (const auto& call : platform.toolsFake.calls) EXPECT_NE(call.path, "/usr/bin/pmset");
    // A stand-in placed at the power manager's path is run as the sleep analysis runs it everywhere.
    platform.toolsFake.script("/usr/bin/pmset", "the stand-in's log");
    EXPECT_EQ(SleepLog::read(platform), "the stand-in's log");

    kestrovane::testing::FakePlatform other;
    other.toolsFake.script("/usr/bin/pmset", "pmset's log");
    EXPECT_EQ(SleepLog::read(other), "pmset's log");
}

// The journal read as journalctl prints it: pieces cut anywhere give the events of the whole.
TEST(LinuxPowerLogJournal, PiecesCutAnywhereGiveTheEventsOfTheWhole) {
    const std::string journal = kestrovane::testing::readText(fixture() / "journal.json");
    const auto whole = journalEvents(journal);
    ASSERT_GT(whole.size(), 5u);
    for (size_t step : {size_t{1}, size_t{7}, size_t{100}, size_t{4096}}) {
        JournalReader reader;
        for (size_t i = 0; i < journal.size(); i += step) reader.add(std::string_view(journal).substr(i, step));
        EXPECT_EQ(reader.finish(), whole) << "pieces of " << step;
    }
    // A last entry without its line feed still counts.
    JournalReader unended;
    unended.add(kernel(100, "PM: suspend entry (deep)"));
    unended.add(kernel(200, "PM: suspend exit").substr(0, 50));
    unended.add(kernel(200, "PM: suspend exit").substr(50, kernel(200, "PM: suspend exit").size() - 51));
    EXPECT_EQ(unended.finish(), (std::vector<JournalEvent>{{Kind::sleep, 100, "suspend entry (deep)"},
                                                           {Kind::wake, 200, "suspend exit"}}));
}

TEST(LinuxPowerLogRead, TheJournalIsReadAsJournalctlPrintsIt) {
    TempDir dir;
    const auto journal = fixture() / "journal.json";
    // A stand-in journalctl that prints the journal in small writes.
    const auto script = dir.write("journalctl", "#!/bin/sh\nf='" + journal.string() +
                                                    "'\nsize=$(wc -c < \"$f\")\ni=0\nwhile [ $i -lt $size ]; do\n"
                                                    "  dd if=\"$f\" bs=1 skip=$i count=333 status=none\n"
                                                    "  i=$((i+333))\ndone\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    kestrovane::testing::FixtureTools streamed;
    streamed.where["/usr/bin/journalctl"] = script.string();
    kestrovane::testing::FakeTools whole;
    whole.script("/usr/bin/journalctl", kestrovane::testing::readText(journal));
    kestrovane::testing::FakeClock clock;
    const auto roots = LinuxRoots::under(fixture().string());
    const auto text = LinuxPowerLog(streamed, clock, roots).log();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\tEntering Sleep state due to"), std::string::npos);
    EXPECT_EQ(text, LinuxPowerLog(whole, clock, roots).log());
}

}  // namespace linuxPowerLogTests

namespace linuxPowerLogNightTests {

using namespace kestrovane;
using namespace kestrovane::linuxpower;
using kestrovane::testing::TempDir;
using linuxPowerLogTests::kernel;
using linuxPowerLogTests::logind;
using linuxPowerLogTests::nightsOf;
using linuxPowerLogTests::sleepService;

constexpr double now = 1'800'000'000.0;  // the fake clock's
constexpr double hour = 3600;

// systemd before v246 says "Failed to suspend system" when a sleep does not happen, some vendor kernels put the CPU
// and the task before each line, current kernels name the hibernation code: each still ends or makes its night.
TEST(LinuxPowerLogNights, OlderWordingsVendorPrefixesAndHibernation) {
    const double a = now - 90 * hour;
    const std::string journal =
        sleepService(a, "Suspending system...") +
        sleepService(a + 2, "Failed to suspend system. System resumed again: Device or resource busy") +
        sleepService(a + 10 * hour, "Suspending system...") + sleepService(a + 18 * hour, "System resumed.") +
        kernel(a + 30 * hour, "PM: hibernation: hibernation entry") +
        kernel(a + 38 * hour, "PM: hibernation: hibernation exit") +
        kernel(a + 50 * hour, "(0)[1520:systemd-sleep]PM: suspend entry (deep)") +
        kernel(a + 58 * hour, "(3)[0:swapper/3]PM: active wakeup source: PNP0C0D:00") +
        kernel(a + 58 * hour + 1, "(1)[1520:systemd-sleep]PM: suspend exit");
    const auto nights = nightsOf(journal);
    ASSERT_EQ(nights.size(), 3u);
    EXPECT_EQ(nights[0].start, Date{a + 10 * hour});
    EXPECT_EQ(nights[0].end, Date{a + 18 * hour});
    EXPECT_EQ(nights[1].start, Date{a + 30 * hour});
    EXPECT_EQ(nights[1].end, Date{a + 38 * hour});
    EXPECT_EQ(nights[2].start, Date{a + 50 * hour});
    EXPECT_EQ(nights[2].end, Date{a + 58 * hour + 1});
    ASSERT_EQ(nights[2].culprits.size(), 1u);
    EXPECT_EQ(nights[2].culprits[0].name, "Lid");
}

// What woke the machine is told on the wake that ends the night, named as a person would: not a dark wake.
TEST(LinuxPowerLogNights, TheWakesCauseBelongsToTheWakeThatEndsTheNight) {
    TempDir root;
    root.write("sys/kernel/irq/9/actions", "acpi\n");
    root.write("sys/kernel/irq/127/actions", "xhci_hcd\n");
    root.write("sys/kernel/irq/150/actions", "iwlwifi:default_queue\n");
    root.write("sys/bus/pci/drivers/iwlwifi/bind", "");
    root.write("sys/class/net/wlp2s0/device/vendor", "0x8086\n");
    std::filesystem::create_directory_symlink(root.path() / "sys/bus/pci/drivers/iwlwifi",
                                              root.path() / "sys/class/net/wlp2s0/device/driver");
    root.write("sys/bus/pci/devices/0000:02:00.0/class", "0x028000\n");
    root.write("sys/bus/pci/devices/0000:00:1f.3/class", "0x040300\n");

    struct Case {
        std::vector<std::string> asleep;  // kernel lines while asleep
        std::vector<std::string> after;   // logind's lines 2 s after the wake
        std::string name;                 // the culprit; empty for none
        SleepCulprit::Kind kind = SleepCulprit::Kind::other;
        std::optional<std::string> detail;
        std::string afterUID = "0";
    };
    using K = SleepCulprit::Kind;
    const std::vector<Case> cases{
        {{"PM: active wakeup source: PNP0C0D:00"}, {}, "Lid", K::other, "PNP0C0D:00"},
        {{"PM: Triggering wakeup from IRQ 9"}, {"Lid opened."}, "Lid", K::other, "IRQ 9"},
        {{}, {"Lid opened."}, "Lid", K::other, std::nullopt},
        {{"PM: last active wakeup source: rtc0"}, {}, "Timer", K::scheduled, "rtc0"},
        {{"PM: last active wakeup source: rtc0"}, {"Lid opened."}, "Timer", K::scheduled, "rtc0"},
        {{"PM: active wakeup source: 1-7"}, {}, "USB device", K::other, "1-7"},
        {{"PM: Triggering wakeup from IRQ 127"}, {}, "USB device", K::other, "IRQ 127"},
        {{"PM: active wakeup source: 0000:02:00.0"}, {}, "Network card", K::network, "0000:02:00.0"},
        {{"PM: Triggering wakeup from IRQ 150"}, {}, "Network card", K::network, "IRQ 150"},
        {{"PM: active wakeup source: PNP0C0C:00"}, {}, "Power button", K::other, "PNP0C0C:00"},
        {{}, {"Power key pressed short."}, "Power button", K::other, std::nullopt},
        {{"PM: Triggering wakeup from IRQ 9"}, {}, "Other hardware", K::other, "IRQ 9"},
        {{"PM: active wakeup source: 0000:00:1f.3"}, {}, "Other hardware", K::other, "0000:00:1f.3"},
        // The last cause that names a device is the one that ended the sleep.
        {{"PM: active wakeup source: 1-7", "PM: Triggering wakeup from IRQ 9", "PM: active wakeup source: PNP0C0D:00",
          "PM: Triggering wakeup from IRQ 9"},
         {},
         "Lid",
         K::other,
         "PNP0C0D:00"},
        {{}, {}, "", K::other, std::nullopt},
        // Anyone may log in logind's name: only root's counts.
        {{}, {"Lid opened."}, "", K::other, std::nullopt, "1000"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const double start = now - 10 * hour, end = now - 2 * hour;
        std::string journal = sleepService(start, "Performing sleep operation 'suspend'...") +
                              kernel(start + 1, "PM: suspend entry (s2idle)");
        for (const auto& l : c.asleep) journal += kernel(end - 1, l);
        journal += kernel(end, "PM: suspend exit") +
                   sleepService(end + 1, "System returned from sleep operation 'suspend'.");
        for (const auto& l : c.after) journal += logind(end + 2, l, c.afterUID);
        const auto nights = nightsOf(journal, root.str());
        ASSERT_EQ(nights.size(), 1u) << i;
        EXPECT_TRUE(nights[0].wakes.empty()) << i;  // no dark wake
        EXPECT_EQ(nights[0].end, Date{end}) << i;
        if (c.name.empty()) {
            EXPECT_TRUE(nights[0].culprits.empty()) << i;
            continue;
        }
        ASSERT_EQ(nights[0].culprits.size(), 1u) << i;
        EXPECT_EQ(nights[0].culprits[0], (SleepCulprit{c.name, c.kind, c.detail, 1, 0})) << i;
    }
}

TEST(LinuxPowerLogRead, EventsDatedAfterNowAreIgnored) {
    const std::string journal =
        sleepService(now - 10 * hour, "Performing sleep operation 'suspend'...") +
        sleepService(now - 2 * hour, "System returned from sleep operation 'suspend'.") +
        sleepService(now - 1 * hour, "Performing sleep operation 'suspend'...") +
        sleepService(now + 100 * 365 * 24 * hour, "System returned from sleep operation 'suspend'.");
    const auto nights = nightsOf(journal);
    ASSERT_EQ(nights.size(), 1u);
    EXPECT_EQ(nights[0].end, Date{now - 2 * hour});
}

// UPower appends: of a history too large to read whole, the newest rows count.
TEST(LinuxPowerLogRead, AnOversizedHistoryKeepsItsNewestRows) {
    TempDir root;
    root.write("sys/class/power_supply/BAT0/uevent",
               "POWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_MODEL_NAME=L17M3PG1\nPOWER_SUPPLY_SERIAL_NUMBER=12759\n");
    std::string history;
    const auto old = static_cast<uint64_t>(now - 24 * 24 * hour);
    for (uint64_t i = 0; history.size() <= LinuxPowerLog::historyBytes; ++i)
        history += std::to_string(old + i) + "\t50.000\tdischarging\n";
    history += std::to_string(static_cast<uint64_t>(now - 10 * hour - 60)) + "\t90.000\tdischarging\n";
    history += std::to_string(static_cast<uint64_t>(now - 2 * hour + 30)) + "\t80.000\tdischarging\n";
    root.write("var/lib/upower/history-charge-L17M3PG1-52-12759.dat", history);
    const auto nights = nightsOf(sleepService(now - 10 * hour, "Performing sleep operation 'suspend'...") +
                                     sleepService(now - 2 * hour, "System returned from sleep operation 'suspend'."),
                                 root.str());
    ASSERT_EQ(nights.size(), 1u);
    ASSERT_EQ(nights[0].charges.size(), 2u);
    EXPECT_EQ(nights[0].charges[0].percent, 90);
    EXPECT_EQ(nights[0].charges[1].percent, 80);
    EXPECT_EQ(nights[0].drop(), 10);
}

// A line longer than any entry journalctl prints is passed over, whole or in pieces, and the next one counts.
TEST(LinuxPowerLogJournal, ALineLongerThanAnyEntryIsPassedOver) {
    nlohmann::json huge{{"__REALTIME_TIMESTAMP", "100000000"},
                        {"_TRANSPORT", "kernel"},
                        {"MESSAGE", "PM: suspend entry (deep)"},
                        {"PADDING", std::string(JournalReader::longestLine, 'x')}};
    const std::string journal = huge.dump() + "\n" + kernel(200, "PM: suspend exit");
    const std::vector<JournalEvent> expected{{JournalEvent::Kind::wake, 200, "suspend exit"}};
    EXPECT_EQ(journalEvents(journal), expected);
    for (size_t step : {size_t{1000}, size_t{65536}}) {
        JournalReader reader;
        for (size_t i = 0; i < journal.size(); i += step) reader.add(std::string_view(journal).substr(i, step));
        EXPECT_EQ(reader.finish(), expected) << step;
    }
    // One that never ends tells nothing.
    JournalReader unended;
    unended.add(huge.dump());
    EXPECT_TRUE(unended.finish().empty());
}

// An endless stream of entries keeps the newest events only.
TEST(LinuxPowerLogJournal, AnEndlessJournalKeepsOnlyTheNewestEvents) {
    std::string journal;
    const size_t count = JournalReader::mostEvents + 1000;
    for (size_t i = 0; i < count; ++i)
        journal += R"({"__REALTIME_TIMESTAMP":")" + std::to_string((1000 + i) * 1'000'000) +
                   R"(","_TRANSPORT":"kernel","MESSAGE":")" + (i % 2 ? "PM: suspend exit" : "PM: suspend entry") +
                   "\"}\n";
    const auto events = journalEvents(journal);
    ASSERT_FALSE(events.empty());
    EXPECT_LE(events.size(), JournalReader::mostEvents);
    EXPECT_EQ(events.back().time, static_cast<double>(1000 + count - 1));
    EXPECT_GT(events.front().time, 1000.0);
}

}  // namespace linuxPowerLogNightTests
