#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <csignal>

#include "Platform/Linux/LinuxProcesses.h"
#include "tests/helpers/Fixtures.h"

namespace linuxProcessesTests {

using namespace kestrovane;
using kestrovane::testing::fixturesDir;

namespace {

LinuxRoots fixtureRoots() {
    const auto tree = fixturesDir() / "procs" / "tree";
    LinuxRoots r;
    r.proc = (tree / "proc").string();
    r.sys = (tree / "sys").string();
    return r;
}

const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

std::map<int32_t, ProcRecord> byPid(const ProcessTable& t) {
    std::map<int32_t, ProcRecord> m;
    for (const auto& r : t.records) m[r.pid] = r;
    return m;
}

uint64_t inode(const std::filesystem::path& p) {
    struct stat sb {};
    return ::stat(p.c_str(), &sb) == 0 ? sb.st_ino : 0;
}

}  // namespace

TEST(LinuxProcesses, ReadsTheTableFromAFixtureTree) {
    LinuxProcesses source(fixtureRoots());
    const auto table = source.processTable([](const ProcRecord&) { return false; });
    ASSERT_TRUE(table);
    const auto rows = byPid(*table);
    // 103 ended between its stat and its status; "self" is not a pid.
    EXPECT_EQ(rows.size(), 8u);
    EXPECT_FALSE(rows.count(103));

    const auto& init = rows.at(1);
    EXPECT_EQ(init.ppid, 0);
    EXPECT_EQ(init.uid, 0u);
    EXPECT_EQ(init.state, "S");
    EXPECT_EQ(init.path, "/usr/lib/systemd/systemd");
    EXPECT_DOUBLE_EQ(init.cpuSeconds, 200 / ticks);
    EXPECT_DOUBLE_EQ(init.ageSeconds, 1000 - 10 / ticks);
    EXPECT_EQ(init.residentBytes, 2000 * page);

    // Kernel threads: bracketed, and a worker keeps one name whatever queue it serves.
    EXPECT_EQ(rows.at(2).path, "[kthreadd]");
    EXPECT_EQ(rows.at(3).path, "[kworker]");
    EXPECT_EQ(rows.at(3).name(), "[kworker]");
    EXPECT_TRUE(rows.at(2).kernelThread);
    EXPECT_TRUE(rows.at(3).kernelThread);
    EXPECT_FALSE(init.kernelThread);

    // A command name with blanks and ")" neither breaks the fields after it nor the row's path.
    const auto& odd = rows.at(100);
    EXPECT_EQ(odd.path, "my prog) (x");
    EXPECT_EQ(odd.ppid, 1);
    EXPECT_EQ(odd.uid, 1000u);
    EXPECT_EQ(odd.state, "R");
    EXPECT_DOUBLE_EQ(odd.cpuSeconds, 400 / ticks);

    EXPECT_EQ(rows.at(101).path, "/usr/bin/python3.11");             // " (deleted)" dropped
    EXPECT_EQ(rows.at(102).path, "/opt/app/bin/app");                // arguments rewritten as one line
    EXPECT_EQ(rows.at(102).uid, 1001u);
    EXPECT_EQ(rows.at(104).path, "/usr/bin/worker");                 // memfd executable: the first argument
    EXPECT_EQ(rows.at(105).state, "Z");
    EXPECT_EQ(rows.at(105).path, "defunct");
}

TEST(LinuxProcesses, CountersOnlyForRequestedRowsAndAbsentWhereLinuxHasNone) {
    LinuxProcesses source(fixtureRoots());
    const auto table = source.processTable([](const ProcRecord& r) { return r.uid == 1000; });
    ASSERT_TRUE(table);
    EXPECT_EQ(table->usage.size(), 4u);  // 100, 101, 104, 105
    EXPECT_FALSE(table->usage.count(1));
    EXPECT_FALSE(table->usage.count(102));

    const auto& u = table->usage.at(100);
    EXPECT_DOUBLE_EQ(u.cpuSeconds, 400 / ticks);
    EXPECT_EQ(u.diskRead, 4096u);
    EXPECT_EQ(u.diskWritten, 8192u);
    EXPECT_EQ(u.contextSwitches, 345u);
    EXPECT_EQ(u.threads, 4);
    EXPECT_EQ(u.footprint, (6144u + 1024u) * 1024u);
    EXPECT_EQ(u.peakFootprint, 20480u * 1024u);
    EXPECT_FALSE(u.wakeups);
    EXPECT_FALSE(u.energyNJ);
    EXPECT_FALSE(u.backgroundSeconds);
    EXPECT_FALSE(u.qosSeconds);

    // An unreadable io file leaves the disk counters absent, not zero; the rest is still read.
    const auto& w = table->usage.at(104);
    EXPECT_FALSE(w.diskRead);
    EXPECT_FALSE(w.diskWritten);
    EXPECT_EQ(w.threads, 1);

    // Asked for every row (as root asks), the kernel's own threads still get no counters: they are the kernel.
    // They are rows like any other.
    const auto all = source.processTable([](const ProcRecord&) { return true; });
    ASSERT_TRUE(all);
    EXPECT_EQ(byPid(*all).at(2).path, "[kthreadd]");
    EXPECT_EQ(byPid(*all).at(3).path, "[kworker]");
    EXPECT_FALSE(all->usage.count(2));
    EXPECT_FALSE(all->usage.count(3));
    EXPECT_TRUE(all->usage.count(1));
    EXPECT_TRUE(all->usage.count(102));

    // The single-process reader agrees with the table.
    EXPECT_EQ(source.usage(100), u);
    EXPECT_FALSE(source.usage(103));
    EXPECT_FALSE(source.usage(999));
}

TEST(LinuxProcesses, CoalitionsAreCgroupsWithoutTheRoot) {
    const auto tree = fixturesDir() / "procs" / "tree";
    LinuxProcesses source(fixtureRoots());
    const auto table = source.processTable([](const ProcRecord&) { return false; });
    ASSERT_TRUE(table);
    const auto& of = table->coalitionOf;
    const uint64_t app = inode(tree / "sys/fs/cgroup/user.slice/app.scope");
    const uint64_t docker = inode(tree / "sys/fs/cgroup/cpu,cpuacct/docker/abc");
    ASSERT_NE(app, 0u);
    EXPECT_EQ(of.at(100), app);
    EXPECT_EQ(of.at(101), app);
    EXPECT_EQ(of.at(105), app);
    EXPECT_EQ(of.at(104), docker);  // v1 cpuacct when the unified hierarchy has it at the root
    EXPECT_FALSE(of.count(2));      // root cgroup
    EXPECT_FALSE(of.count(102));    // its cgroup folder does not exist
    EXPECT_FALSE(source.coalition(0));

    EXPECT_DOUBLE_EQ(*source.coalitionCPU(app), 12.5);
    EXPECT_DOUBLE_EQ(*source.coalitionCPU(docker), 7.25);
    EXPECT_DOUBLE_EQ(*source.coalitionCPU(of.at(1)), 3.0);
    EXPECT_FALSE(source.coalitionCPU(12345));

    // A fresh reader learns a coalition's place from a single process too.
    LinuxProcesses fresh(fixtureRoots());
    EXPECT_EQ(fresh.coalition(101), app);
    EXPECT_DOUBLE_EQ(*fresh.coalitionCPU(app), 12.5);
}

TEST(LinuxProcesses, DetailsOfOneProcess) {
    LinuxProcesses source(fixtureRoots());
    EXPECT_EQ(source.arguments(1), (std::vector<std::string>{"/sbin/init", "splash"}));
    EXPECT_EQ(source.arguments(2), std::vector<std::string>{});
    EXPECT_EQ(source.arguments(102), std::vector<std::string>{"/opt/app/bin/app --type=renderer --x"});
    EXPECT_FALSE(source.arguments(999));
    EXPECT_EQ(source.workingDirectory(100), "/home/user/project");
    EXPECT_FALSE(source.workingDirectory(1));

    const auto threads = source.threads(100);
    ASSERT_TRUE(threads);
    ASSERT_EQ(threads->size(), 4u);
    EXPECT_TRUE((*threads)[0].running);
    EXPECT_FALSE((*threads)[1].running);
    EXPECT_FALSE((*threads)[0].cpuUsage);

    EXPECT_DOUBLE_EQ(source.startTime(100)->secondsSince1970, 1700000000 + 50000 / ticks);
    // The start mark is the tick count itself, which no change of the wall clock moves.
    EXPECT_EQ(source.startMark(100), 50000u);
    EXPECT_FALSE(source.startMark(999));
    EXPECT_FALSE(source.startMark(0));
    // Who a process runs as: the effective user of its status.
    EXPECT_EQ(source.ownerUid(1), 0u);
    EXPECT_EQ(source.ownerUid(100), 1000u);
    EXPECT_FALSE(source.ownerUid(999));
    EXPECT_FALSE(source.ownerUid(0));
    EXPECT_EQ(source.parentPid(105), 100);
    EXPECT_FALSE(source.parentPid(103 + 1000));
}

TEST(LinuxProcesses, TheLiveMachine) {
    LinuxProcesses source(LinuxRoots{});
    const int32_t self = static_cast<int32_t>(getpid());
    const auto table = source.processTable([self](const ProcRecord& r) { return r.pid == self; });
    ASSERT_TRUE(table);
    const auto rows = byPid(*table);
    ASSERT_TRUE(rows.count(self));
    const auto& me = rows.at(self);
    EXPECT_EQ(me.path, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(me.uid, static_cast<uint32_t>(geteuid()));
    EXPECT_EQ(me.ppid, static_cast<int32_t>(getppid()));
    EXPECT_GT(me.residentBytes, 0u);
    ASSERT_TRUE(table->usage.count(self));
    EXPECT_GE(table->usage.at(self).threads.value_or(0), 1);
    EXPECT_GT(table->usage.at(self).footprint, 0u);

    EXPECT_EQ(source.currentUid(), static_cast<uint32_t>(getuid()));
    EXPECT_EQ(source.exists(self), true);
    EXPECT_EQ(source.exists(0), false);
    EXPECT_EQ(source.exists(-1), false);
    EXPECT_EQ(source.exists(std::numeric_limits<int32_t>::max()), false);
    EXPECT_EQ(source.currentPid(), self);
    EXPECT_TRUE(source.startMark(self));
    EXPECT_EQ(source.ownerUid(self), static_cast<uint32_t>(geteuid()));
    // Never a process group or every process (tried with the harmless continue signal).
    EXPECT_FALSE(source.signal(0, ProcessSignal::resume));
    EXPECT_FALSE(source.signal(-1, ProcessSignal::resume));
    EXPECT_FALSE(source.signal(std::numeric_limits<int32_t>::max(), ProcessSignal::resume));
    EXPECT_TRUE(source.signal(self, ProcessSignal::resume));
    EXPECT_EQ(source.workingDirectory(self), std::filesystem::current_path().string());
    const auto args = source.arguments(self);
    ASSERT_TRUE(args);
    EXPECT_FALSE(args->empty());
    const auto start = source.startTime(self);
    ASSERT_TRUE(start);
    const double now = static_cast<double>(time(nullptr));
    EXPECT_LE(start->secondsSince1970, now + 2);
    EXPECT_GT(start->secondsSince1970, now - 3600);
}

namespace {

// A copy of the fixture tree that a test may change between readings.
struct ChangingTree {
    kestrovane::testing::TempDir dir;
    ChangingTree() {
        std::filesystem::copy(fixturesDir() / "procs" / "tree", dir.path(),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    }
    LinuxRoots roots() const {
        LinuxRoots r;
        r.proc = (dir.path() / "proc").string();
        r.sys = (dir.path() / "sys").string();
        return r;
    }
    void write(const std::string& relative, const std::string& text) const { dir.write("proc/" + relative, text); }
    // CPU clocks by pid (0 for any not set), as a reader made with clocked() reads them.
    std::map<int32_t, uint64_t> clock;
    // The pids whose clock was read, in order.
    std::vector<int32_t> clockReads;
    LinuxProcesses::KernelShortcuts clocked() {
        LinuxProcesses::KernelShortcuts shortcuts;
        shortcuts.cpuNanoseconds = [this](int32_t pid) -> std::optional<uint64_t> {
            clockReads.push_back(pid);
            return clock[pid];
        };
        return shortcuts;
    }
    void link(const std::string& relative, const std::string& target) const {
        const auto p = dir.path() / "proc" / relative;
        std::filesystem::remove(p);
        std::filesystem::create_symlink(target, p);
    }
};

std::string statLine(int pid, const std::string& comm, int start, const std::string& codes = "1 1 0") {
    return std::to_string(pid) + " (" + comm + ") S 1 " + std::to_string(pid) + " " + std::to_string(pid) +
           " 0 -1 4194304 100 0 0 0 30 30 0 0 20 0 2 0 " + std::to_string(start) + " 10000000 256 " +
           "18446744073709551615 " + codes + " 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
}

std::string statusText(int uid, int voluntary) {
    return "Name:\tx\nUid:\t" + std::to_string(uid) + "\t" + std::to_string(uid) + "\t" + std::to_string(uid) + "\t" +
           std::to_string(uid) + "\nVmHWM:\t   4096 kB\nRssAnon:\t    2048 kB\nVmSwap:\t       0 kB\nThreads:\t3\n" +
           "voluntary_ctxt_switches:\t" + std::to_string(voluntary) + "\nnonvoluntary_ctxt_switches:\t0\n";
}

}  // namespace

// A second reading reuses what cannot change while a process lives, and what did not change while it did not
// run; a pid now held by another process, or running another program, is read afresh.
TEST(LinuxProcesses, ASecondReadingReusesOnlyWhatStillHolds) {
    ChangingTree tree;
    // 101 and 104 are idle by their CPU clocks; every other process runs between the readings.
    LinuxProcesses source(tree.roots(), tree.clocked());
    const auto all = [](const ProcRecord&) { return true; };
    const auto first = source.processTable(all);
    ASSERT_TRUE(first);
    EXPECT_EQ(byPid(*first).at(101).path, "/usr/bin/python3.11");
    EXPECT_EQ(byPid(*first).at(100).path, "my prog) (x");

    const uint64_t app = inode(tree.dir.path() / "sys/fs/cgroup/user.slice/app.scope");
    const uint64_t init = inode(tree.dir.path() / "sys/fs/cgroup/init.scope");
    // 101 ended and its pid went to another program with another start time (its clock happens to agree).
    tree.write("101/stat", statLine(101, "node", 70000));
    tree.write("101/status", statusText(1000, 7));
    tree.link("101/exe", "/usr/bin/node");
    tree.write("101/cgroup", "0::/init.scope\n");
    // 104 ran another program in place: same start time and name, new code addresses.
    tree.write("104/stat", statLine(104, "worker", 80000, "4194304 4200000 140000000"));
    tree.write("104/cmdline", std::string("/usr/local/bin/worker\0", 22));
    // 105 stays idle and keeps its counters even though its files would now say otherwise.
    tree.write("105/status", statusText(1000, 999));
    // 100 ran (its clock moved): its counters are read again.
    tree.clock[100] = 5;
    tree.write("100/status", statusText(1000, 1234));
    // The kernel thread 3 ended and its pid went to a program of a user.
    tree.write("3/stat", statLine(3, "late", 90000));
    tree.write("3/status", statusText(1000, 11));
    tree.link("3/exe", "/usr/bin/late");
    tree.write("3/cgroup", "0::/init.scope\n");
    // A kernel thread has only its stat read, so no reading asks its clock.
    EXPECT_EQ(std::count(tree.clockReads.begin(), tree.clockReads.end(), 2), 0);
    EXPECT_EQ(std::count(tree.clockReads.begin(), tree.clockReads.end(), 3), 0);

    const auto second = source.processTable(all);
    ASSERT_TRUE(second);
    const auto rows = byPid(*second);
    EXPECT_EQ(rows.at(101).path, "/usr/bin/node");
    EXPECT_EQ(second->usage.at(101).contextSwitches, 7u);
    EXPECT_EQ(second->coalitionOf.at(101), init);
    EXPECT_EQ(rows.at(104).path, "/usr/local/bin/worker");
    EXPECT_EQ(second->usage.at(105), first->usage.at(105));
    EXPECT_EQ(second->coalitionOf.at(105), app);
    EXPECT_EQ(second->usage.at(100).contextSwitches, 1234u);
    EXPECT_EQ(rows.at(100).path, "my prog) (x");
    EXPECT_DOUBLE_EQ(*source.coalitionCPU(app), 12.5);
    EXPECT_EQ(rows.at(2).path, "[kthreadd]");
    EXPECT_EQ(std::count(tree.clockReads.begin(), tree.clockReads.end(), 2), 0);
    EXPECT_EQ(rows.at(3).path, "/usr/bin/late");
    EXPECT_EQ(second->usage.at(3).contextSwitches, 11u);
    EXPECT_EQ(second->coalitionOf.at(3), init);

    // A fresh reader reads everything again and agrees with what the files now say.
    LinuxProcesses fresh(tree.roots(), tree.clocked());
    const auto again = fresh.processTable(all);
    ASSERT_TRUE(again);
    EXPECT_EQ(byPid(*again).at(101).path, "/usr/bin/node");
    EXPECT_EQ(again->usage.at(105).contextSwitches, 999u);
}

// On the kernel's /proc the owner of a process's folder is the user it runs as, and an idle process reads the
// same a second time.
TEST(LinuxProcesses, TheLiveMachineReadTwice) {
    LinuxProcesses source(LinuxRoots{});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        _exit(0);
    }
    // Wait until the child sleeps, so that it does not run between the readings.
    for (int i = 0; i < 2000; ++i) {
        std::ifstream in("/proc/" + std::to_string(child) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close != std::string::npos && text.compare(close, 4, ") S ") == 0) break;
        usleep(1000);
    }
    const auto all = [](const ProcRecord&) { return true; };
    const auto first = source.processTable(all);
    ASSERT_TRUE(first);
    int compared = 0;
    for (const auto& r : first->records) {
        std::ifstream in("/proc/" + std::to_string(r.pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("Uid:", 0) != 0) continue;
            std::istringstream ids(line.substr(4));
            uint32_t real = 0, effective = 0;
            ids >> real >> effective;
            EXPECT_EQ(r.uid, effective) << r.pid << " " << r.path;
            ++compared;
        }
    }
    EXPECT_GT(compared, 0);

    // The child sleeps in pause(): nothing of it changes between the readings.
    const auto second = source.processTable(all);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(second);
    ASSERT_TRUE(first->usage.count(child));
    ASSERT_TRUE(second->usage.count(child));
    const auto a = byPid(*first).at(child), b = byPid(*second).at(child);
    EXPECT_EQ(b.uid, a.uid);
    EXPECT_EQ(b.ppid, static_cast<int32_t>(getpid()));
    EXPECT_EQ(b.state, "S");
    EXPECT_EQ(b.path, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(second->usage.at(child).contextSwitches, first->usage.at(child).contextSwitches);
    EXPECT_EQ(second->usage.at(child).footprint, first->usage.at(child).footprint);
    EXPECT_EQ(second->coalitionOf.count(child), first->coalitionOf.count(child));
}

// A pid given to a new process between two readings is a new row: nothing learned of the process that held it
// before carries over, whether the new one's path comes from its executable or its first argument, and whether
// or not its CPU clock happens to read as the old one's did.
TEST(LinuxProcesses, APidReusedBetweenReadingsIsReadAfresh) {
    struct Case {
        const char* what;
        bool clockMoves;
    };
    for (const Case c : {Case{"clock reads as before", false}, Case{"clock moved", true}}) {
        SCOPED_TRACE(c.what);
        ChangingTree tree;
        LinuxProcesses source(tree.roots(), tree.clocked());
        const auto all = [](const ProcRecord&) { return true; };
        const auto first = source.processTable(all);
        ASSERT_TRUE(first);
        ASSERT_EQ(byPid(*first).at(101).path, "/usr/bin/python3.11");
        ASSERT_EQ(byPid(*first).at(102).path, "/opt/app/bin/app");

        // 101 (path from its executable) is now a program that cannot be read, found by its first argument;
        // 102 (path from its first argument) is now one whose executable can be read. Both started later, run
        // as other users, in other cgroups, with other counters.
        tree.write("101/stat", statLine(101, "python3.11", 95000));
        std::filesystem::remove(tree.dir.path() / "proc/101/exe");
        tree.write("101/cmdline", std::string("/usr/local/bin/tool\0-v\0", 23));
        tree.write("101/status", statusText(1002, 11));
        tree.write("101/cgroup", "0::/init.scope\n");
        tree.write("102/stat", statLine(102, "app", 96000));
        tree.link("102/exe", "/usr/libexec/helper");
        tree.write("102/status", statusText(1003, 22));
        tree.write("102/cgroup", "0::/user.slice/app.scope\n");
        if (c.clockMoves) tree.clock[101] = tree.clock[102] = 9;

        const auto second = source.processTable(all);
        ASSERT_TRUE(second);
        const auto rows = byPid(*second);
        const uint64_t init = inode(tree.dir.path() / "sys/fs/cgroup/init.scope");
        const uint64_t app = inode(tree.dir.path() / "sys/fs/cgroup/user.slice/app.scope");
        EXPECT_EQ(rows.at(101).path, "/usr/local/bin/tool");
        EXPECT_EQ(rows.at(101).uid, 1002u);
        EXPECT_EQ(second->usage.at(101).contextSwitches, 11u);
        EXPECT_EQ(second->coalitionOf.at(101), init);
        EXPECT_EQ(rows.at(102).path, "/usr/libexec/helper");
        EXPECT_EQ(rows.at(102).uid, 1003u);
        EXPECT_EQ(second->usage.at(102).contextSwitches, 22u);
        EXPECT_EQ(second->coalitionOf.at(102), app);

        // Exactly what a reader that never saw the old processes reads.
        LinuxProcesses fresh(tree.roots(), tree.clocked());
        const auto again = fresh.processTable(all);
        ASSERT_TRUE(again);
        for (const int32_t pid : {101, 102}) {
            EXPECT_EQ(byPid(*again).at(pid).path, rows.at(pid).path);
            EXPECT_EQ(again->usage.at(pid), second->usage.at(pid));
            EXPECT_EQ(again->coalitionOf.count(pid), second->coalitionOf.count(pid));
        }
    }
}

// A process whose executable cannot be read keeps the path its first reading found (its first argument, or its
// command name when that is no path either), idle or not: a program that rewrites its arguments later does not
// change which program it is.
TEST(LinuxProcesses, AHeldProcessIsReadAndSignalledUntilItEnds) {
    LinuxProcesses source(LinuxRoots{});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;) ::pause();
    }
    const auto handle = source.hold(child);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->pid(), child);
    EXPECT_EQ(handle->startMark(), source.startMark(child));
    EXPECT_EQ(handle->ownerUid(), static_cast<uint32_t>(::geteuid()));
    EXPECT_TRUE(handle->signal(ProcessSignal::stop));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    EXPECT_TRUE(WIFSTOPPED(status));
    EXPECT_EQ(handle->stopped(), true);
    EXPECT_TRUE(handle->signal(ProcessSignal::resume));
    // Once it has ended and been reaped, its pid is free for another process: nothing reaches that one.
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(handle->startMark());
    EXPECT_FALSE(handle->ownerUid());
    EXPECT_EQ(handle->stopped(), std::nullopt);
    EXPECT_FALSE(handle->signal(ProcessSignal::stop));
    EXPECT_EQ(source.hold(child), nullptr);
    EXPECT_EQ(source.hold(0), nullptr);
}

