/*
 * Feeds hand-built readings to the diagnosis rules and the verdict, and compares what comes back:
 * ids, order, severity, wording, actions and impact. Most tests start from a calm reading that
 * triggers no rule and change one input, so a finding can be traced to that change. Rules are
 * reached through the full run, where order and triggers count, or called directly when only their
 * own result matters. Inputs sit on and just beside a limit to fix which side it belongs to, and
 * expected CPU shares come from the formatter with the same eight cores.
 */
#include "Core/Diagnosis/Diagnoser.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "Core/Attribution/Encyclopedia.h"
#include "Core/Text/Fmt.h"
#include "tests/helpers/Activities.h"

namespace kestrovane {
namespace diagnoserTests {

// Binary units, which the texts print as MB and GB: 400 * MiB reads "400 MB" and 3 * GiB reads
// "3.0 GB". The 64-bit type matters, since 4 * GiB does not fit in 32 bits.
constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t GiB = 1024 * MiB;

// A process one minute old, far below the 1800 seconds the chronic rule asks for, so a busy one
// triggers only the rules about current use. Its lifetime average equals its current use; tests of
// the chronic rule overwrite both the age and the average.
ProcActivity proc(int32_t pid, const std::string& path, double cores) {
    ProcActivity p;
    p.record.pid = pid;
    p.record.ppid = 1;
    p.record.path = path;
    p.record.ageSeconds = 60;
    p.cores = cores;
    p.lifetimeCores = cores;
    return p;
}

using testing::ownerOf;
using testing::sampleOf;

// The baseline that triggers nothing. Free disk space of 50 GiB stays clear of the 10 GiB under
// which the memory texts add a warning, and the eight cores are the divisor behind the expected
// shares and the verdict's limits.
Vitals calmVitals() {
    Vitals v;
    v.logicalCores = 8;
    v.memoryPressure = MemoryPressure::normal;
    v.diskFree = 50 * GiB;
    return v;
}

// Leaves out whatever a test does not name: no temperatures, no owners, an empty sample, the Mac
// wording. Owners and sample are separate inputs, so a process placed only in an owner is not seen
// by the rules that read the sample.
std::vector<Diagnosis> run(const Vitals& vitals, const std::optional<Temperatures>& temps = std::nullopt,
                           const std::vector<OwnerActivity>& owners = {}, const ProcessSample& sample = {},
                           const MachineWords& words = MachineWords::macOS()) {
    return Diagnoser::run(vitals, temps, owners, sample, false, words);
}

// A share of the vitals' eight cores, as the rules write it.
std::string share(double cores) { return Fmt::cpuPercent(cores, calmVitals().logicalCores); }

// Keeps the order of the list, so one comparison checks which findings came out, that there are no
// others, and how they were sorted.
std::vector<std::string> ids(const std::vector<Diagnosis>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.id);
    return out;
}

// The pointer refers into the given list, so the caller must keep that list in a variable for as
// long as it uses the result; passing a temporary would leave it dangling. A missing id gives
// null.
const Diagnosis* find(const std::vector<Diagnosis>& list, const std::string& id) {
    for (const auto& d : list) {
        if (d.id == id) return &d;
    }
    return nullptr;
}

// An executable the shipped encyclopedia describes with a worry text (absent if it describes none).
std::optional<std::pair<std::string, const EncyclopediaEntry*>> knownWorried() {
    // Takes the first suitable entry instead of a fixed program name, so the test that uses it
    // survives changes to the encyclopedia's contents.
    for (const auto& entry : Encyclopedia::shared().entries()) {
        if (entry.worry && !entry.names.empty()) return std::make_pair(entry.names.front(), &entry);
    }
    return std::nullopt;
}

// The other tests lean on this one: if the baseline itself produced a finding, their checks for
// exactly one result would fail for the wrong reason.
TEST(DiagnoserRules, NothingOnACalmMac) { EXPECT_TRUE(run(calmVitals()).empty()); }

// An empty severity stands for "no finding". Serious and critical pressure share title and
// severity and differ only in the word inside the explanation.
TEST(DiagnoserRules, ThermalStates) {
    const struct {
        ThermalState state;
        std::optional<Severity> severity;
        const char* title;
        const char* explanation;
    } cases[] = {
        {ThermalState::nominal, std::nullopt, "", ""},
        {ThermalState::fair, Severity::warning, "Your Mac is getting hot",
         "macOS reports elevated thermal pressure. It may start slowing down soon."},
        {ThermalState::serious, Severity::critical, "Your Mac is slowing itself down to cool off",
         "macOS reports serious thermal pressure. Everything runs slower until the heat goes down."},
        {ThermalState::critical, Severity::critical, "Your Mac is slowing itself down to cool off",
         "macOS reports critical thermal pressure. Everything runs slower until the heat goes down."},
    };
    for (const auto& c : cases) {
        Vitals v = calmVitals();
        v.thermal = c.state;
        const auto out = run(v);
        if (!c.severity) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        // Stops this test before out[0] is read from an empty list; a non-fatal check would go on
        // into undefined behaviour.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].id, "thermal");
        EXPECT_EQ(out[0].severity, *c.severity);
        EXPECT_EQ(out[0].title, c.title);
        EXPECT_EQ(out[0].explanation, c.explanation);
        // Mild heat comes without advice; a fix is present only once the severity is critical.
        EXPECT_EQ(out[0].fix.has_value(), *c.severity == Severity::critical);
    }
}

// The limits are inclusive: the chip warns from 80 and turns critical from 95, the battery warns
// from 40. Chip and battery are judged apart, so a reading with only one of them yields only that
// finding.
TEST(DiagnoserRules, ChipAndBatteryTemperatureThresholds) {
    const struct {
        std::optional<double> cpuMax;
        std::optional<double> battery;
        std::optional<Severity> chip;
        bool batteryWarm;
    } cases[] = {
        {79.9, 39.9, std::nullopt, false},
        {80, 40, Severity::warning, true},
        {94.9, std::nullopt, Severity::warning, false},
        {95, std::nullopt, Severity::critical, false},
        {std::nullopt, 45, std::nullopt, true},
    };
    for (const auto& c : cases) {
        Temperatures t;
        t.cpuMax = c.cpuMax;
        t.cpu = c.cpuMax;
        t.battery = c.battery;
        const auto out = run(calmVitals(), t);
        const Diagnosis* chip = find(out, "chip-temp");
        // Comparing presence on both sides first makes it valid to dereference c.chip and c.cpuMax
        // below, because the rows that expect a chip finding also carry a chip temperature.
        ASSERT_EQ(chip != nullptr, c.chip.has_value()) << c.cpuMax.value_or(-1);
        if (chip) {
            EXPECT_EQ(chip->severity, *c.chip);
            EXPECT_EQ(chip->title, "The chip is at " + Fmt::temperature(*c.cpuMax, false));
            EXPECT_EQ(chip->fix, "Reduce the biggest users below.");
        }
        const Diagnosis* battery = find(out, "battery-temp");
        ASSERT_EQ(battery != nullptr, c.batteryWarm);
        if (battery) {
            EXPECT_EQ(battery->severity, Severity::warning);
            EXPECT_EQ(battery->title, "The battery is warm (" + Fmt::temperature(*c.battery, false) + ")");
        }
    }
    // Absent temperatures count as unknown, not as zero or hot, and produce nothing.
    EXPECT_TRUE(run(calmVitals(), std::nullopt).empty());
}

// The processor and the system as each machine names them; the thresholds are the same.
TEST(DiagnoserRules, TemperatureTextsInTheMachinesWords) {
    const struct {
        MachineWords words;
        const char* hot;
        const char* slowing;
        const char* fair;
        const char* chip;
    } cases[] = {
        {MachineWords::macOS(), "Your Mac is getting hot", "Your Mac is slowing itself down to cool off",
         "macOS reports elevated thermal pressure. It may start slowing down soon.",
         "Apple silicon runs safely up to about 100 °C, but at this temperature the fans run harder and macOS starts "
         "holding performance back. It's caused by the work listed here."},
        {MachineWords::forLinux(), "Your computer is getting hot", "Your computer is slowing itself down to cool off",
         "Linux reports elevated thermal pressure. It may start slowing down soon.",
         "The processor runs safely up to about 100 °C, but at this temperature the fans run harder and Linux starts "
         "holding performance back. It's caused by the work listed here."},
    };
    for (const auto& c : cases) {
        Vitals v = calmVitals();
        v.thermal = ThermalState::fair;
        auto out = run(v, std::nullopt, {}, {}, c.words);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].title, c.hot);
        EXPECT_EQ(out[0].explanation, c.fair);
        v.thermal = ThermalState::serious;
        out = run(v, std::nullopt, {}, {}, c.words);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].title, c.slowing);
        // Built from the system name in the words under test, so the same sentence is checked for
        // both machines without writing it twice.
        EXPECT_EQ(out[0].explanation, c.words.systemName +
                                          " reports serious thermal pressure. Everything runs slower until the heat "
                                          "goes down.");

        // Only the maximum is set and the average stays empty, which shows that the chip rule
        // needs nothing but cpuMax.
        Temperatures t;
        t.cpuMax = 79.9;
        EXPECT_TRUE(run(calmVitals(), t).empty());
        t.cpuMax = 80;
        out = run(calmVitals(), t, {}, {}, c.words);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].severity, Severity::warning);
        EXPECT_EQ(out[0].explanation, c.chip);
        t.cpuMax = 95;
        // Runs with the default wording on purpose of the check alone: severity depends on the
        // temperature, not on the words.
        EXPECT_EQ(run(calmVitals(), t).at(0).severity, Severity::critical);
    }
}

