#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "Core/Measurement/DarwinProc.h"
#include "Core/Measurement/Inspector.h"
#include "Core/Support/Text.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace inspectorTests {

using namespace kestrovane;
using namespace kestrovane::testing;
namespace fs = std::filesystem;

namespace {

using Texts = std::vector<std::string>;

std::vector<std::string_view> body(const std::string& listing) {
    auto lines = splitNonEmpty(listing, '\n');
    lines.erase(lines.begin());
    return lines;
}

std::string plist(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>" +
           entries + "</dict></plist>\n";
}
std::string key(const std::string& k, const std::string& text) {
    return "<key>" + k + "</key><string>" + text + "</string>";
}
std::string arguments(const Texts& list) {
    std::string s = "<key>ProgramArguments</key><array>";
    for (const auto& a : list) s += "<string>" + a + "</string>";
    return s + "</array>";
}

}  // namespace

TEST(Inspector, NetworkInTheListingLayout) {
    const auto net = Inspector::network(body(readText(fixturesDir() / "inspector/lsof-macos.txt")));
    // The port listened on over IPv4 and IPv6 once; three connections to one remote first, with their count.
    EXPECT_EQ(net.listening, (Texts{":8080"}));
    EXPECT_EQ(net.connections, (Texts{"10.0.0.9:443 \u00d73", "17.253.144.10:443", "*:5353"}));
}

TEST(Inspector, NetworkInLinuxListings) {
    // Linux's lsof: the same port over IPv4 and IPv6 both as "*", bracketed IPv6 endpoints, a deleted file
    // whose name has spaces and parentheses, sockets it cannot name ("protocol: TCP"), UDP lines that end in a
    // space.
    const auto net = Inspector::network(body(readText(fixturesDir() / "inspector/lsof-linux.txt")));
    EXPECT_EQ(net.listening, (Texts{":48080"}));
    EXPECT_EQ(net.connections, (Texts{"127.0.0.1:48080", "127.0.0.1:59558", "[::1]:48080", "[::1]:55212", "*:45353",
                                      "[::1]:45354"}));
}

TEST(Inspector, NetworkLines) {
    struct Case {
        std::vector<std::string_view> lines;
        Texts listening;
        Texts connections;
    };
    const std::vector<Case> cases{
        // "TCP" only inside a longer field, or as the last field: skipped.
        {{"x 1 u 3u IPv4 0x1 0t0 TCPX a->b"}, {}, {}},
        {{"x 1 u 3u sock 0,8 0t0 5 protocol: TCP"}, {}, {}},
        {{"x 1 u 3r REG 1,2 10 7 /tmp/notes"}, {}, {}},
        // A listening name without a colon is skipped.
        {{"x 1 u 3u IPv4 0x1 0t0 TCP nowhere (LISTEN)"}, {}, {}},
        // The first field that is exactly TCP or UDP decides; a name without an arrow counts as it is.
        {{"x 1 u 3u IPv4 0x1 0t0 UDP *:5353"}, {}, {"*:5353"}},
        {{"x 1 u 3u IPv4 0x1 0t0 UDP TCP 1.2.3.4:5"}, {}, {"TCP"}},
        // Dashes are removed from the remote; an arrow with nothing after it leaves the piece before it.
        {{"x 1 u 3u IPv4 0x1 0t0 TCP 1.2.3.4:5->host-a:6"}, {}, {"hosta:6"}},
        {{"x 1 u 3u IPv4 0x1 0t0 TCP 1.2.3.4:5->"}, {}, {"1.2.3.4:5"}},
        {{"x 1 u 3u IPv4 0x1 0t0 TCP >>>"}, {}, {""}},
        // Two ports keep the order they came in; the same remote twice gets its count.
        {{"a 1 u 3u IPv4 0x1 0t0 TCP *:9 (LISTEN)", "a 1 u 4u IPv6 0x1 0t0 TCP [fe80::1%en0]:22 (LISTEN)",
          "a 1 u 5u IPv4 0x1 0t0 TCP 1:1->2:2", "a 1 u 6u IPv4 0x1 0t0 TCP 3:3->2:2"},
         {":9", ":22"},
         {"2:2 \u00d72"}},
        // A file whose name holds " TCP " or " UDP " is no network row, listening or not: its TYPE column is no
        // IPv4 or IPv6.
        {{"x 1 u 3r REG 1,2 10 7 /tmp/a TCP 1.2.3.4:5->6.7.8.9:10"}, {}, {}},
        {{"x 1 u 3r REG 1,2 10 7 /tmp/notes UDP *:53 (LISTEN)"}, {}, {}},
        {{"x 1 u cwd DIR 1,2 10 7 /srv/IPv4 TCP b"}, {}, {}},
        {{"x 1 u 3u unix 0x1 0t0 TCP ->0x2"}, {}, {}},
        // Too few fields before the protocol to hold a TYPE column.
        {{"IPv4 0x1 TCP 1.2.3.4:5"}, {}, {}},
        // A command name with spaces shifts the columns, not the TYPE column's place before the protocol.
        {{"Google Chrome 1 u 3u IPv6 0x1 0t0 TCP [::1]:5->[::1]:6"}, {}, {"[::1]:6"}},
    };
    for (const auto& c : cases) {
        const auto net = Inspector::network(c.lines);
        EXPECT_EQ(net.listening, c.listening) << c.lines.front();
        EXPECT_EQ(net.connections, c.connections) << c.lines.front();
    }
}