TEST(LinuxProcesses, AKnownProcessWithoutAReadableExecutableKeepsItsPath) {
    for (const bool runs : {false, true}) {
        SCOPED_TRACE(runs ? "ran between the readings" : "idle between the readings");
        ChangingTree tree;
        LinuxProcesses source(tree.roots(), tree.clocked());
        const auto all = [](const ProcRecord&) { return true; };
        const auto first = source.processTable(all);
        ASSERT_TRUE(first);
        EXPECT_EQ(byPid(*first).at(102).path, "/opt/app/bin/app");
        EXPECT_EQ(byPid(*first).at(105).path, "defunct");

        tree.write("102/cmdline", std::string("/usr/bin/renamed\0--x\0", 21));
        tree.write("105/cmdline", std::string("/usr/bin/renamed\0", 17));
        if (runs) tree.clock[102] = tree.clock[105] = 3;
        const auto second = source.processTable(all);
        ASSERT_TRUE(second);
        const auto rows = byPid(*second);
        EXPECT_EQ(rows.at(102).path, "/opt/app/bin/app");
        EXPECT_EQ(rows.at(102).uid, 1001u);
        EXPECT_EQ(rows.at(105).path, "defunct");
        EXPECT_EQ(rows.at(105).state, "Z");
        EXPECT_EQ(second->usage.at(102), first->usage.at(102));
    }
}