// Rule order gives thermal, chip, battery, pegged, kernel. Sorting moves the critical chip finding
// to the front and leaves the notice about the kernel last, while the three warnings between them
// must keep their rule order. A sort that is not stable could shuffle those three.
TEST(DiagnoserRules, SortIsStableByDescendingSeverity) {
    Vitals v = calmVitals();
    v.thermal = ThermalState::fair;  // warning, rule 1
    Temperatures t;
    t.cpuMax = 96;   // critical, rule 2
    t.battery = 41;  // warning, rule 3
    const auto sample = sampleOf({proc(10, "/usr/bin/yes", 1.0), proc(0, "kernel_task", 0.5)});
    const auto out = run(v, t, {}, sample);
    EXPECT_EQ(ids(out), (std::vector<std::string>{"chip-temp", "thermal", "battery-temp", "pegged:10", "kernel"}));
}

TEST(DiagnoserRules, KernelAndPegged) {
    // The kernel is never "pegged", however busy.
    auto out = run(calmVitals(), std::nullopt, {}, sampleOf({proc(0, "kernel_task", 3.0)}));
    // At 3.0 cores pid 0 is far past the pegged limit of 0.9, yet the kernel finding is the only
    // one.
    EXPECT_EQ(ids(out), std::vector<std::string>{"kernel"});
    EXPECT_EQ(out[0].title, "The macOS kernel is busy (" + share(3.0) + " CPU)");
    EXPECT_EQ(out[0].severity, Severity::notice);
    // A kernel using 0.15 cores is ordinary background work and is not reported.
    EXPECT_TRUE(run(calmVitals(), std::nullopt, {}, sampleOf({proc(0, "kernel_task", 0.15)})).empty());

    // A null ending means no finding. Pegged starts at exactly 0.9 cores; the title says "a core"
    // up to 1.49 and switches to a number at 1.5. The explanation gives the measured figure in
    // either case.
    const struct {
        double cores;
        const char* titleEnd;
    } cases[] = {{0.89, nullptr}, {0.9, "a core"}, {0.95, "a core"}, {1.49, "a core"}, {1.5, "1.5 cores"}};
    for (const auto& c : cases) {
        auto p = proc(4242, "/opt/tools/spinner", c.cores);
        // Set so that the impact can be checked for carrying the process's power along; its memory
        // field stays empty.
        p.watts = 2.5;
        out = run(calmVitals(), std::nullopt, {}, sampleOf({p}));
        if (!c.titleEnd) {
            EXPECT_TRUE(out.empty()) << c.cores;
            continue;
        }
        ASSERT_EQ(out.size(), 1u) << c.cores;
        // Refers into the current result, so it is valid only until the next pass of the loop
        // assigns a new one.
        const Diagnosis& d = out[0];
        EXPECT_EQ(d.id, "pegged:4242");
        EXPECT_EQ(d.severity, Severity::warning);
        EXPECT_EQ(d.title, std::string("spinner is maxing out ") + c.titleEnd);
        EXPECT_EQ(d.explanation, "spinner (pid 4242) used " + share(c.cores) + " CPU (" + Fmt::cores(c.cores) +
                                     " cores) for the whole sample. Sustained full usage can mean a stuck job or a "
                                     "busy loop.");
        EXPECT_EQ(d.actions, std::vector<FixAction>{FixAction::inspect(4242)});
        EXPECT_EQ(d.impact, (Impact{c.cores, 2.5, std::nullopt}));
        EXPECT_FALSE(d.fix.has_value());
    }
}