TEST(Inspector, OpenFilesCountTheListingBelowItsHeader) {
    struct Case {
        std::string listing;
        std::optional<int64_t> openFiles;
    };
    std::string forty = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n";
    for (int i = 0; i < 40; ++i) forty += "demo 4242 alice " + std::to_string(i) + "u IPv4 0x1 0t0 TCP *:" + std::to_string(9000 + i) + " (LISTEN)\n";
    const std::vector<Case> cases{
        {"", std::nullopt},
        {"COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n", std::nullopt},
        {"\n\nCOMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n\n", std::nullopt},
        {forty, 40},
        {readText(fixturesDir() / "inspector/lsof-linux.txt"), 22},
    };
    for (const auto& c : cases) {
        FakePlatform platform;
        platform.toolsFake.script("/usr/sbin/lsof", c.listing);
        const auto d = Inspector::details(4242, "/opt/demo", platform);
        EXPECT_EQ(d.openFiles, c.openFiles) << c.listing.substr(0, 80);
        if (!c.openFiles) {
            EXPECT_TRUE(d.listening.empty());
            EXPECT_TRUE(d.connections.empty());
        }
    }
}

TEST(Inspector, DetailsFromThePlatform) {
    FakePlatform platform;
    platform.processesFake.argumentLists[4242] = {"/opt/demo", "--serve"};
    platform.processesFake.workingDirectories[4242] = "/Users/alice/work";
    DarwinProc::Usage usage;
    usage.threads = 7;
    usage.diskRead = 100;
    usage.diskWritten = 200;
    usage.footprint = 300;
    usage.peakFootprint = 400;
    usage.qosSeconds = std::map<std::string, double>{
        {"Background", 0.05}, {"Default", 6.0}, {"Maintenance", 0.0}, {"User interactive", 3.95}};
    platform.processesFake.usages[4242] = usage;
    platform.toolsFake.script("/usr/sbin/lsof", readText(fixturesDir() / "inspector/lsof-macos.txt"));

    const auto d = Inspector::details(4242, "/opt/demo", platform);
    EXPECT_EQ(d.arguments, (Texts{"/opt/demo", "--serve"}));
    EXPECT_EQ(d.workingDirectory, "/Users/alice/work");
    EXPECT_EQ(d.threads, 7);
    EXPECT_EQ(d.diskRead, 100u);
    EXPECT_EQ(d.diskWritten, 200u);
    EXPECT_EQ(d.footprint, 300u);
    EXPECT_EQ(d.peakFootprint, 400u);
    // Shares of the whole, largest first; a class under 1% is left out.
    ASSERT_EQ(d.qos.size(), 2u);
    EXPECT_EQ(d.qos[0].first, "Default");
    EXPECT_NEAR(d.qos[0].second, 0.6, 1e-12);
    EXPECT_EQ(d.qos[1].first, "User interactive");
    EXPECT_NEAR(d.qos[1].second, 0.395, 1e-12);
    EXPECT_EQ(d.openFiles, 14);
    EXPECT_EQ(d.listening, (Texts{":8080"}));
    EXPECT_EQ(d.connections.front(), "10.0.0.9:443 \u00d73");
    // Nothing signs, no bundle, no job.
    EXPECT_FALSE(d.signer);
    EXPECT_FALSE(d.signedByApple);
    EXPECT_FALSE(d.bundleIdentifier);
    EXPECT_FALSE(d.launchdLabel);

    // The listing is asked for as the system's lsof prints it, standard output only, within 8 s.
    const auto& calls = platform.toolsFake.calls;
    const auto lsof = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.path == "/usr/sbin/lsof"; });
    ASSERT_NE(lsof, calls.end());
    EXPECT_EQ(lsof->arguments, (Texts{"-nP", "-p", "4242"}));
    EXPECT_EQ(lsof->capture, ToolRun::Capture::standardOutput);
    EXPECT_EQ(lsof->timeout, 8.0);
}

