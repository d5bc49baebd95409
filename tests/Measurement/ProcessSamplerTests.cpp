#include <gtest/gtest.h>

#include <chrono>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "Core/Measurement/ProcessSampler.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "tests/helpers/ChildClock.h"
#include "tests/helpers/FakePlatform.h"

extern char** environ;

namespace processSamplerTests {

using namespace kestrovane;
using kestrovane::testing::FakePlatform;

namespace {

ProcRecord rec(int32_t pid, std::string path, double cpu, double age = 100, uint32_t uid = 501) {
    ProcRecord r;
    r.pid = pid;
    r.ppid = 1;
    r.uid = uid;
    r.state = "S";
    r.residentBytes = 4096;
    r.cpuSeconds = cpu;
    r.ageSeconds = age;
    r.path = std::move(path);
    return r;
}

DarwinProc::Usage counters(double cpu, uint64_t n) {
    DarwinProc::Usage u;
    u.cpuSeconds = cpu;
    u.wakeups = n;
    u.diskRead = n;
    u.diskWritten = n;
    u.energyNJ = n * 1'000'000'000;
    u.contextSwitches = n;
    u.threads = 3;
    u.footprint = 1000 + n;
    return u;
}

}  // namespace

TEST(ProcessSamplerParse, ReadsTheProcessStatusTable) {
    const std::string table =
        "  123     1   501 Ss     20480   0:01.50 01:02:03 /Applications/My App.app/Contents/MacOS/My App\n"
        "    1     0     0 Ss      9000   1:00.00 3-00:00:00 (launchd)\n"
        "    5     1     0 S          4   0:00.00    00:01 ()\n"
        "\n"
        "    6     1     0 S          4   0:00.00    00:01\n"           // seven columns
        "  abc     1     0 S          4   0:00.00    00:01 /bin/x\n"    // letters as pid
        "    7     1    -3 S          4   0:00.00    00:01 /bin/x\n"    // no user id
        "    8     1     0 S         4k   0:00.00    00:01 /bin/x\n"    // no size
        "    9     1     0 S          4       bad      x:10 /bin/y  \n"  // bad times count as 0
        "  123     1   501 R          1   0:00.00    00:01 /bin/again\n";
    const auto rows = ProcessSampler::parsePS(table);
    ASSERT_EQ(rows.size(), 4u);
    const auto& app = rows.at(123);
    EXPECT_EQ(app.path, "/bin/again");  // a later line for the same pid replaces the earlier one
    const auto first = ProcessSampler::parsePS(table.substr(0, table.find('\n')));
    const auto& a = first.at(123);
    EXPECT_EQ(a.ppid, 1);
    EXPECT_EQ(a.uid, 501u);
    EXPECT_EQ(a.state, "Ss");
    EXPECT_EQ(a.residentBytes, 20'971'520u);
    EXPECT_DOUBLE_EQ(a.cpuSeconds, 1.5);
    EXPECT_DOUBLE_EQ(a.ageSeconds, 3723);
    EXPECT_EQ(a.path, "/Applications/My App.app/Contents/MacOS/My App");
    EXPECT_EQ(a.name(), "My App");
    EXPECT_EQ(rows.at(1).path, "launchd");
    EXPECT_DOUBLE_EQ(rows.at(1).ageSeconds, 3 * 86400);
    EXPECT_EQ(rows.at(5).path, "");
    EXPECT_EQ(rows.at(9).path, "/bin/y");
    EXPECT_DOUBLE_EQ(rows.at(9).cpuSeconds, 0);
    EXPECT_DOUBLE_EQ(rows.at(9).ageSeconds, 10);
}

TEST(ProcessSamplerParse, Durations) {
    const std::pair<const char*, double> cases[] = {
        {"2-03:04:05", 183'845}, {"0:00.05", 0.05}, {"12:34.56", 754.56}, {"", 0}, {"x:10", 10},
        {"1:02:03", 3723},       {"x-00:10", 10},   {"inf", 0},           {"5", 5}, {"::7", 7},
    };
    for (const auto& [text, seconds] : cases) EXPECT_DOUBLE_EQ(ProcessSampler::parseDuration(text), seconds) << text;

    // Parts too large for a finite total make the text unreadable, never infinite.
    std::string colons = "1";
    for (int i = 0; i < 174; ++i) colons += ":0";
    for (const std::string& text : {std::string("1e304-0"), colons, std::string("1e308:1e308"), std::string("-1e308-1e308")})
        EXPECT_EQ(ProcessSampler::parseDuration(text), 0) << text.substr(0, 20);
    const auto rows = ProcessSampler::parsePS("    9     1     0 S          4   1e304-0    " + colons + " /bin/y\n");
    ASSERT_EQ(rows.count(9), 1u);
    EXPECT_EQ(rows.at(9).cpuSeconds, 0);
    EXPECT_EQ(rows.at(9).ageSeconds, 0);
}

TEST(ProcessSampler, FirstSampleOnlyRecordsItsSnapshot) {
    FakePlatform p;
    p.processesFake.put(rec(100, "/bin/a", 10.0));
    ProcessSampler sampler(p);
    EXPECT_FALSE(sampler.sample());
    p.clockFake.uptimeValue += 2;
    p.processesFake.put(rec(100, "/bin/a", 10.5));
    const auto s = sampler.sample();
    ASSERT_TRUE(s);
    EXPECT_DOUBLE_EQ(s->interval, 2);
    EXPECT_DOUBLE_EQ(s->processes.at(100).cores, 0.25);
    EXPECT_FALSE(s->processes.at(100).isNew);
    EXPECT_EQ(s->takenAt, p.clockFake.nowValue);

    // Snapshots 10 ms apart divide by 0.05 s.
    p.clockFake.uptimeValue += 0.01;
    p.processesFake.put(rec(100, "/bin/a", 10.51));
    const auto close = sampler.sample();
    EXPECT_DOUBLE_EQ(close->interval, 0.05);
    EXPECT_NEAR(close->processes.at(100).cores, 0.2, 1e-9);
}

TEST(ProcessSampler, NewExecutedAndExitedProcesses) {
    FakePlatform p;
    auto& procs = p.processesFake;
    procs.put(rec(100, "/bin/a", 10.0));
    procs.put(rec(200, "/bin/sh", 1.0));
    procs.put(rec(300, "/bin/gone", 1.0));
    ProcessSampler sampler(p);
    sampler.sample();
    p.clockFake.uptimeValue += 2;
    procs.put(rec(200, "/usr/bin/make", 0.1));   // the pid executed another program
    procs.remove(300);
    procs.put(rec(400, "/bin/new", 3.0));        // appeared with more CPU than the window holds
    procs.put(rec(500, "/bin/young", 0.5, 1.0));  // aged exactly 1 second
    const auto s = sampler.sample();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->processes.at(400).isNew);
    EXPECT_DOUBLE_EQ(s->processes.at(400).cores, 1.0);
    EXPECT_DOUBLE_EQ(s->processes.at(400).lifetimeCores, 0.03);
    EXPECT_TRUE(s->processes.at(200).isNew);
    EXPECT_DOUBLE_EQ(s->processes.at(200).cores, 0.05);
    EXPECT_DOUBLE_EQ(s->processes.at(500).lifetimeCores, s->processes.at(500).cores);
    EXPECT_EQ(s->spawned, (std::map<std::string, int64_t>{{"make", 1}, {"new", 1}, {"young", 1}}));
    EXPECT_EQ(s->exited, (std::map<std::string, int64_t>{{"gone", 1}}));
    EXPECT_FALSE(s->processes.count(300));
}

TEST(ProcessSampler, CounterRatesFromTheKernelReadings) {
    FakePlatform p;
    auto& procs = p.processesFake;
    procs.put(rec(100, "/bin/own", 1.0));
    procs.put(rec(101, "/bin/reset", 1.0));
    procs.put(rec(102, "/bin/linux", 1.0));
    procs.put(rec(103, "/bin/other", 1.0, 100, 0));
    procs.usages[100] = counters(5.0, 100);
    procs.usages[101] = counters(5.0, 100);
    DarwinProc::Usage linux;
    linux.cpuSeconds = 5.0;
    linux.diskRead = 10;
    linux.diskWritten = 10;
    linux.contextSwitches = 10;
    procs.usages[102] = linux;
    procs.usages[103] = counters(5.0, 100);  // another user's: not read
    ProcessSampler sampler(p);
    sampler.sample();

    p.clockFake.uptimeValue += 2;
    procs.put(rec(100, "/bin/own", 1.2));
    procs.usages[100] = counters(6.0, 300);
    procs.usages[101] = counters(5.0, 50);   // counters went down
    linux.cpuSeconds = 5.5;
    linux.diskRead = 30;
    linux.contextSwitches = 14;
    procs.usages[102] = linux;
    procs.put(rec(104, "/bin/fresh", 0.1));
    procs.usages[104] = counters(0.1, 1);
    const auto s = sampler.sample();
    ASSERT_TRUE(s);

    const auto& own = s->processes.at(100);
    EXPECT_DOUBLE_EQ(own.cores, 0.5);  // the kernel's counters win over the table's CPU time
    EXPECT_DOUBLE_EQ(*own.wakeupsPerSec, 100);
    EXPECT_DOUBLE_EQ(*own.diskBytesPerSec, 200);
    EXPECT_DOUBLE_EQ(*own.watts, 100);
    EXPECT_DOUBLE_EQ(*own.contextSwitchesPerSec, 100);
    EXPECT_EQ(own.threads, 3);
    EXPECT_EQ(own.footprintBytes, 1300u);
    EXPECT_EQ(own.memoryBytes(), 1300u);

    const auto& reset = s->processes.at(101);
    EXPECT_DOUBLE_EQ(*reset.wakeupsPerSec, 0);
    EXPECT_DOUBLE_EQ(*reset.diskBytesPerSec, 0);
    EXPECT_DOUBLE_EQ(*reset.watts, 0);
    EXPECT_DOUBLE_EQ(*reset.contextSwitchesPerSec, 0);

    // Counters this OS does not keep stay absent rather than reading as zero.
    const auto& lx = s->processes.at(102);
    EXPECT_DOUBLE_EQ(lx.cores, 0.25);
    EXPECT_FALSE(lx.wakeupsPerSec);
    EXPECT_FALSE(lx.watts);
    EXPECT_DOUBLE_EQ(*lx.diskBytesPerSec, 10);
    EXPECT_DOUBLE_EQ(*lx.contextSwitchesPerSec, 2);

    const auto& other = s->processes.at(103);
    EXPECT_DOUBLE_EQ(other.cores, 0);
    EXPECT_FALSE(other.wakeupsPerSec);
    EXPECT_FALSE(other.footprintBytes);
    EXPECT_EQ(other.memoryBytes(), 4096u);

    const auto& fresh = s->processes.at(104);
    EXPECT_TRUE(fresh.isNew);
    EXPECT_FALSE(fresh.wakeupsPerSec);
    EXPECT_EQ(fresh.threads, 3);
    EXPECT_EQ(fresh.footprintBytes, 1001u);
}

TEST(ProcessSampler, RootReadsEveryonesCountersButTheKernels) {
    FakePlatform p;
    p.processesFake.uid = 0u;
    p.processesFake.put(rec(0, "kernel_task", 1.0, 100, 0));
    p.processesFake.put(rec(103, "/bin/other", 1.0, 100, 1234));
    p.processesFake.usages[0] = counters(1, 1);
    p.processesFake.usages[103] = counters(1, 1);
    ProcessSampler sampler(p);
    sampler.sample();
    p.clockFake.uptimeValue += 1;
    const auto s = sampler.sample();
    EXPECT_TRUE(s->processes.at(103).wakeupsPerSec);
    EXPECT_FALSE(s->processes.at(0).wakeupsPerSec);
}

TEST(ProcessSampler, UnseenCoalitionCPU) {
    FakePlatform p;
    auto& procs = p.processesFake;
    // Coalition 7: members at 0.4 and 0.2 cores, the coalition at 1.0. Coalition 8: idle members, 0.5 unseen.
    // Coalition 9: 0.005 unseen, which is noise.
    for (auto [pid, c] : {std::pair{10, 7}, {11, 7}, {20, 8}, {21, 8}, {30, 9}}) {
        procs.put(rec(pid, "/bin/p" + std::to_string(pid), 0));
        procs.coalitions[pid] = static_cast<uint64_t>(c);
    }
    procs.coalitionCPUs = {{7, 100}, {8, 50}, {9, 10}};
    ProcessSampler sampler(p);
    sampler.sample();
    p.clockFake.uptimeValue += 2;
    procs.put(rec(10, "/bin/p10", 0.8));
    procs.put(rec(11, "/bin/p11", 0.4));
    procs.put(rec(30, "/bin/p30", 0.2));
    procs.coalitionCPUs = {{7, 102}, {8, 51}, {9, 10.21}};
    const auto s = sampler.sample();
    ASSERT_TRUE(s);
    EXPECT_NEAR(s->processes.at(10).unseenCores, 0.4 * 2 / 3, 1e-9);
    EXPECT_NEAR(s->processes.at(11).unseenCores, 0.4 / 3, 1e-9);
    EXPECT_NEAR(s->processes.at(20).unseenCores, 0.5, 1e-9);
    EXPECT_EQ(s->processes.at(21).unseenCores, 0);
    EXPECT_EQ(s->processes.at(30).unseenCores, 0);
    EXPECT_FALSE(s->processes.count(0));  // no kernel coalition, no kernel row
}

TEST(ProcessSampler, TheKernelRow) {
    FakePlatform p;
    auto& procs = p.processesFake;
    procs.put(rec(1, "/sbin/launchd", 10, 500, 0));
    procs.coalitions = {{0, 1}, {1, 1}};
    procs.coalitionCPUs = {{1, 50}};
    p.clockFake.bootTimeValue = p.clockFake.nowValue.adding(-5000);  // asleep for part of it
    ProcessSampler sampler(p);
    sampler.sample();
    p.clockFake.uptimeValue += 2;
    procs.put(rec(1, "/sbin/launchd", 11, 502, 0));
    procs.coalitionCPUs = {{1, 53}};
    auto s = sampler.sample();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->processes.count(0));
    const auto& k = s->processes.at(0);
    EXPECT_EQ(k.record.path, "kernel_task");
    EXPECT_EQ(k.record.state, "R");
    EXPECT_DOUBLE_EQ(k.cores, 1.0);  // 1.5 cores for the coalition, 0.5 of them launchd's
    EXPECT_DOUBLE_EQ(k.record.cpuSeconds, 42);
    EXPECT_DOUBLE_EQ(k.record.ageSeconds, 5000);  // since boot by the wall clock, sleep included
    EXPECT_DOUBLE_EQ(k.lifetimeCores, 42.0 / 5000);
    EXPECT_FALSE(k.isNew);
    EXPECT_EQ(s->processes.at(1).unseenCores, 0);  // the kernel row took the rest