// Any program may call itself "[...]"; only the kernel's own threads are the kernel's work.
TEST(DiagnoserRules, PeggedProgramInBracketsIsNotTheKernel) {
    // Both processes use a full core and both have a name that opens with a bracket. The
    // kernelThread flag makes the difference: the flagged one gets the kernel workers' title, the
    // other keeps its own name.
    auto program = proc(4242, "[notclosed", 1.0);
    auto thread = proc(40, "[kworker]", 1.0);
    thread.record.kernelThread = true;
    const auto out = run(calmVitals(), std::nullopt, {}, sampleOf({program, thread}));
    // Keyed by id because the two findings tie in severity and in cores, and their order is not
    // what this test is about.
    std::map<std::string, std::string> titles;
    for (const auto& d : out) titles[d.id] = d.title;
    EXPECT_EQ(titles, (std::map<std::string, std::string>{{"pegged:4242", "[notclosed is maxing out a core"},
                                                           {"pegged:40", "Linux kernel workers is maxing out a core"}}));
}

TEST(DiagnoserRules, PeggedHasNoLimitAndGoesBusiestFirst) {
    std::vector<ProcActivity> procs;
    // Loads rise from 1.01 to 1.05 cores with the pid, so the expected order is the reverse of the
    // order in which they are added.
    for (int i = 1; i <= 5; ++i) procs.push_back(proc(100 + i, "/bin/worker", 1.0 + i * 0.01));
    const auto out = run(calmVitals(), std::nullopt, {}, sampleOf(procs));
    EXPECT_EQ(ids(out), (std::vector<std::string>{"pegged:105", "pegged:104", "pegged:103", "pegged:102",
                                                  "pegged:101"}));
}

TEST(DiagnoserRules, PeggedAndChronicUseTheEncyclopediaTitleAndWorry) {
    const auto known = knownWorried();
    // Without a suitable entry there is nothing to compare against, so the test is skipped instead
    // of passing without having checked anything.
    if (!known) GTEST_SKIP() << "the encyclopedia describes no executable with a worry text";
    const auto& [exe, entry] = *known;
    // One process set up to trigger two rules: 1.0 core now makes it pegged, and 7200 seconds at
    // an average of 0.5 makes it chronic.
    auto p = proc(77, "/usr/libexec/" + exe, 1.0);
    p.record.ageSeconds = 7200;
    p.lifetimeCores = 0.5;
    const auto out = run(calmVitals(), std::nullopt, {}, sampleOf({p}));
    const Diagnosis* pegged = find(out, "pegged:77");
    ASSERT_NE(pegged, nullptr);
    EXPECT_EQ(pegged->title, entry->title + " is maxing out a core");
    // The title uses the encyclopedia's name for the program, while the explanation keeps the
    // executable's own name next to the pid. The entry's worry takes the place of the general
    // sentence about stuck jobs.
    EXPECT_EQ(pegged->explanation, exe + " (pid 77) used " + share(1.0) + " CPU (1.0 cores) for the whole sample. " +
                                       *entry->worry);
    const Diagnosis* chronic = find(out, "chronic:77");
    ASSERT_NE(chronic, nullptr);
    EXPECT_EQ(chronic->title, entry->title + " has been busy for 2 h 0 min");
    // The advice is taken over from the entry unchanged.
    EXPECT_EQ(chronic->fix, entry->fix);
}

TEST(DiagnoserRules, ChronicThresholdsAndTopThree) {
    // Current use is held at 0.1 cores, too low for the pegged rule and for the kernel rule, so
    // anything reported comes from the age and the lifetime average.
    auto make = [](int32_t pid, double age, double lifetime) {
        auto p = proc(pid, "/usr/local/bin/daemon" + std::to_string(pid), 0.1);
        p.record.ageSeconds = age;
        p.lifetimeCores = lifetime;
        return p;
    };
    // Exactly 1800 s or exactly 0.25 cores is not chronic; pid 0 never is.
    auto out = run(calmVitals(), std::nullopt, {},
                   sampleOf({make(1, 1800, 0.5), make(2, 3600, 0.25), make(0, 9000, 0.9)}));
    // Both limits are strict and both must be passed: pid 1 fails on age although it averages 0.5,
    // and pid 2 fails on the average although it is an hour old.
    EXPECT_TRUE(out.empty());

    out = run(calmVitals(), std::nullopt, {},
              sampleOf({make(11, 4000, 0.3), make(12, 4000, 0.6), make(13, 4000, 0.4), make(14, 4000, 0.5),
                        make(15, 4000, 0.26)}));
    // All five pass the limits, but only the three highest averages are kept, highest first: 0.6,
    // 0.5, 0.4. The processes at 0.3 and 0.26 are dropped.
    EXPECT_EQ(ids(out), (std::vector<std::string>{"chronic:12", "chronic:14", "chronic:13"}));
    const Diagnosis& d = out[0];
    EXPECT_EQ(d.severity, Severity::notice);
    EXPECT_EQ(d.title, "daemon12 has been busy for " + Fmt::duration(4000));
    // Without an encyclopedia entry the explanation ends with the space before the missing worry.
    EXPECT_EQ(d.explanation, "daemon12 averages " + share(0.6) +
                                 " CPU since it started, which is a steady drain and not just a spike. ");
    EXPECT_FALSE(d.fix.has_value());
    EXPECT_EQ(d.actions, std::vector<FixAction>{FixAction::inspect(12)});
    // The impact is the lifetime average of 0.6, not the 0.1 cores used at the moment.
    EXPECT_EQ(d.impact, (Impact{0.6, std::nullopt, std::nullopt}));
}