TEST(Inspector, UsageEdges) {
    FakePlatform platform;
    DarwinProc::Usage idle;
    idle.qosSeconds = std::map<std::string, double>{{"Default", 0.0}, {"Utility", 0.0}};
    platform.processesFake.usages[1] = idle;
    const auto zero = Inspector::details(1, "/opt/demo", platform);
    EXPECT_TRUE(zero.qos.empty());
    EXPECT_EQ(zero.footprint, 0u);  // read, and zero

    // A process the kernel does not answer for: every piece empty, nothing thrown.
    const auto gone = Inspector::details(4242, "/opt/demo", platform);
    EXPECT_EQ(gone, ProcessDetails{});
}

TEST(Inspector, NoPidBelowOneReachesAProgram) {
    FakePlatform platform;
    platform.toolsFake.script("/usr/sbin/lsof", readText(fixturesDir() / "inspector/lsof-macos.txt"));
    platform.toolsFake.script("/bin/launchctl", readText(fixturesDir() / "inspector/launchctl-list.txt"));
    for (int32_t pid : {0, -1, INT32_MIN}) EXPECT_EQ(Inspector::details(pid, "/opt/demo", platform), ProcessDetails{});
    EXPECT_TRUE(platform.toolsFake.calls.empty());
}

TEST(Inspector, LaunchctlRows) {
    const std::string listing = readText(fixturesDir() / "inspector/launchctl-list.txt");
    // Rows of 2 or 4 fields, a dash or another number never match; the first row of three fields with the pid
    // does.
    EXPECT_EQ(Inspector::launchctlLabel(listing, 4242), "com.example.demo");
    EXPECT_EQ(Inspector::launchctlLabel(listing, 424), "com.example.two-fields-follow");
    EXPECT_EQ(Inspector::launchctlLabel(listing, 42420), "com.example.another-number");
    EXPECT_FALSE(Inspector::launchctlLabel(listing, 42));
    EXPECT_FALSE(Inspector::launchctlLabel(listing, -1));
    // The header row is never read as a job, and empty fields are dropped.
    EXPECT_FALSE(Inspector::launchctlLabel("7\t0\tcom.example.header\n", 7));
    EXPECT_EQ(Inspector::launchctlLabel("PID\tStatus\tLabel\n\n7\t\t0\t\tcom.example.x\n", 7), "com.example.x");
    EXPECT_FALSE(Inspector::launchctlLabel("", 7));

    // Through the details: a label and no property-list path; the job list is read within 15 s.
    FakePlatform platform;
    platform.toolsFake.script("/bin/launchctl", listing);
    TempDir dir;
    dir.write("LaunchAgents/demo.plist", plist(key("Label", "com.example.file") + key("Program", "/opt/demo")));
    platform.environmentFake.jobFolders = {(dir.path() / "LaunchAgents").string()};
    const auto d = Inspector::details(4242, "/opt/demo", platform);
    EXPECT_EQ(d.launchdLabel, "com.example.demo");
    EXPECT_FALSE(d.launchdPlist);
    const auto& calls = platform.toolsFake.calls;
    const auto launchctl = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.path == "/bin/launchctl"; });
    ASSERT_NE(launchctl, calls.end());
    EXPECT_EQ(launchctl->arguments, (Texts{"list"}));
    EXPECT_EQ(launchctl->timeout, 15.0);
}

