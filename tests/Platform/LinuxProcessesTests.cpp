#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Platform/Linux/LinuxProcesses.h"
#include "tests/support/Fixtures.h"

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