// Files are read a page at a time: a file that ends just before, on or after a page boundary, or spans several
// pages, is read whole, whether it holds the arguments, the status or the first argument that names the program.
TEST(LinuxProcesses, FilesAroundAndBeyondAPageAreReadWhole) {
    for (const size_t size : {size_t{4095}, size_t{4096}, size_t{4097}, size_t{12000}}) {
        SCOPED_TRACE(size);
        ChangingTree tree;
        const std::string program = "/usr/local/bin/tool";
        const std::string argument(size - program.size() - 2, 'a');
        tree.write("101/cmdline", program + '\0' + argument + '\0');
        const std::string status = statusText(1000, 7);
        const std::string padding = "Groups:\t" + std::string(size - status.size() - 9, '1') + "\n";
        tree.write("101/status", padding + status);
        const std::string longPath = "/" + std::string(size, 'p');
        tree.write("102/cmdline", longPath + '\0' + "--x" + '\0');

        LinuxProcesses source(tree.roots());
        EXPECT_EQ(source.arguments(101), (std::vector<std::string>{program, argument}));
        const auto table = source.processTable([](const ProcRecord&) { return true; });
        ASSERT_TRUE(table);
        const auto& usage = table->usage.at(101);
        EXPECT_EQ(usage.threads, 3);
        EXPECT_EQ(usage.contextSwitches, 7u);
        EXPECT_EQ(byPid(*table).at(101).uid, 1000u);
        EXPECT_EQ(byPid(*table).at(102).path, longPath);
    }
}

}  // namespace linuxProcessesTests