TEST(Inspector, JobFilesAreScannedInFolderOrder) {
    TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path agents = dir.path() / "Library/LaunchAgents";
    const fs::path daemons = dir.path() / "Library/LaunchDaemons";
    // In the home folder's agents nothing matches: "Program" wins over "ProgramArguments", an empty list and a
    // list with a number in it are no program, other file names and broken or non-regular files are passed over.
    dir.write("home/Library/LaunchAgents/both.plist",
              plist(key("Label", "both") + key("Program", "/opt/other") + arguments({"/opt/demo"})));
    dir.write("home/Library/LaunchAgents/empty.plist", plist(key("Label", "empty") + arguments({})));
    dir.write("home/Library/LaunchAgents/mixed.plist",
              plist(key("Label", "mixed") +
                    "<key>ProgramArguments</key><array><string>/opt/demo</string><integer>5</integer></array>"));
    dir.write("home/Library/LaunchAgents/demo.txt", plist(key("Label", "text") + key("Program", "/opt/demo")));
    dir.write("home/Library/LaunchAgents/broken.plist", "<plist><dict><key>Program</key>");
    dir.write("home/Library/LaunchAgents/slash.plist", plist(key("Label", "slash") + key("Program", "/opt/demo/")));
    ASSERT_EQ(::mkfifo((home / "Library/LaunchAgents/pipe.plist").c_str(), 0600), 0);
    // The first match: no label, but its file.
    dir.write("Library/LaunchAgents/nolabel.plist", plist(arguments({"/opt/demo", "--flag"})));
    dir.write("Library/LaunchDaemons/later.plist", plist(key("Label", "later") + key("Program", "/opt/demo")));

    FakePlatform platform;
    platform.environmentFake.home = home.string();
    platform.environmentFake.jobFolders = {"~/Library/LaunchAgents", (dir.path() / "missing").string(), agents.string(),
                                           daemons.string()};
    auto d = Inspector::details(4242, "/opt/demo", platform);
    EXPECT_FALSE(d.launchdLabel);
    EXPECT_EQ(d.launchdPlist, (agents / "nolabel.plist").string());

    // Without the second folder the third gives its label.
    platform.environmentFake.jobFolders = {"~/Library/LaunchAgents", daemons.string()};
    d = Inspector::details(4242, "/opt/demo", platform);
    EXPECT_EQ(d.launchdLabel, "later");
    EXPECT_EQ(d.launchdPlist, (daemons / "later.plist").string());

    // "Program" alone matches; without a home folder the "~" folder is passed over.
    EXPECT_EQ(Inspector::details(4242, "/opt/other", platform).launchdLabel, "both");
    platform.environmentFake.home.reset();
    EXPECT_FALSE(Inspector::details(4242, "/opt/other", platform).launchdLabel);
}