    // The kernel moved to another coalition: no row.
    p.clockFake.uptimeValue += 2;
    procs.coalitions[0] = 2;
    procs.coalitionCPUs[2] = 1;
    s = sampler.sample();
    EXPECT_FALSE(s->processes.count(0));
}

TEST(ProcessSampler, WithoutANativeTableRunsTheProcessStatusTool) {
    FakePlatform p;
    auto& procs = p.processesFake;
    procs.table.reset();
    p.toolsFake.script("/bin/ps", "  10  1  501 S  100  0:01.00 00:10 /bin/mine\n"
                                  "  11  1  501 S  100  0:01.00 00:10 /bin/mine2\n"
                                  "  12  1    0 S  100  0:01.00 00:10 /bin/roots\n");
    procs.usages[10] = counters(1, 1);
    procs.usages[12] = counters(1, 1);
    procs.coalitions = {{10, 5}, {11, 5}};
    procs.coalitionCPUs = {{5, 3}};
    ProcessSampler sampler(p);
    sampler.sample();
    ASSERT_EQ(p.toolsFake.calls.size(), 1u);
    const auto& call = p.toolsFake.calls[0];
    EXPECT_EQ(call.path, "/bin/ps");
    EXPECT_EQ(call.arguments, (std::vector<std::string>{"-axo", "pid=,ppid=,uid=,state=,rss=,time=,etime=,comm="}));
    EXPECT_EQ(call.timeout, 15.0);
    EXPECT_EQ(procs.usageCalls, (std::map<int32_t, int>{{10, 1}, {11, 1}}));  // own processes only
    EXPECT_EQ(procs.coalitionCPUCalls, (std::map<uint64_t, int>{{5, 1}}));      // one reading per coalition

    // A failed tool leaves an empty table: every earlier process has exited.
    p.toolsFake.outcomes.clear();
    p.clockFake.uptimeValue += 1;
    const auto s = sampler.sample();
    EXPECT_TRUE(s->processes.empty());
    EXPECT_EQ(s->exited, (std::map<std::string, int64_t>{{"mine", 1}, {"mine2", 1}, {"roots", 1}}));
}

