/*
 * Checks three answers: updates that changed an owner's load, running agent sessions, and the work
 * done per project. Recorded buckets pass through change detection or a project total for the day,
 * and the resulting lists, or ones built by hand, go to the text and JSON functions. Agent
 * sessions come from a report instead, made by hand or measured by the monitor on a fake platform.
 * Tests that depend on dates use fixed times and a fixed Berlin calendar, so results do not shift
 * with the clock or time zone of the machine that runs them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "CLI/Answers.h"
#include "Core/Diagnosis/Monitor.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace changedAgentsProjectsTests {

using namespace kestrovane;
using kestrovane::testing::sleepingProcess;
using kestrovane::testing::TempDir;
using Json = nlohmann::json;

namespace {

constexpr double day = 86400;
// Noon in Berlin is 10:00 UTC in summer, the hour that shows up in the JSON dates.
const Date now = *Date::parseISO8601("2026-07-15T12:00:00+02:00");

const Calendar& berlin() {
    // Built on the first call and shared from then on, so the returned reference stays valid
    // between calls.
    static const Calendar c = *Calendar::zone("Europe/Berlin", "en_US");
    return c;
}


// Loads are in cores. The cause is an app update; a test that needs another cause replaces it.
OwnerChange change(double before, double after, Date since) {
    OwnerChange c;
    c.key = "app:Safari";
    c.name = "Safari";
    c.cause = OwnerChange::Cause::update("18.1", "18.2");
    c.since = since;
    c.before = before;
    c.after = after;
    return c;
}

// One owner's records around an app update `age` days before now: 40 over the 10 days before, 20 after.
std::vector<Bucket> history(double age) {
    std::vector<Bucket> out;
    const Date switchAt = now.adding(-age * day);
    const auto add = [&](Date from, int count, double days, const char* version, double cores) {
        for (int i = 0; i < count; ++i) {
            Bucket b;
            // Spreads the records evenly: 40 over 10 days is one every 6 hours, 20 over 3 days one
            // every 3.6 hours. days is a double, so the division keeps its fraction.
            b.start = from.adding(days * day / count * i);
            b.seconds = 600;
            // One owner carries the bucket's whole load, so average and peak are the same.
            b.cores = b.peakCores = cores;
            OwnerShare s;
            s.id = "app:Foo";
            s.name = "Foo";
            s.cores = cores;
            s.version = version;
            b.owners.push_back(s);
            out.push_back(std::move(b));
        }
    };
    add(switchAt.adding(-10 * day), 40, 10, "1.0", 0.2);
    // Three times the earlier load, under the new version. With an age of 0 these records start at
    // now and run on into the three days after it.
    add(switchAt, 20, 3, "2.0", 0.6);
    return out;
}

}  // namespace

TEST(ChangedAnswer, WindowInDays) {
    const auto buckets = history(10);
    // The detector finds the change by itself, so the empty results below come from the window and
    // not from too little data.
    ASSERT_EQ(Changes::detect(buckets, now, berlin()).size(), 1u);
    EXPECT_EQ(Answers::changes(buckets, 30, now, berlin()).size(), 1u);
    // The limit is inclusive: a change exactly 10 days old fits a window of 10 days, and 9.5 days
    // leaves it out.
    EXPECT_EQ(Answers::changes(buckets, 10, now, berlin()).size(), 1u);
    EXPECT_EQ(Answers::changes(buckets, 9.5, now, berlin()).size(), 0u);
    EXPECT_EQ(Answers::changes(buckets, 0, now, berlin()).size(), 0u);
    // A window of 0 days keeps a change dated now.
    EXPECT_EQ(Answers::changes(history(0), 0, now, berlin()).size(), 1u);
}

TEST(ChangedAnswer, TextArrowsAndTheEmptyLine) {
    EXPECT_EQ(Answers::changedText({}, 8, berlin(), MachineWords::macOS()),
              "Nothing got clearly heavier or lighter after an update. (Kestrovane needs two days on each side of an "
              "update.)");
    const Date since = now.adding(-3 * day);
    const auto t = kestrovane::testing::splitLines(Answers::changedText({change(0.4, 1.0, since), change(0.4, 0.4, since), change(1, 0.2, since)}, 8,
                                              berlin(), MachineWords::macOS()));
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], "\u25b2 " + ShareReport::changeLine(change(0.4, 1.0, since), 8, berlin(), MachineWords::macOS()));
    // 0.4 / 8 is 5% and 1.0 / 8 is 12.5%, shown as 13%. Three days before Wednesday, July 15 is
    // Sunday, July 12.
    EXPECT_TRUE(t[0].starts_with("\u25b2 Safari 18.2 since Sun, Jul 12: 5% \u2192 13% CPU while running")) << t[0];
    EXPECT_TRUE(t[1].starts_with("\u25bc "));  // after equal to before
    EXPECT_TRUE(t[2].starts_with("\u25bc "));
}

TEST(ChangedAnswer, Json) {
    OwnerChange c = change(0, 0.5, now.adding(-3 * day));
    c.afterWatts = 2.0;
    Json j = Answers::changedJSON({c}, 8);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].size(), 10u);
    // The ratio divides by at least 0.01 cores, so a load that was zero before gives 50 instead of
    // a division by zero.
    EXPECT_DOUBLE_EQ(j[0]["ratio"].get<double>(), 0.5 / 0.01);
    // Extra watts need a figure from both sides, and so far just the later one is set. Once the
    // earlier one is there, 2.0 - 1.5 gives 0.5.
    EXPECT_TRUE(j[0]["extraWatts"].is_null());
    EXPECT_EQ(j[0]["macOS"], false);
    EXPECT_DOUBLE_EQ(j[0]["afterPercent"].get<double>(), 0.5 / 8 * 100);
    EXPECT_EQ(j[0]["since"], "2026-07-12T10:00:00Z");
    c.beforeWatts = 1.5;
    c.cause = OwnerChange::Cause::macOS("15.1", "15.2");
    j = Answers::changedJSON({c}, 8);
    EXPECT_DOUBLE_EQ(j[0]["extraWatts"].get<double>(), 0.5);
    EXPECT_EQ(j[0]["macOS"], true);
    EXPECT_EQ(j[0]["from"], "15.1");
    EXPECT_EQ(j[0]["to"], "15.2");
    // An empty list is an empty array, not null.
    EXPECT_EQ(Answers::changedJSON({}, 8), Json::array());
}

namespace {

// Takes the parent pid, so that tests can lay out a process tree. The path is made from the pid
// and so differs between processes.
ProcActivity proc(int32_t pid, int32_t ppid, double cores, double age = 60) {
    ProcActivity p;
    p.record.pid = pid;
    p.record.ppid = ppid;
    p.record.path = "/usr/local/bin/p" + std::to_string(pid);
    p.record.ageSeconds = age;
    p.cores = cores;
    return p;
}

// The first process is the session's root and gives the id and the root pid, so the list must not
// be empty. It is moved last, after those reads.
OwnerActivity agent(const std::string& name, std::optional<std::string> project, std::vector<ProcActivity> processes) {
    OwnerActivity a;
    a.owner.id = "agent:" + std::to_string(processes.front().record.pid);
    a.owner.name = name;
    a.owner.kind = OwnerKind::agent;
    a.owner.rootPid = processes.front().record.pid;
    a.owner.project = std::move(project);
    a.owner.version = "2.0.14";
    a.processes = std::move(processes);
    return a;
}

}  // namespace

TEST(AgentsAnswer, SessionsInTheReadingsOrder) {
    Report report;
    EXPECT_EQ(Answers::agentsText(report, 8, "/Users/me"), "No agent sessions running.");
    EXPECT_EQ(Answers::agentsJSON(report, 8, "/Users/me"), Json::array());

    // An app beside the sessions, and the busiest owner of the three: it has to stay out of both
    // answers.
    OwnerActivity app;
    app.owner.name = "Xcode";
    app.owner.kind = OwnerKind::app;
    app.processes = {proc(5, 1, 3)};
    report.owners = {app,
                     agent("Claude Code", "/Users/me/code/shop", {proc(50, 1, 0.5, 7200), proc(51, 50, 0), proc(52, 51, 0)}),
                     agent("Codex", std::nullopt, {proc(60, 1, 0.01, 30)})};
    const auto t = kestrovane::testing::splitLines(Answers::agentsText(report, 8, "/Users/me"));
    ASSERT_EQ(t.size(), 2u);
    // 0.5 / 8 is 6.25%. The uptime is that of the root process, 7200 seconds, not of its children,
    // which are 60 seconds old.
    EXPECT_EQ(t[0], "6%     Claude Code \u00b7 ~/code/shop  working \u00b7 3 processes \u00b7 up 2 h");
    // 0.01 / 8 is 0.125%, below one percent. A missing project is spelled out in the text and null
    // in the JSON.
    EXPECT_EQ(t[1], "<1%    Codex \u00b7 no project  waiting for you \u00b7 1 process \u00b7 up 30 s");

    const Json j = Answers::agentsJSON(report, 8, "/Users/me");
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0], (Json{{"name", "Claude Code"}, {"pid", 50}, {"project", "~/code/shop"},
                          {"cpuPercent", 0.5 / 8 * 100}, {"working", true}, {"processes", 3}, {"version", "2.0.14"}}));
    EXPECT_TRUE(j[1]["project"].is_null());
    // Slashes are escaped in the JSON text, not in the plain text.
    EXPECT_NE(Answers::json(j).find("~\\/code\\/shop"), std::string::npos);
}

TEST(AgentsAnswer, ARootThatIsNotFoundLeavesTheUptimeEmpty) {
    Report report;
    report.owners = {agent("Claude Code", std::nullopt, {proc(50, 1, 0)})};
    // Emptied after building, because agent() reads the first process. Root pid 50 then matches
    // nothing, and the line ends right after the separator.
    report.owners[0].processes.clear();
    EXPECT_TRUE(Answers::agentsText(report, 8, "").ends_with("0 processes \u00b7 "));
}

TEST(AgentsAnswer, AnAgentChainInAGitRepositoryOnAFakePlatform) {
    TempDir dir;
    const std::string home = dir.str();
    // The .git folder marks shop as the repository. The session works in src below it, and the
    // project has to come out as shop.
    std::filesystem::create_directories(dir.path() / "code" / "shop" / ".git");
    std::filesystem::create_directories(dir.path() / "code" / "shop" / "src");

    kestrovane::testing::FakePlatform platform;
    platform.environmentFake.home = home;
    platform.machineFake.activeProcessors = 8;
    // The chain is launchd, terminal, shell, session and git, each the parent of the next.
    platform.processesFake.put(sleepingProcess(1, 0, "/sbin/launchd"));
    platform.processesFake.put(sleepingProcess(100, 1, "/Applications/iTerm.app/Contents/MacOS/iTerm2"));
    platform.processesFake.put(sleepingProcess(101, 100, "/bin/zsh"));
    // The folder name in this path is the one place in the fake platform that states the version
    // 2.0.14.
    platform.processesFake.put(sleepingProcess(200, 101, home + "/.local/share/claude/versions/2.0.14/claude"));
    platform.processesFake.put(sleepingProcess(201, 200, "/usr/bin/git"));
    // A login shell has a leading hyphen in its first argument.
    platform.processesFake.argumentLists[101] = {"-zsh"};
    platform.processesFake.argumentLists[200] = {"claude"};
    platform.processesFake.workingDirectories[200] = (dir.path() / "code" / "shop" / "src").string();

    const Report report = Monitor(platform).measure(2.0);
    const Json j = Answers::agentsJSON(report, 8, home);
    ASSERT_EQ(j.size(), 1u) << j.dump();
    EXPECT_EQ(j[0]["name"], "Claude Code");
    EXPECT_EQ(j[0]["pid"], 200);
    EXPECT_EQ(j[0]["project"], "~/code/shop");
    // The session and the git process under it; the shell and the terminal above do not count.
    EXPECT_EQ(j[0]["processes"], 2);
    EXPECT_EQ(j[0]["version"], "2.0.14");
    // Sleeping processes use no CPU, which reads 0% rather than <1%, and the session counts as
    // waiting.
    EXPECT_EQ(Answers::agentsText(report, 8, home), "0%     Claude Code \u00b7 ~/code/shop  waiting for you \u00b7 2 processes \u00b7 up 1 h");
}

namespace {

ProjectUsage usage(const std::string& project, double coreHours, std::optional<double> wattHours,
                   std::vector<std::string> sources = {"A"}) {
    ProjectUsage u;
    u.project = project;
    u.coreHours = coreHours;
    u.wattHours = wattHours;
    // Divides the core-hours evenly over the sources: 12.34 over four sources is 3.085 each.
    for (const auto& s : sources) u.sources.push_back({s, coreHours / static_cast<double>(sources.size())});
    return u;
}

}  // namespace

// Extreme stored values once reached the text as they were (a number of 300 digits): core-hours are shown between
// none and every processor busy for the 30 days the history keeps.
TEST(ProjectsAnswer, CoreHoursStayWithinWhatCanBeReal) {
    const double huge = std::numeric_limits<double>::max();
    // 8 processors for 24 hours on 30 days make 5760, the ceiling in the first rows. NaN and
    // negative values become zero. The number is padded to five characters, and a longer one
    // widens the line.
    const std::vector<std::pair<double, std::string>> table{
        {huge, "5760.0"},
        {std::numeric_limits<double>::infinity(), "5760.0"},
        {std::nan(""), "  0.0"},
        {-4, "  0.0"},
        {5759.96, "5760.0"},
        {12.34, " 12.3"},
    };
    for (const auto& [coreHours, shown] : table)
        EXPECT_EQ(Answers::projectsText({usage("~/x", coreHours, std::nullopt)}, 60, 8), shown + " core-h  ~/x  (A)")
            << coreHours;
    // A machine that tells no processors counts as one.
    EXPECT_EQ(Answers::projectsText({usage("~/x", huge, std::nullopt)}, 60, 0), "720.0 core-h  ~/x  (A)");
}

TEST(ProjectsAnswer, Lines) {
    EXPECT_EQ(Answers::projectsText({}, 60, 8),
              "No work traced to a project today yet. (Recorded every 10 minutes while Kestrovane runs.)");
    EXPECT_EQ(Answers::projectsJSON({}, 60), Json::array());
    // 7.6 watt-hours of a 60 Wh battery are 7.6 minutes.
    EXPECT_EQ(Answers::projectsText({usage("~/code/shop", 12.34, 7.6, {"A", "B", "C", "D"})}, 60, 8),
              " 12.3 core-h  ~/code/shop \u00b7 8 min of battery  (A, B, C)");
    // Battery time needs both the energy used and the battery's capacity: this line lacks the
    // first, the next one the second.
    EXPECT_EQ(Answers::projectsText({usage("~/x", 1.5, std::nullopt)}, 60, 8), "  1.5 core-h  ~/x  (A)");
    EXPECT_EQ(Answers::projectsText({usage("~/x", 1.5, 3.0)}, std::nullopt, 8), "  1.5 core-h  ~/x  (A)");

    std::vector<ProjectUsage> eleven;
    // Runs from 11 core-hours down to 1. The text stops at ten lines, while the JSON keeps all
    // eleven projects.
    for (int i = 0; i < 11; ++i) eleven.push_back(usage("~/p" + std::to_string(i), 11.0 - i, std::nullopt));
    EXPECT_EQ(kestrovane::testing::splitLines(Answers::projectsText(eleven, 60, 8)).size(), 10u);
    const Json j = Answers::projectsJSON(eleven, 60);
    EXPECT_EQ(j.size(), 11u);
    EXPECT_EQ(j[0], (Json{{"project", "~/p0"}, {"coreHours", 11.0}, {"batteryMinutes", nullptr},
                          {"sources", Json::array({{{"name", "A"}, {"coreHours", 11.0}}})}}));
    // The JSON leaves the 7.6 minutes unrounded, where the text shows 8.
    EXPECT_DOUBLE_EQ(Answers::projectsJSON({usage("~/x", 1, 7.6)}, 60)[0]["batteryMinutes"].get<double>(), 7.6);
}

TEST(ProjectsAnswer, TodayStartsAtLocalMidnight) {
    const auto bucket = [](Date start) {
        Bucket b;
        b.start = start;
        b.seconds = 600;
        OwnerShare s;
        s.id = "agent:Claude Code@~/shop";
        s.name = "Claude Code";
        // 3 cores for 600 seconds are 1800 core-seconds, or 0.5 core-hours a record.
        s.cores = 3;
        s.project = "~/shop";
        b.owners.push_back(s);
        return b;
    };
    // Midnight in Berlin is 22:00 UTC the day before. The two records, at 23:50 and 00:10 local
    // time, fall on the same UTC day, so a day cut by UTC would add them up to 1.0.
    const Date midnight = *Date::parseISO8601("2026-07-15T00:00:00+02:00");
    const std::vector<Bucket> history{bucket(midnight.adding(-600)), bucket(midnight.adding(600))};
    const auto today = Answers::projects(history, midnight.adding(1200), berlin());
    ASSERT_EQ(today.size(), 1u);
    EXPECT_DOUBLE_EQ(today[0].coreHours, 0.5);
    EXPECT_TRUE(Answers::projects(history, midnight.adding(-1), berlin()).size() == 1u);  // yesterday's only
    // One second before midnight, the day began at the previous midnight. Both records start after
    // that and count 0.5 each, the one at 00:10 included although it is later than the given time.
    EXPECT_DOUBLE_EQ(Answers::projects(history, midnight.adding(-1), berlin())[0].coreHours, 1.0);
}

}  // namespace changedAgentsProjectsTests