// A name needs at least three starts and a rate of at least 20 a minute: 3 starts in 9 seconds is
// exactly 20, in 9.1 seconds about 19.8. Two starts in 0.05 seconds are a far higher rate and
// still do not count. At most three names are listed, most starts first.
TEST(DiagnoserRules, Churn) {
    const struct {
        std::map<std::string, int64_t> spawned;
        double interval;
        std::vector<std::string> expected;
    } cases[] = {
        {{{"crashy", 3}}, 2.0, {"churn:crashy"}},               // 90 a minute
        {{{"crashy", 2}}, 0.05, {}},                            // two never
        {{{"crashy", 3}}, 9.0, {"churn:crashy"}},               // exactly 20 a minute
        {{{"crashy", 3}}, 9.1, {}},                             // just under
        {{{"a", 9}, {"b", 8}, {"c", 7}, {"d", 6}}, 2.0, {"churn:a", "churn:b", "churn:c"}},  // the fourth never
        {{{"a", 3}, {"b", 50}}, 0.0, {"churn:b", "churn:a"}},   // a zero interval qualifies
    };
    for (const auto& c : cases) {
        ProcessSample s;
        s.spawned = c.spawned;
        s.interval = c.interval;
        // The map iterates by name, so the last row, where "b" with 50 starts comes before "a"
        // with 3, shows that the count decides the order.
        EXPECT_EQ(ids(run(calmVitals(), std::nullopt, {}, s)), c.expected) << c.interval;
    }
    ProcessSample s;
    s.spawned = {{"crashy", 3}};
    // The text cuts the fraction off: 2.7 seconds is written as "2 seconds", not rounded to 3.
    s.interval = 2.7;
    const auto out = run(calmVitals(), std::nullopt, {}, s);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].title, "crashy keeps restarting");
    EXPECT_EQ(out[0].explanation,
              "3 new crashy processes started in 2 seconds. Something is launching it in a loop, or it keeps crashing.");
    EXPECT_EQ(out[0].fix, "Check Console.app for crash reports.");
    // Linux keeps its crash reports in the system journal.
    EXPECT_EQ(run(calmVitals(), std::nullopt, {}, s, MachineWords::forLinux()).at(0).fix,
              "Check the system journal (journalctl) for crash reports.");
}

TEST(DiagnoserRules, Orphans) {
    // The root pid is a parameter of its own because an owner can lack one, and that decides
    // whether any action can be offered.
    auto orphan = [](double cores, uint64_t memory, std::optional<int32_t> root) {
        auto p = proc(500, "/usr/local/bin/node", cores);
        p.footprintBytes = memory;
        auto o = ownerOf("cmd:500", "node server.js", OwnerKind::command, {p});
        o.owner.orphaned = true;
        o.owner.rootPid = root;
        return o;
    };
    // Either limit is enough, and both are strict: more than 300 MiB or more than 0.05 cores. The
    // third row qualifies by CPU with no memory at all; the last sits exactly on both limits and
    // is left out.
    const struct {
        double cores;
        uint64_t memory;
        bool reported;
    } cases[] = {{0.01, 400 * MiB, true}, {0.01, 300 * MiB, false}, {0.06, 0, true}, {0.05, 300 * MiB, false}};
    for (const auto& c : cases) {
        const auto out = run(calmVitals(), std::nullopt, {orphan(c.cores, c.memory, 500)});
        EXPECT_EQ(out.size(), c.reported ? 1u : 0u) << c.cores << " " << c.memory;
    }
    auto out = run(calmVitals(), std::nullopt, {orphan(0.01, 400 * MiB, 500)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, "orphan:cmd:500");
    EXPECT_EQ(out[0].title, "node server.js is still running after its terminal closed");
    EXPECT_EQ(out[0].explanation, "Leftover dev servers and watchers keep using CPU and memory (" + share(0.01) +
                                      " CPU, 400 MB).");
    // Ending the process comes first and inspecting it second; the order of the actions is part of
    // the result.
    EXPECT_EQ(out[0].actions,
              (std::vector<FixAction>{FixAction::terminate(500, "node server.js"), FixAction::inspect(500)}));
    EXPECT_EQ(out[0].impact, (Impact{0.01, std::nullopt, 400 * MiB}));
    // Without a root pid there is no process to act on, so the finding is still reported but
    // offers no actions.
    out = run(calmVitals(), std::nullopt, {orphan(0.01, 400 * MiB, std::nullopt)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].actions.empty());
    // An owner that is not orphaned is never reported.
    auto attached = orphan(2.0, 4 * GiB, 500);
    // At 2.0 cores and 4 GiB it passes both limits, so only the flag keeps it out. The sample is
    // empty, which is why the pegged rule stays silent as well.
    attached.owner.orphaned = false;
    EXPECT_TRUE(run(calmVitals(), std::nullopt, {attached}).empty());
}

TEST(DiagnoserRules, WakeupsTopTwo) {
    // Use is kept at 0.01 cores so that no rule about load joins in; an empty rate stands for a
    // process whose wakeups were not measured.
    auto waker = [](int32_t pid, std::optional<double> rate) {
        auto p = proc(pid, "/Applications/Chat.app/Contents/MacOS/Chat", 0.01);
        p.wakeupsPerSec = rate;
        return p;
    };
    auto out = run(calmVitals(), std::nullopt, {},
                   sampleOf({waker(1, 1000), waker(2, 1500.9), waker(3, 2000), waker(4, 1200), waker(5, std::nullopt)}));
    // Highest rate first and cut after two: 2000 and 1500.9 are named, 1200 is not. The process
    // without a rate is skipped.
    EXPECT_EQ(ids(out), (std::vector<std::string>{"wakeups:3", "wakeups:2"}));
    // The rate loses its fraction, 1500.9 becoming 1500; rounding would give 1501.
    EXPECT_EQ(out[1].title, "Chat wakes the CPU 1500 times a second");
    EXPECT_EQ(out[1].severity, Severity::info);
    EXPECT_EQ(out[1].actions, std::vector<FixAction>{FixAction::inspect(2)});
    // No saving in cores, power or memory is claimed for wakeups.
    EXPECT_FALSE(out[1].impact.has_value());
}

// A blocker whose reason says that the display is on is dropped, since it only reports a lit
// screen. It counts neither in the title nor in the explanation, so two entries here become "1
// app".
TEST(DiagnoserRules, SleepBlockers) {
    Vitals v = calmVitals();
    v.sleepBlockers = {{1, "Safari", "PreventUserIdleDisplaySleep", "Video Wake Lock: Display is ON", std::nullopt},
                       {2, "coreaudiod", "PreventUserIdleSystemSleep", "com.apple.audio.context", std::nullopt}};
    auto out = run(v);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, "sleep");
    EXPECT_EQ(out[0].title, "1 app is keeping your Mac awake");
    EXPECT_EQ(out[0].explanation, "coreaudiod: com.apple.audio.context");

    // The title counts all six remaining blockers, while the explanation stops after the first
    // four, in the order given. The seventh entry is the display's and must not raise the count.
    v.sleepBlockers.clear();
    for (int i = 0; i < 6; ++i) {
        v.sleepBlockers.push_back({i, "app" + std::to_string(i), "PreventSystemSleep", "job " + std::to_string(i),
                                   std::nullopt});
    }
    v.sleepBlockers.push_back({9, "WindowServer", "PreventUserIdleDisplaySleep", "the display is on", std::nullopt});
    out = run(v);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].title, "6 apps are keeping your Mac awake");
    EXPECT_EQ(out[0].explanation, "app0: job 0\napp1: job 1\napp2: job 2\napp3: job 3");

    // The reason is matched without regard to case, and it decides even when the entry's type is
    // one that prevents system sleep.
    v.sleepBlockers = {{1, "x", "PreventSystemSleep", "DISPLAY IS ON", std::nullopt}};
    EXPECT_TRUE(run(v).empty());
}

