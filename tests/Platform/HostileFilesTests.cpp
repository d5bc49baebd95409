// Files of the kernel's trees replaced by named pipes: every reader refuses them at once instead of waiting
// for a writer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "Platform/Linux/LinuxFiles.h"
#include "Platform/Linux/LinuxMachine.h"
#include "Platform/Linux/LinuxProcesses.h"
#include "tests/helpers/Fixtures.h"

namespace hostileFilesTests {

using namespace kestrovane;
using kestrovane::testing::TempDir;

namespace {

// Makes named pipes at the given places of the folder.
void pipesAt(const TempDir& dir, const std::vector<std::string>& relative) {
    for (const auto& r : relative) {
        std::filesystem::create_directories((dir.path() / r).parent_path());
        ASSERT_EQ(::mkfifo((dir.path() / r).c_str(), 0600), 0) << r;
    }
}

// Runs `read` and reports whether it finished within a few seconds; when it did not, the pipes are opened for
// writing so the blocked reader is let go and the test can end.
bool finishesPromptly(const TempDir& dir, const std::vector<std::string>& pipes, std::function<void()> read) {
    auto running = std::async(std::launch::async, std::move(read));
    if (running.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
    for (const auto& r : pipes) {
        const int fd = ::open((dir.path() / r).c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    running.wait();
    return false;
}

}  // namespace

TEST(HostileFiles, KernelTextReadersRefuseNamedPipes) {
    TempDir dir;
    const std::vector<std::string> pipes{"proc/meminfo", "sys/devices/system/cpu/online", "run/systemd/inhibit/7"};
    pipesAt(dir, pipes);
    LinuxRoots roots;
    roots.proc = dir.str() + "/proc";
    roots.sys = dir.str() + "/sys";
    roots.run = dir.str() + "/run";
    LinuxMachine machine(roots);
    EXPECT_TRUE(finishesPromptly(dir, pipes, [&] {
        EXPECT_FALSE(linuxfs::readFile(dir.str() + "/proc/meminfo"));
        EXPECT_FALSE(linuxfs::readLine(dir.str() + "/sys/devices/system/cpu/online"));
        EXPECT_FALSE(machine.physicalMemory());
        const auto blockers = machine.powerAssertions();
        ASSERT_TRUE(blockers);
        EXPECT_TRUE(blockers->empty());
    }));
}

TEST(HostileFiles, AProcessWhoseFilesArePipesIsLeftOutOfTheTable) {
    TempDir dir;
    dir.write("proc/uptime", "100.00 50.00\n");
    dir.write("proc/1/stat", "1 (init) S 0 1 1 0 -1 4194560 1 0 0 0 5 5 0 0 20 0 1 0 10 1000 100 18446744073709551615\n");
    dir.write("proc/1/status", "Name:\tinit\nUid:\t0\t0\t0\t0\nThreads:\t1\n");
    const std::vector<std::string> pipes{"proc/2/stat", "proc/2/status", "proc/2/cmdline", "proc/1/io"};
    pipesAt(dir, pipes);
    LinuxRoots roots;
    roots.proc = dir.str() + "/proc";
    roots.sys = dir.str() + "/sys";
    LinuxProcesses processes(roots);
    std::optional<ProcessTable> table;
    EXPECT_TRUE(finishesPromptly(dir, pipes, [&] {
        table = processes.processTable([](const ProcRecord&) { return true; });
        (void)processes.arguments(2);
    }));
    ASSERT_TRUE(table);
    ASSERT_EQ(table->records.size(), 1u);
    EXPECT_EQ(table->records[0].pid, 1);
}

}  // namespace hostileFilesTests
