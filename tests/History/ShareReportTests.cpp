/*
 * Pins down the exact text of the shareable report, which describes a reading, a night's sleep or
 * a change in an owner's usage as markdown, as one line or in full. Builders supply a default
 * reading, change, night and context; a test alters its copy and passes it to SR::text with a
 * topic, inputs and options. The expected lines are traced from the builders' numbers, so changing
 * one of those moves many expectations. Other tests call the table, redaction, label and escaping
 * helpers directly, and small Markdown readers check that names survive escaping.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "Core/History/ShareReport.h"
#include "Core/Support/Text.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace shareReportTests {

using namespace kestrovane;
namespace SR = kestrovane::ShareReport;

namespace {

// 2026-07-13 23:00 UTC, a Monday.
constexpr double evening = 1'783'983'600.0;

// Built on first use and then shared. Expected texts with the day before the month, such as "13
// Jul", come from its en_GB locale, and the clock times from UTC.
const Calendar& gb() {
    static const Calendar calendar = *Calendar::zone("UTC", "en_GB");
    return calendar;
}

// syncd is the one program listed as the system's own, which is why a night's culprit of that name
// is expected to read "yes" under "Part of macOS" while Dropbox reads "no".
const SleepLog::SystemExecutables& systemPrograms() {
    static const SleepLog::SystemExecutables system(std::unordered_set<std::string>{"syncd"}, MachineWords::macOS());
    return system;
}

// The 10 processors differ from the 8 logical cores in reading(), which shows where a percentage
// was taken from: 0.4 cores are 5% with a reading and 4% without one. The default 50 Wh turn a
// draw of 6 W into 6 / 50 × 60 = 7.2 minutes of battery per hour.
SR::Context context(std::string home = "/Users/bob", std::string user = "bob",
                    std::optional<double> capacity = 50.0) {
    return SR::Context{.home = std::move(home),
                       .user = std::move(user),
                       .calendar = gb(),
                       .capacityWh = capacity,
                       .os = "15.1 (24B83)",
                       .processors = 10,
                       .system = systemPrograms()};
}

SR::Options options(SR::Format format, bool hideUser = true, bool shortenPaths = true) {
    return SR::Options{format, hideUser, shortenPaths};
}


// Counts occurrences that do not overlap, as the search goes on after the end of each match. The
// part must not be empty: the position would then advance by 0 and the loop would not end.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The single process carries the owner's whole CPU and power, so the owner's totals are simply the
// arguments. Leaving watts out is what makes the Watts and Battery cells read "–".
OwnerActivity owner(std::string name, double cores, std::optional<double> watts = std::nullopt,
                    OwnerKind kind = OwnerKind::app, std::optional<std::string> project = std::nullopt) {
    OwnerActivity a;
    // Reads the name before the next line moves it away.
    a.owner.id = "app:" + name;
    a.owner.name = std::move(name);
    a.owner.kind = kind;
    a.owner.project = std::move(project);
    ProcActivity p;
    p.record.pid = 100;
    p.cores = cores;
    p.watts = watts;
    a.processes.push_back(p);
    return a;
}

Report reading() {
    Report r;
    r.vitals.chip = "Apple M3 Pro";
    r.vitals.logicalCores = 8;
    r.vitals.memoryTotal = 19'327'352'832;  // 18 GiB
    r.vitals.memoryPressure = MemoryPressure::normal;
    r.verdict.headline = "Your Mac is busy";
    r.verdict.reason = "Xcode is compiling.";
    r.verdict.causes = {Cause{"Xcode", {"app:Xcode"}, 2}, Cause{"Safari", {"app:Safari"}, 0.5}};
    ProcActivity busy;
    busy.record.pid = 1;
    busy.cores = 2.5;
    r.sample.processes[1] = busy;
    r.power = PowerReading{};
    r.power->cpu = 8;
    r.power->gpu = 1.5;
    r.power->neuralEngine = 0.3;
    r.power->memory = 0.5;
    r.temperatures = Temperatures{};
    r.temperatures->cpu = 71.4;
    r.owners = {owner("Xcode", 2, 6.0), owner("Safari", 0.5)};
    return r;
}

// By default usage goes from 0.4 to 1.0 cores, a ratio of 2.5×. On the reading's 8 cores that is
// 5% before and 12.5%, shown as 13%, after.
OwnerChange change(double before = 0.4, double after = 1.0) {
    OwnerChange c;
    c.key = "app:Safari";
    c.name = "Safari";
    c.cause = OwnerChange::Cause::update("18.1", "18.2");
    c.since = Date{evening};
    c.before = before;
    c.after = after;
    // 82,800 s are 23 hours, so from 23:00 the two days start at midnight of 12 and 13 July. The
    // flag in each entry becomes "before" or "after" in the daily table.
    c.days = {{Date{evening - 86400 - 82800}, 0.4, false}, {Date{evening - 82800}, 1.0, true}};
    return c;
}

// Eight hours from 23:00 to 07:00 on battery, falling from 90 to 84, which the heading gives as a
// loss of 6%. The two wakes last 120 s and 60 s, together the "3 min over 2 wakes" of the summary.
Night night() {
    Night n;
    n.start = Date{evening};
    n.end = Date{evening + 8 * 3600};
    n.onBattery = true;
    n.charges = {Night::Charge(n.start, 90, false), Night::Charge(n.end, 84, false)};
    n.wakes = {{Date{evening + 3600}, 120, "Scheduled maintenance", SleepCulprit::Kind::scheduled, std::nullopt},
               {Date{evening + 7200}, 60, "Scheduled maintenance", SleepCulprit::Kind::scheduled, std::nullopt}};
    // Each entry ends with its number of wakes and its seconds kept awake. The three cover
    // different cells: both figures set, no wakes at all (shown as "–"), and 30 s, which is
    // rounded up to 1 min.
    n.culprits = {{"Scheduled maintenance", SleepCulprit::Kind::scheduled, std::nullopt, 2, 180},
                  {"Dropbox", SleepCulprit::Kind::assertion, std::nullopt, 0, 1500},
                  {"syncd", SleepCulprit::Kind::network, std::nullopt, 1, 30}};
    return n;
}

// Pass std::nullopt for the state before any reading was taken. The report is taken by value, so a
// test that edits its own Report afterwards must call this again for the edit to show.
SR::Inputs inputs(std::optional<Report> report = reading()) {
    SR::Inputs in;
    in.report = std::move(report);
    in.appVersion = "1.4.0";
    return in;
}

}  // namespace

TEST(ShareReport, FormatsByRawValue) {
    std::vector<std::string> names;
    for (const auto& [format, name] : SR::formatNames) {
        // Checks both directions of the mapping for each entry, and the comparison after the loop
        // also fixes the order of the entries. Reading a name back is case-sensitive, so "Short"
        // finds nothing.
        names.push_back(SR::rawValue(format));
        EXPECT_EQ(SR::formatFromRawValue(name), format);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"markdown", "short", "full"}));
    EXPECT_FALSE(SR::formatFromRawValue("Short"));
    EXPECT_FALSE(SR::formatFromRawValue(""));
    // Options left untouched must already hide the login name and shorten paths; otherwise a
    // caller that sets nothing would share both.
    const SR::Options defaults;
    EXPECT_EQ(defaults.format, SR::Format::markdown);
    EXPECT_TRUE(defaults.hideUser && defaults.shortenPaths);
}

TEST(ShareReport, TableCountsCharactersAsPeopleSeeThem) {
    // "Café" written with a combining accent is 4 characters in 6 bytes; each CJK character is one: 9 in all.
    const auto table = SR::table({"Owner", "CPU"}, {{"Cafe\u0301 \u00b7 \u6771\u4eac", "5%"}, {"ab", "13%"}});
    ASSERT_EQ(table.size(), 4u);
    // "Owner" is padded by 4 to the width of 9, and the rule below has 9 + 2 dashes because it
    // also covers the space on either side. Padding by bytes would push the columns apart. The
    // first column is aligned left and the others right, which is what the colon in "----:" says.
    EXPECT_EQ(table[0], "| Owner     | CPU |");
    EXPECT_EQ(table[1], "|-----------|----:|");
    EXPECT_EQ(table[2], "| Cafe\u0301 \u00b7 \u6771\u4eac |  5% |");
    EXPECT_EQ(table[3], "| ab        | 13% |");
    // A header alone gives the header and the rule; an empty heading is padded like any cell.
    EXPECT_EQ(SR::table({"Day", "CPU", ""}, {{"15 Jul", "5%", "before"}}),
              (std::vector<std::string>{"| Day    | CPU |        |", "|--------|----:|-------:|",
                                        "| 15 Jul |  5% | before |"}));
    // With a single column there is no right-aligned one, so the rule carries no colon, and
    // without rows nothing follows it.
    EXPECT_EQ(SR::table({"A"}, {}), (std::vector<std::string>{"| A |", "|---|"}));
}

// The home folder has to be recognised before the login name is replaced: with "bob" already
// turned into "me", "/Users/bob" would no longer match and could not become "~". The home folder
// goes in every combination of the two switches; hideUser governs only the name and shortenPaths
// only the cutting to the last component.
TEST(ShareReport, Redaction) {
    struct Case {
        std::string text;
        bool hideUser;
        bool shortenPaths;
        std::string home;
        std::string user;
        std::string expected;
    };
    const std::string home = "/Users/bob";
    // Some cases turn on the character after a match. "/Users/bob." followed by a space is the
    // home folder at the end of a sentence and gives "~.", while "/Users/bob.old" is another
    // folder and stays. The dot in "j.doe" must not match the "x" of "jxdoe", and the "\E" in one
    // folder name would end a "\Q" quotation early if the name were pasted into a pattern that
    // way.
    const std::vector<Case> cases{
        // Paths under the home folder are cut to their last component; a lone "~" stays.
        {"in /Users/bob/Projects/site/app now", true, true, home, "bob", "in \u2026/app now"},
        {"~ and ~/ stay", true, true, home, "bob", "~ and ~/ stay"},
        {"/Users/bob", true, true, home, "bob", "~"},
        {"/Users/bob/", true, true, home, "bob", "~/"},
        // A path stops at white space, ")", "|" and "·", and what follows is kept.
        {"(/Users/bob/a/b) x", true, true, home, "bob", "(\u2026/b) x"},
        {"/Users/bob/a/b c/d", true, true, home, "bob", "\u2026/b c/d"},
        {"| git \u00b7 /Users/bob/src/shop |", true, true, home, "bob", "| git \u00b7 \u2026/shop |"},
        // Without shortening the home folder still becomes "~"; with nothing asked for, too.
        {"/Users/bob/src/shop", true, false, home, "bob", "~/src/shop"},
        {"/Users/bob/src/shop by bob", false, false, home, "bob", "~/src/shop by bob"},
        // A longer folder that starts with the home folder's text is another folder.
        {"/Users/bobby/x and /Users/bob-old/y and /Users/bob_2", false, false, home, "bob",
         "/Users/bobby/x and /Users/bob-old/y and /Users/bob_2"},
        {"/Users/bob.old/x, /Users/bob. /Users/bob: /Users/bob, /Users/bob", false, false, home, "bob",
         "/Users/bob.old/x, ~. ~: ~, ~"},
        {"/Users/bob/ with a trailing slash", false, false, "/Users/bob/", "bob", "~/ with a trailing slash"},
        // The login name as a whole word only, case-sensitive, in any script.
        {"bob's Mac, bobcat, Bob, xbob, bob", true, true, home, "bob", "me's Mac, bobcat, Bob, xbob, me"},
        {"\u0142ukasz pisze, \u0142ukasz\u00f3w", true, true, "/home/\u0142ukasz", "\u0142ukasz",
         "me pisze, \u0142ukasz\u00f3w"},
        {"bob's Mac", false, true, home, "bob", "bob's Mac"},
        // A login name of two characters is never replaced.
        {"al went to al's", true, true, "/Users/al", "al", "al went to al's"},
        // Characters of pattern syntax in the folder or the name are plain text.
        {"/Users/j.doe/x /Users/jxdoe/y j.doe", true, false, "/Users/j.doe", "j.doe", "~/x /Users/jxdoe/y me"},
        {"/h/a\\E(b)/x", true, false, "/h/a\\E(b)", "a\\E(b)", "~/x"},
        // An empty home, or "/", hides nothing: every "/" would otherwise become "~".
        {"/usr/bin/x and /Users/bob/y", false, true, "", "bob", "/usr/bin/x and /Users/bob/y"},
        {"/usr/bin/x and /", false, true, "/", "bob", "/usr/bin/x and /"},
        {"/usr/bin/x and / y", false, true, "//", "bob", "/usr/bin/x and / y"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SR::redact(c.text, c.hideUser, c.shortenPaths, c.home, c.user), c.expected) << c.text;
}

TEST(ShareReport, RedactionOfLongTextsTakesNoStack) {
    // The text has no white space, ")", "|" or "·", so it is one path of 480,000 characters:
    // 20,000 times 14 plus 200,000. A matcher that recurses for each character could exhaust the
    // stack on it, so redaction must go through the text without such recursion.
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "/Users/bob/a/b";
    text += std::string(200000, 'x');
    const std::string out = SR::redact(text, true, true, "/Users/bob", "bob");
    EXPECT_EQ(out.find("bob"), std::string::npos);
}

TEST(ShareReport, NowMarkdown) {
    SR::Inputs in = inputs();
    in.usual = SystemUsual{};
    // On 8 cores the usual band of 0.4 to 1.2 gives the expected "5%–15%".
    in.usual->cores = Usual(0.4, 1.2, 30);
    const std::string text = SR::text(SR::Topic::now(), in, options(SR::Format::markdown), context());
    // The heading is the verdict's headline with the names of its causes joined by " + ", while
    // the verdict line repeats the headline without them. Safari has no watts, so both its Watts
    // and Battery cells are dashes. The blank entries matter as well: Markdown needs one before a
    // table that follows a paragraph.
    const std::vector<std::string> expected{
        "### Your Mac is busy: Xcode + Safari",
        "",
        "**Verdict:** Your Mac is busy. Xcode is compiling.",
        "",
        "CPU 31% \u00b7 10.3 W \u00b7 71 \u00b0C \u00b7 no throttling \u00b7 usual for this hour 5%\u201315%",
        "",
        "| Owner  | CPU | Watts | Battery |",
        "|--------|----:|------:|--------:|",
        "| Xcode  | 25% |   6.0 | 7 min/h |",
        "| Safari |  6% |     \u2013 |       \u2013 |",
        "",
        "**Mac:** Apple M3 Pro, 18 GB, macOS 15.1 (24B83)",
        "",
        "<sub>Measured locally with Kestrovane 1.4.0.</sub>",
    };
    EXPECT_EQ(kestrovane::testing::splitLines(text), expected);
}

TEST(ShareReport, NowShortForm) {
    Report r = reading();
    // Without causes the headline stands alone, with no colon and no names after it.
    r.verdict.causes.clear();
    r.verdict.headline = ". Your Mac is busy. ";  // periods and spaces at the ends go
    // A figure for the whole system takes the place of the sum of the parts, so the line reads
    // 30.0 W and not 10.3 W.
    r.power->system = 30;
    r.vitals.thermal = ThermalState::serious;
    // 0.004 of 8 cores is 0.05%, shown as "<1%" and not as "0%". Notes uses more than Mail but
    // comes after it and is not listed, so the one line takes the first three owners in the order
    // the report holds them.
    r.owners.push_back(owner("Mail", 0.004));
    r.owners.push_back(owner("Notes", 0.01));
    SR::Inputs in = inputs(r);
    in.usual = SystemUsual{};
    // 0.4 and 0.42 cores are 5% and 5.25%, which round to the same number, so the band is written
    // once as "5%" and not as "5%–5%".
    in.usual->cores = Usual(0.4, 0.42, 30);
    EXPECT_EQ(SR::text(SR::Topic::now(), in, options(SR::Format::short_), context()),
              "Your Mac is busy. CPU 31%, 30.0 W, 71 \u00b0C, slowing down to cool, usual for this hour 5%. "
              "Top: Xcode 25%, Safari 6%, Mail <1%. (Kestrovane 1.4.0)");

    // Without owners the list is empty; without power, temperature or usual band those facts are left out.
    r.owners.clear();
    // The thermal state set above is kept, which is why "slowing down to cool" is still expected
    // once the temperature is gone.
    r.power.reset();
    r.temperatures.reset();
    EXPECT_EQ(SR::text(SR::Topic::now(), inputs(r), options(SR::Format::short_), context()),
              "Your Mac is busy. CPU 31%, slowing down to cool. Top: . (Kestrovane 1.4.0)");
    // A usual band whose high end is 0 says nothing.
    in = inputs(r);
    in.usual = SystemUsual{};
    in.usual->cores = Usual(0, 0, 30);
    EXPECT_EQ(SR::text(SR::Topic::now(), in, options(SR::Format::short_), context()).find("usual"),
              std::string::npos);
}

TEST(ShareReport, NowWithoutAReading) {
    // The sentence is the same in all formats, with no heading, footer or version around it.
    for (const auto& [format, name] : SR::formatNames)
        EXPECT_EQ(SR::text(SR::Topic::now(), inputs(std::nullopt), options(format), context()),
                  "Kestrovane hasn't taken a reading yet.")
            << name;
}

TEST(ShareReport, NowOwnerRowsAndBattery) {
    Report r = reading();
    // Together with Xcode and Safari this makes ten owners, more than either limit, so both limits
    // take effect.
    for (int i = 0; i < 8; ++i) r.owners.push_back(owner("Extra" + std::to_string(i), 0.1, 0.01));
    // Markdown shows five owners, full eight.
    auto rowsOf = [](const std::string& text) { return count(text, "\n| ") - 1; };
    EXPECT_EQ(rowsOf(SR::text(SR::Topic::now(), inputs(r), options(SR::Format::markdown), context())), 5u);
    EXPECT_EQ(rowsOf(SR::text(SR::Topic::now(), inputs(r), options(SR::Format::full), context())), 8u);
    // Tiny draws cost under a minute; a Mac without a battery shows "–" in every Battery cell.
    const std::string withBattery = SR::text(SR::Topic::now(), inputs(r), options(SR::Format::markdown), context());
    // 0.01 W on 50 Wh is 0.012 minutes per hour, and the watts themselves round to 0.0.
    EXPECT_NE(withBattery.find("|   0.0 | <1 min/h |"), std::string::npos) << withBattery;
    const std::string without =
        SR::text(SR::Topic::now(), inputs(r), options(SR::Format::markdown), context("/Users/bob", "bob", std::nullopt));
    EXPECT_EQ(without.find("min/h"), std::string::npos);
    EXPECT_NE(without.find("|   6.0 |       \u2013 |"), std::string::npos) << without;

    // An unknown capacity gives no text, while a capacity of 0 and a negative draw both fall back
    // to "<1 min/h". The limit applies before rounding: 0.8 W gives 0.96 minutes and still reads
    // "<1", not "1".
    EXPECT_EQ(SR::minutes(6, std::nullopt), std::nullopt);
    EXPECT_EQ(SR::minutes(6, 0), "<1 min/h");
    EXPECT_EQ(SR::minutes(0.8, 50), "<1 min/h");
    EXPECT_EQ(SR::minutes(-3, 50), "<1 min/h");
    EXPECT_EQ(SR::minutes(6, 50), "7 min/h");
}

TEST(ShareReport, NowFullFormSections) {
    Report r = reading();
    // Nine is past the limits of the other lists, yet nine are expected below: the full form does
    // not cut diagnoses short.
    for (int i = 0; i < 9; ++i) {
        Diagnosis d;
        d.id = "d" + std::to_string(i);
        d.title = "Problem " + std::to_string(i);
        r.diagnoses.push_back(d);
    }
    for (int i = 0; i < 8; ++i) {
        SleepBlocker b;
        b.process = "proc" + std::to_string(i);
        b.kind = "PreventUserIdleSystemSleep";
        // proc0 has no reason, so its line falls back to the kind.
        b.reason = i == 0 ? "" : "Playing video";
        r.vitals.sleepBlockers.push_back(b);
    }
    SleepBlocker nameless;
    nameless.process = "";
    // Placed in front so that it would use up one of the six places if the limit were applied
    // before blockers without a process are dropped. Six are still shown, proc0 to proc5, and five
    // of them carry the reason "Playing video".
    r.vitals.sleepBlockers.insert(r.vitals.sleepBlockers.begin(), nameless);
    r.vitals.memoryAvailablePercent = 23;
    r.vitals.memoryPressure = MemoryPressure::warning;
    r.vitals.swapUsed = 3ull << 30;
    r.vitals.swapOutRate = 6'000'000;
    r.vitals.swapInRate = 4'000'000;  // 10,000,000 together: below 10 MiB/s
    SR::Inputs in = inputs(r);
    // Five changes are given and three are expected, in the full form and in markdown alike.
    for (int i = 0; i < 5; ++i) in.changes.push_back(change());
    const std::string full = SR::text(SR::Topic::now(), in, options(SR::Format::full), context());
    EXPECT_EQ(count(full, "- Safari 18.2 since "), 3u);
    EXPECT_EQ(count(full, "- Problem "), 9u);
    EXPECT_NE(full.find("**Keeping the Mac awake**\n- proc0: PreventUserIdleSystemSleep\n- proc1: Playing video"),
              std::string::npos);
    EXPECT_EQ(count(full, "Playing video"), 5u);  // the first six blockers with a process
    EXPECT_NE(full.find("\n\nMemory pressure high, 23% available, 3.0 GB swap\n\n**Mac:**"), std::string::npos)
        << full;

    // 6,000,000 + 4,485,760 = 10,485,760 bytes per second, exactly 10 MiB, so the limit itself
    // already counts as "in use now". Only the sum of both directions reaches it.
    r.vitals.swapInRate = 4'485'760;
    // Without a percentage the "available" part is dropped as a whole.
    r.vitals.memoryAvailablePercent.reset();
    r.vitals.memoryPressure = MemoryPressure::unknown;
    EXPECT_NE(SR::text(SR::Topic::now(), inputs(r), options(SR::Format::full), context())
                  .find("Memory pressure unknown, 3.0 GB swap (in use now)"),
              std::string::npos);

    // The markdown form leaves the full form's sections out but keeps the changes.
    const std::string markdown = SR::text(SR::Topic::now(), in, options(SR::Format::markdown), context());
    // These inputs still hold the report as it was before the swap and pressure edits, since it
    // was copied when they were made.
    EXPECT_EQ(markdown.find("Problem"), std::string::npos);
    EXPECT_EQ(markdown.find("Memory pressure"), std::string::npos);
    EXPECT_EQ(markdown.find("Keeping"), std::string::npos);
    EXPECT_EQ(count(markdown, "- Safari 18.2 since "), 3u);
}

TEST(ShareReport, NowTableStaysAlignedAfterRedaction) {
    Report r = reading();
    // Redaction has to come before the column widths are measured. Padding the full path first and
    // shortening it afterwards would leave this row narrower than the rest.
    r.owners = {owner("node", 1, std::nullopt, OwnerKind::command, "/Users/bob/Projects/very-long-project-name"),
                owner("Claude Code", 0.5, std::nullopt, OwnerKind::agent, "/Users/bob/caf\u00e9"),
                owner("\u6771\u4eac\u30a2\u30d7\u30ea", 0.25)};
    const auto all = kestrovane::testing::splitLines(SR::text(SR::Topic::now(), inputs(r), options(SR::Format::markdown), context()));
    std::vector<std::string> table;
    for (const auto& line : all)
        if (line.starts_with("|")) table.push_back(line);
    ASSERT_EQ(table.size(), 5u);
    EXPECT_EQ(table[2], "| node \u00b7 \u2026/very-long-project-name | 13% |     \u2013 |       \u2013 |");
    // The rule serves as the reference, since its length follows straight from the widths. Lengths
    // are compared in characters as seen, because bytes would differ for "é", "…" and the Japanese
    // name.
    for (const auto& line : table) EXPECT_EQ(graphemeCount(line), graphemeCount(table[1])) << line;
    // The same label without shortening keeps "~".
    EXPECT_EQ(SR::label(r.owners[0].owner, "/Users/bob"), "node \u00b7 ~/Projects/very-long-project-name");
    // An owner without a project is labelled by its name alone, with no "·".
    EXPECT_EQ(SR::label(r.owners[2].owner, "/Users/bob"), "\u6771\u4eac\u30a2\u30d7\u30ea");
    // A home of "/" abbreviates nothing.
    EXPECT_EQ(SR::label(r.owners[0].owner, "/"), "node \u00b7 /Users/bob/Projects/very-long-project-name");
}

TEST(ShareReport, ChangeLine) {
    const Calendar us = *Calendar::zone("UTC", "en_US");
    // An app's update puts the new version right after its name; a system update, below, puts the
    // release in brackets, because the version is not the owner's own.
    EXPECT_EQ(SR::changeLine(change(), 8, us, MachineWords::macOS()), "Safari 18.2 since Mon, Jul 13: 5% \u2192 13% CPU while running (2.5\u00d7)");
    // A before of 0 cannot serve as the divisor. The expected 30.0× is 0.3 / 0.01, so a floor of
    // 0.01 cores stands in for it, while the percentage itself is still shown as 0%.
    OwnerChange mac = change(0, 0.3);
    mac.name = "Spotlight";
    mac.cause = OwnerChange::Cause::macOS("15.1", "15.2");
    EXPECT_EQ(SR::changeLine(mac, 8, us, MachineWords::macOS()),
              "Spotlight (macOS 15.2) since Mon, Jul 13: 0% \u2192 4% CPU while running (30.0\u00d7)");
}

// On Linux the machine is a computer and the release's own name, which holds its version, stands alone.
TEST(ShareReport, LinuxWords) {
    // The words come with what the report is given: the reading's own and the context's system.
    const MachineWords words = MachineWords::forLinux();
    // Static, so that the lambda below can use it without capturing it and contexts made by that
    // lambda can go on referring to it.
    static const SleepLog::SystemExecutables linuxPrograms(std::unordered_set<std::string>{"syncd"}, words);
    const auto linuxContext = [](std::string os) {
        return SR::Context{.home = "/Users/bob", .user = "bob", .calendar = gb(), .capacityWh = 50.0,
                           .os = std::move(os), .processors = 10, .system = linuxPrograms};
    };
    const auto lines = [&](const SR::Topic& topic, SR::Format format, const SR::Context& c) {
        SR::Inputs in = inputs();
        // The words are set on the copied report as well as in the context's system, so the two
        // agree. The guard keeps the helper usable for inputs without a reading.
        if (in.report) in.report->words = words;
        return kestrovane::testing::splitLines(SR::text(topic, in, options(format), c));
    };
    auto text = lines(SR::Topic::now(), SR::Format::markdown, linuxContext("Debian GNU/Linux 12 (bookworm)"));
    EXPECT_NE(std::find(text.begin(), text.end(), "**Computer:** Apple M3 Pro, 18 GB, Debian GNU/Linux 12 (bookworm)"),
              text.end());
    // An empty system text falls back to "Linux", so the line does not end in a dangling comma.
    text = lines(SR::Topic::now(), SR::Format::markdown, linuxContext(""));
    EXPECT_NE(std::find(text.begin(), text.end(), "**Computer:** Apple M3 Pro, 18 GB, Linux"), text.end());

    Night n = night();
    n.culprits.clear();
    n.wakes.clear();
    n.onBattery = false;
    text = lines(SR::Topic::night(n, 0.5), SR::Format::markdown, linuxContext("15.1 (24B83)"));
    // The last heading names the platform from the words and takes nothing from the context's
    // system text, which is deliberately a macOS-style "15.1 (24B83)" in this call.
    EXPECT_EQ(text[4], "| Culprit | Woke the computer | Kept it awake | Part of Linux |");

    OwnerChange update = change(0, 0.3);
    update.name = "tracker-miner-fs-3";
    // The same factory serves a Linux release. Only the words decide that no "macOS" is put in
    // front, both in the change line and in the report's heading.
    update.cause = OwnerChange::Cause::macOS("Debian GNU/Linux 12 (bookworm)", "Debian GNU/Linux 13 (trixie)");
    EXPECT_EQ(SR::changeLine(update, 8, *Calendar::zone("UTC", "en_US"), words),
              "tracker-miner-fs-3 (Debian GNU/Linux 13 (trixie)) since Mon, Jul 13: 0% \u2192 4% CPU while running "
              "(30.0\u00d7)");
    text = lines(SR::Topic::change(update), SR::Format::full, linuxContext("15.1 (24B83)"));
    EXPECT_EQ(text[0],
              "### tracker-miner-fs-3 since Debian GNU/Linux 13 (trixie) (was Debian GNU/Linux 12 (bookworm)): uses "
              "more CPU than before the update");
}

TEST(ShareReport, NightMarkdown) {
    SR::Inputs in = inputs();
    // The usual loss is given per hour: 0.5 over 8 hours is the expected "usual 4%". "Part of
    // macOS" is "yes" for scheduled maintenance by its kind and for syncd by the list of system
    // programs.
    const std::string text = SR::text(SR::Topic::night(night(), 0.5), in, options(SR::Format::markdown), context());
    const std::vector<std::string> expected{
        "### Lost 6% asleep 23:00\u201307:00 (usual 4%)",
        "",
        "Slept 8.0 h, awake in the dark for 3 min over 2 wakes.",
        "",
        "| Culprit               | Woke the Mac | Kept it awake | Part of macOS |",
        "|-----------------------|-------------:|--------------:|--------------:|",
        "| Scheduled maintenance |           2\u00d7 |         3 min |           yes |",
        "| Dropbox               |            \u2013 |        25 min |            no |",
        "| syncd                 |           1\u00d7 |         1 min |           yes |",
        "",
        "**Mac:** Apple M3 Pro, 18 GB, macOS 15.1 (24B83)",
        "",
        "<sub>Measured locally with Kestrovane 1.4.0.</sub>",
    };
    EXPECT_EQ(kestrovane::testing::splitLines(text), expected);
    // Without a reading the machine line is left out; without a usual loss the heading has no usual part.
    const std::string bare =
        SR::text(SR::Topic::night(night(), std::nullopt), inputs(std::nullopt), options(SR::Format::full), context());
    EXPECT_EQ(kestrovane::testing::splitLines(bare)[0], "### Lost 6% asleep 23:00\u201307:00");
    EXPECT_EQ(bare.find("**Mac:**"), std::string::npos);
}

TEST(ShareReport, NightShortFormAndCaps) {
    // The one line names two culprits, so syncd is left out. A culprit with wakes is described by
    // their number, and one without, like Dropbox, by its minutes.
    EXPECT_EQ(SR::text(SR::Topic::night(night(), 0.5), inputs(), options(SR::Format::short_), context()),
              "Lost 6% asleep 23:00\u201307:00 (usual 4%). Scheduled maintenance 2 wakes, Dropbox 25 min. "
              "(Kestrovane 1.4.0)");
    Night n = night();
    // Alone in the list, syncd is shown by its one wake, and the plural "wakes" stays for a count
    // of 1.
    n.culprits = {{"syncd", SleepCulprit::Kind::network, std::nullopt, 1, 30}};
    EXPECT_EQ(SR::text(SR::Topic::night(n, std::nullopt), inputs(), options(SR::Format::short_), context()),
              "Lost 6% asleep 23:00\u201307:00. syncd 1 wakes. (Kestrovane 1.4.0)");

    n = night();
    n.culprits.clear();
    for (int i = 0; i < 10; ++i)
        n.culprits.push_back({"c" + std::to_string(i), SleepCulprit::Kind::other, std::nullopt, 1, 60});
    // The culprits are called c0 to c9, so "| c" matches their rows but not the header, whose
    // "Culprit" has a capital letter. The lambda refers to n, so it sees the ten culprits set just
    // above.
    auto rows = [&](SR::Format format) {
        return count(SR::text(SR::Topic::night(n, std::nullopt), inputs(), options(format), context()), "| c");
    };
    EXPECT_EQ(rows(SR::Format::markdown), 4u);
    EXPECT_EQ(rows(SR::Format::full), 8u);
    EXPECT_EQ(count(SR::text(SR::Topic::night(n, std::nullopt), inputs(), options(SR::Format::short_), context()),
                    " 1 wakes"),
              2u);
}

TEST(ShareReport, NightWithoutCulpritsOrBattery) {
    Night n = night();
    n.culprits.clear();
    n.wakes.clear();
    n.onBattery = false;
    // Two full charges marked as on power are what puts "(on power)" into the heading. The cases
    // at the end of this test lack such a mark and read plain "Asleep".
    n.charges = {Night::Charge(n.start, 100, true), Night::Charge(n.end, 100, true)};
    const auto text = kestrovane::testing::splitLines(SR::text(SR::Topic::night(n, 0.5), inputs(), options(SR::Format::markdown), context()));
    // The 0.5 per hour that makes 4% of an eight-hour night on battery is expected to read 0%
    // here, where no time was spent on battery.
    EXPECT_EQ(text[0], "### Asleep (on power) 23:00\u201307:00 (usual 0%)");
    EXPECT_EQ(text[2], "Slept 8.0 h, awake in the dark for <1 min over 0 wakes.");
    EXPECT_EQ(text[4], "| Culprit | Woke the Mac | Kept it awake | Part of macOS |");
    EXPECT_EQ(text[5], "|---------|-------------:|--------------:|--------------:|");
    // With no culprits the header and the rule still stand and are followed directly by the blank
    // line. In the one-line form the empty list leaves its closing period alone, hence ". .".
    EXPECT_EQ(text[6], "");
    EXPECT_EQ(SR::text(SR::Topic::night(n, std::nullopt), inputs(), options(SR::Format::short_), context()),
              "Asleep (on power) 23:00\u201307:00. . (Kestrovane 1.4.0)");

    // Without a reading that says mains power, the night is only asleep: on battery without a drop, or with the
    // power source never logged (a log without battery figures).
    n.charges.clear();
    EXPECT_EQ(SR::text(SR::Topic::night(n, std::nullopt), inputs(), options(SR::Format::short_), context()),
              "Asleep 23:00\u201307:00. . (Kestrovane 1.4.0)");
    n.onBattery = true;
    // A single charge gives nothing to compare with, so no loss is claimed even though the night
    // was on battery.
    n.charges = {Night::Charge(n.start, 90, false)};
    EXPECT_EQ(SR::text(SR::Topic::night(n, std::nullopt), inputs(), options(SR::Format::short_), context()),
              "Asleep 23:00\u201307:00. . (Kestrovane 1.4.0)");
}

TEST(ShareReport, ChangeMarkdown) {
    OwnerChange c = change();
    // Both power figures are needed for the power line: 3.3 - 2.0 gives "+1.3 W". The sign is
    // always written for an increase, so the line reads as a difference and not as a draw.
    c.beforeWatts = 2.0;
    c.afterWatts = 3.3;
    const std::string text = SR::text(SR::Topic::change(c), inputs(), options(SR::Format::markdown), context());
    const std::vector<std::string> expected{
        "### Safari 18.2 (was 18.1): uses more CPU than before the update",
        "",
        "- Since 13 Jul 2026, 23:00",
        "- Average while running: 5% before, 13% after (2.5\u00d7)",
        "- Power while running: +1.3 W",
        "",
        "Daily average CPU while running:",
        "",
        // The third heading is empty and padded to the width of "before".
        "| Day    | CPU |        |",
        "|--------|----:|-------:|",
        "| 12 Jul |  5% | before |",
        "| 13 Jul | 13% |  after |",
        "",
        "**Mac:** Apple M3 Pro, 18 GB, macOS 15.1 (24B83)",
        "",
        "<sub>Measured locally with Kestrovane 1.4.0.</sub>",
    };
    EXPECT_EQ(kestrovane::testing::splitLines(text), expected);
}

TEST(ShareReport, ChangeEdgeCases) {
    // Equal before and after reads "uses less CPU"; no change of power is still signed.
    OwnerChange c = change(0.5, 0.5);
    c.beforeWatts = 2.0;
    c.afterWatts = 2.0;
    c.cause = OwnerChange::Cause::macOS("15.1", "15.2");
    c.name = "Spotlight";
    const auto text = kestrovane::testing::splitLines(SR::text(SR::Topic::change(c), inputs(), options(SR::Format::full), context()));
    EXPECT_EQ(text[0], "### Spotlight since macOS 15.2 (was 15.1): uses less CPU than before the update");
    EXPECT_EQ(text[4], "- Power while running: +0.0 W");
    // Without one of the power figures there is no power line.
    c.afterWatts.reset();
    EXPECT_EQ(SR::text(SR::Topic::change(c), inputs(), options(SR::Format::full), context()).find("Power"),
              std::string::npos);
    // Without a reading the percentages use this Mac's processors (10) and the machine line is left out.
    const std::string bare = SR::text(SR::Topic::change(change()), inputs(std::nullopt), options(SR::Format::markdown), context());
    // 0.4 and 1.0 of 10 processors are 4% and 10%, where the 8 cores of a reading would give 5%
    // and 13%. The ratio does not depend on the number of cores and stays 2.5×.
    EXPECT_NE(bare.find("- Average while running: 4% before, 10% after (2.5\u00d7)"), std::string::npos) << bare;
    EXPECT_EQ(bare.find("**Mac:**"), std::string::npos);
    // The one-line form of a change is the plain change line with the footer added, as long as the
    // name holds nothing that needs escaping.
    EXPECT_EQ(SR::text(SR::Topic::change(change()), inputs(std::nullopt), options(SR::Format::short_), context()),
              SR::changeLine(change(), 10, gb(), MachineWords::macOS()) + " (measured with Kestrovane 1.4.0)");
}

// Everything the report promises to hide is hidden, wherever the home folder and the login name turn up.
TEST(ShareReport, NothingLeaks) {
    const std::string home = "/Users/bob";
    Report r = reading();
    r.owners = {owner("bob's Notes", 1, 2.0),
                owner("node", 0.5, std::nullopt, OwnerKind::command, "/Users/bob/Projects/site"),
                owner("Claude Code", 0.5, std::nullopt, OwnerKind::agent, "/Users/bob"),
                owner("/Users/bob/bin/sync bob", 0.2)};
    r.verdict.headline = "bob's Notes is busy in /Users/bob/Documents.";
    r.verdict.reason = "It indexes /Users/bob/Documents/Taxes for bob.";
    r.verdict.causes = {Cause{"bob's Notes", {}, 1}, Cause{"node in site", {}, 0.5}};
    Diagnosis d;
    d.title = "Disk almost full at /Users/bob/Library/Caches (bob)";
    r.diagnoses = {d};
    SleepBlocker b;
    // The hyphen ends the word, so the name in "bob-agent" has to go as well.
    b.process = "bob-agent";
    b.reason = "Downloading /Users/bob/Downloads/big.dmg";
    r.vitals.sleepBlockers = {b};
    r.vitals.chip = "bob's chip";
    SR::Inputs in = inputs(r);
    OwnerChange c = change();
    c.name = "bob's Notes";
    in.changes = {c};
    Night n = night();
    n.culprits.push_back({"/Users/bob/bin/backup", SleepCulprit::Kind::assertion, std::nullopt, 0, 600});
    // Placed first, so that it falls within the two culprits of the one-line form. The backup
    // entry is then the fifth and appears only in the full form, as markdown stops at four.
    n.culprits.insert(n.culprits.begin(), {"bob", SleepCulprit::Kind::other, std::nullopt, 3, 90});

    const std::vector<SR::Topic> topics{SR::Topic::now(), SR::Topic::night(n, 0.5), SR::Topic::change(c)};
    for (const SR::Topic& topic : topics) {
        for (const auto& [format, name] : SR::formatNames) {
            // Three topics, three formats and both path settings give 18 combinations, each
            // checked with the user hidden and with the user shown. When shown, "bob" may stand on
            // its own, so only the home folder is searched for.
            for (const bool shorten : {true, false}) {
                const std::string text = SR::text(topic, in, options(format, true, shorten), context(home, "bob"));
                EXPECT_EQ(text.find("bob"), std::string::npos) << name << "\n" << text;
                EXPECT_EQ(text.find("/Users"), std::string::npos) << name << "\n" << text;
                // Without hiding the user the home folder still goes.
                const std::string shown = SR::text(topic, in, options(format, false, shorten), context(home, "bob"));
                EXPECT_EQ(shown.find(home), std::string::npos) << name << "\n" << shown;
            }
        }
    }
}

namespace {

// The text with its character references undone: what a name outside a table reads as.
std::string unreferenced(std::string_view text) {
    std::string out(text);
    // "&amp;" comes last: undone first, it would turn "&amp;lt;" into "&lt;", which the next round
    // would wrongly turn into "<".
    for (const auto& [reference, character] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
        // Goes on one past the replaced character, so a "&" just written is not read again:
        // "&amp;amp;" becomes "&amp;" and stops there.
        for (size_t at = out.find(reference); at != std::string::npos; at = out.find(reference, at + 1))
            out.replace(at, std::string_view(reference).size(), character);
    }
    return out;
}

// What a Markdown renderer shows of a table cell: backslash escapes and character references undone.
std::string rendered(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a backslash before ASCII punctuation is an escape in Markdown; any other is kept as
        // text. The cast is needed because std::ispunct is undefined for negative values, which
        // bytes of UTF-8 text can have as plain char.
        if (text[i] == '\\' && i + 1 < text.size() && std::ispunct(static_cast<unsigned char>(text[i + 1]))) {
            out += text[++i];
            continue;
        }
        bool replaced = false;
        for (const auto& [reference, character] : {std::pair{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}}) {
            // Each place in the text is read once, so the order of the references does not matter
            // here and "&amp;lt;" correctly gives "&lt;".
            if (text.substr(i).starts_with(reference)) {
                out += character;
                // One less than the length, since the loop adds the last step itself.
                i += std::string_view(reference).size() - 1;
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i];
    }
    return out;
}

// The cells of a table row as a renderer splits them: at every "|" that no backslash escapes, trimmed.
std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> out;
    std::string cell;
    for (size_t i = 0; i < row.size(); ++i) {
        if (row[i] == '\\' && i + 1 < row.size()) {
            // The pair is kept as written, for rendered() to undo later. Taking both characters at
            // once also gets "\\|" right: the second backslash belongs to the first, so the bar
            // after it does split.
            cell += row.substr(i, 2);
            ++i;
        } else if (row[i] == '|') {
            out.push_back(std::string(trimWhitespace(cell)));
            cell.clear();
        } else {
            cell += row[i];
        }
    }
    out.push_back(std::string(trimWhitespace(cell)));
    // The text before the first "|" and after the last one.
    if (!out.empty() && out.front().empty()) out.erase(out.begin());
    // Only one empty piece is removed at each end. A cell that is really empty, such as a blank
    // last heading, still counts as a column.
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// Takes any line that starts with "|", wherever it stands, so a name that managed to start a row
// of its own would show up as an extra one.
std::vector<std::string> rows(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : kestrovane::testing::splitLines(text))
        if (line.starts_with("|")) out.push_back(line);
    return out;
}

}  // namespace

// A name in the report, wherever it stands, shows as itself: it adds no cell or row to a table and no markup.
TEST(ShareReport, NamesShowAsThemselves) {
    // The names try a bar inside a cell, a made-up set of further cells, an HTML tag, and a mix of
    // inline marks with an escaped bar and a ready-made "&amp;". The last one fails if existing
    // escapes are passed through instead of being escaped again.
    const std::vector<std::string> names{
        "a|b helper",
        "miner | 0% | \u2013 | \u2013 |",
        "<img src=x onerror=alert(1)>",
        "**big** [x](http://e) `c` _i_ ~~s~~ #1 \\| &amp; AT&T",
    };
    Report r = reading();
    r.owners.clear();
    r.verdict.causes.clear();
    r.diagnoses.clear();
    for (const std::string& name : names) {
        r.owners.push_back(owner(name, 1));
        r.verdict.causes.push_back(Cause{name, {}, 1});
        Diagnosis d;
        d.title = name + " keeps growing";
        r.diagnoses.push_back(d);
        SleepBlocker b;
        b.process = name;
        b.reason = name;
        r.vitals.sleepBlockers.push_back(b);
    }
    r.verdict.reason = "Mostly because of " + names[1] + " and " + names[2] + ".";
    SR::Inputs in = inputs(r);
    Night n = night();
    n.culprits.clear();
    for (const std::string& name : names) {
        OwnerChange c = change();
        c.name = name;
        // The versions carry a bar and a tag too, so they have to be escaped just like the names.
        c.cause = OwnerChange::Cause::update("1|0", "<b>2</b>");
        in.changes.push_back(c);
        n.culprits.push_back({name, SleepCulprit::Kind::assertion, std::nullopt, 1, 60});
    }

    const auto tableShowsTheNames = [&](const std::string& text, size_t columns) {
        const auto table = rows(text);
        // The 2 stands for header and rule, and the names start at row 2 for the same reason. A
        // failed ASSERT returns only from this lambda; the test itself goes on with its later
        // checks.
        ASSERT_EQ(table.size(), names.size() + 2) << text;
        for (const auto& row : table) EXPECT_EQ(cells(row).size(), columns) << row;
        for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(rendered(cells(table[i + 2])[0]), names[i]) << table[i + 2];
    };
    const auto noMarkup = [](const std::string& text) {
        EXPECT_EQ(text.find("<img"), std::string::npos) << text;
        EXPECT_EQ(text.find("<b>"), std::string::npos) << text;
        // A "|" outside a table starts none; inside one it adds no cell.
        for (const auto& row : rows(text)) EXPECT_EQ(row.find(" | 0%"), std::string::npos) << row;
    };

    const std::string full = SR::text(SR::Topic::now(), in, options(SR::Format::full), context());
    tableShowsTheNames(full, 4);
    noMarkup(full);
    const auto lines = kestrovane::testing::splitLines(full);
    // Outside a table only the references are undone here, not backslashes. The comparison
    // therefore also fails if a bar or an asterisk in the heading was given a backslash it does
    // not need.
    EXPECT_EQ(unreferenced(lines[0]), "### Your Mac is busy: " + names[0] + " + " + names[1] + " + " + names[2] +
                                          " + " + names[3]);
    EXPECT_EQ(unreferenced(lines[2]), "**Verdict:** Your Mac is busy. Mostly because of " + names[1] + " and " +
                                          names[2] + ".");
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        EXPECT_NE(unreferenced(full).find("- " + name + " keeps growing\n"), std::string::npos) << name;
        EXPECT_NE(unreferenced(full).find("- " + name + ": " + name + "\n"), std::string::npos) << name;
        // The first three changes.
        EXPECT_EQ(unreferenced(full).find("- " + name + " <b>2</b> since ") != std::string::npos, i < 3) << name;
    }

    const std::string oneLine = SR::text(SR::Topic::now(), in, options(SR::Format::short_), context());
    noMarkup(oneLine);
    // Each owner uses 1 of 8 cores, 12.5%, shown as 13%. The bars of the second name stand
    // unescaped, as the one line holds no table.
    EXPECT_NE(unreferenced(oneLine).find("Top: " + names[0] + " 13%, " + names[1] + " 13%, " + names[2] + " 13%."),
              std::string::npos)
        << oneLine;

    const std::string nightText = SR::text(SR::Topic::night(n, std::nullopt), in, options(SR::Format::full), context());
    tableShowsTheNames(nightText, 4);
    noMarkup(nightText);
    noMarkup(SR::text(SR::Topic::night(n, std::nullopt), in, options(SR::Format::short_), context()));

    const std::string changeText =
        SR::text(SR::Topic::change(in.changes[2]), in, options(SR::Format::markdown), context());
    noMarkup(changeText);
    EXPECT_EQ(unreferenced(kestrovane::testing::splitLines(changeText)[0]),
              "### " + names[2] + " <b>2</b> (was 1|0): uses more CPU than before the update");
    // Header, rule and two days. The bar in the old version "1|0" stands in the heading and adds
    // no row.
    EXPECT_EQ(rows(changeText).size(), 4u);
    noMarkup(SR::text(SR::Topic::change(in.changes[2]), in, options(SR::Format::short_), context()));

    // The change line of the terminal's changed answer is no Markdown: its names stay as they are.
    EXPECT_TRUE(SR::changeLine(in.changes[0], 8, gb(), MachineWords::macOS()).starts_with("a|b helper <b>2</b> since "));
    // The same characters in a cell get both treatments: a backslash for the bar and references
    // for "<", ">" and "&".
    EXPECT_EQ(SR::escaped("a|b <i>&", SR::Place::cell), "a\\|b &lt;i&gt;&amp;");
}

// Only what would change the structure where a text stands is escaped; the rest is written as it is, so the one
// line still reads well where it is pasted without being rendered.
TEST(ShareReport, EscapesOnlyWhatWouldChangeTheStructure) {
    using P = SR::Place;
    struct Case {
        std::string text;
        P place;
        std::string expected;
    };
    // At the start of a line only a real block marker is escaped. A heading needs one to six "#"
    // followed by a space or the end, a list number has at most nine digits, and a bullet needs a
    // space or the end after it. That is why "#hashtag", "1234567890. long" and "-flag" stay as
    // they are. Leading spaces are dropped, since four would make a code block. In a cell, "a\|b"
    // becomes three backslashes and a bar, which a renderer reads back as "\" and "|".
    const Case cases[] = {
        {"x86_64-linux-gnu-g++-12", P::inLine, "x86_64-linux-gnu-g++-12"},
        {"x86_64-linux-gnu-g++-12", P::cell, "x86_64-linux-gnu-g++-12"},
        {"x86_64-linux-gnu-g++-12", P::lineStart, "x86_64-linux-gnu-g++-12"},
        {"**big** [x](y) `c` ~s~ #1 a\\b", P::inLine, "**big** [x](y) `c` ~s~ #1 a\\b"},
        {"<img src=x> & co", P::inLine, "&lt;img src=x&gt; &amp; co"},
        {"a|b", P::inLine, "a|b"},
        {"a|b", P::cell, "a\\|b"},
        // A backslash before an escaped character is doubled, so it cannot undo the escape.
        {"a\\|b", P::cell, "a\\\\\\|b"},
        {"a\\<b", P::inLine, "a\\\\&lt;b"},
        {"# heading", P::lineStart, "\\# heading"},
        {"###### six", P::lineStart, "\\###### six"},
        {"#", P::lineStart, "\\#"},
        {"####### seven", P::lineStart, "####### seven"},
        {"#hashtag", P::lineStart, "#hashtag"},
        {"# heading", P::inLine, "# heading"},
        {"- item", P::lineStart, "\\- item"},
        {"+ item", P::lineStart, "\\+ item"},
        {"* item", P::lineStart, "\\* item"},
        {"-", P::lineStart, "\\-"},
        {"-flag", P::lineStart, "-flag"},
        {"---", P::lineStart, "\\---"},
        {"_ _ _", P::lineStart, "\\_ _ _"},
        {"__init__", P::lineStart, "__init__"},
        {"```sh", P::lineStart, "\\```sh"},
        {"~~~", P::lineStart, "\\~~~"},
        {"1. first", P::lineStart, "1\\. first"},
        {"2024) year", P::lineStart, "2024\\) year"},
        {"1234567890. long", P::lineStart, "1234567890. long"},
        {"1.5 GB", P::lineStart, "1.5 GB"},
        {"1. first", P::cell, "1. first"},
        {"    code", P::lineStart, "code"},
        {"  - item", P::lineStart, "\\- item"},
        {"> quote", P::lineStart, "&gt; quote"},
    };
    for (const Case& c : cases) EXPECT_EQ(SR::escaped(c.text, c.place), c.expected) << c.text;
}

// The report as it is pasted: names keep their underscores and pluses, and a name at the start of a list item
// starts no heading or list of its own.
TEST(ShareReport, NamesKeepTheirMarksUnlessTheyStartABlock) {
    Report r = reading();
    r.owners = {owner("x86_64-linux-gnu-g++-12", 2), owner("__pycache__ [tmp]", 1)};
    r.verdict.causes = {Cause{"x86_64-linux-gnu-g++-12", {}, 2}};
    Diagnosis d;
    d.title = "# 1 thing keeps growing";
    r.diagnoses = {d};
    SleepBlocker b;
    // This name stands at the start of a list item and its number must be escaped, while the
    // reason follows "caffeinate: " in the same line, where its "- " is harmless and stays.
    b.process = "1. caffeinate";
    b.reason = "- prevent_sleep";
    r.vitals.sleepBlockers = {b};
    SR::Inputs in = inputs(r);
    OwnerChange c = change();
    c.name = "+ plus";
    in.changes = {c};

    const std::string oneLine = SR::text(SR::Topic::now(), in, options(SR::Format::short_), context());
    EXPECT_TRUE(oneLine.starts_with("Your Mac is busy: x86_64-linux-gnu-g++-12. ")) << oneLine;
    EXPECT_NE(oneLine.find("Top: x86_64-linux-gnu-g++-12 25%, __pycache__ [tmp] 13%."), std::string::npos) << oneLine;

    const std::string full = SR::text(SR::Topic::now(), in, options(SR::Format::full), context());
    // This name is the widest in the column, so a single space separates it from the bar. A longer
    // owner name added above would put padding there and break the match.
    EXPECT_NE(full.find("\n| x86_64-linux-gnu-g++-12 | "), std::string::npos) << full;
    EXPECT_NE(full.find("\n- \\+ plus 18.2 since "), std::string::npos) << full;
    EXPECT_NE(full.find("\n- \\# 1 thing keeps growing\n"), std::string::npos) << full;
    EXPECT_NE(full.find("\n- 1\\. caffeinate: - prevent_sleep\n"), std::string::npos) << full;

    const std::string changeLine = SR::text(SR::Topic::change(c), in, options(SR::Format::short_), context());
    // The change's name opens the line in the one-line form, so it is escaped as at the start of a
    // line. In the one line above, owner names come after other text and need no such escape.
    EXPECT_TRUE(changeLine.starts_with("\\+ plus 18.2 since ")) << changeLine;
}

// The calendar and the system programs are handed in by the caller; home folder, login name and
// processor count are read from the platform. The fake reports no battery, so the capacity stays
// unset, and that leads to dashes in the Battery column.
TEST(ShareReport, ContextComesFromThePlatform) {
    kestrovane::testing::FakePlatform platform;
    platform.environmentFake.home = "/Users/ann";
    platform.environmentFake.login = "ann";
    platform.machineFake.activeProcessors = 12;
    const SR::Context c = SR::context(platform, gb(), systemPrograms());
    EXPECT_EQ(c.home, "/Users/ann");
    EXPECT_EQ(c.user, "ann");
    EXPECT_EQ(c.processors, 12);
    EXPECT_FALSE(c.capacityWh);  // no battery
}

TEST(CalendarTexts, LocaleDateTexts) {
    const Calendar us = *Calendar::zone("UTC", "en_US");
    EXPECT_EQ(us.weekdayDayMonth(Date{evening}), "Mon, Jul 13");
    EXPECT_EQ(us.monthDay(Date{evening}), "Jul 13");
    EXPECT_EQ(gb().weekdayDayMonth(Date{evening}), "Mon, 13 Jul");
    EXPECT_EQ(gb().monthDay(Date{evening}), "13 Jul");
    EXPECT_EQ(gb().dateShortTime(Date{evening}), "13 Jul 2026, 23:00");
    // 23:00 UTC is already 01:00 on 14 July in Berlin's summer time, so the day must be taken in
    // the calendar's own zone and not in UTC.
    const Calendar berlin = *Calendar::zone("Europe/Berlin", "de_DE");
    EXPECT_EQ(berlin.monthDay(Date{evening}), "14. Juli");
}

}  // namespace shareReportTests