// Simulators and memory.

OwnerActivity sim(const std::string& udid, const std::string& name, double cores, uint64_t memory, int processes = 1) {
    // The first process carries the whole load and memory and the rest carry zero, so the owner's
    // totals equal the arguments however many processes are asked for.
    std::vector<ProcActivity> procs;
    for (int i = 0; i < processes; ++i) {
        // The pid follows from the length of the udid, 1040 for a four-letter one, so it does not
        // tell two simulators of one test apart. Their owner ids do.
        auto p = proc(1000 + static_cast<int32_t>(udid.size()) * 10 + i, "/sim/" + name, i == 0 ? cores : 0.0);
        p.footprintBytes = i == 0 ? memory : 0;
        procs.push_back(p);
    }
    auto o = ownerOf("sim:" + udid, name, OwnerKind::simulator, procs);
    // The shutdown action is built from this device; an owner whose device is removed cannot be
    // part of it.
    o.owner.simulator = SimulatorDevice{udid, name, "iOS 18.2"};
    return o;
}

TEST(SimulatorRule, OneBusySimulator) {
    const auto s = sim("AAAA", "iPhone 16 Pro", 0.1, GiB, 3);
    // Called directly with the core count as the last argument, so no other rule can add to the
    // result.
    const auto d = Diagnoser::simulators({s}, sampleOf({}), 8);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->id, "simulators");
    EXPECT_EQ(d->title, "1 simulator is booted and using 1.0 GB of memory");
    // Ends in a space because the sentences about the disk image reader and idle simulators, which
    // would follow it, do not apply.
    EXPECT_EQ(d->explanation, "A simulator is booted, running 3 processes and using 1.0 GB of memory. ");
    EXPECT_EQ(d->severity, Severity::notice);
    EXPECT_EQ(d->fix, "Shut down the simulators you're done with.");
    EXPECT_EQ(d->actions, std::vector<FixAction>{FixAction::shutdownSimulators({*s.owner.simulator})});
    EXPECT_EQ(d->impact, (Impact{0.1, std::nullopt, GiB}));
    // Without an owner of the simulator kind there is no finding at all, which is why the result
    // is optional.
    EXPECT_FALSE(Diagnoser::simulators({ownerOf("app:Xcode", "Xcode", OwnerKind::app)}, sampleOf({}), 8).has_value());
}

// At 0.01 cores the iPad is idle and at 0.2 the iPhone is not. When both sorts are present, the
// advice, the action and the impact cover only the idle one.
TEST(SimulatorRule, IdleOnesAreTheTarget) {
    const auto busy = sim("BUSY", "iPhone 16", 0.2, GiB);
    const auto idle = sim("IDLE", "iPad Air", 0.01, 2 * GiB);
    auto reader = proc(77, "/usr/libexec/diskimagesiod", 0.15);
    const auto d = Diagnoser::simulators({busy, idle}, sampleOf({reader}), 8);
    ASSERT_TRUE(d.has_value());
    // The title's share includes the reader: 0.2 + 0.01 + 0.15 = 0.36 of eight cores. The reader
    // is a process of the sample, not of either simulator, so it is added separately.
    EXPECT_EQ(d->title, "2 simulators using " + share(0.2 + 0.01 + 0.15) + " CPU");
    EXPECT_EQ(d->explanation, "2 simulators are booted, running 2 processes and using 3.0 GB of memory. "
                              "The disk image reader adds " + share(0.15) + " CPU to feed them. "
                              "iPad Air is idle but still using memory.");
    EXPECT_EQ(d->fix, "Shut down the idle ones.");
    EXPECT_EQ(d->actions, std::vector<FixAction>{FixAction::shutdownSimulators({*idle.owner.simulator})});
    // The reader's cores stay out: not every simulator is shut down.
    EXPECT_EQ(d->impact, (Impact{0.01, std::nullopt, 2 * GiB}));
}

TEST(SimulatorRule, AllIdleNamesNoneAndSkipsOwnersWithoutDevice) {
    auto a = sim("AAAA", "one", 0.0, GiB);
    auto b = sim("BBBB", "two", 0.0, GiB);
    // Without a device this simulator still counts in the totals, two booted and 2.0 GB, but the
    // shutdown action can name only the other one.
    b.owner.simulator.reset();
    b.processes[0].watts = 0.5;
    const auto d = Diagnoser::simulators({a, b}, sampleOf({}), 8);
    ASSERT_TRUE(d.has_value());
    // No simulator is singled out as idle here, since the remark only helps when some are idle and
    // others are not.
    EXPECT_EQ(d->explanation, "2 simulators are booted, running 2 processes and using 2.0 GB of memory. ");
    EXPECT_EQ(d->fix, "Shut down the idle ones.");
    EXPECT_EQ(d->actions, std::vector<FixAction>{FixAction::shutdownSimulators({*a.owner.simulator})});
    // Only the second simulator has a power figure. The missing one adds nothing and does not make
    // the sum unknown.
    EXPECT_EQ(d->impact->watts, 0.5);
}

// More than one core or more than 3 GiB makes it a warning. Both limits are strict: the first row
// sits exactly on both and stays a notice, and a single byte more in the second tips it over.
TEST(SimulatorRule, SeverityThresholds) {
    const uint64_t threeGiB = 3 * GiB;
    const struct {
        double cores;
        uint64_t memory;
        Severity severity;
    } cases[] = {{1.0, threeGiB, Severity::notice},
                 {1.0, threeGiB + 1, Severity::warning},
                 {1.01, threeGiB, Severity::warning},
                 {0.2, GiB, Severity::notice}};
    for (const auto& c : cases) {
        const auto d = Diagnoser::simulators({sim("AAAA", "x", c.cores, c.memory)}, sampleOf({}), 8);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->severity, c.severity) << c.cores << " " << c.memory;
    }
}

