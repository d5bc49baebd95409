/*
 * Checks the sentences, fixes, actions and notable flags that explain measured CPU use to a
 * reader. Most tests build owners with processes by hand, turn one into a starting part and pass
 * both to the function for its kind: monitor, work, app or system. The last group calls explain,
 * which picks that function itself, adds parts for unseen and small use, sorts them and writes the
 * summary. Owners are often edited between calls, so later expectations in a test depend on the
 * edits before them. Expected percentages, durations and sizes mostly come from the shared
 * formatter, which leaves the wording and the choice of sentence as what is tested.
 */
#include <gtest/gtest.h>

#include "Core/Attribution/Encyclopedia.h"
#include "Core/Attribution/Origin.h"
#include "Core/Diagnosis/Explainer.h"
#include "Core/Text/Fmt.h"
#include "tests/helpers/Activities.h"

namespace explainerTests {

using namespace kestrovane;

const MachineWords mac = MachineWords::macOS();
using namespace kestrovane::testing;

namespace {

// Shares of a one-processor Mac: the count the app parts below are given, and the count of vitals that say none.
std::string pct(double cores) { return Fmt::cpuPercent(cores, 1); }

// A name the encyclopedia does not describe, so texts fall back to the executable name.
std::string unknownName(const std::string& base) {
    // The lookup runs again after each added letter, so a base that is described becomes base plus
    // x, and plus another x if that is described too. The result depends only on the base and the
    // encyclopedia, so two calls with the same base agree.
    std::string name = base;
    while (Encyclopedia::shared().entry(name)) name += "x";
    return name;
}

}  // namespace

// --- monitors ---

TEST(ExplainerMonitor, ActivityMonitorOffersQuitBeforeInspect) {
    const std::string bundle = "/System/Applications/Utilities/Activity Monitor.app";
    auto am = ownerOf("app:Activity Monitor", "Activity Monitor", OwnerKind::app,
                      {proc(300, bundle + "/Contents/MacOS/Activity Monitor", 0.2, 600)});
    // The bundle path ties process 300 to the app as its main process, which is the one the quit
    // action is aimed at.
    am.owner.bundlePath = bundle;
    const auto p = Explainer::monitor(startingPart(am), am, mac);
    EXPECT_EQ(p.kind, Breakdown::Kind::monitor);
    EXPECT_EQ(p.why, "Measuring the Mac costs CPU too. It refreshes every few seconds while open.");
    EXPECT_EQ(p.fix, "Close it when you aren't looking at it.");
    // The size is asserted, not just expected, because the next lines index into the list and
    // would read past its end if an action were absent.
    ASSERT_EQ(p.actions.size(), 2u);
    EXPECT_EQ(p.actions[0], FixAction::quit(300, "Activity Monitor"));
    EXPECT_EQ(p.actions[1], FixAction::inspect(300));
    EXPECT_FALSE(p.notable);
}

// The text follows the executables an owner runs, not its title. Here the owner is Stats, but its
// second process, powermetrics, decides the sentence and the fix.
TEST(ExplainerMonitor, SpecialToolsByAnyProcessName) {
    auto stats = ownerOf("app:Stats", "Stats", OwnerKind::app,
                         {proc(1, "/Applications/Stats.app/Contents/MacOS/Stats", 0.1),
                          proc(2, "/usr/bin/powermetrics", 0.3)});
    auto p = Explainer::monitor(startingPart(stats), stats, mac);
    EXPECT_EQ(p.why, "powermetrics reads the chip's power every few seconds for a menu-bar monitor such as iStat "
                     "Menus. It never stops.");
    EXPECT_EQ(p.fix, "Hide the power and GPU items you don't look at in iStat Menus.");

    auto self = ownerOf("proc:kestrovane-cli", "kestrovane-cli", OwnerKind::other,
                        {proc(7, "/usr/local/bin/kestrovane-cli", 0.3)});
    p = Explainer::monitor(startingPart(self), self, mac);
    EXPECT_EQ(p.why, "Kestrovane measuring your Mac.");
    EXPECT_EQ(p.fix, std::nullopt);
    // Without a fix there is still something to do: inspect stays on offer, and no quit action
    // appears for a command-line tool.
    EXPECT_EQ(p.actions, std::vector<FixAction>{FixAction::inspect(7)});

    auto sysmond = ownerOf("kb:x", "System monitor", OwnerKind::system, {proc(8, "/usr/sbin/sysmond", 0.1)});
    p = Explainer::monitor(startingPart(sysmond), sysmond, mac);
    EXPECT_EQ(p.why, "Gathers process lists for Activity Monitor and top while they're open.");
    EXPECT_EQ(p.fix, "Close Activity Monitor when you aren't looking at it.");
}

// --- work ---

TEST(ExplainerWork, CommandOlderThanAnHourIsAServer) {
    const std::string exe = unknownName("devserver");
    ProcessSample sample;
    // One second over the hour is enough to turn the command into a server. Its kind then becomes
    // app instead of work, which matters further on: the summary promises a drop in use when work
    // parts finish, and a server doesn't finish.
    auto cmd = ownerOf("cmd:1", exe, OwnerKind::command, {proc(40, "/usr/bin/" + exe, 0.15, 3601)});
    cmd.owner.rootPid = 40;
    sample.processes[40] = cmd.processes[0];
    auto p = Explainer::work(startingPart(cmd), cmd, sample, "");
    EXPECT_EQ(p.kind, Breakdown::Kind::app);
    EXPECT_TRUE(p.notable);
    EXPECT_EQ(p.why, "Running for " + Fmt::duration(3601) + ", mostly " + exe +
                         ": a server or watcher, which keeps going until you stop it.");

    // Exactly 3600 seconds is not yet older than an hour. The sample holds its own copy of the
    // process, so the new age has to be written there as well; otherwise the root would still be
    // found with 3601.
    cmd.processes[0].record.ageSeconds = 3600;
    sample.processes[40] = cmd.processes[0];
    p = Explainer::work(startingPart(cmd), cmd, sample, "");
    EXPECT_EQ(p.kind, Breakdown::Kind::work);
    EXPECT_FALSE(p.notable);
    EXPECT_EQ(p.why, "Started " + Fmt::duration(3600) + " ago, mostly " + exe + ". It stops using CPU when it finishes.");
}

TEST(ExplainerWork, AgeComesFromTheRootInTheSampleElseTheOldestProcess) {
    const std::string exe = unknownName("buildtool");
    auto cmd = ownerOf("cmd:2", exe, OwnerKind::command,
                       {proc(50, "/usr/bin/" + exe, 0.5, 100), proc(51, "/usr/bin/" + exe, 0.1, 300)});
    // Process 49 is neither among the owner's processes nor, at first, in the sample. The age then
    // comes from the oldest process, 300 seconds, not from the busiest one, which has run for 100.
    cmd.owner.rootPid = 49;
    ProcessSample sample;
    auto p = Explainer::work(startingPart(cmd), cmd, sample, "");  // root not in the sample
    EXPECT_EQ(p.why, "Started " + Fmt::duration(300) + " ago, mostly " + exe + ". It stops using CPU when it finishes.");
    // Once the root can be found its 120 seconds win, even though another process is older. The
    // shell uses no CPU and isn't listed under the owner; it only supplies the age.
    sample.processes[49] = proc(49, "/bin/zsh", 0, 120);
    p = Explainer::work(startingPart(cmd), cmd, sample, "");
    EXPECT_EQ(p.why, "Started " + Fmt::duration(120) + " ago, mostly " + exe + ". It stops using CPU when it finishes.");
}

TEST(ExplainerWork, CommandTitleGetsItsProjectAbbreviated) {
    const std::string exe = unknownName("make");
    auto cmd = ownerOf("cmd:3", exe, OwnerKind::command, {proc(60, "/usr/bin/" + exe, 0.5)});
    // The project path is appended to the title, with the home directory given as the last
    // argument shortened to a tilde.
    cmd.owner.project = "/Users/tester/code/shop";
    const auto p = Explainer::work(startingPart(cmd), cmd, ProcessSample{}, "/Users/tester");
    EXPECT_EQ(p.title, exe + " \u00b7 ~/code/shop");
}

TEST(ExplainerWork, AgentSessionsWaitingOrWorking) {
    const std::string child = unknownName("cargo");
    // The session's own process is the only one and uses little, so the agent counts as waiting. A
    // waiting session has kind app, not work, which keeps it out of the work that the summary
    // expects to finish.
    auto waiting = ownerOf("agent:1", "Claude Code", OwnerKind::agent, {proc(70, "/usr/local/bin/claude", 0.02)});
    waiting.owner.rootPid = 70;
    auto p = Explainer::work(startingPart(waiting), waiting, ProcessSample{}, "");
    EXPECT_EQ(p.kind, Breakdown::Kind::app);
    EXPECT_EQ(p.why, "Claude Code is waiting for you. The session itself uses a little CPU while it waits.");

    auto childRunning = waiting;  // a child is the busiest process, yet below the working thresholds
    childRunning.processes = {proc(71, "/usr/bin/" + child, 0.04), proc(70, "/usr/local/bin/claude", 0.0)};
    p = Explainer::work(startingPart(childRunning), childRunning, ProcessSample{}, "");
    EXPECT_EQ(p.kind, Breakdown::Kind::app);
    EXPECT_EQ(p.why, "Claude Code is waiting for you, but something it started is still running: " + child + ".");

    auto working = waiting;
    // With 0.9 cores in the child the session counts as working and the sentence names that child.
    // The two actions aim at different processes: terminate takes the session's root, 70, while
    // inspect takes the busiest process, 71.
    working.processes = {proc(71, "/usr/bin/" + child, 0.9), proc(70, "/usr/local/bin/claude", 0.1)};
    working.owner.orphaned = true;
    p = Explainer::work(startingPart(working), working, ProcessSample{}, "");
    EXPECT_EQ(p.kind, Breakdown::Kind::work);
    EXPECT_EQ(p.why, "Claude Code is working, mostly running " + child + ". Its terminal has closed.");
    EXPECT_EQ(p.fix, "Stop it if you're done with it.");
    EXPECT_TRUE(p.notable);
    ASSERT_EQ(p.actions.size(), 2u);
    EXPECT_EQ(p.actions[0], FixAction::terminate(70, "Claude Code"));
    EXPECT_EQ(p.actions[1], FixAction::inspect(71));

    // Without a root there is no process to terminate, so that action disappears although the
    // session is still orphaned. Inspect doesn't depend on the root and stays.
    working.owner.rootPid.reset();
    p = Explainer::work(startingPart(working), working, ProcessSample{}, "");
    EXPECT_EQ(p.actions, std::vector<FixAction>{FixAction::inspect(71)});
}

// --- apps ---

TEST(ExplainerApp, AgainstTheUsualBand) {
    // The multiple is taken against the upper end of the band: 0.6 / 0.2 = 3. Measured against the
    // middle, 0.15, the same use would read as 4 times.
    const Usual band(0.1, 0.2, 20);
    const std::string bandText = pct(0.1) + "\u2013" + pct(0.2);
    const std::string bundle = "/Applications/Slack.app";
    auto slack = ownerOf("app:Slack", "Slack", OwnerKind::app, {proc(90, bundle + "/Contents/MacOS/Slack", 0.6, 60)});
    slack.owner.bundlePath = bundle;

    auto p = Explainer::app(startingPart(slack), slack, band, 1);
    EXPECT_EQ(p.why, "3\u00d7 its usual at this hour (" + bandText + ").");
    EXPECT_TRUE(p.notable);
    EXPECT_EQ(p.fix, "If you aren't using it, quitting it frees " + pct(0.6) + ".");
    ASSERT_EQ(p.actions.size(), 2u);
    EXPECT_EQ(p.actions[0], FixAction::quit(90, "Slack"));

    // The part is built anew after each edit, because it carries figures taken from the owner. At
    // 0.15 the app is inside its band, so it is neither notable nor given a fix.
    slack.processes[0].cores = 0.15;
    p = Explainer::app(startingPart(slack), slack, band, 1);
    EXPECT_EQ(p.why, "About its usual at this hour (" + bandText + ").");
    EXPECT_FALSE(p.notable);
    EXPECT_EQ(p.fix, std::nullopt);

    // This is 1.5 times the upper end, where 3 times was reported as a multiple. No sentence about
    // the band fits in between, so the text falls back to how long the app has been open.
    slack.processes[0].cores = 0.3;  // above hi, not far above: the age texts
    p = Explainer::app(startingPart(slack), slack, band, 1);
    EXPECT_EQ(p.why, "Opened " + Fmt::duration(60) + " ago.");
}

TEST(ExplainerApp, SteadyOrBurstByLifetimeAverage) {
    // The app uses 0.2 + 0.05 = 0.25 cores now, and an average of at least 0.6 times that, 0.15,
    // counts as steady. The first process, open for 7200 seconds, just reaches it. The helper's
    // average of 0.5 over its 30 seconds is not used.
    auto app = ownerOf("app:Notes", "Notes", OwnerKind::app,
                       {proc(1, "/Applications/Notes.app/Contents/MacOS/Notes", 0.2, 7200, 0.15),
                        proc(2, "/Applications/Notes.app/Contents/MacOS/Helper", 0.05, 30, 0.5)});
    auto p = Explainer::app(startingPart(app), app, std::nullopt, 1);
    EXPECT_EQ(p.why, "Steady: it has averaged " + pct(0.15) + " since it opened " + Fmt::duration(7200) +
                         " ago, even when you weren't using it.");
    EXPECT_TRUE(p.notable);
    EXPECT_EQ(p.actions.size(), 1u);  // no bundle path, so no main process to quit

    app.processes[0].lifetimeCores = 0.1499;  // below 0.6 × 0.25
    p = Explainer::app(startingPart(app), app, std::nullopt, 1);
    EXPECT_EQ(p.why, "A burst: it averages " + pct(0.1499) + " since it opened " + Fmt::duration(7200) + " ago.");
    EXPECT_FALSE(p.notable);
    EXPECT_EQ(p.fix, std::nullopt);
}

TEST(ExplainerApp, WakeupSentenceFromFiveHundredAWay) {
    struct Case {
        std::optional<double> wakeups;
        std::string added;
    };
    // The limit of 500 is inclusive, and an absent reading adds nothing, just like a low one. The
    // printed count drops its fraction instead of rounding, so 999.9 reads as 999.
    const Case cases[] = {
        {std::nullopt, ""},
        {499.9, ""},
        {500, " It wakes the processor 500 times a second, usually a timer or polling, which keeps it from resting."},
        {999.9, " It wakes the processor 999 times a second, usually a timer or polling, which keeps it from resting."},
    };
    for (const auto& c : cases) {
        auto app = ownerOf("app:X", "X", OwnerKind::app, {proc(1, "/Applications/X.app/Contents/MacOS/X", 0.01, 30, 0, c.wakeups)});
        const auto p = Explainer::app(startingPart(app), app, std::nullopt, 1);
        EXPECT_EQ(p.why, "Opened " + Fmt::duration(30) + " ago." + c.added);
    }
}

// --- summary ---

TEST(ExplainerSummary, RestingBelowTwoHundredthsOfTheCores) {
    // With 10 cores the limit is 0.02 × 10 = 0.2, and 0.19 is under it. Resting is decided before
    // the usual band is looked at: the band passed here leaves no trace in the sentence.
    EXPECT_EQ(Explainer::summary(0.19, {}, Usual(0.5, 1.0, 9), 10, mac), Fmt::cpuPercent(0.19, 10) + " of your Mac: it's resting.");
    // The limit itself no longer counts as resting. With no parts and no band, only the plain
    // share is left to say.
    EXPECT_NE(Explainer::summary(0.2, {}, std::nullopt, 10, mac), Fmt::cpuPercent(0.2, 10) + " of your Mac: it's resting.");
    EXPECT_EQ(Explainer::summary(0.2, {}, std::nullopt, 10, mac), Fmt::cpuPercent(0.2, 10) + " of your Mac.");
}

// Each machine by its own word, and a part of the system the encyclopedia does not know in a sentence of its own.
TEST(ExplainerWords, LinuxWords) {
    // The Linux wording is passed in explicitly, so these sentences don't depend on the system
    // that runs the tests.
    const MachineWords words = MachineWords::forLinux();
    EXPECT_EQ(Explainer::summary(0.19, {}, std::nullopt, 10, words),
              Fmt::cpuPercent(0.19, 10) + " of your computer: it's resting.");
    EXPECT_EQ(Explainer::summary(0.2, {}, std::nullopt, 10, words), Fmt::cpuPercent(0.2, 10) + " of your computer.");

    auto self = ownerOf("proc:kestrovane-cli", "kestrovane-cli", OwnerKind::other,
                        {proc(7, "/usr/local/bin/kestrovane-cli", 0.3)});
    EXPECT_EQ(Explainer::monitor(startingPart(self), self, words).why, "Kestrovane measuring your computer.");
    auto top = ownerOf("proc:btop", "btop", OwnerKind::other, {proc(9, "/usr/bin/btop", 0.1)});
    EXPECT_EQ(Explainer::monitor(startingPart(top), top, words).why,
              "Measuring the computer costs CPU too. It refreshes every few seconds while open.");

    // The owner's kind, system, is what makes the fallback sentence say that an undescribed
    // process is part of Linux. The miner below has kind other and gets the opposite sentence.
    auto unknown = ownerOf("proc:ghost", "ghost", OwnerKind::system, {proc(5, "/usr/libexec/ghostd", 0.1)});
    EXPECT_EQ(Explainer::system(startingPart(unknown), unknown, {unknown}, Vitals{}, std::nullopt, words).why,
              "A background process that is part of Linux.");
    // A program from elsewhere that a system service runs is not part of Linux.
    auto miner = ownerOf("proc:miner", "miner", OwnerKind::other, {proc(6, "/opt/miner/miner", 0.1)});
    EXPECT_EQ(Explainer::system(startingPart(miner), miner, {miner}, Vitals{}, std::nullopt, words).why,
              "A background process that isn't part of Linux.");
    // A name in the kernel's thread form is the kernel's work only for the kernel's own threads.
    auto thread = proc(40, "[kworker]", 0.1);
    // The flag has to be set before the process is copied into the owner on the next line. Name
    // and CPU use match the lookalike's, so the difference in text comes from how process and
    // owner are marked.
    thread.record.kernelThread = true;
    auto workers = ownerOf("kb:Linux kernel workers", "Linux kernel workers", OwnerKind::system, {thread});
    auto lookalike = ownerOf("proc:[kworker]", "[kworker]", OwnerKind::other, {proc(4242, "[kworker]", 0.1)});
    // The second argument asks for the entry as a kernel thread would get it. The assertion after
    // it guards the later reads through the pointer.
    const auto kworker = Encyclopedia::shared().entry("[kworker]", true);
    ASSERT_NE(kworker, nullptr);
    EXPECT_EQ(Explainer::system(startingPart(workers), workers, {workers}, Vitals{}, std::nullopt, words).why, kworker->what);
    EXPECT_EQ(Explainer::system(startingPart(lookalike), lookalike, {lookalike}, Vitals{}, std::nullopt, words).why,
              "A background process that isn't part of Linux.");
}

TEST(ExplainerSummary, MostlyWorkAndUsual) {
    Breakdown::Part build;
    build.kind = Breakdown::Kind::work;
    build.title = "make";
    build.cores = 2.0;
    // Copying the first part keeps its kind, so the three commands all count as work; only the
    // rest is of another kind.
    Breakdown::Part tests = build;
    tests.title = "pytest";
    tests.cores = 1.0;
    Breakdown::Part tiny = build;
    tiny.title = "ls";
    tiny.cores = 0.1;
    Breakdown::Part rest;
    rest.kind = Breakdown::Kind::rest;
    rest.title = "3 other things";
    rest.cores = 0.2;
    const auto p = [](double c) { return Fmt::cpuPercent(c, 8); };

    // All work is subtracted, named or not: 4.0 - 2.0 - 1.0 - 0.1 = 0.9. The small ls part lowers
    // the figure but is left out of the sentence.
    EXPECT_EQ(Explainer::summary(4.0, {build, tests, tiny, rest}, std::nullopt, 8, mac),
              p(4.0) + " of your Mac, mostly make (" + p(2.0) + "). When make and pytest finish, it drops to about " +
                  p(0.9) + ".");
    // A single job takes the singular verb. The 0.2 of the rest stays in the remaining 2.0,
    // because it isn't work that ends.
    EXPECT_EQ(Explainer::summary(4.0, {build, rest}, std::nullopt, 8, mac),
              p(4.0) + " of your Mac, mostly make (" + p(2.0) + "). When make finishes, it drops to about " + p(2.0) +
                  ".");
    // The rest is a collection and not a culprit, so it is never introduced with "mostly", even
    // when it is the only part.
    EXPECT_EQ(Explainer::summary(1.0, {rest}, std::nullopt, 8, mac), p(1.0) + " of your Mac.");

    const Usual band(0.5, 1.0, 12);
    const std::string r = p(0.5) + "\u2013" + p(1.0);
    // Anything above the band gets the same sentence, whether it is twice the upper end or, as on
    // the next line, only slightly over it.
    EXPECT_EQ(Explainer::summary(2.0, {}, band, 8, mac), p(2.0) + " of your Mac. Usual for this hour is " + r + ".");
    EXPECT_EQ(Explainer::summary(1.2, {}, band, 8, mac), p(1.2) + " of your Mac. Usual for this hour is " + r + ".");
    EXPECT_EQ(Explainer::summary(0.2, {}, band, 8, mac), p(0.2) + " of your Mac. Less than usual for this hour (" + r + ").");
    // A little under the band still passes as usual: 0.3 does although the band starts at 0.5,
    // while 0.2 above is reported as less than usual.
    EXPECT_EQ(Explainer::summary(0.3, {}, band, 8, mac), p(0.3) + " of your Mac. That's usual for this hour (" + r + ").");
    EXPECT_EQ(Explainer::summary(0.8, {}, band, 8, mac), p(0.8) + " of your Mac. That's usual for this hour (" + r + ").");
    // With 8 cores the resting limit is 0.02 × 8 = 0.16. So 0.15 is called resting, not less than
    // usual, although it is far below the band.
    EXPECT_EQ(Explainer::summary(0.15, {}, band, 8, mac), p(0.15) + " of your Mac: it's resting.");
}

// --- macOS parts ---

namespace {
// An entry of the encyclopedia with a worry, for the general rule; null when the encyclopedia has none.
const EncyclopediaEntry* entryWithWorry() {
    for (const auto& e : Encyclopedia::shared().entries()) {
        // Names with a rule of their own, and the monitors, would not reach the general rule this
        // entry is meant to exercise. Only the first name is examined because the test builds its
        // executable from that one.
        if (e.worry && !e.names.empty() && e.names.front() != "kernel_task" && e.names.front() != "coreaudiod" &&
            e.names.front() != "WindowServer" && !Explainer::monitors().contains(e.names.front())) {
            return &e;
        }
    }
    return nullptr;
}

std::string whatOf(const std::string& exe) {
    const auto* e = Encyclopedia::shared().entry(exe);
    // The fallback repeats the explainer's own sentence for undescribed services on macOS, so the
    // two have to change together.
    return e ? e->what : "A macOS background service.";
}
}  // namespace

TEST(ExplainerSystem, KernelTaskUnderMemoryPressureOrHeat) {
    auto kernel = ownerOf("kernel", "macOS kernel", OwnerKind::kernel, {proc(0, "kernel_task", 0.8)});
    auto chrome = ownerOf("app:Chrome", "Chrome", OwnerKind::app, {proc(1, "/a/Chrome", 0.1)});
    // The cast comes before the shift on purpose: 3 << 30 is 3,221,225,472, more than a 32-bit int
    // can hold.
    chrome.processes[0].footprintBytes = uint64_t{3} << 30;
    auto mail = ownerOf("app:Mail", "Mail", OwnerKind::app, {proc(2, "/a/Mail", 0.1)});
    mail.processes[0].footprintBytes = uint64_t{2} << 30;
    auto notes = ownerOf("app:Notes", "Notes", OwnerKind::app, {proc(3, "/a/Notes", 0.1)});
    notes.processes[0].footprintBytes = uint64_t{1} << 30;
    // The owners are listed from small to large, so the fix can only name Chrome, Mail and Notes
    // in that order if the explainer sorts them by memory itself.
    const std::vector<OwnerActivity> owners{kernel, notes, mail, chrome};

    Vitals vitals;
    vitals.memoryPressure = MemoryPressure::warning;
    vitals.swapOutRate = 0;
    auto p = Explainer::system(startingPart(kernel), kernel, owners, vitals, std::nullopt, mac);
    EXPECT_EQ(p.kind, Breakdown::Kind::system);
    EXPECT_EQ(p.why, "Mostly compressing memory to make room. A symptom, not a cause.");
    EXPECT_EQ(p.fix, "Quit the biggest memory users you don't need: Chrome (" + Fmt::bytes(uint64_t{3} << 30) +
                         "), Mail (" + Fmt::bytes(uint64_t{2} << 30) + "), Notes (" + Fmt::bytes(uint64_t{1} << 30) +
                         ").");
    EXPECT_TRUE(p.notable);

    vitals.memoryPressure = MemoryPressure::normal;
    // Memory pressure is back to normal, so the swap rates alone, 6 and 5 MiB a second, now select
    // the sentence.
    vitals.swapOutRate = 6.0 * 1048576;
    vitals.swapInRate = 5.0 * 1048576;
    p = Explainer::system(startingPart(kernel), kernel, owners, vitals, std::nullopt, mac);
    EXPECT_EQ(p.why, "Mostly moving memory to and from disk (swap). A symptom, not a cause.");

    // Clearing the rates leaves heat as the only cue. A fair thermal state is already enough for
    // the sentence about cooling.
    vitals.swapOutRate.reset();
    vitals.swapInRate.reset();
    vitals.thermal = ThermalState::fair;
    p = Explainer::system(startingPart(kernel), kernel, owners, vitals, std::nullopt, mac);
    EXPECT_EQ(p.why, "Keeping the processor busy with nothing so it cools down. A symptom of the heat, not a cause.");

    // With no cue left, the text is the general description of the process.
    vitals.thermal = ThermalState::nominal;
    p = Explainer::system(startingPart(kernel), kernel, owners, vitals, std::nullopt, mac);
    EXPECT_EQ(p.why, whatOf("kernel_task"));
    EXPECT_TRUE(p.notable);  // 0.8 cores stands out
}

TEST(ExplainerSystem, CoreaudiodNamesWhoKeepsAudioOpen) {
    auto audio = ownerOf("kb:audio", "Core Audio", OwnerKind::system, {proc(50, "/usr/sbin/coreaudiod", 0.1)});
    const std::string bundle = "/Applications/zoom.us.app";
    auto zoom = ownerOf("app:zoom.us", "zoom.us", OwnerKind::app, {proc(60, bundle + "/Contents/MacOS/zoom.us", 0.3)});
    zoom.owner.bundlePath = bundle;
    auto daemon = ownerOf("kb:callservicesd", "Calls", OwnerKind::system, {proc(70, "/usr/libexec/callservicesd", 0.01)});
    const std::vector<OwnerActivity> owners{audio, zoom, daemon};

    Vitals vitals;
    // The last number is the process on whose behalf coreaudiod holds the block, and it is looked
    // up among the owners' processes. 60 leads to zoom.us and 70 to Calls, and the sentence names
    // them in the order of their first appearance.
    vitals.sleepBlockers = {
        SleepBlocker{50, "coreaudiod", "PreventUserIdleSystemSleep", "", 60},
        SleepBlocker{50, "coreaudiod", "PreventUserIdleSystemSleep", "", 70},
        SleepBlocker{50, "coreaudiod", "PreventUserIdleSystemSleep", "", 60},   // same owner again
        SleepBlocker{50, "coreaudiod", "PreventUserIdleSystemSleep", "", 999},  // not a listed process
        SleepBlocker{80, "bluetoothd", "PreventUserIdleSystemSleep", "", 60},   // not audio
    };
    auto p = Explainer::system(startingPart(audio), audio, owners, vitals, std::nullopt, mac);
    EXPECT_EQ(p.why, "Audio is open for zoom.us and Calls, even if nothing is playing. That keeps the sound system running.");
    EXPECT_EQ(p.fix, "Quit zoom.us, or close the call or tab that uses sound.");
    // Calls is named in the sentence but gets no action, since it belongs to the system and isn't
    // an app to quit. This list replaces the usual inspect action.
    EXPECT_EQ(p.actions, std::vector<FixAction>{FixAction::quit(60, "zoom.us")});
    EXPECT_TRUE(p.notable);

    // The owners list above holds a copy of this owner, so the edit doesn't reach it. The call
    // therefore gets a fresh list, and the later one can use the old list unchanged.
    zoom.owner.bundlePath.reset();  // an app without a main process: no action at all
    p = Explainer::system(startingPart(audio), audio, {audio, zoom, daemon}, vitals, std::nullopt, mac);
    EXPECT_TRUE(p.actions.empty());

    vitals.sleepBlockers.clear();
    p = Explainer::system(startingPart(audio), audio, owners, vitals, std::nullopt, mac);
    EXPECT_EQ(p.why, whatOf("coreaudiod"));
    EXPECT_FALSE(p.notable);
}

TEST(ExplainerSystem, WindowServerOffersDisplaySettingsWhenItStandsOut) {
    auto ws = ownerOf("kb:ws", "Window Server", OwnerKind::system, {proc(90, "/System/WindowServer", 0.35)});
    auto p = Explainer::system(startingPart(ws), ws, {ws}, Vitals{}, std::nullopt, mac);
    ASSERT_EQ(p.actions.size(), 2u);
    // The settings action comes first, ahead of the one other action. It depends on the CPU use:
    // at 0.25 cores, further down, only inspect is left.
    EXPECT_EQ(p.actions[0], FixAction::openSettings(Explainer::displayAccessibilitySettingsURL,
                                                    "Display Accessibility Settings"));
    EXPECT_TRUE(p.notable);
    const auto* entry = Encyclopedia::shared().entry("WindowServer");
    // The fix is whatever the encyclopedia holds, possibly nothing, so the expectation also covers
    // an absent entry.
    EXPECT_EQ(p.fix, entry ? entry->fix : std::nullopt);

    ws.processes[0].cores = 0.25;
    p = Explainer::system(startingPart(ws), ws, {ws}, Vitals{}, std::nullopt, mac);
    EXPECT_EQ(p.actions, std::vector<FixAction>{FixAction::inspect(90)});
    EXPECT_FALSE(p.notable);
    EXPECT_EQ(p.fix, std::nullopt);
}

TEST(ExplainerSystem, GeneralRuleAndFarAboveUsual) {
    const auto* entry = entryWithWorry();
    if (!entry) GTEST_SKIP() << "the encyclopedia has no entry with a worry";
    const std::string exe = entry->names.front();
    // The executable is the entry's own first name, which is how the explainer finds the entry
    // again. At 0.6 cores the worry replaces the plain description.
    auto d = ownerOf("kb:" + entry->title, entry->title, OwnerKind::system, {proc(5, "/usr/libexec/" + exe, 0.6)});
    auto p = Explainer::system(startingPart(d), d, {d}, Vitals{}, std::nullopt, mac);
    EXPECT_EQ(p.why, *entry->worry);
    EXPECT_EQ(p.fix, entry->fix);
    EXPECT_TRUE(p.notable);

    // At 0.45 cores the text is the plain description again: the worry is kept for heavier use
    // than that.
    d.processes[0].cores = 0.45;
    p = Explainer::system(startingPart(d), d, {d}, Vitals{}, std::nullopt, mac);
    EXPECT_EQ(p.why, entry->what);

    d.processes[0].cores = 0.2;  // below 0.3 but far above its usual
    const Usual band(0.05, 0.1, 30);
    p = Explainer::system(startingPart(d), d, {d}, Vitals{}, band, mac);
    // The multiple is again taken from the upper end, 0.2 / 0.1 = 2, and is added after the
    // description instead of replacing it. Being far above the usual is enough to make the part
    // notable and bring in the fix.
    EXPECT_EQ(p.why, entry->what + " 2\u00d7 its usual at this hour (" + pct(0.05) + "\u2013" + pct(0.1) + ").");
    EXPECT_TRUE(p.notable);
    EXPECT_EQ(p.fix, entry->fix);
}

TEST(ExplainerSystem, UnknownServiceWithoutProcesses) {
    // An owner without processes has no executable to look up and no process to inspect, so it
    // ends with the fallback sentence and no actions.
    auto empty = ownerOf("proc:ghost", "ghost", OwnerKind::other, {});
    const auto p = Explainer::system(startingPart(empty), empty, {empty}, Vitals{}, std::nullopt, mac);
    EXPECT_EQ(p.why, "A macOS background service.");
    EXPECT_TRUE(p.actions.empty());
}

// --- the whole breakdown ---

namespace {
Vitals vitalsWith(int64_t cores) {
    // The core count turns cores into shares of the whole machine; the other vitals stay at their
    // defaults.
    Vitals v;
    v.logicalCores = cores;
    return v;
}
}  // namespace

TEST(ExplainerBreakdown, ThresholdsOfOwnParts) {
    const std::string a = unknownName("alpha"), b = unknownName("beta"), c = unknownName("gamma");
    // The three values sit around the limit for a part of its own: 0.02 reaches it, 0.0199 goes
    // into the rest, and 0.0 is dropped without being counted, which is why the title says one
    // other thing.
    const std::vector<OwnerActivity> owners{
        ownerOf("app:A", "A", OwnerKind::app, {proc(1, "/x/" + a, 0.02)}),
        ownerOf("app:B", "B", OwnerKind::app, {proc(2, "/x/" + b, 0.0199)}),
        ownerOf("app:C", "C", OwnerKind::app, {proc(3, "/x/" + c, 0.0)}),
    };
    // The total equals 0.02 + 0.0199, so nothing is left over that would create an unseen part.
    const auto br = Explainer::explain(0.0399, owners, ProcessSample{}, vitalsWith(8), std::nullopt, mac, "");
    ASSERT_EQ(br.parts.size(), 2u);
    EXPECT_EQ(br.parts[0].id, "app:A");
    EXPECT_EQ(br.parts[1].id, "rest");
    EXPECT_EQ(br.parts[1].title, "1 other thing");
    EXPECT_DOUBLE_EQ(br.parts[1].cores, 0.0199);
    // The share is of the vitals' eight cores.
    EXPECT_EQ(br.parts[1].why, "Each under " + Fmt::cpuPercent(0.02, 8) + ". Normal background work.");
    // The exact share is 0.02 / 8 = 0.25 percent. This line fixes the formatter's output itself,
    // which the comparison above can't do because both of its sides use the formatter.
    EXPECT_EQ(Fmt::cpuPercent(0.02, 8), "0.2%");
    EXPECT_EQ(br.usual, std::nullopt);
}

TEST(ExplainerBreakdown, UnseenPartAndItsDetail) {
    ProcessSample sample;
    // The interval loses its fraction in the text, 2.7 becoming 2 s. The starts add up to 12 + 40
    // + 3 + 1 = 56, and the three most frequent names are listed by count, which leaves out ls.
    sample.interval = 2.7;
    sample.spawned = {{"git", 12}, {"sh", 40}, {"node", 3}, {"ls", 1}};
    // With no owners nothing accounts for the measured 0.5 cores, so the whole amount becomes the
    // unseen part.
    auto br = Explainer::explain(0.5, {}, sample, vitalsWith(8), std::nullopt, mac, "");
    ASSERT_EQ(br.parts.size(), 1u);
    EXPECT_EQ(br.parts[0].id, "unseen");
    EXPECT_EQ(br.parts[0].kind, Breakdown::Kind::unseen);
    EXPECT_EQ(br.parts[0].title, "Short-lived processes");
    EXPECT_DOUBLE_EQ(br.parts[0].cores, 0.5);
    EXPECT_EQ(br.parts[0].why, "Processes that started and exited between two readings, so no process list shows "
                               "them. 56 started in 2 s, mostly sh, git and node.");
    EXPECT_NE(br.summary.find("mostly Short-lived processes"), std::string::npos);

    br = Explainer::explain(0.5, {}, ProcessSample{}, vitalsWith(8), std::nullopt, mac, "");
    EXPECT_EQ(br.parts[0].why, "Processes that started and exited between two readings, so no process list shows them.");

    // A gap of 0.01 is too small for an unseen part, with or without owners. Owners may also add
    // up to more than the total, as 0.3 against 0.2 does below, and that must not produce a part
    // with negative use.
    EXPECT_TRUE(Explainer::explain(0.01, {}, sample, vitalsWith(8), std::nullopt, mac, "").parts.empty());
    const auto owner = ownerOf("app:A", "A", OwnerKind::app, {proc(1, "/x/" + unknownName("alpha"), 0.3)});
    EXPECT_EQ(Explainer::explain(0.31, {owner}, sample, vitalsWith(8), std::nullopt, mac, "").parts.size(), 1u);  // 0.01 over
    EXPECT_EQ(Explainer::explain(0.2, {owner}, sample, vitalsWith(8), std::nullopt, mac, "").parts.size(), 1u);   // below
}

TEST(ExplainerBreakdown, OrderRestLastAndStableTies) {
    std::vector<OwnerActivity> owners{
        ownerOf("app:A", "A", OwnerKind::app, {proc(1, "/x/" + unknownName("alpha"), 0.1)}),
        ownerOf("app:B", "B", OwnerKind::app, {proc(2, "/x/" + unknownName("beta"), 0.3)}),
        ownerOf("app:C", "C", OwnerKind::app, {proc(3, "/x/" + unknownName("gamma"), 0.1)}),
    };
    for (int i = 0; i < 60; ++i) {  // 60 small owners: the rest outweighs every other part
        owners.push_back(ownerOf("app:s" + std::to_string(i), "s", OwnerKind::app, {proc(100 + i, "/x/s", 0.01)}));
    }
    // The total leaves 1.3 - 0.5 - 0.6 = 0.2 unseen, which is sorted among the owners: 0.3, 0.2,
    // then two of 0.1. The tied A and C keep their input order, so the sort has to be stable. The
    // rest comes last although its 0.6 is the largest amount.
    const auto br = Explainer::explain(0.5 + 0.6 + 0.2, owners, ProcessSample{}, vitalsWith(8), std::nullopt, mac, "");
    std::vector<std::string> ids;
    for (const auto& p : br.parts) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"app:B", "unseen", "app:A", "app:C", "rest"}));
    EXPECT_EQ(br.parts.back().title, "60 other things");
}

