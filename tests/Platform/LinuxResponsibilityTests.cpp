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

namespace linuxResponsibilityTests {

using namespace kestrovane;
using kestrovane::testing::FakePlatform;
using kestrovane::testing::fixturesDir;
using kestrovane::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const fs::path tree = fixturesDir() / "procs" / "responsibility";
// The same desktop on a machine without systemd: the session and the logins started everything.
const fs::path sessionsTree = fixturesDir() / "procs" / "responsibility-sessions";

// A desktop user's machine read from a fixture tree: the Linux process table and its responsible-process lookup,
// the rest faked; the system's program folders are Linux's.
struct Desktop : FakePlatform {
    LinuxProcesses linuxProcesses;
    explicit Desktop(const LinuxRoots& roots) : linuxProcesses(roots) {
        environmentFake.home = "/home/alice";
        toolsFake.packages = {"/usr/bin/", "/bin/", "/usr/lib/", "/lib/", "/usr/lib64/", "/lib64/", "/usr/share/"};
    }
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
        {"0::" + um + "/app.slice/ollama.service\n",
         ResponsibleUnit{Kind::app, um + "/app.slice/ollama.service", true}},
        // The desktop session's own parts.
        {"0::" + um + "/session.slice/pipewire.service\n",
         ResponsibleUnit{Kind::system, um + "/session.slice/pipewire.service", true}},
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

TEST(LinuxResponsibility, AppsNamedFromTheirUnits) {
    const std::string apps = "/user.slice/user-1000.slice/user@1000.service/app.slice/";
    struct Case {
        std::string path;
        std::optional<UnitApp> app;
    };
    const std::vector<Case> cases{
        {apps + "app-gnome-google\\x2dchrome-2190.scope", UnitApp{"google-chrome", "google-chrome.desktop"}},
        {apps + "app-flatpak-org.gimp.GIMP-77.scope", UnitApp{"org.gimp.GIMP", "org.gimp.GIMP.desktop"}},
        {apps + "app-gnome-jetbrains\\x2didea-2390.scope", UnitApp{"jetbrains-idea", "jetbrains-idea.desktop"}},
        {apps + "app-firefox@9b1f.service", UnitApp{"firefox", "firefox.desktop"}},
        {apps + "app-org.kde.konsole@0c3f2a.service", UnitApp{"org.kde.konsole", "org.kde.konsole.desktop"}},
        {apps + "app-kde-org.kde.dolphin-4411.scope", UnitApp{"org.kde.dolphin", "org.kde.dolphin.desktop"}},
        {apps + "snap.firefox.firefox-1a2b3c4d.scope", UnitApp{"firefox", "firefox_firefox.desktop"}},
        {apps + "snap.code.code-77ee.scope", UnitApp{"code", "code_code.desktop"}},
        // Snap and app names with dashes of their own, the scope's tail a short word or a whole UUID.
        {apps + "snap.telegram-desktop.telegram-desktop-2b8d6b3e-5f8a-4c1e-9d7a-0c1d2e3f4a5b.scope",
         UnitApp{"telegram-desktop", "telegram-desktop_telegram-desktop.desktop"}},
        {apps + "snap.telegram-desktop.telegram-desktop-77ee.scope",
         UnitApp{"telegram-desktop", "telegram-desktop_telegram-desktop.desktop"}},
        {apps + "snap.firefox.geckodriver.service", UnitApp{"firefox", "firefox_geckodriver.desktop"}},
        // A person's unit named plain "snap" (systemd-run --user --unit=snap) is a service like any other.
        {apps + "snap.service", UnitApp{"snap", "", true}},
        {apps + "snap.scope", UnitApp{"snap", "", true}},
        {apps + "snap..scope", std::nullopt},
        // A terminal's tab and its server are named by the terminal's slice.
        {apps + "app-org.gnome.Terminal.slice/vte-spawn-6f0c.scope",
         UnitApp{"org.gnome.Terminal", "org.gnome.Terminal.desktop"}},
        {apps + "app-org.gnome.Terminal.slice/gnome-terminal-server.service",
         UnitApp{"org.gnome.Terminal", "org.gnome.Terminal.desktop"}},
        // Started by the message bus, not by a person.
        {apps + "app-dbus\\x2d:1.2\\x2dorg.gnome.Terminal.slice/dbus-:1.2-org.gnome.Terminal@0.service",
         UnitApp{"org.gnome.Terminal", "org.gnome.Terminal.desktop", false, true}},
        {apps + "tmux-spawn-3c8e.scope", std::nullopt},
        // A person's own services are named after themselves.
        {apps + "ollama.service", UnitApp{"ollama", "", true}},
        {apps + "syncthing@alice.service", UnitApp{"syncthing", "", true}},
        {"/user.slice/user-1000.slice/user@1000.service/session.slice/org.gnome.Shell@wayland.service",
         UnitApp{"org.gnome.Shell", "", true}},
        {"/user.slice/user-1000.slice/session-4.scope", std::nullopt},
        // An id that would lead out of the folder of desktop files names no file.
        {apps + "app-gnome-..\\x2f..\\x2fetc\\x2fpasswd-1.scope", UnitApp{"../../etc/passwd", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(unitApp(c.path), c.app) << c.path;

    EXPECT_EQ(decodeUnitName("google\\x2dchrome"), "google-chrome");
    EXPECT_EQ(decodeUnitName("a\\x20b\\x5c"), "a b\\");
    EXPECT_EQ(decodeUnitName("bad\\xzz\\x2"), "bad\\xzz\\x2");   // malformed escapes stay as written
}

TEST(LinuxResponsibility, DesktopEntryNames) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"[Desktop Entry]\nName=Google Chrome\n", "Google Chrome"},
        {"# c\n[Desktop Entry]\nName[de]=Konsole\nName = Console \nExec=kgx\n", "Console"},
        {"[Desktop Entry]\nGenericName=Web Browser\nName=Firefox\n", "Firefox"},
        {"[Desktop Action new]\nName=New Window\n[Desktop Entry]\nName=App\n", "App"},
        {"[Desktop Entry]\nExec=x\n[Desktop Action new]\nName=New Window\n", std::nullopt},
        {"[Desktop Entry]\nName=Two\\sWords\\\\\n", "Two Words\\"},
        // Control characters, escaped or not, never reach the name (an escape sequence would reach the terminal).
        {"[Desktop Entry]\nName=Evil\\\x1b[2J\\\x01x\x7f\n", "Evil [2J x"},
        {"[Desktop Entry]\nName=\n", std::nullopt},
        {"[Desktop Entry]\nName=\xff\xfe\n", std::nullopt},
        {"Name=Outside\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, name] : cases) EXPECT_EQ(desktopEntryName(text), name) << text;
}

TEST(LinuxResponsibility, ResponsiblePidsOfTheFixtureTree) {
    LinuxResponsibility r(LinuxRoots::under(tree.string()));
    EXPECT_TRUE(r.available());
    const std::vector<std::pair<int32_t, int32_t>> cases{
        {1, 0}, {2, 0}, {40, 0}, {311, 0}, {1000, 0},   // the manager, kernel threads, system services
        {1200, 1200}, {1201, 1200},                    // a user's service: its oldest process
        {2000, 2000}, {2001, 2000}, {2002, 2000},      // an app's scope, a reparented helper included
        {2202, 2200}, {2205, 2200}, {2302, 2300}, {2402, 2400},
        {1101, 1100},                                  // the display server in the compositor's unit
        {2111, 2100}, {2112, 2100}, {2110, 2100},      // a tab: the terminal that started its shell
        {2514, 2500},
        {2141, 2100},                                  // a tmux pane: the terminal tmux was started in
        {2612, 2600},                                  // a terminal without tabs of their own: the terminal
        {3003, 3000}, {3002, 3000},                    // an ssh login: its first process
        {3100, 3100}, {3101, 3100},                    // an ended login: what it left
        {99999, 0},                                    // gone
    };
    for (const auto& [pid, responsible] : cases) EXPECT_EQ(r.responsiblePid(pid), responsible) << pid;
    // Kept answers stay right: the same again.
    for (const auto& [pid, responsible] : cases) EXPECT_EQ(r.responsiblePid(pid), responsible) << pid;
}

TEST(LinuxResponsibility, PartiesOfTheFixtureTree) {
    using Kind = ResponsibleParty::Kind;
    LinuxResponsibility r(LinuxRoots::under(tree.string()));
    const std::vector<std::pair<int32_t, std::optional<ResponsibleParty>>> cases{
        {2202, ResponsibleParty{Kind::app, "Google Chrome"}},                    // /usr/share/applications
        {2300, ResponsibleParty{Kind::app, "GNU Image Manipulation Program"}},   // Flatpak's exports
        {2402, ResponsibleParty{Kind::app, "IntelliJ IDEA Ultimate"}},           // the user's own
        {2000, ResponsibleParty{Kind::app, "Zed"}},                              // no desktop file
        {2100, ResponsibleParty{Kind::app, "Terminal"}},
        {2111, ResponsibleParty{Kind::terminalTab, "Terminal"}},
        {2141, ResponsibleParty{Kind::terminalTab, "Terminal"}},                 // through tmux's terminal
        {2511, ResponsibleParty{Kind::terminalTab, "Console"}},
        {2611, ResponsibleParty{Kind::app, "Terminator"}},
        {1201, ResponsibleParty{Kind::service, "ollama"}},
        {1101, ResponsibleParty{Kind::system, "Shell"}},
        {3003, ResponsibleParty{Kind::login, ""}},
        {3101, ResponsibleParty{Kind::login, "sshd"}},                           // logind's record of it
        {1320, ResponsibleParty{Kind::service, "Notifications"}},                // the bus's, no desktop file
        {2700, ResponsibleParty{Kind::app, "Telegram Desktop"}},                 // a snap with a dash
        {2800, ResponsibleParty{Kind::app, "Spotify"}},                          // not "Client"
        {311, std::nullopt},
        {2, std::nullopt},
    };
    for (const auto& [pid, party] : cases) EXPECT_EQ(r.responsibleParty(pid), party) << pid;
}

namespace {

struct Row {
    std::string name;
    OwnerKind kind;
    std::optional<std::string> detail;
    std::vector<int32_t> pids;
    bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Row& r) {
    os << r.name << " | " << static_cast<int>(r.kind) << " | " << r.detail.value_or("-") << " |";
    for (int32_t p : r.pids) os << " " << p;
    return os;
}

// The whole owner table of a pass: every owner with its processes.
std::map<std::string, Row> ownerTable(Pass& p) {
    std::map<std::string, Row> table;
    for (const auto& g : p.attributor->group()) {
        Row row{g.owner.name, g.owner.kind, g.owner.detail, {}};
        for (const auto& a : g.processes) row.pids.push_back(a.record.pid);
        std::sort(row.pids.begin(), row.pids.end());
        table[g.owner.id] = row;
    }
    return table;
}

void expectTable(const std::map<std::string, Row>& actual, const std::map<std::string, Row>& expected) {
    for (const auto& [id, row] : expected) {
        const auto it = actual.find(id);
        if (it == actual.end()) ADD_FAILURE() << "missing owner " << id;
        else EXPECT_EQ(it->second, row) << id;
    }
    for (const auto& [id, row] : actual)
        if (!expected.contains(id)) ADD_FAILURE() << "unexpected owner " << id << ": " << row;
}

}  // namespace

// A GNOME session under systemd: one owner per app and per command, the desktop's parts the system's.
TEST(LinuxResponsibility, OwnersOnADesktop) {
    Pass p(LinuxRoots::under(tree.string()));
    ASSERT_EQ(p.procs.size(), 77u);
    using K = OwnerKind;
    const std::map<std::string, Row> expected{
        {"kb:systemd (service manager)", {"systemd (service manager)", K::system, "systemd", {1, 1000}}},
        {"kb:Linux kernel threads", {"Linux kernel threads", K::system, "[kthreadd]", {2, 40, 41}}},
        {"kb:SSH", {"SSH", K::system, "sshd", {300, 1310, 3000, 3001}}},
        {"proc:cupsd", {"cupsd", K::system, "Linux system service", {310, 311}}},
        // The system's services from the package folders are the system's; a program from elsewhere is not.
        {"proc:unattended-upgrade", {"unattended-upgrade", K::system, "Package updates", {320}}},
        {"kb:Device manager (udev)", {"Device manager (udev)", K::system, "udevadm", {1020}}},
        {"proc:snapd", {"snapd", K::system, "Linux system service", {1030}}},
        {"proc:miner", {"miner", K::other, std::nullopt, {1040}}},
        // A person's services whose programs the system installed keep their entries.
        {"kb:Desktop file indexer", {"Desktop file indexer", K::system, "baloo_file", {1300}}},
        {"kb:GNOME Shell", {"GNOME Shell", K::system, "org.gnome.Shell.Notifications", {1320}}},
        {"app:Telegram Desktop", {"Telegram Desktop", K::app, std::nullopt, {2700}}},
        {"app:Spotify", {"Spotify", K::app, std::nullopt, {2800, 2801}}},
        // Left running after its ssh login closed.
        {"cmd:3100", {"node server.js", K::command, "started from sshd", {3100, 3101}}},
        // A multiplexer's server its closed ssh login left on purpose, with its pane's shell.
        {"cmd:3200", {"tmux new", K::command, "started from sshd", {3200, 3201}}},
        {"kb:Login manager", {"Login manager", K::system, "gdm3", {330, 331, 332}}},
        {"kb:Desktop session", {"Desktop session", K::system, "gnome-session-binary", {333}}},
        {"proc:gnome-shell", {"gnome-shell", K::system, "Desktop compositor", {1100}}},
        {"kb:X display server", {"X display server", K::system, "Xwayland", {1101}}},
        {"kb:Sound server", {"Sound server", K::system, "pipewire", {1110, 1111}}},
        {"kb:D-Bus message bus", {"D-Bus message bus", K::system, "dbus-daemon", {1010, 1120}}},
        {"app:ollama", {"ollama", K::app, std::nullopt, {1200, 1201}}},
        {"app:Zed", {"Zed", K::app, std::nullopt, {2000, 2001, 2002}}},
        {"app:Terminal", {"Terminal", K::app, std::nullopt, {2100}}},
        {"cmd:2110", {"bash", K::command, "in Terminal", {2110}}},
        {"cmd:2111", {"make build", K::command, "in Terminal", {2111, 2112}}},
        {"cmd:2120", {"bash", K::command, "in Terminal", {2120, 2121}}},
        {"cmd:2130", {"tmux", K::command, "in Terminal", {2130, 2140}}},
        {"cmd:2141", {"python3.11 train.py", K::command, "in Terminal", {2141}}},
        {"app:Google Chrome", {"Google Chrome", K::app, std::nullopt, {2200, 2201, 2202, 2203, 2204, 2205}}},
        {"app:GNU Image Manipulation Program",
         {"GNU Image Manipulation Program", K::app, std::nullopt, {2300, 2301, 2302, 2303}}},
        {"app:IntelliJ IDEA Ultimate", {"IntelliJ IDEA Ultimate", K::app, std::nullopt, {2400, 2401, 2402}}},
        {"app:Console", {"Console", K::app, std::nullopt, {2500}}},
        {"cmd:2510", {"bash", K::command, "in Console", {2510}}},
        {"cmd:2511", {"ninja build", K::command, "in Console", {2511, 2512, 2513, 2514}}},
        {"cmd:2520", {"bash", K::command, "in Console", {2520}}},
        {"app:Terminator", {"Terminator", K::app, std::nullopt, {2600}}},
        {"cmd:2610", {"zsh", K::command, "in Terminator", {2610}}},
        {"cmd:2611", {"make", K::command, "in Terminator", {2611, 2612}}},
        {"cmd:2620", {"bash", K::command, "in Terminator", {2620}}},
        {"cmd:2621", {"htop", K::command, "in Terminator", {2621}}},
        {"cmd:3002", {"bash", K::command, "in sshd", {3002}}},
        {"cmd:3003", {"cargo build", K::command, "in sshd", {3003, 3004}}},
    };
    expectTable(ownerTable(p), expected);
    EXPECT_TRUE(p.owner(3101).orphaned);
    EXPECT_FALSE(p.owner(3201).orphaned);
    EXPECT_EQ(p.owner(3100).rootPid, 3100);
    EXPECT_FALSE(p.owner(2111).orphaned);
    // /usr/bin holds the user's own tools: no program there is part of the system by its folder alone.
    EXPECT_FALSE(Attributor::isUnderSystemFolders("/usr/bin/bash", p.platform.toolsFake.folders));
    EXPECT_TRUE(Attributor::isUnderSystemFolders("/usr/lib/systemd/systemd", p.platform.toolsFake.folders));
}

// The same desktop on a machine without systemd (its apps started by the shell, the message bus and the session,
// its terminals' commands, a login's and one left by a closed login, its services) gives the same owners: only the
// service managers differ, and the multiplexer's panes, which no record ties to the terminal tmux was started in.
TEST(LinuxResponsibility, WithoutSystemdTheSameDesktopGivesTheSameOwners) {
    Pass with(LinuxRoots::under(tree.string()));
    Pass without(LinuxRoots::under(sessionsTree.string()));
    EXPECT_TRUE(with.platform.processes().hasResponsibleLookup());
    EXPECT_TRUE(without.platform.processes().hasResponsibleLookup());
    auto expected = ownerTable(with);
    expected.erase("kb:systemd (service manager)");
    expected["kb:init (first process)"] = Row{"init (first process)", OwnerKind::system, "init", {1}};
    for (const char* id : {"cmd:2130", "cmd:2141"}) expected.at(id).detail = "in tmux";
    expectTable(ownerTable(without), expected);
    for (int32_t pid : {2205, 2002, 3101}) EXPECT_EQ(without.owner(pid).id, with.owner(pid).id) << pid;
    EXPECT_TRUE(without.owner(3100).orphaned);
    EXPECT_FALSE(without.owner(2130).orphaned);
    EXPECT_FALSE(without.owner(3201).orphaned);
}

// Xfce under systemd runs its apps in the login's scope (lightdm's session-3.scope): there the session's tree
// decides as on a machine without systemd. Firefox, restored by xfce4-session, is an app named by its desktop
// file with its helpers; the session and its settings daemon are the system's.
TEST(LinuxResponsibility, AppsInAGraphicalLoginScopeAreApps) {
    const fs::path xfce = fixturesDir() / "procs" / "responsibility-xfce";
    Pass with(LinuxRoots::under(xfce.string()));
    auto roots = LinuxRoots::under(xfce.string());
    roots.run = (xfce / "no-run").string();
    Pass without(roots);
    using K = OwnerKind;
    const std::map<std::string, Row> expected{
        {"app:Firefox ESR", {"Firefox ESR", K::app, std::nullopt, {610, 611, 612}}},
        {"kb:systemd (service manager)", {"systemd (service manager)", K::system, "systemd", {1}}},
        {"kb:Login manager", {"Login manager", K::system, "lightdm", {600, 601}}},
        {"kb:Desktop session", {"Desktop session", K::system, "xfce4-session", {602}}},
        {"proc:xfce4-panel", {"xfce4-panel", K::system, std::nullopt, {603}}},
        {"proc:xfsettingsd", {"xfsettingsd", K::system, std::nullopt, {604}}},
    };
    expectTable(ownerTable(with), expected);
    expectTable(ownerTable(without), expected);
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

}  // namespace linuxResponsibilityTests