TEST(MemoryRule, CompressingWithoutSwap) {
    // No swap figures are set, so the tight memory alone triggers the rule and the text speaks of
    // compressing only.
    Vitals v = calmVitals();
    v.memoryPressure = MemoryPressure::warning;
    const std::vector<OwnerActivity> owners = {
        ownerOf("a", "Small", OwnerKind::app, {[] { auto p = proc(1, "/a", 0); p.footprintBytes = MiB; return p; }()}),
        ownerOf("b", "Big", OwnerKind::app, {[] { auto p = proc(2, "/b", 0); p.footprintBytes = 3 * GiB; return p; }()}),
        ownerOf("c", "Mid", OwnerKind::app, {[] { auto p = proc(3, "/c", 0); p.footprintBytes = GiB; return p; }()}),
        ownerOf("d", "Tie", OwnerKind::app, {[] { auto p = proc(4, "/d", 0); p.footprintBytes = GiB; return p; }()}),
    };
    // The owners are given out of order. The three largest are named, so the 1 MiB one is left
    // out, and "Mid" stays ahead of "Tie" at the same size.
    const auto out = run(v, std::nullopt, owners);
    ASSERT_EQ(out.size(), 1u);
    const Diagnosis& d = out[0];
    EXPECT_EQ(d.id, "memory");
    EXPECT_EQ(d.title, "Memory is running out");
    EXPECT_EQ(d.severity, Severity::warning);
    // Equal owners keep their given order.
    EXPECT_EQ(d.explanation, "macOS is compressing memory to make room. That costs CPU time and heat, and shows up as "
                             "the macOS kernel. Biggest users: Big (3.0 GB), Mid (1.0 GB), Tie (1.0 GB).");
    EXPECT_EQ(d.fix, "Quit the biggest memory users you don't need.");
    EXPECT_TRUE(d.actions.empty());
    // How much quitting apps would free is not known in advance, so there is no impact.
    EXPECT_FALSE(d.impact.has_value());
}

TEST(MemoryRule, SwappingTexts) {
    Vitals v = calmVitals();
    // Both directions add up to the 12 MB a second in the text.
    v.swapOutRate = 8 * MiB;
    v.swapInRate = 4 * MiB;
    v.diskFree = 5 * GiB;
    // A direct call skips the trigger that the full run applies, so the wording can be checked at
    // normal pressure. With no owners the list of biggest users is simply empty.
    auto d = Diagnoser::memory(v, {}, MachineWords::macOS());
    EXPECT_EQ(d.title, "Memory is overflowing to disk");
    EXPECT_EQ(d.explanation, "macOS is moving 12 MB a second between memory and disk (swap). That costs CPU time and "
                             "heat, and shows up as the macOS kernel. Biggest users: . Only 5.0 GB is free on the "
                             "disk, and swap needs room to grow: when it runs out, macOS asks you to quit apps.");
    EXPECT_EQ(d.fix, "Quit the biggest memory users you don't need, and free up disk space.");
    // The summary is the first sentence of the explanation.
    EXPECT_EQ(d.summary(), "macOS is moving 12 MB a second between memory and disk (swap).");

    // Critical pressure takes over the title and severity even while swapping goes on; the
    // explanation still opens with the swap traffic.
    v.memoryPressure = MemoryPressure::critical;
    d = Diagnoser::memory(v, {}, MachineWords::macOS());
    EXPECT_EQ(d.title, "Memory is running out");
    EXPECT_EQ(d.severity, Severity::critical);
    EXPECT_TRUE(d.explanation.starts_with("macOS is moving 12 MB a second"));

    // With no traffic now but 2 GiB already swapped out, the text changes from "moving" to
    // "compressing" and mentions what is on disk. Critical pressure stays set from the step above.
    v.swapOutRate.reset();
    v.swapInRate.reset();
    v.swapUsed = 2 * GiB;
    v.diskFree = 10 * GiB;  // exactly 10 GiB is not low
    d = Diagnoser::memory(v, {}, MachineWords::macOS());
    EXPECT_TRUE(d.explanation.starts_with("macOS is compressing memory to make room, and has 2.0 GB on disk (swap). "));
    EXPECT_EQ(d.fix, "Quit the biggest memory users you don't need.");
}

// The arithmetic and limits are those of the Mac tests; besides the system's name, what happens
// when swap runs out differs too.
TEST(MemoryRule, LinuxWords) {
    const MachineWords words = MachineWords::forLinux();
    Vitals v = calmVitals();
    v.swapOutRate = 8 * MiB;
    v.swapInRate = 4 * MiB;
    v.diskFree = 5 * GiB;
    EXPECT_EQ(Diagnoser::memory(v, {}, words).explanation,
              "Linux is moving 12 MB a second between memory and disk (swap). That costs CPU time and heat, and shows "
              "up as the Linux kernel. Biggest users: . Only 5.0 GB is free on the disk, and swap needs room to grow: "
              "when it runs out, Linux stops apps to get memory back.");
    // With neither swap traffic nor anything swapped out, the sentence ends after "room" and says
    // nothing of the disk.
    v.swapOutRate.reset();
    v.swapInRate.reset();
    v.memoryPressure = MemoryPressure::warning;
    EXPECT_TRUE(Diagnoser::memory(v, {}, words).explanation.starts_with("Linux is compressing memory to make room. "));

    const auto kernel = run(calmVitals(), std::nullopt, {}, sampleOf({proc(0, "kernel_task", 3.0)}), words);
    ASSERT_EQ(kernel.size(), 1u);
    EXPECT_EQ(kernel[0].title, "The Linux kernel is busy (" + Fmt::cpuPercent(3.0, calmVitals().logicalCores) + " CPU)");
    EXPECT_EQ(kernel[0].explanation,
              "This is a symptom, not the cause. The kernel works harder when memory is full (compressing and "
              "swapping) or when the computer needs to cool down.");

    Vitals blocked = calmVitals();
    // Here the blocker's type is plain "sleep", which counts like the Mac's longer type names.
    blocked.sleepBlockers = {{1, "rsync", "sleep", "backing up", std::nullopt}};
    EXPECT_EQ(run(blocked, std::nullopt, {}, {}, words).at(0).title, "1 app is keeping your computer awake");
}