TEST(ExplainerBreakdown, KindChoiceAndOwnerUsualByHistoryKey) {
    // The owner's kind is command, but it runs a known monitor, and that check wins: the part
    // becomes a monitor, so its use isn't counted as work that will finish.
    auto monitorApp = ownerOf("app:htopish", "htopish", OwnerKind::command, {proc(1, "/usr/bin/htop", 0.2)});
    auto command = ownerOf("cmd:9", unknownName("job"), OwnerKind::command, {proc(2, "/x/" + unknownName("job"), 0.4)});
    auto app = ownerOf("app:Music", "Music", OwnerKind::app, {proc(3, "/x/Music", 0.6)});
    SystemUsual usual;
    usual.cores = Usual(0.5, 1.0, 10);
    // The owner's band is found by its key, and 0.6 / 0.2 gives the 3 in the expected text. The
    // band for the whole machine is separate and serves the summary.
    usual.owners["app:Music"] = Usual(0.1, 0.2, 10);
    const auto br = Explainer::explain(1.2, {monitorApp, command, app}, ProcessSample{}, vitalsWith(8), usual, mac, "");
    ASSERT_EQ(br.parts.size(), 3u);
    EXPECT_EQ(br.parts[0].id, "app:Music");
    EXPECT_TRUE(br.parts[0].why.starts_with("3\u00d7 its usual"));
    EXPECT_EQ(br.parts[1].kind, Breakdown::Kind::work);
    EXPECT_EQ(br.parts[2].kind, Breakdown::Kind::monitor);
    EXPECT_EQ(br.usual, usual.cores);
    EXPECT_EQ(br.summary, Explainer::summary(1.2, br.parts, usual.cores, 8, mac));
    // Only the command counts as work: 1.2 - 0.4 = 0.8. The monitor's 0.2 stays in.
    EXPECT_DOUBLE_EQ(br.afterWork(), 0.8);
}

}  // namespace explainerTests
