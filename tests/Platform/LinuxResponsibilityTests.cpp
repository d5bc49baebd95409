#include "Platform/Linux/LinuxResponsibility.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Core/Attribution/Attributor.h"
#include "Core/Attribution/Encyclopedia.h"
#include "Core/Attribution/SessionIndex.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/Linux/LinuxProcesses.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

using namespace kestrovane;
using kestrovane::testing::FakePlatform;
using kestrovane::testing::fixturesDir;
using kestrovane::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const fs::path tree = fixturesDir() / "procs" / "responsibility";

// A desktop user's machine read from a fixture tree: the Linux process table and its responsible-process lookup,
// the rest faked; the system's program folders are Linux's.
struct Desktop : FakePlatform {
    LinuxProcesses linuxProcesses;
    explicit Desktop(const LinuxRoots& roots) : linuxProcesses(roots) { environmentFake.home = "/home/alice"; }
    ProcessSource& processes() override { return linuxProcesses; }
};

struct Pass {
    Desktop platform;
    ProjectIndex projects{"/home/alice"};
    SessionIndex sessions{platform, projects};
    std::map<int32_t, ProcActivity> procs;
    std::unique_ptr<Attributor> attributor;

    explicit Pass(const LinuxRoots& roots) : platform(roots) {
        const auto table = platform.linuxProcesses.processTable([](const ProcRecord&) { return false; });
        if (table)
            for (const auto& r : table->records) procs[r.pid].record = r;
        Attributor::Services s;
        s.home = "/home/alice";
        attributor = std::make_unique<Attributor>(procs, sessions, platform, s);
    }
    Owner owner(int32_t pid) { return attributor->owner(pid); }
};

}  // namespace