// Pressure stays normal in both runs, so the swap rate decides alone. Its limit is inclusive: one
// less gives nothing, the exact value gives the finding.
TEST(MemoryRule, TriggerIsTightMemoryOrSwappingNow) {
    Vitals v = calmVitals();
    v.swapOutRate = Vitals::activeSwapRate - 1;
    EXPECT_TRUE(run(v).empty());
    v.swapOutRate = Vitals::activeSwapRate;
    EXPECT_EQ(ids(run(v)), std::vector<std::string>{"memory"});
}

// The verdict.

Verdict verdict(double busy, std::optional<double> watts = std::nullopt, std::optional<double> cpu = std::nullopt,
                std::optional<double> cpuMax = std::nullopt, ThermalState thermal = ThermalState::nominal,
                const std::vector<OwnerActivity>& owners = {}, int64_t logicalCores = 8,
                const MachineWords& words = MachineWords::macOS()) {
    // Power and temperatures are passed as absent unless a test gives a value, so a missing sensor
    // is not mistaken for a reading of zero.
    Vitals v = calmVitals();
    v.logicalCores = logicalCores;
    v.thermal = thermal;
    std::optional<PowerReading> power;
    if (watts) {
        power = PowerReading{};
        // The watts go into the processor's field alone, so the chip's total equals the argument.
        power->cpu = *watts;
    }
    std::optional<Temperatures> temps;
    if (cpu || cpuMax) {
        temps = Temperatures{};
        temps->cpu = cpu;
        temps->cpuMax = cpuMax;
    }
    // The busy cores are an argument of their own and are not added up from the owners. A test can
    // therefore claim 4.0 busy cores without naming anyone responsible.
    return Diagnoser::verdict(v, power, temps, owners, busy, words);
}

// The share of busy cores and the power must exceed their limits, while the temperatures only need
// to reach theirs: 1.2 of 8 cores is 0.15 and calm, but exactly 60 °C is busy. The average
// temperature is checked against 60 and the maximum against 85. Fair thermal pressure changes
// nothing; serious and critical make it hot.
TEST(Verdict, LevelThresholds) {
    const struct {
        double busy;
        std::optional<double> watts, cpu, cpuMax;
        ThermalState thermal;
        HeatLevel level;
    } cases[] = {
        {0.1, {}, {}, {}, ThermalState::nominal, HeatLevel::calm},
        {1.2, {}, {}, {}, ThermalState::nominal, HeatLevel::calm},    // frac exactly 0.15
        {1.21, {}, {}, {}, ThermalState::nominal, HeatLevel::busy},
        {3.2, {}, {}, {}, ThermalState::nominal, HeatLevel::busy},    // frac exactly 0.4
        {3.21, {}, {}, {}, ThermalState::nominal, HeatLevel::hot},
        {4.0, {}, {}, {}, ThermalState::nominal, HeatLevel::hot},
        {0.1, 8.0, {}, {}, ThermalState::nominal, HeatLevel::calm},   // exactly 8 W
        {0.1, 8.01, {}, {}, ThermalState::nominal, HeatLevel::busy},
        {0.1, 20.0, {}, {}, ThermalState::nominal, HeatLevel::busy},  // exactly 20 W
        {0.1, 20.01, {}, {}, ThermalState::nominal, HeatLevel::hot},
        {0.1, {}, 59.9, {}, ThermalState::nominal, HeatLevel::calm},
        {0.1, {}, 60.0, {}, ThermalState::nominal, HeatLevel::busy},  // exactly 60 °C
        {0.1, {}, {}, 84.9, ThermalState::nominal, HeatLevel::calm},
        {0.1, {}, {}, 85.0, ThermalState::nominal, HeatLevel::hot},   // exactly 85 °C
        {0.1, {}, {}, {}, ThermalState::fair, HeatLevel::calm},
        {0.1, {}, {}, {}, ThermalState::serious, HeatLevel::hot},
        {0.1, {}, {}, {}, ThermalState::critical, HeatLevel::hot},
    };
    // Rows about power, temperature or thermal state keep 0.1 cores busy, a share of about 0.01,
    // so the level they reach comes from that one signal.
    for (const auto& c : cases) {
        const Verdict v = verdict(c.busy, c.watts, c.cpu, c.cpuMax, c.thermal);
        EXPECT_EQ(v.level, c.level) << c.busy << " " << c.watts.value_or(-1) << " " << c.cpu.value_or(-1) << " "
                                    << c.cpuMax.value_or(-1) << " " << static_cast<int>(c.thermal);
    }
    // With 0 or 1 logical cores the busy cores are the share.
    EXPECT_EQ(verdict(0.16, {}, {}, {}, ThermalState::nominal, {}, 0).level, HeatLevel::busy);
    // 0.41 of one core is just above the 0.4 limit. Counting zero cores as one also avoids a
    // division by zero in the line before.
    EXPECT_EQ(verdict(0.41, {}, {}, {}, ThermalState::nominal, {}, 1).level, HeatLevel::hot);
}

// The four chip parts add up to 8.5 W, just over the 8 W limit for busy. The result tells both
// mistakes apart: the processor's 3 W alone would be calm, and the system's 40 W would be hot.
TEST(Verdict, PowerCountsTheChipNotTheWholeMac) {
    Vitals v = calmVitals();
    PowerReading power;
    power.cpu = 3;
    power.gpu = 3;
    power.neuralEngine = 1.5;
    power.memory = 1;  // chip = 8.5
    power.system = 40;
    EXPECT_EQ(Diagnoser::verdict(v, power, std::nullopt, {}, 0.1, MachineWords::macOS()).level, HeatLevel::busy);
}