TEST(ProcessSampler, SampleOverAWindowReplacesTheLastSnapshot) {
    FakePlatform p;
    p.processesFake.put(rec(100, "/bin/a", 1));
    ProcessSampler sampler(p);
    const auto s = sampler.sample(3);
    EXPECT_DOUBLE_EQ(s.interval, 3);
    p.clockFake.uptimeValue += 1;
    EXPECT_DOUBLE_EQ(sampler.sample()->interval, 1);
}

TEST(ProcessSamplerLive, ABusyChildShowsAtAboutOneCore) {
    char sh[] = "/bin/sh", c[] = "-c", loop[] = "while :; do :; done";
    char* argv[] = {sh, c, loop, nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ), 0);
    // The child's own CPU clock, read around the window, is what the sampler should find.
    clockid_t clock{};
    ASSERT_EQ(clock_getcpuclockid(child, &clock), 0);
    const auto cpuNow = [clock] { return kestrovane::testing::cpuSeconds(clock); };
    LinuxPlatform machine;  // this test watches a real busy child
    ProcessSampler sampler(machine);
    const double before = cpuNow();
    const auto wallBefore = std::chrono::steady_clock::now();
    const auto s = sampler.sample(1.5);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double used = cpuNow() - before;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    ASSERT_TRUE(s.processes.count(child));
    const auto& busy = s.processes.at(child);
    EXPECT_GE(s.interval, 1.5);
    // What the sampler measured over its window against what the kernel gave the child over the span around it:
    // no more than that, and no less than that minus all the time outside the window (one core at most). A
    // machine busy with other work gives the loop anything from a sliver to a whole core; the two still agree.
    // The kernel counts in ticks of 10 ms at worst, read twice; the child is read at a slightly different moment
    // of each snapshot than the snapshot's own time (a tenth of the window allowed).
    constexpr double tick = 0.03;
    const double measured = busy.cores * s.interval;
    EXPECT_LE(measured, used + tick) << "used " << used << " s of CPU over " << wall << " s";
    EXPECT_GE(measured, used - std::max(0.0, wall - s.interval) - 0.1 * s.interval - tick)
        << "used " << used << " s of CPU over " << wall << " s";
    EXPECT_LT(busy.cores, 1.1);  // one thread
    EXPECT_EQ(busy.record.path, std::filesystem::canonical("/bin/sh").string());
    EXPECT_TRUE(busy.contextSwitchesPerSec);
    EXPECT_FALSE(busy.wakeupsPerSec);
    EXPECT_FALSE(busy.watts);
}

}  // namespace processSamplerTests