TEST(Inspector, Signing) {
    struct Case {
        std::optional<StaticCodeReading> reading;
        Inspector::Signing expected;
    };
    const auto info = [](std::vector<std::optional<std::string>> summaries, std::optional<std::string> team,
                         bool identifier, bool anchored) {
        return StaticCodeReading{SigningInformation{std::move(summaries), std::move(team), identifier, anchored}};
    };
    const std::vector<Case> cases{
        {std::nullopt, {std::nullopt, false}},
        {StaticCodeReading{}, {"Unsigned", false}},
        {info({}, std::nullopt, false, false), {"Unsigned", false}},
        {info({}, std::nullopt, true, false), {"Ad-hoc signed (not from an identified developer)", false}},
        {info({"Software Signing"}, std::nullopt, true, true), {"Apple (part of macOS)", true}},
        {info({"Developer ID Application: Example Ltd (AB12CD34EF)", "Developer ID CA"}, "AB12CD34EF", true, false),
         {"Developer ID Application: Example Ltd (AB12CD34EF) \u2014 team AB12CD34EF", false}},
        {info({std::nullopt}, std::nullopt, true, false), {"Unknown", false}},
        // Without certificates the anchor is never consulted.
        {info({}, std::nullopt, false, true), {"Unsigned", false}},
    };
    for (const auto& c : cases) {
        FakePlatform platform;
        if (c.reading) platform.codeSigningFake.readings["/opt/demo"] = *c.reading;
        EXPECT_EQ(Inspector::signing("/opt/demo", platform), c.expected) << c.expected.signer.value_or("(none)");
    }
    FakePlatform platform;
    platform.codeSigningFake.readings["/opt/demo"] = info({"Software Signing"}, std::nullopt, true, true);
    const auto d = Inspector::details(4242, "/opt/demo", platform);
    EXPECT_EQ(d.signer, "Apple (part of macOS)");
    EXPECT_TRUE(d.signedByApple);
}

TEST(Inspector, TheEnclosingApplicationBundle) {
    TempDir dir;
    dir.write("Apps/Demo.app/Contents/Info.plist",
              plist(key("CFBundleIdentifier", "com.example.demo") + key("CFBundleShortVersionString", "2.1")));
    dir.write("Apps/Demo.app/Contents/Helpers/Helper.app/Contents/Info.plist",
              plist(key("CFBundleIdentifier", "com.example.helper") + key("CFBundleShortVersionString", "9")));
    dir.write("Apps/Odd.app/Contents/Info.plist",
              plist(key("CFBundleIdentifier", "com.example.odd") + "<key>CFBundleShortVersionString</key><real>2.5</real>"));
    FakePlatform platform;
    const std::string apps = (dir.path() / "Apps").string();

    auto d = Inspector::details(4242, apps + "/Demo.app/Contents/MacOS/Demo", platform);
    EXPECT_EQ(d.bundleIdentifier, "com.example.demo");
    EXPECT_EQ(d.bundleVersion, "2.1");
    // A helper inside the bundle belongs to the outermost one.
    d = Inspector::details(4242, apps + "/Demo.app/Contents/Helpers/Helper.app/Contents/MacOS/Helper", platform);
    EXPECT_EQ(d.bundleIdentifier, "com.example.demo");
    // A value that is no text is left out.
    d = Inspector::details(4242, apps + "/Odd.app/Contents/MacOS/Odd", platform);
    EXPECT_EQ(d.bundleIdentifier, "com.example.odd");
    EXPECT_FALSE(d.bundleVersion);
    // No bundle around the path, or one without an information file.
    for (const std::string& path : {apps + "/demo", apps + "/Gone.app/Contents/MacOS/Gone"}) {
        d = Inspector::details(4242, path, platform);
        EXPECT_FALSE(d.bundleIdentifier);
        EXPECT_FALSE(d.bundleVersion);
    }
}

namespace {

// A child of this test that holds files, sockets and threads of its own. It reports its listening port, then
// on request opens a file and connects to itself twice, and reports again.
class InspectedChild {
public:
    explicit InspectedChild(const fs::path& folder) {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            run(folder, up[1], down[0]);
        }
        ::close(up[1]);
        ::close(down[0]);
        reports_ = up[0];
        requests_ = down[1];
        if (pid_ > 0 && ::read(reports_, &port_, sizeof port_) != sizeof port_) port_ = 0;
    }
    ~InspectedChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(reports_);
        ::close(requests_);
    }
    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    bool openMore() {
        const char go = 'o';
        char done = 0;
        return ::write(requests_, &go, 1) == 1 && ::read(reports_, &done, 1) == 1 && done == 'k';
    }