TEST(Verdict, HeadlinesAndReasons) {
    Verdict v = verdict(0.1);
    EXPECT_EQ(v.headline, "Your Mac is calm");
    EXPECT_EQ(v.reason, "Nothing is using much of the processor right now.");
    EXPECT_TRUE(v.causes.empty());

    // The temperature of 65 makes it busy although only 0.1 cores are used. The owner stays below
    // the minimum of 0.2 cores for a cause, so the general reason is given.
    v = verdict(0.1, {}, 65.0, {}, ThermalState::nominal, {ownerOf("app:A", "A", OwnerKind::app, {proc(1, "/a", 0.1)})});
    EXPECT_EQ(v.headline, "Your Mac is busy");
    EXPECT_EQ(v.reason, "The work is spread across many small processes.");
    EXPECT_TRUE(v.causes.empty());

    // 4.0 of 8 cores is a share of 0.5, above the 0.4 limit for hot.
    v = verdict(4.0);
    EXPECT_EQ(v.headline, "Your Mac is working hard");
    {
        const MachineWords words = MachineWords::forLinux();
        EXPECT_EQ(verdict(4.0, {}, {}, {}, ThermalState::nominal, {}, 8, words).headline, "Your computer is working hard");
        EXPECT_EQ(verdict(0.1, {}, {}, {}, ThermalState::nominal, {}, 8, words).headline, "Your computer is calm");
        EXPECT_EQ(verdict(0.1, {}, 65.0, {}, ThermalState::nominal,
                          {ownerOf("app:A", "A", OwnerKind::app, {proc(1, "/a", 0.1)})}, 8, words)
                      .headline,
                  "Your computer is busy");
    }

    // Calm keeps no causes even when an owner would qualify.
    v = verdict(1.0, {}, {}, {}, ThermalState::nominal, {ownerOf("app:A", "A", OwnerKind::app, {proc(1, "/a", 1.0)})});
    // 1.0 of 8 cores is 0.125, under the 0.15 limit. The owner accounts for all of it and would be
    // named at any higher level.
    EXPECT_EQ(v.level, HeatLevel::calm);
    EXPECT_TRUE(v.causes.empty());
}

TEST(Verdict, CauseThresholdIsTheLargerOfAFifthCoreAndFifteenPercentOfBusy) {
    // Busy 4.0: the threshold is 0.6 cores.
    const std::vector<OwnerActivity> owners = {
        ownerOf("app:A", "A", OwnerKind::app, {proc(1, "/a", 0.59)}),
        ownerOf("app:B", "B", OwnerKind::app, {proc(2, "/b", 0.6)}),
    };
    // Fifteen percent of 4.0 is 0.6, more than the fixed minimum of 0.2, so 0.6 applies. The limit
    // is inclusive: B reaches it exactly, and A at 0.59 does not.
    const Verdict v = verdict(4.0, {}, {}, {}, ThermalState::nominal, owners);
    ASSERT_EQ(v.causes.size(), 1u);
    EXPECT_EQ(v.causes[0], (Cause{"B", {"app:B"}, 0.6}));
    EXPECT_EQ(v.reason, "Mostly because of B.");
}

// Only the first four owners of the list are considered, in the order given, and the verdict does
// not sort them. The big one uses 3.0 of 3.2 busy cores and is still passed over, so a caller must
// put the busiest owners first.
TEST(Verdict, FifthOwnerIsNeverACause) {
    std::vector<OwnerActivity> owners;
    for (int i = 0; i < 4; ++i) {
        owners.push_back(ownerOf("app:" + std::to_string(i), "small" + std::to_string(i), OwnerKind::app,
                                 {proc(i + 1, "/s", 0.05)}));
    }
    owners.push_back(ownerOf("app:big", "big", OwnerKind::app, {proc(9, "/b", 3.0)}));
    const Verdict v = verdict(3.2, {}, {}, {}, ThermalState::nominal, owners);
    EXPECT_EQ(v.level, HeatLevel::busy);
    EXPECT_TRUE(v.causes.empty());
    EXPECT_EQ(v.reason, "The work is spread across many small processes.");
}

TEST(Verdict, PooledSimulatorsAndHalfRule) {
    std::vector<OwnerActivity> owners = {
        sim("S1", "iPhone", 0.3, GiB),
        ownerOf("app:Xcode", "Xcode", OwnerKind::app, {proc(5, "/x", 0.5)}),
        sim("S2", "iPad", 0.3, GiB),
    };
    // The limit is 0.15 * 1.6 = 0.24 cores. The two simulators are pooled into one cause of 0.6
    // cores, which is 37.5 percent of the busy cores and less than half, so Xcode is named as
    // well.
    Verdict v = verdict(1.6, {}, {}, {}, ThermalState::nominal, owners);
    ASSERT_EQ(v.level, HeatLevel::busy);
    ASSERT_EQ(v.causes.size(), 2u);
    EXPECT_EQ(v.causes[0].name, "2 simulators");
    // A pooled cause keeps the ids of all its owners, so the simulators behind the shared name can
    // still be found.
    EXPECT_EQ(v.causes[0].ownerIDs, (std::vector<std::string>{"sim:S1", "sim:S2"}));
    EXPECT_DOUBLE_EQ(v.causes[0].cores, 0.6);
    EXPECT_EQ(v.causes[1].name, "Xcode");
    EXPECT_EQ(v.reason, "Mostly because of 2 simulators and Xcode.");

    // One simulator pools under "a simulator"; it carries more than half of busy, so it is named alone.
    owners = {sim("S1", "iPhone", 1.5, GiB), ownerOf("app:B", "B", OwnerKind::app, {proc(6, "/b", 0.4)})};
    // B's 0.4 cores pass the limit of 0.3, but 1.5 of 2.0 is 75 percent, and a first cause above
    // half stands alone.
    v = verdict(2.0, {}, {}, {}, ThermalState::nominal, owners);
    ASSERT_EQ(v.causes.size(), 1u);
    EXPECT_EQ(v.causes[0].name, "a simulator");
    EXPECT_EQ(v.reason, "Mostly because of a simulator.");
}

TEST(Verdict, AtMostTwoCausesAndAgentsByCauseName) {
    auto agent = ownerOf("agent:10", "Codex", OwnerKind::agent, {proc(10, "/codex", 0.9)});
    // Gives the agent a project, whose last folder becomes part of the cause's name.
    agent.owner.project = "/Users/me/Code/shop";
    const std::vector<OwnerActivity> owners = {
        agent,
        ownerOf("app:A", "A", OwnerKind::app, {proc(1, "/a", 0.8)}),
        ownerOf("app:B", "B", OwnerKind::app, {proc(2, "/b", 0.7)}),
    };
    // All three pass the limit of 0.36 cores. The agent's 0.9 of 2.4 is under half, so a second
    // cause is added, and B is cut because two is the most.
    const Verdict v = verdict(2.4, {}, {}, {}, ThermalState::nominal, owners);
    ASSERT_EQ(v.causes.size(), 2u);
    // The id is made of the agent's name and its whole project path, not of the owner's own
    // "agent:10", so it does not contain the pid.
    EXPECT_EQ(v.causes[0], (Cause{"Codex in shop", {"agent:Codex@/Users/me/Code/shop"}, 0.9}));
    EXPECT_EQ(v.reason, "Mostly because of Codex in shop and A.");
}

}  // namespace
}  // namespace kestrovane