TEST(LinuxResponsibility, UnitsFromCgroupPaths) {
    using Kind = ResponsibleUnit::Kind;
    const std::string um = "/user.slice/user-1000.slice/user@1000.service";
    struct Case {
        std::string text;
        std::optional<ResponsibleUnit> unit;
    };
    const std::vector<Case> cases{
        {"0::" + um + "/app.slice/app-gnome-firefox\\x2desr-4242.scope\n",
         ResponsibleUnit{Kind::app, um + "/app.slice/app-gnome-firefox\\x2desr-4242.scope", true}},
        {"0::" + um + "/app.slice/app-firefox@9b1f.service\n",
         ResponsibleUnit{Kind::app, um + "/app.slice/app-firefox@9b1f.service", true}},
        {"0::" + um + "/session.slice/pipewire.service\n",
         ResponsibleUnit{Kind::app, um + "/session.slice/pipewire.service", true}},
        // A unit that made cgroups of its own below itself: the unit counts.
        {"0::" + um + "/app.slice/app-flatpak-org.gimp.GIMP-77.scope/sandbox/child\n",
         ResponsibleUnit{Kind::app, um + "/app.slice/app-flatpak-org.gimp.GIMP-77.scope", true}},
        {"0::" + um + "/app.slice/app-org.gnome.Terminal.slice/vte-spawn-6f0c.scope\n",
         ResponsibleUnit{Kind::terminalTab, um + "/app.slice/app-org.gnome.Terminal.slice/vte-spawn-6f0c.scope", true}},
        {"0::" + um + "/app.slice/tmux-spawn-3c8e.scope\n",
         ResponsibleUnit{Kind::terminalTab, um + "/app.slice/tmux-spawn-3c8e.scope", true}},
        {"0::/user.slice/user-1000.slice/session-4.scope\n",
         ResponsibleUnit{Kind::session, "/user.slice/user-1000.slice/session-4.scope", true}},
        {"0::/user.slice/user-1000.slice/session-c2.scope\n",
         ResponsibleUnit{Kind::session, "/user.slice/user-1000.slice/session-c2.scope", true}},
        // systemd's own v1 hierarchy on a hybrid machine holds its units.
        {"12:cpu,cpuacct:/\n1:name=systemd:/user.slice/user-1000.slice/session-2.scope\n0::/\n",
         ResponsibleUnit{Kind::session, "/user.slice/user-1000.slice/session-2.scope", false}},
        // Nobody: the user's service manager, system services, the manager, the root, containers, no systemd.
        {"0::" + um + "/init.scope\n", std::nullopt},
        {"0::" + um + "\n", std::nullopt},
        {"0::" + um + "/app.slice\n", std::nullopt},
        {"0::/system.slice/cups.service\n", std::nullopt},
        {"0::/init.scope\n", std::nullopt},
        {"0::/\n", std::nullopt},
        {"0::/machine.slice/libpod-1f2e.scope\n", std::nullopt},
        {"0::/docker/1f2e3d\n", std::nullopt},
        {"0::/user.slice/user-1000.slice/../../system.slice/x.service\n", std::nullopt},
        {"garbage", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(responsibleUnit(c.text), c.unit) << c.text;
}

TEST(LinuxResponsibility, ResponsiblePidsOfTheFixtureTree) {
    LinuxResponsibility r(LinuxRoots::under(tree.string()));
    EXPECT_TRUE(r.available());
    const std::vector<std::pair<int32_t, int32_t>> cases{
        {1, 0}, {2, 0}, {40, 0}, {311, 0}, {1000, 0},   // the manager, kernel threads, system services
        {1200, 1200}, {1201, 1200},                    // a user's service: its oldest process
        {2000, 2000}, {2001, 2000}, {2002, 2000},      // an app's scope, a reparented helper included
        {2111, 2100}, {2112, 2100}, {2110, 2100},      // a tab: the terminal that started its shell
        {2141, 2100},                                  // a tmux pane: the terminal tmux was started in
        {3003, 3000}, {3002, 3000},                    // an ssh login: its first process
        {99999, 0},                                    // gone
    };
    for (const auto& [pid, responsible] : cases) EXPECT_EQ(r.responsiblePid(pid), responsible) << pid;
    // Kept answers stay right: the same again.
    for (const auto& [pid, responsible] : cases) EXPECT_EQ(r.responsiblePid(pid), responsible) << pid;
}

TEST(LinuxResponsibility, OwnersOnADesktop) {
    Pass p(LinuxRoots::under(tree.string()));
    ASSERT_EQ(p.procs.size(), 26u);

    // The helpers of a desktop app belong to it, the one its launcher left to the service manager too.
    for (int32_t pid : {2001, 2002}) {
        const auto o = p.owner(pid);
        EXPECT_EQ(o.id, "app:zed-editor") << pid;
        EXPECT_EQ(o.kind, OwnerKind::app);
    }
    // A user's own background service is named after its program.
    EXPECT_EQ(p.owner(1201).id, "app:ollama");

    // A command in a terminal tab, its compiler under /usr/libexec included.
    for (int32_t pid : {2111, 2112}) {
        const auto o = p.owner(pid);
        EXPECT_EQ(o.id, "cmd:2111") << pid;
        EXPECT_EQ(o.name, "make build");
        EXPECT_EQ(o.kind, OwnerKind::command);
        EXPECT_EQ(o.detail, "in gnome-terminal-server");
        EXPECT_FALSE(o.orphaned);
    }
    // The shell of a tab with nothing running, and tmux with its client.
    EXPECT_EQ(p.owner(2110).id, "cmd:2110");
    EXPECT_EQ(p.owner(2110).kind, OwnerKind::command);
    EXPECT_EQ(p.owner(2121).id, "cmd:2120");
    // A command in a tmux pane.
    const auto pane = p.owner(2141);
    EXPECT_EQ(pane.id, "cmd:2141");
    EXPECT_EQ(pane.name, "python3.11 train.py");
    EXPECT_EQ(pane.detail, "in gnome-terminal-server");
    // A command over ssh.
    const auto ssh = p.owner(3003);
    EXPECT_EQ(ssh.id, "cmd:3003");
    EXPECT_EQ(ssh.name, "cargo build");
    EXPECT_EQ(ssh.detail, "in sshd");
    EXPECT_EQ(p.owner(3002).id, "cmd:3002");

    // System services stay system, through their parents.
    const auto cups = p.owner(311);
    EXPECT_EQ(cups.id, "proc:cupsd");
    EXPECT_EQ(cups.kind, OwnerKind::system);
    EXPECT_EQ(p.owner(1000).id, "kb:systemd (service manager)");
    // Kernel threads are part of the system, all under kthreadd's owner.
    for (int32_t pid : {2, 40, 41}) {
        const auto o = p.owner(pid);
        EXPECT_EQ(o.id, "kb:Linux kernel threads") << pid;
        EXPECT_EQ(o.kind, OwnerKind::system);
    }
    // /usr/bin holds the user's own tools: no program there is part of the system.
    EXPECT_FALSE(Attributor::isUnderSystemFolders("/usr/bin/bash", p.platform.toolsFake.folders));
    EXPECT_TRUE(Attributor::isUnderSystemFolders("/usr/lib/systemd/systemd", p.platform.toolsFake.folders));
}

TEST(LinuxResponsibility, WithoutSystemdParentsAreFollowed) {
    TempDir copy;
    fs::copy(tree, copy.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(copy.path() / "run" / "systemd");
    Pass p(LinuxRoots::under(copy.path().string()));
    EXPECT_FALSE(p.platform.processes().hasResponsibleLookup());
    // Everything the user's manager started is its; the manager follows init.
    for (int32_t pid : {2001, 2111, 2141, 1201}) EXPECT_EQ(p.owner(pid).id, "kb:systemd (service manager)") << pid;
    // An ssh login follows sshd.
    EXPECT_EQ(p.owner(3003).id, "kb:SSH");
}

// The kernel's threads as this machine's process table names them meet the shipped encyclopedia, so their owner
// is explained as the kernel's work, never as an unknown background service.
TEST(LinuxResponsibility, LiveKernelThreadsMeetTheEncyclopedia) {
    LinuxPlatform platform;
    const auto table = platform.processes().processTable([](const ProcRecord&) { return false; });
    ASSERT_TRUE(table);
    std::map<int32_t, ProcActivity> procs;
    size_t threads = 0;
    for (const auto& r : table->records) {
        procs[r.pid].record = r;
        if (r.path.empty() || r.path.front() != '[') continue;
        ++threads;
        const EncyclopediaEntry* entry = Encyclopedia::shared().entry(r.path);
        ASSERT_TRUE(entry) << r.path;
        EXPECT_TRUE(entry->title.starts_with("Linux ")) << r.path << ": " << entry->title;
    }
    if (threads == 0) GTEST_SKIP() << "no kernel threads visible (a process namespace of its own)";

    ProjectIndex projects{"/nonexistent-home"};
    SessionIndex sessions{platform, projects};
    Attributor::Services s;
    s.home = "/nonexistent-home";
    Attributor attributor(procs, sessions, platform, s);
    for (const auto& [pid, activity] : procs) {
        if (activity.record.path.front() != '[') continue;
        const auto o = attributor.owner(pid);
        EXPECT_EQ(o.kind, OwnerKind::system) << activity.record.path;
        EXPECT_TRUE(o.name.starts_with("Linux ")) << activity.record.path << ": " << o.name;
    }
}

// On this machine every answer is nobody or a process that exists.
TEST(LinuxResponsibility, LiveAnswersNameProcessesThatExist) {
    LinuxPlatform platform;
    auto& processes = platform.processes();
    const auto table = processes.processTable([](const ProcRecord&) { return false; });
    ASSERT_TRUE(table);
    if (!processes.hasResponsibleLookup()) GTEST_SKIP() << "systemd does not run this machine";
    for (const auto& r : table->records) {
        const int32_t answer = processes.responsiblePid(r.pid);
        if (answer == 0) continue;
        EXPECT_GT(answer, 0) << r.pid;
        EXPECT_NE(processes.exists(answer), std::optional(false)) << r.pid << " -> " << answer;
    }
}