private:
    [[noreturn]] static void run(const fs::path& folder, int up, int down) {
        if (::chdir(folder.c_str()) != 0) ::_exit(1);
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            ::_exit(2);
        for (int i = 0; i < 3; ++i) std::thread([] { for (;;) ::pause(); }).detach();
        const uint16_t port = ntohs(addr.sin_port);
        if (::write(up, &port, sizeof port) != sizeof port) ::_exit(3);
        char request = 0;
        if (::read(down, &request, 1) != 1) ::_exit(4);
        if (::open("held.txt", O_CREAT | O_RDWR | O_CLOEXEC, 0600) < 0) ::_exit(5);
        for (int i = 0; i < 2; ++i) {
            const int out = ::socket(AF_INET, SOCK_STREAM, 0);
            if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(6);
            if (::accept(listener, nullptr, nullptr) < 0) ::_exit(7);
        }
        const char done = 'k';
        if (::write(up, &done, 1) != 1) ::_exit(8);
        for (;;) ::pause();
    }

    pid_t pid_ = -1;
    uint16_t port_ = 0;
    int reports_ = -1;
    int requests_ = -1;
};

}  // namespace

TEST(InspectorLive, AChildProcessThroughTheRealLsof) {
    LinuxPlatform platform;
    if (!platform.tools().locate(Inspector::lsofPath)) GTEST_SKIP() << "lsof is not installed (scripts/install-deps)";
    TempDir dir;
    const fs::path folder = fs::canonical(dir.path());
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    InspectedChild child(folder);
    ASSERT_GT(child.pid(), 0);
    ASSERT_NE(child.port(), 0);
    const std::string port = ":" + std::to_string(child.port());

    const auto before = Inspector::details(child.pid(), self, platform);
    // Forked from this test: the same arguments as this program.
    ASSERT_TRUE(before.arguments);
    EXPECT_EQ(before.arguments, DarwinProc::arguments(static_cast<int32_t>(::getpid()), platform));
    EXPECT_EQ(before.workingDirectory, folder.string());
    EXPECT_EQ(before.threads, 4);
    EXPECT_EQ(before.listening, (Texts{port}));
    EXPECT_TRUE(before.connections.empty());
    ASSERT_TRUE(before.openFiles);
    // Linux signs nothing and has no launch jobs; the job list and the sampler are not installed here.
    EXPECT_FALSE(before.signer);
    EXPECT_FALSE(before.launchdLabel);
    EXPECT_FALSE(before.bundleIdentifier);
    EXPECT_FALSE(platform.tools().locate(Inspector::launchctlPath));
    EXPECT_FALSE(platform.tools().locate(Inspector::samplePath));
    EXPECT_FALSE(Inspector::sampleStacks(child.pid(), "demo", 1, platform));

    // One more file and two connections to itself: five more entries, one remote twice.
    ASSERT_TRUE(child.openMore());
    const auto after = Inspector::details(child.pid(), self, platform);
    ASSERT_TRUE(after.openFiles);
    EXPECT_EQ(*after.openFiles, *before.openFiles + 5);
    EXPECT_EQ(after.listening, (Texts{port}));
    ASSERT_EQ(after.connections.size(), 3u);
    EXPECT_EQ(after.connections.front(), "127.0.0.1" + port + " \u00d72");
}

TEST(InspectorLive, AProcessThatIsGone) {
    LinuxPlatform platform;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const auto d = Inspector::details(child, "/opt/demo", platform);
    EXPECT_FALSE(d.arguments);
    EXPECT_FALSE(d.threads);
    EXPECT_FALSE(d.openFiles);
    EXPECT_TRUE(d.listening.empty());
}

}  // namespace inspectorTests
