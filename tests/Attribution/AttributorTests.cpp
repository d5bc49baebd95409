/*
 * Checks which owner each process of a made-up process table is given, from app bundles and agent
 * sessions to terminals, service units and encyclopedia entries. A test fills a Pass with
 * processes, arguments and responsible pids, makes an Attributor from it, and compares the owners
 * it returns. The Pass must be filled before the question is asked and must outlive the
 * attributor, which is handed pointers into it. An attributor keeps the owners it has worked out,
 * so the order of questions can matter, as the parent loop test shows.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Core/Attribution/Attributor.h"
#include "Core/Attribution/Encyclopedia.h"
#include "Core/Attribution/SessionIndex.h"
#include "Core/Attribution/Simulators.h"
#include "Core/Attribution/VersionIndex.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace attributorTests {

using namespace kestrovane;
using kestrovane::testing::FakePlatform;
using kestrovane::testing::TempDir;

namespace {

// The same id names the device folder in the fixture and appears in the paths of the simulated
// processes; that match is what leads from a process to the device's name and runtime.
constexpr const char* udid = "5A1B2C3D-1111-4222-8333-444455556666";

// The three entries differ in what they exercise: one has a prefix and no group setting, one has
// group false, which keeps executables apart, and one has group true.
const char* encyclopediaText = R"([
  {"names": ["mds", "mds_stores"], "prefixes": ["mdworker"], "title": "Spotlight indexing", "category": "System",
   "what": "indexes"},
  {"names": ["node"], "title": "Node.js", "category": "Developer tool", "group": false, "what": "runs js"},
  {"names": ["git"], "title": "Git", "category": "Developer tool", "group": true, "what": "vcs"}
])";

// A pass under construction: its processes, their arguments and folders, and the services the rules use.
struct Pass {
    // The order of the members matters, as they are initialised from top to bottom: sessions takes
    // platform and projects, and simulators takes the folder's path and platform, so those must
    // come first.
    TempDir dir;
    FakePlatform platform;
    ProjectIndex projects{"/Users/tester"};
    SessionIndex sessions{platform, projects};
    Simulators simulators{dir.path() / "Devices", platform};
    VersionIndex versions;
    Encyclopedia encyclopedia{encyclopediaText};
    // Keyed by pid and therefore walked in ascending pid order, which settles the order of
    // processes with equal cores in the grouping test.
    std::map<int32_t, ProcActivity> procs;

    Pass() {
        // The same home is given to the project index above and to the services in attributor().
        // They have to agree for a folder such as /Users/tester/Code/shop to be shown as
        // ~/Code/shop.
        platform.environmentFake.home = "/Users/tester";
        // The rules as on a Mac: its own program folders.
        platform.toolsFake.folders = {"/System/", "/usr/libexec/", "/usr/sbin/", "/sbin/", "/usr/bin/", "/Library/Apple/"};
    }

    // Adding a pid again replaces its record. With no args, nothing is stored in the fake's
    // argument lists, which stands for a process whose arguments cannot be read. Returns the Pass
    // so that a chain of parent and child can be written on one line.
    Pass& add(int32_t pid, int32_t ppid, const std::string& path, double cores = 0,
              std::vector<std::string> args = {}) {
        ProcActivity a;
        a.record.pid = pid;
        a.record.ppid = ppid;
        a.record.path = path;
        a.cores = cores;
        procs[pid] = a;
        if (!args.empty()) platform.processesFake.argumentLists[pid] = std::move(args);
        return *this;
    }
    // The first call turns the lookup on for the whole Pass, not just for this pid. A test that
    // never calls it therefore runs the rules for a platform that names no responsible process.
    void responsible(int32_t pid, int32_t responsiblePid) {
        platform.processesFake.responsibleLookup = true;
        platform.processesFake.responsible[pid] = responsiblePid;
    }
    // Each call makes a new attributor that has remembered nothing, so a test can ask the same
    // table again in another order.
    std::unique_ptr<Attributor> attributor() {
        Attributor::Services s;
        s.simulators = &simulators;
        s.versions = &versions;
        s.encyclopedia = &encyclopedia;
        s.home = "/Users/tester";
        return std::make_unique<Attributor>(procs, sessions, platform, s);
    }
    // Asks a new attributor each time. Tests that check how several answers fit together hold on
    // to one attributor instead.
    Owner owner(int32_t pid) { return attributor()->owner(pid); }
};

// One row of an owner table: what the owner of `pid` must be.
struct ExpectedOwner {
    int32_t pid;
    std::string id, name;
    OwnerKind kind;
    // Empty demands that the owner has no detail; it does not skip the check.
    std::optional<std::string> detail;
};

// Asks in the order of the table through one attributor, so later rows also check owners that were
// worked out for earlier ones. The pid is printed with a failure to tell which row it was.
void expectOwners(Attributor& attributor, const std::vector<ExpectedOwner>& table) {
    for (const auto& e : table) {
        const auto o = attributor.owner(e.pid);
        EXPECT_EQ(o.id, e.id) << e.pid;
        EXPECT_EQ(o.name, e.name) << e.pid;
        EXPECT_EQ(o.kind, e.kind) << e.pid;
        EXPECT_EQ(o.detail, e.detail) << e.pid;
    }
}

}  // namespace

TEST(AppBundle, FindsTheOutermostBundle) {
    // The first path component that ends in exactly ".app" wins. "com.apple.tools" holds ".app"
    // but goes on after it, so the search continues to Bar.app; "Foo.App" and "Foo.application" do
    // not match at all. Just the last ".app" is cut from the name, which leaves "My.Tool", and a
    // relative path gets a leading slash.
    const std::vector<std::pair<std::string, std::optional<AppBundle>>> table{
        {"/Applications/Foo.app/Contents/Helpers/Bar.app/Contents/MacOS/Bar", AppBundle{"Foo", "/Applications/Foo.app"}},
        {"/Applications/Foo.app", AppBundle{"Foo", "/Applications/Foo.app"}},
        {"/Users/me/com.apple.tools/Bar.app", AppBundle{"Bar", "/Users/me/com.apple.tools/Bar.app"}},
        {"/usr/bin/zsh", std::nullopt},
        {"Foo.app/x", AppBundle{"Foo", "/Foo.app"}},
        {"/Applications/My.Tool.app/Contents/MacOS/t", AppBundle{"My.Tool", "/Applications/My.Tool.app"}},
        {"/Applications/Foo.App/x", std::nullopt},
        {"/Applications/Foo.application/x", std::nullopt},
    };
    for (const auto& [path, expected] : table) EXPECT_EQ(appBundle(path), expected) << path;
}

TEST(Attributor, UnknownPidKernelAndItsChildren) {
    Pass p;
    // Pid 0 is its own parent here, so following parents from it must not go round forever.
    p.add(0, 0, "kernel_task").add(5, 0, "/usr/sbin/syslogd");
    auto a = p.attributor();
    const auto kernel = a->owner(0);
    EXPECT_EQ(kernel.id, "kernel");
    EXPECT_EQ(kernel.name, "macOS kernel");
    EXPECT_EQ(kernel.kind, OwnerKind::kernel);
    EXPECT_EQ(kernel.detail, "kernel_task");
    EXPECT_EQ(kernel.rootPid, 0);
    // Its parent is the kernel, yet it does not take the kernel's owner as a child would take an
    // app's. It falls through to its own name, and /usr/sbin/ makes it the system's.
    const auto child = a->owner(5);
    EXPECT_EQ(child.id, "proc:syslogd");
    EXPECT_EQ(child.kind, OwnerKind::system);

    // A pid that is not in the table still gets an owner, built from the number alone.
    const auto unknown = a->owner(-7);
    EXPECT_EQ(unknown.id, "pid:-7");
    EXPECT_EQ(unknown.name, "pid -7");
    EXPECT_EQ(unknown.kind, OwnerKind::other);
    EXPECT_FALSE(unknown.detail);
}

TEST(Attributor, SimulatorDevicesAndSharedServices) {
    Pass p;
    // The runtime's identifier ends in "iOS-18-2", which must come out as "iOS 18.2": the first
    // dash becomes a space and the next a dot.
    p.dir.write(std::string("Devices/") + udid + "/device.plist",
                R"(<plist version="1.0"><dict><key>name</key><string>iPhone 16 Pro</string><key>runtime</key>)"
                R"(<string>com.apple.CoreSimulator.SimRuntime.iOS-18-2</string></dict></plist>)");
    // This folder is not the fixture's Devices folder. Nothing but the device id connects the two.
    const std::string devicePath = std::string("/Users/tester/Library/Developer/CoreSimulator/Devices/") + udid + "/data";
    // The program's own path names no device; the id has to be found in its argument.
    p.add(300, 1, "/Library/Developer/PrivateFrameworks/CoreSimulator.framework/Resources/bin/launchd_sim", 0,
          {"launchd_sim", devicePath + "/var/run/launchd_bootstrap.plist"});
    p.add(301, 300, devicePath + "/Containers/Bundle/Application/X/MyApp.app/MyApp", 0.5);
    // Neither the path nor the arguments name a device here, so the answer has to come through the
    // parents, 301 and then 300.
    p.add(302, 301, "/Library/Developer/CoreSimulator/Volumes/iOS/usr/libexec/thing");
    p.add(310, 1, "/Library/Developer/PrivateFrameworks/CoreSimulator.framework/Versions/A/XPCServices/"
                  "com.apple.CoreSimulator.CoreSimulatorService.xpc/Contents/MacOS/com.apple.CoreSimulator.CoreSimulatorService");
    // An executable called Simulator counts as a shared service whatever folder it lies in.
    p.add(311, 1, "/Users/tester/odd/place/Simulator");
    auto a = p.attributor();

    for (int32_t pid : {300, 301, 302}) {
        const auto o = a->owner(pid);
        EXPECT_EQ(o.id, std::string("sim:") + udid) << pid;
        EXPECT_EQ(o.name, "iPhone 16 Pro");
        EXPECT_EQ(o.kind, OwnerKind::simulator);
        EXPECT_EQ(o.detail, "iOS 18.2");
        EXPECT_EQ(o.simulator, (SimulatorDevice{udid, "iPhone 16 Pro", "iOS 18.2"}));
    }
    EXPECT_EQ(a->simulator(302)->udid, udid);
    EXPECT_FALSE(a->simulator(310));
    for (int32_t pid : {310, 311}) {
        const auto o = a->owner(pid);
        EXPECT_EQ(o.id, "xcode-sim") << pid;
        EXPECT_EQ(o.name, "Simulator (shared services)");
        EXPECT_EQ(o.kind, OwnerKind::app);
        // Neither process runs from this bundle: the path is a fixed one for the shared services.
        EXPECT_EQ(o.bundlePath, "/Applications/Xcode.app/Contents/Developer/Applications/Simulator.app");
        EXPECT_EQ(o.detail, "Xcode");
    }
}

TEST(Attributor, AgentSessionsBelongToTheOutermostAgent) {
    Pass p;
    p.add(100, 1, "/Applications/iTerm.app/Contents/MacOS/iTerm2");
    p.add(101, 100, "/bin/zsh", 0, {"-zsh"});
    p.add(200, 101, "/Users/tester/.local/share/claude/versions/2.0.14/claude", 0.1, {"claude"});
    // Node is the executable; it is the script in its arguments that makes it the Codex agent.
    p.add(201, 200, "/opt/homebrew/bin/node", 0.2, {"node", "/usr/local/bin/codex"});  // an agent inside an agent
    p.add(202, 201, "/usr/bin/make", 1.0, {"make", "test"});
    p.platform.processesFake.workingDirectories[200] = "/Users/tester/Code/shop";
    p.platform.processesFake.workingDirectories[201] = "/Users/tester/Code/other";
    // Names the terminal as responsible for make. The agent session must win over that answer, or
    // the build would be shown as a command in iTerm.
    p.responsible(202, 100);
    auto a = p.attributor();
    for (int32_t pid : {200, 201, 202}) {
        const auto o = a->owner(pid);
        EXPECT_EQ(o.id, "agent:200") << pid;
        EXPECT_EQ(o.name, "Claude Code");
        EXPECT_EQ(o.kind, OwnerKind::agent);
        // The folder comes from pid 200, the outermost agent. Pid 201 works in ~/Code/other, and
        // that must not show even when 201 itself is asked about.
        EXPECT_EQ(o.detail, "~/Code/shop");
        EXPECT_EQ(o.rootPid, 200);
        EXPECT_EQ(o.project, "/Users/tester/Code/shop");
        // Read from the executable's path, where the number follows "versions/".
        EXPECT_EQ(o.version, "2.0.14");
        EXPECT_FALSE(o.orphaned);
        // The key holds the name and the project but no pid, so a later session of the same agent
        // in the same project continues the same history.
        EXPECT_EQ(o.historyKey(), "agent:Claude Code@/Users/tester/Code/shop");
    }
    // Without a project the detail and project are absent.
    Pass q;
    q.add(400, 1, "/usr/local/bin/codex");
    const auto o = q.owner(400);
    EXPECT_EQ(o.id, "agent:400");
    EXPECT_EQ(o.name, "Codex");
    EXPECT_FALSE(o.detail);
    EXPECT_FALSE(o.project);
    EXPECT_FALSE(o.version);
}

TEST(Attributor, WithoutResponsibleLookupChildrenTakeTheirParentsOwner) {
    Pass p;
    // The bundle lies in the temporary folder because its version is read from a real Info.plist.
    // The process paths below must point into that folder for it to be found.
    p.dir.write("Applications/Slack.app/Contents/Info.plist",
                R"(<plist version="1.0"><dict><key>CFBundleShortVersionString</key><string>4.41.105</string></dict></plist>)");
    const std::string slack = p.dir.str() + "/Applications/Slack.app";
    p.add(500, 1, slack + "/Contents/MacOS/Slack", 0.1);
    p.add(501, 500, "/usr/libexec/some-helper", 0.2);  // a helper outside the bundle
    p.add(502, 501, "/usr/bin/git", 0.0);
    p.add(503, 1, "/usr/bin/git");                      // launchd's child goes on to the later rules
    auto a = p.attributor();
    // 502 reaches Slack in two steps, through 501. Taken alone, git would match its encyclopedia
    // entry, as 503 does, so the parent's owner has to be tried before the encyclopedia.
    for (int32_t pid : {500, 501, 502}) {
        const auto o = a->owner(pid);
        EXPECT_EQ(o.id, "app:Slack") << pid;
        EXPECT_EQ(o.bundlePath, slack);
        EXPECT_EQ(o.version, "4.41.105");
    }
    EXPECT_EQ(a->owner(503).id, "kb:Git");
    EXPECT_EQ(a->owner(503).detail, "git");
}

TEST(Attributor, ResponsibleProcessRules) {
    Pass p;
    const std::string slack = p.dir.str() + "/Applications/Slack.app";
    p.add(600, 1, slack + "/Contents/MacOS/Slack");
    p.add(601, 1, "/usr/libexec/nsurlsessiond");  // macOS names Slack responsible for it
    p.responsible(601, 600);
    p.add(602, 1, "/opt/homebrew/bin/tool");
    p.add(603, 602, "/usr/libexec/worker");
    p.responsible(603, 602);                      // responsible without a bundle, outside the system folders
    p.add(604, 1, "/usr/sbin/daemon");
    p.add(605, 604, "/usr/libexec/sub");
    p.responsible(605, 604);                      // responsible under the system folders: on to the later rules
    p.add(606, 1, "/Applications/Foo.app/Contents/MacOS/Foo");
    p.responsible(606, 606);                      // itself: on to the bundle rule
    p.add(607, 600, "/usr/libexec/orphaned-ask");
    p.responsible(607, 9999);                     // unknown responsible pid: on to the later rules
    p.add(608, 600, "/usr/libexec/child");
    p.responsible(608, 0);                        // no answer: the parent's owner
    auto a = p.attributor();

    const auto o601 = a->owner(601);
    EXPECT_EQ(o601.id, "app:Slack");
    EXPECT_EQ(o601.bundlePath, slack);
    EXPECT_FALSE(o601.version);  // no Info.plist
    const auto o603 = a->owner(603);
    // The responsible process has no bundle, so its executable's name makes the id, and there is
    // no bundle path to report.
    EXPECT_EQ(o603.id, "app:tool");
    EXPECT_EQ(o603.kind, OwnerKind::app);
    EXPECT_FALSE(o603.bundlePath);
    EXPECT_EQ(a->owner(605).id, "proc:sub");
    EXPECT_EQ(a->owner(606).id, "app:Foo");
    // 607 and 608 have the same parent and differ in the answer alone. 9999 is an answer that
    // leads nowhere, and the parent is then not asked; 0 counts as no answer, so the parent's
    // owner is taken.
    EXPECT_EQ(a->owner(607).id, "proc:orphaned-ask");
    EXPECT_EQ(a->owner(608).id, "app:Slack");
}

TEST(Attributor, TerminalChains) {
    Pass p;
    const std::string iterm = "/Applications/iTerm.app";
    p.add(700, 1, iterm + "/Contents/MacOS/iTerm2");
    // launchd -> iTerm2 -> -zsh -> node
    p.add(701, 700, "-zsh").add(702, 701, "/opt/homebrew/bin/node", 0, {"node", "/Users/tester/app/server.js"});
    // launchd -> iTerm2 -> login -> zsh -> zsh
    p.add(710, 700, "/usr/bin/login").add(711, 710, "/bin/zsh").add(712, 711, "/bin/zsh");
    // launchd -> iTerm2 -> login -> zsh -> node
    p.add(713, 711, "/Users/tester/.nvm/versions/node/v20.11.1/bin/node", 0, {"node", "--inspect", "/srv/app/index.js"});
    // a part of the terminal itself
    p.add(720, 700, iterm + "/Contents/XPCServices/helper.xpc/Contents/MacOS/helper");
    p.add(721, 700, "/usr/libexec/terminal-thing");
    // left running after the terminal closed
    p.add(730, 1, "/opt/homebrew/bin/python3", 0, {"python3", "train.py"});
    p.platform.processesFake.workingDirectories[702] = "/Users/tester/app";
    // The answer is iTerm for all of them, including those started by a shell. What tells a
    // command from a part of the terminal is therefore the chain of parents in between.
    for (int32_t pid : {701, 702, 710, 711, 712, 713, 720, 721, 730}) p.responsible(pid, 700);
    auto a = p.attributor();

    const auto node = a->owner(702);
    EXPECT_EQ(node.id, "cmd:702");
    // The script is shown by its file name: "/Users/tester/app/server.js" gives "server.js".
    EXPECT_EQ(node.name, "node server.js");
    EXPECT_EQ(node.kind, OwnerKind::command);
    EXPECT_EQ(node.detail, "in iTerm");
    EXPECT_EQ(node.rootPid, 702);
    EXPECT_FALSE(node.orphaned);
    EXPECT_EQ(node.project, "/Users/tester/app");
    EXPECT_FALSE(node.version);
    EXPECT_EQ(node.historyKey(), "cmd:node server.js");
    EXPECT_EQ(a->owner(701).id, "cmd:701");  // the shell alone: the shell is the command

    // Below login there are just shells, so there is no program under a shell to choose, and the
    // outermost process of the chain, 710, stands for it. For 713 the same chain ends in node,
    // which is then the command.
    EXPECT_EQ(a->owner(712).id, "cmd:710");
    EXPECT_EQ(a->owner(712).name, "login");
    const auto nvm = a->owner(713);
    EXPECT_EQ(nvm.id, "cmd:713");
    EXPECT_EQ(nvm.name, "node index.js");
    // The version is a folder in the nvm path. The Homebrew path of 702 has none, so that owner
    // has no version.
    EXPECT_EQ(nvm.version, "v20.11.1");

    // 720 lies inside the bundle. 721 lies outside it, started directly by the terminal from
    // /usr/libexec/, and still counts as the terminal's own part instead of a command.
    for (int32_t pid : {720, 721}) {
        const auto o = a->owner(pid);
        EXPECT_EQ(o.id, "app:iTerm") << pid;
        EXPECT_EQ(o.name, "iTerm");
        EXPECT_EQ(o.kind, OwnerKind::app);
        EXPECT_EQ(o.bundlePath, iterm);
        EXPECT_FALSE(o.version);
    }

    // Its parent is launchd, so iTerm is known from the responsible lookup alone and is not among
    // its ancestors. That is what turns "in" into "started from" and sets orphaned.
    const auto orphan = a->owner(730);
    EXPECT_EQ(orphan.id, "cmd:730");
    EXPECT_EQ(orphan.name, "python3 train.py");
    EXPECT_EQ(orphan.detail, "started from iTerm");
    EXPECT_TRUE(orphan.orphaned);
}

TEST(Attributor, TerminalKnownByItsExecutableName) {
    Pass p;
    p.add(800, 1, "/opt/homebrew/bin/ghostty");
    p.add(801, 1, "/Users/tester/bin/job", 0, {"job", "--watch", "site"});
    p.add(802, 801, "/Users/tester/bin/sub", 0, {"sub"});
    // Responsibility is set for 802 alone, yet the command is its parent 801. The terminal 800 is
    // in neither one's chain, so the command is also orphaned.
    p.responsible(802, 800);
    const auto o = p.owner(802);
    EXPECT_EQ(o.id, "cmd:801");  // no shell in the chain: its outermost process is the command
    // The option "--watch" is passed over and the first plain word, "site", joins the name.
    EXPECT_EQ(o.name, "job site");
    EXPECT_EQ(o.detail, "started from ghostty");
    EXPECT_TRUE(o.orphaned);
    EXPECT_FALSE(o.bundlePath);
}

// What a Linux desktop's service manager records: each app's unit names the app, the first process of the unit
// included; a tab names its terminal; the desktop session's own parts are the system's.
TEST(Attributor, UnitsNameTheirApps) {
    using Kind = ResponsibleParty::Kind;
    Pass p;
    // Unlike the Mac list, this one has no /usr/bin/. A program there is not the system's by its
    // folder, so what the unit records has to decide.
    p.platform.toolsFake.folders = {"/usr/libexec/", "/usr/sbin/", "/sbin/", "/usr/lib/systemd/", "/lib/systemd/"};
    auto& fake = p.platform.processesFake;
    // Makes the first pid responsible for each pid given and records the same kind and name for
    // all of them. The first pid need not be in the list, which is how a tab's unit points to its
    // terminal.
    const auto unit = [&](std::vector<int32_t> pids, int32_t first, Kind kind, std::string name) {
        for (int32_t pid : pids) {
            p.responsible(pid, first);
            fake.parties[pid] = ResponsibleParty{kind, name};
        }
    };
    p.add(100, 1, "/opt/google/chrome/chrome").add(101, 100, "/opt/google/chrome/chrome");
    unit({100, 101}, 100, Kind::app, "Google Chrome");
    // A Flatpak app: its sandbox runs first.
    p.add(200, 1, "/usr/bin/bwrap").add(201, 200, "/app/bin/gimp-2.10");
    // The sandbox program is the unit's first process, but the name has to come from the unit, or
    // the app would be shown as bwrap.
    unit({200, 201}, 200, Kind::app, "GIMP");
    // A terminal that is a script, and a build in its tab.
    p.add(300, 1, "/usr/bin/python3.11", 0, {"/usr/bin/python3", "/usr/bin/terminator"});
    p.add(301, 300, "/usr/bin/bash", 0, {"bash"}).add(302, 301, "/usr/bin/make", 0, {"make", "build"});
    // All three have one unit of kind app, yet the shell and the build must be commands of their
    // own. The terminal is a Python script here, so the interpreter's name does not give it away.
    unit({300, 301, 302}, 300, Kind::app, "Terminator");
    // A vte terminal: each tab its own unit; a tab may run a program without a shell.
    p.add(400, 1, "/usr/bin/kgx");
    unit({400}, 400, Kind::app, "Console");
    p.add(401, 400, "/usr/bin/bash", 0, {"bash"}).add(402, 401, "/usr/bin/ninja", 0, {"ninja"});
    p.add(403, 400, "/usr/bin/htop", 0, {"htop"});
    // 401 is a shell with a program below it, so each is a command: ninja as the first process
    // under the shell, and the shell for itself. 403 has no shell above it and is its own command.
    unit({401, 402, 403}, 400, Kind::terminalTab, "Console");
    // The desktop session's compositor and display server.
    p.add(500, 1, "/usr/bin/gnome-shell").add(501, 500, "/usr/bin/Xwayland");
    // Both programs lie in /usr/bin/, so it is the unit's kind that makes them the system's. Each
    // keeps its own executable's name; the unit's "Shell" is not used.
    unit({500, 501}, 500, Kind::system, "Shell");
    // A person's service of a system program is the system's; of their own program, theirs.
    p.add(600, 1, "/usr/libexec/gvfsd");
    // The folder decides between the two services: /usr/libexec/ makes this one the system's,
    // under its executable's name, while ollama in /usr/local/ becomes an app named by its unit.
    unit({600}, 600, Kind::service, "gvfs-daemon");
    p.add(700, 1, "/usr/local/bin/ollama").add(701, 700, "/usr/local/lib/ollama/llama-server");
    unit({700, 701}, 700, Kind::service, "ollama");
    // The SSH server's own process in a login is the system's; the login's shell and command are commands.
    p.add(800, 1, "/usr/sbin/sshd").add(801, 800, "/usr/sbin/sshd").add(802, 801, "/usr/bin/bash", 0, {"-bash"});
    p.add(803, 802, "/usr/bin/cargo", 0, {"cargo", "build"});
    // One unit covers server and session, so it cannot separate them. The two sshd processes stay
    // with the system, and commands begin at the shell, 802.
    unit({800, 801, 802, 803}, 800, Kind::login, "");
    auto a = p.attributor();

    const std::vector<ExpectedOwner> table{
        {100, "app:Google Chrome", "Google Chrome", OwnerKind::app, std::nullopt},
        {101, "app:Google Chrome", "Google Chrome", OwnerKind::app, std::nullopt},
        {200, "app:GIMP", "GIMP", OwnerKind::app, std::nullopt},
        {201, "app:GIMP", "GIMP", OwnerKind::app, std::nullopt},
        {300, "app:Terminator", "Terminator", OwnerKind::app, std::nullopt},
        {301, "cmd:301", "bash", OwnerKind::command, "in Terminator"},
        {302, "cmd:302", "make build", OwnerKind::command, "in Terminator"},
        {400, "app:Console", "Console", OwnerKind::app, std::nullopt},
        {401, "cmd:401", "bash", OwnerKind::command, "in Console"},
        {402, "cmd:402", "ninja", OwnerKind::command, "in Console"},
        {403, "cmd:403", "htop", OwnerKind::command, "in Console"},
        {500, "proc:gnome-shell", "gnome-shell", OwnerKind::system, std::nullopt},
        {501, "proc:Xwayland", "Xwayland", OwnerKind::system, std::nullopt},
        {600, "proc:gvfsd", "gvfsd", OwnerKind::system, std::nullopt},
        {700, "app:ollama", "ollama", OwnerKind::app, std::nullopt},
        {701, "app:ollama", "ollama", OwnerKind::app, std::nullopt},
        {800, "proc:sshd", "sshd", OwnerKind::system, std::nullopt},
        {801, "proc:sshd", "sshd", OwnerKind::system, std::nullopt},
        {802, "cmd:802", "bash", OwnerKind::command, "in sshd"},
        {803, "cmd:803", "cargo build", OwnerKind::command, "in sshd"},
    };
    expectOwners(*a, table);
    // Its parent is the terminal that is still running, so having no shell above it does not make
    // it orphaned.
    EXPECT_FALSE(a->owner(403).orphaned);
}

// Without anyone named responsible (no service manager), a person's sessions still hold their commands: the first
// process under an interactive shell or a login is a command, as in a terminal's tab.
TEST(Attributor, WithoutResponsibleLookupSessionsHoldCommands) {
    Pass p;
    p.platform.toolsFake.folders = {"/usr/libexec/", "/usr/sbin/", "/sbin/", "/usr/lib/systemd/", "/lib/systemd/"};
    // Marks single programs as the system's although their folder, /usr/bin/, is not listed.
    // Without this, sway below a login shell would be taken for a command.
    p.platform.toolsFake.programs = {"/usr/bin/sway", "/usr/bin/Xwayland"};
    // An ssh login.
    p.add(10, 1, "/usr/sbin/sshd", 0, {"sshd: /usr/sbin/sshd -D [listener]"});
    p.add(11, 10, "/usr/sbin/sshd", 0, {"sshd: alice@pts/0"}).add(12, 11, "/usr/bin/bash", 0, {"-bash"});
    p.add(13, 12, "/usr/bin/make", 0, {"make", "build"});
    // The compiler lies in a system folder, but inside a session it belongs to the command that
    // started it. Its row expects "cmd:13", the make above it.
    p.add(14, 13, "/usr/libexec/gcc/x86_64-linux-gnu/12/cc1plus", 0, {"cc1plus", "-quiet", "a.cpp"});
    // A detached shell that reads its commands from a descriptor, as a tool's or a container's session does.
    p.add(20, 1, "/usr/bin/bash", 0, {"bash", "/dev/fd/3"});
    p.add(21, 20, "/usr/bin/cargo", 0, {"cargo", "test"});
    // A shell directly under a shell is no command of its own: 22 stays with 20. The first program
    // below it that is not a shell, 23, starts a new one, named by the module after "-m".
    p.add(22, 20, "/usr/bin/bash", 0, {"bash", "-i"}).add(23, 22, "/usr/bin/python3.11", 0, {"python3", "-m", "pytest"});
    // A script and "-c" read no commands from a person: what they start is theirs.
    p.add(30, 1, "/usr/sbin/cron").add(31, 30, "/bin/sh", 0, {"/bin/sh", "-c", "backup"});
    // The shell runs a fixed command line, so it opens no session. It and rsync both take cron's
    // owner through their parents.
    p.add(32, 31, "/usr/bin/rsync", 0, {"rsync", "-a"});
    p.add(40, 1, "/usr/bin/bash", 0, {"bash", "/opt/job.sh"}).add(41, 40, "/usr/bin/sleep", 0, {"sleep", "60"});
    // A compositor started from a console login is the system's; what it starts are commands of their own.
    p.add(50, 1, "/usr/bin/login", 0, {"login", "--", "alice"}).add(51, 50, "/usr/bin/bash", 0, {"-bash"});
    p.add(52, 51, "/usr/bin/sway", 0, {"sway"}).add(53, 52, "/usr/bin/Xwayland", 0, {"Xwayland", ":0"});
    // Firefox is started by the compositor and not by a shell, yet it has to be a command too. Its
    // detail names sway, the process it was started from, rather than the login further up.
    p.add(54, 52, "/usr/bin/firefox", 0, {"firefox"});
    auto a = p.attributor();

    const std::vector<ExpectedOwner> table{
        {10, "proc:sshd", "sshd", OwnerKind::system, std::nullopt},
        {11, "proc:sshd", "sshd", OwnerKind::system, std::nullopt},
        {12, "cmd:12", "bash", OwnerKind::command, "in sshd"},
        {13, "cmd:13", "make build", OwnerKind::command, "in sshd"},
        {14, "cmd:13", "make build", OwnerKind::command, "in sshd"},
        {20, "cmd:20", "bash", OwnerKind::command, "in bash"},
        {21, "cmd:21", "cargo test", OwnerKind::command, "in bash"},
        {22, "cmd:20", "bash", OwnerKind::command, "in bash"},
        {23, "cmd:23", "python3.11 pytest", OwnerKind::command, "in bash"},
        {31, "proc:cron", "cron", OwnerKind::system, std::nullopt},
        {32, "proc:cron", "cron", OwnerKind::system, std::nullopt},
        {40, "proc:job.sh", "job.sh", OwnerKind::other, std::nullopt},
        {41, "proc:job.sh", "job.sh", OwnerKind::other, std::nullopt},
        {50, "proc:login", "login", OwnerKind::other, std::nullopt},
        {51, "cmd:51", "bash", OwnerKind::command, "in login"},
        {52, "proc:sway", "sway", OwnerKind::system, std::nullopt},
        {53, "proc:Xwayland", "Xwayland", OwnerKind::system, std::nullopt},
        {54, "cmd:54", "firefox", OwnerKind::command, "in sway"},
    };
    expectOwners(*a, table);
    for (const auto& e : table) {
        const auto o = a->owner(e.pid);
        if (o.kind == OwnerKind::command) {
            // For a command, the number in the id and rootPid must be the same process. substr(4)
            // drops "cmd:", so the row of 14, with "cmd:13", expects rootPid 13 and not its own
            // pid.
            EXPECT_EQ(o.rootPid, std::stoi(o.id.substr(4))) << e.pid;
        }
    }
}

// An interpreter shared by many scripts never merges them: each is named by its script.
TEST(Attributor, ScriptsAreNamedByTheirScript) {
    Pass p;
    p.add(10, 1, "/usr/bin/python3.11", 0, {"/usr/bin/python3", "/usr/bin/unattended-upgrade", "--download-only"});
    // "-u" is an option without a value, so the script is the argument after it, and its file name
    // becomes the id.
    p.add(11, 1, "/usr/bin/python3.11", 0, {"/usr/bin/python3", "-u", "/opt/bot/run.py"});
    // With "-c" the next argument is code and not a file, so there is no script to name and the
    // interpreter's name stays. "-e" for perl works the same way below.
    p.add(12, 1, "/usr/bin/python3.11", 0, {"python3", "-c", "import x"});
    // The module takes the place of a script and keeps its full dotted name.
    p.add(13, 1, "/usr/bin/python3.11", 0, {"python3", "-m", "http.server"});
    p.add(14, 1, "/usr/bin/perl5.36", 0, {"perl", "-e", "1"});
    p.add(15, 1, "/usr/local/bin/node");
    auto a = p.attributor();
    EXPECT_EQ(a->owner(10).id, "proc:unattended-upgrade");
    EXPECT_EQ(a->owner(11).id, "proc:run.py");
    EXPECT_EQ(a->owner(12).id, "proc:python3.11");
    EXPECT_EQ(a->owner(13).id, "proc:http.server");
    EXPECT_EQ(a->owner(14).id, "proc:perl5.36");
    EXPECT_EQ(a->owner(15).id, "proc:node");   // no arguments to read: the interpreter
    EXPECT_EQ(a->owner(15).detail, "Node.js");
}

TEST(Attributor, CommandNames) {
    struct Case {
        const char* path;
        std::vector<std::string> args;
        const char* name;
    };
    // A plain word joins the name if it is shorter than 24 characters, counted as characters and
    // not bytes: 23 letters of two bytes each, 46 bytes, still fit. An option is passed over, and
    // a path such as "./x" is left out unless the program is an interpreter, which shows its
    // script's file name. In the env case the executable is env, but args[0] names Python, so the
    // script is shown.
    const std::vector<Case> cases{
        {"/usr/local/bin/node", {"node", "--inspect", "/srv/app/index.js"}, "node index.js"},
        {"/usr/bin/make", {"make", "-j8", "build"}, "make build"},
        {"/usr/bin/tool", {"tool", "abcdefghijklmnopqrstuvw"}, "tool abcdefghijklmnopqrstuvw"},  // 23 characters
        {"/usr/bin/tool", {"tool", "abcdefghijklmnopqrstuvwx"}, "tool"},                         // 24 characters
        {"/usr/bin/tool", {"tool", "ééééééééééééééééééééééé"}, "tool ééééééééééééééééééééééé"},   // 23, 46 bytes
        {"/usr/bin/git", {"git", "./x"}, "git"},
        {"/usr/bin/git", {"git"}, "git"},
        {"/usr/bin/git", {}, "git"},
        {"/usr/bin/ruby", {"ruby", "-w", "-v"}, "ruby"},
        {"/usr/bin/env", {"/usr/bin/python3", "/x/y/script.py"}, "env script.py"},  // interpreter by args[0]
        {"/usr/bin/cat", {"cat", "-n"}, "cat"},
    };
    int32_t pid = 900;
    for (const auto& c : cases) {
        // A new Pass for each case, so no arguments or owners are carried over from the one
        // before. The shell above the process makes it the command under test, and Terminal
        // supplies the detail.
        Pass p;
        p.add(100, 1, "/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal");
        p.add(101, 100, "/bin/zsh");
        p.add(pid, 101, c.path, 0, c.args);
        if (c.args.empty()) p.platform.processesFake.argumentLists.erase(pid);
        p.responsible(pid, 100);
        const auto o = p.owner(pid);
        EXPECT_EQ(o.name, c.name) << c.path;
        EXPECT_EQ(o.detail, "in Terminal");
        ++pid;
    }
}

TEST(Attributor, SystemAndEncyclopediaRules) {
    Pass p;
    p.add(1000, 1, "/System/Library/Frameworks/CoreServices.framework/Versions/A/Support/mds_stores");
    // This name is not listed in the entry; it matches through the prefix "mdworker". The owner is
    // shared with mds_stores, while the detail still shows which executable it is.
    p.add(1001, 1, "/System/Library/Frameworks/CoreServices.framework/Versions/A/Support/mdworker_shared");
    p.add(1002, 1, "/Users/tester/bin/mds");                // same entry outside the system folders
    p.add(1003, 1, "/usr/local/bin/node");
    p.add(1004, 1, "/bin/ksh");                             // "/bin/" is not a system folder
    p.add(1005, 1, "/usr/sbin/cfprefsd");
    auto a = p.attributor();
    const auto spotlight = a->owner(1000);
    EXPECT_EQ(spotlight.id, "kb:Spotlight indexing");
    EXPECT_EQ(spotlight.name, "Spotlight indexing");
    EXPECT_EQ(spotlight.kind, OwnerKind::system);
    EXPECT_EQ(spotlight.detail, "mds_stores");
    EXPECT_EQ(a->owner(1001).id, "kb:Spotlight indexing");
    EXPECT_EQ(a->owner(1001).detail, "mdworker_shared");
    // The kind follows from where the program lies. The entry's category "System" does not make a
    // program in a person's own folder the system's.
    EXPECT_EQ(a->owner(1002).kind, OwnerKind::other);
    const auto node = a->owner(1003);
    EXPECT_EQ(node.id, "proc:node");  // group false keeps executables apart
    EXPECT_EQ(node.detail, "Node.js");
    EXPECT_EQ(node.kind, OwnerKind::other);
    const auto ksh = a->owner(1004);
    EXPECT_EQ(ksh.id, "proc:ksh");
    EXPECT_EQ(ksh.kind, OwnerKind::other);
    EXPECT_FALSE(ksh.detail);
    // There is no entry for this name, so the folder alone makes it the system's.
    EXPECT_EQ(a->owner(1005).kind, OwnerKind::system);
}

TEST(Attributor, ParentLoopsEnd) {
    // A table read while pids were reused can hold a loop; without a responsible lookup rule 6.1 follows parents.
    Pass p;
    p.add(10, 11, "/usr/bin/a").add(11, 12, "/usr/bin/b").add(12, 10, "/usr/bin/c");
    p.add(13, 13, "/usr/bin/self");
    auto a = p.attributor();
    // The walk stops before a pid it has already listed: 10, 11 and 12, but not 10 again.
    EXPECT_EQ(a->ancestors(10).size(), 3u);
    const auto o10 = a->owner(10);
    EXPECT_EQ(o10.id, "proc:c");  // 10 -> 11 -> 12, whose parent 10 is being worked out: 12 goes on with rule 7
    // These repeat what was settled while 10 was being answered. Asked first, they could end
    // elsewhere, as the second attributor shows.
    EXPECT_EQ(a->owner(11).id, "proc:c");
    EXPECT_EQ(a->owner(12).id, "proc:c");
    EXPECT_EQ(a->owner(13).id, "proc:self");
    // The three processes of the loop share one owner, and the process that is its own parent has
    // the other.
    EXPECT_EQ(a->group().size(), 2u);

    // Asked in another order, the loop is cut at another place but still ends.
    auto b = p.attributor();
    // From 12 the walk goes to 10 and then 11, whose parent 12 is still being worked out. 11
    // therefore falls back to its own name, b, and the others take it.
    EXPECT_EQ(b->owner(12).id, "proc:b");
}

TEST(Attributor, AncestorsStopAtLaunchdAndUnknownParents) {
    Pass p;
    p.add(1, 0, "/sbin/launchd").add(20, 1, "/a").add(21, 20, "/b").add(22, 99, "/c");
    auto a = p.attributor();
    const auto chain = a->ancestors(21);
    // The process itself comes first, then its parents. Launchd is in the table but is left out of
    // the chain. An assertion that ends the test is needed here, as the elements are read next.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].pid, 21);
    EXPECT_EQ(chain[1].pid, 20);
    // Parent 99 is not in the table, so the chain ends at the process itself. A pid that is itself
    // missing gives an empty chain, and launchd is listed when it is the one asked about.
    EXPECT_EQ(a->ancestors(22).size(), 1u);
    EXPECT_TRUE(a->ancestors(5).empty());
    EXPECT_EQ(a->ancestors(1).size(), 1u);
}

TEST(Attributor, GroupingOrdersProcessesAndOwnersByCores) {
    Pass p;
    const std::string app = "/Applications/Zed.app/Contents/MacOS/";
    p.add(1, 0, "/sbin/launchd", 0.01);
    p.add(30, 1, app + "zed", 0.2).add(31, 30, app + "helper", 0.9).add(32, 30, app + "other", 0.2);
    p.add(40, 1, "/usr/bin/mds", 0.5);
    p.add(41, 1, "/usr/bin/mds_stores", 0.1);
    // The group's sum becomes 0.5 + 0.1 + 0.9 = 1.5 and passes Zed's 0.2 + 0.9 + 0.2 = 1.3;
    // without the unseen part it would be 0.6 and come second. Within the group, 40 with 0.5 stays
    // ahead of 41 with 0.1.
    p.procs[41].unseenCores = 0.9;  // unseen CPU counts for the owner, not for the order within it
    p.add(50, 1, "/usr/bin/idle", 0);
    auto groups = p.attributor()->group();
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].id(), "kb:Spotlight indexing");
    EXPECT_DOUBLE_EQ(groups[0].cores(), 1.5);
    ASSERT_EQ(groups[0].processes.size(), 2u);
    EXPECT_EQ(groups[0].processes[0].pid(), 40);
    EXPECT_EQ(groups[1].id(), "app:Zed");
    ASSERT_EQ(groups[1].processes.size(), 3u);
    EXPECT_EQ(groups[1].processes[0].pid(), 31);
    EXPECT_EQ(groups[1].processes[1].pid(), 30);  // equal cores keep the visiting order
    EXPECT_EQ(groups[1].processes[2].pid(), 32);
    size_t total = 0;
    for (const auto& g : groups) {
        EXPECT_FALSE(g.processes.empty());
        total += g.processes.size();
    }
    // A dropped process would make the total smaller than the table, and one counted under two
    // owners would make it larger.
    EXPECT_EQ(total, p.procs.size());
}

TEST(Attributor, ShippedEncyclopediaNamesALinuxMachine) {
    Pass p;
    p.add(1, 0, "/usr/lib/systemd/systemd").add(2, 0, "[kthreadd]").add(40, 2, "[kworker]").add(41, 2, "[ksoftirqd]");
    // This flag, and not the brackets in the name, is what makes a process a kernel thread. 500
    // and 501 below go without it.
    for (int32_t pid : {2, 40, 41}) p.procs[pid].record.kernelThread = true;
    p.add(300, 1, "/usr/sbin/sshd").add(301, 1, "/usr/bin/pipewire");
    // Programs that took a kernel thread's form of name (a process table shows another user's by its name).
    p.add(500, 1, "[notclosed").add(501, 1, "/home/tester/[kworker]");
    // No encyclopedia is set, so the attributor uses its default one. The titles expected here,
    // such as "Sound server", are not in the test's own text.
    Attributor::Services s;
    s.simulators = &p.simulators;
    s.home = "/home/tester";
    Attributor a(p.procs, p.sessions, p.platform, s);
    for (int32_t pid : {2, 40, 41}) EXPECT_EQ(a.owner(pid).id, "kb:Linux kernel threads") << pid;
    EXPECT_EQ(a.owner(2).kind, OwnerKind::system);
    // The form of the name must not earn the kernel's title: both processes keep an owner under
    // their own name, of kind other.
    EXPECT_EQ(a.owner(500).id, "proc:[notclosed");
    EXPECT_EQ(a.owner(500).kind, OwnerKind::other);
    EXPECT_EQ(a.owner(500).detail, std::nullopt);
    EXPECT_EQ(a.owner(501).id, "proc:[kworker]");
    EXPECT_EQ(a.owner(501).kind, OwnerKind::other);
    EXPECT_EQ(a.owner(1).id, "kb:systemd (service manager)");
    EXPECT_EQ(a.owner(300).id, "kb:SSH");
    EXPECT_EQ(a.owner(300).kind, OwnerKind::system);
    EXPECT_EQ(a.owner(301).id, "kb:Sound server");

    // The names a Linux machine's explanations need: its compiler drivers, terminals, desktop and sandboxes.
    const std::vector<std::pair<std::string, std::string>> titles{
        {"cc1", "C and C++ compiler"},
        {"cc1plus", "C and C++ compiler"},
        {"x86_64-linux-gnu-g++-12", "C and C++ compiler"},
        {"x86_64-linux-gnu-gcc-13", "C and C++ compiler"},
        {"aarch64-linux-gnu-g++-14", "C and C++ compiler"},
        {"g++-12", "C and C++ compiler"},
        {"collect2", "Linker"},
        {"x86_64-linux-gnu-ld.bfd", "Linker"},
        {"ccache", "Build tool"},
        {"kgx", "Terminal app"},
        {"gnome-terminal-server", "Terminal app"},
        {"terminator", "Terminal app"},
        {"Xwayland", "X display server"},
        {"gnome-session-binary", "Desktop session"},
        {"gdm-session-worker", "Login manager"},
        {"bwrap", "Flatpak app sandbox"},
        {"chrome", "Google Chrome"},
        {"unattended-upgrade", "Package updates"},
    };
    // Names with a target in front or a version behind, such as "x86_64-linux-gnu-g++-12" and
    // "g++-12", must lead to the same title as the plain compiler, so a new version needs no entry
    // of its own here.
    for (const auto& [name, title] : titles) {
        const auto* entry = Encyclopedia::shared().entry(name);
        // Ends the test at the first name without an entry, because the title is read through the
        // pointer on the next line.
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->title, title) << name;
    }
}

}  // namespace attributorTests
