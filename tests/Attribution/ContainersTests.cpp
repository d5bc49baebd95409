/*
 * Checks how container usage is gathered: from finding the Docker client and its engine socket,
 * through parsing the client's text output, to the finished list with images and projects. The
 * parser tests feed text straight in, while the sample test runs a shell script in place of the
 * client and listens on a real Unix socket. That script and the test share one temporary home
 * folder, so rewriting a file there changes what the next sample reads. Some results separate
 * "absent" (nullopt) from "present but empty", and the expectations depend on that difference.
 */
#include "Core/Attribution/Containers.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "Platform/Posix/PosixSockets.h"
#include "Platform/Posix/PosixTools.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace kestrovane {
namespace containersTests {

using testing::TempDir;

std::string fixture(const std::string& name) {
    return testing::readText(testing::fixturesDir() / "containers" / name);
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at each position and the
// loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A Unix socket the test listens on (never accepting: the engine that takes a connection but says nothing).
class Listener {
public:
    // Binding creates the socket file, so nothing may exist at the path yet. A failed bind or
    // listen is reported but does not stop the test.
    explicit Listener(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and one byte is held back, so the path stays zero-terminated;
        // a longer path would be cut to fit.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // The backlog lets the kernel complete a connection although accept is not called, which
        // is all the socket test needs.
        EXPECT_EQ(::listen(fd_, 4), 0);
    }
    // Closing ends the listening but leaves the socket file, so a second Listener on the same path
    // would fail to bind.
    ~Listener() { ::close(fd_); }

private:
    int fd_ = -1;
};

// Units with an "i" count in 1024s and the others in 1000s: 1.5GiB is 1.5 × 1024³ = 1610612736,
// 512kB is 512 × 1000. Case matters, so "3KB" is refused, as are a missing unit or number, a
// negative, NaN and a value too large for 64 bits. "0.5B" gives a present 0, not an absent size.
TEST(Containers, Sizes) {
    const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
        {"1.5GiB", 1610612736},   {"512kB", 512000},  {"3KB", std::nullopt}, {" 12.5MiB ", 13107200},
        {"2TB", 2000000000000},   {"7B", 7},          {"1KiB", 1024},        {"10", std::nullopt},
        {"MiB", std::nullopt},    {"-1MiB", std::nullopt}, {"1e30TiB", std::nullopt}, {"nanB", std::nullopt},
        {"0.5B", 0},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(Containers::bytes(text), expected) << text;
}

TEST(Containers, StatsLines) {
    const auto containers = Containers::parseStats(fixture("stats.txt"));
    ASSERT_EQ(containers.size(), 4u);
    EXPECT_EQ(containers[0].name, "web");
    EXPECT_DOUBLE_EQ(containers[0].cores, 0.125);
    EXPECT_EQ(containers[0].memoryBytes, 1610612736u);
    EXPECT_EQ(containers[1].name, "db");
    EXPECT_DOUBLE_EQ(containers[1].cores, 1.5);
    EXPECT_EQ(containers[1].memoryBytes, 512000u);
    EXPECT_EQ(containers[2].name, "cache");
    EXPECT_FALSE(containers[2].memoryBytes);  // only dashes and a slash
    EXPECT_EQ(containers[3].name, "-rm");
    EXPECT_FALSE(containers[3].memoryBytes);
    // Stats output carries neither image nor project; sample adds them later from the inspect
    // output.
    for (const auto& c : containers) EXPECT_FALSE(c.image || c.project);

    // Of three lines only the first counts: "nocpu" has no tab and so no CPU field, and the last
    // has an empty name. The spaces around "x" and "5%" are trimmed, and a missing memory field
    // does not drop the line.
    const auto two = Containers::parseStats(" x \t 5% \nnocpu\n\ty\t1%\n");
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].name, "x");
    EXPECT_FALSE(two[0].memoryBytes);
    EXPECT_TRUE(Containers::parseStats("nothing to see\n").empty());
}

TEST(Containers, InspectLines) {
    // The map goes from container name to its image and its folders. A container with no folders,
    // or with an empty image, still has an entry.
    const auto map = Containers::parseInspect(fixture("inspect.txt"));
    ASSERT_EQ(map.size(), 4u);
    EXPECT_EQ(map.at("web").first, "nginx:latest");
    EXPECT_EQ(map.at("web").second, (std::vector<std::string>{"%HOME%", "%HOME%/shop/site"}));
    EXPECT_TRUE(map.at("db").second.empty());
    EXPECT_EQ(map.at("cache").first, "");
    EXPECT_EQ(map.at("old").first, "redis");  // the later line wins
    EXPECT_EQ(map.at("old").second, std::vector<std::string>{"/srv/data"});
}

// The result is a socket path, or nullopt when the chosen endpoint is not a Unix socket.
// DOCKER_CONTEXT wins over the config file's currentContext, as "other" does over "colima" below.
TEST(Containers, EngineSocketFromEnvironmentAndContexts) {
    TempDir home;
    const std::string h = home.str();
    using Env = std::map<std::string, std::string>;
    EXPECT_EQ(Containers::engineSocket(h, {}), "/var/run/docker.sock");
    EXPECT_EQ(Containers::engineSocket(h, Env{{"DOCKER_HOST", "unix:///tmp/e.sock"}}), "/tmp/e.sock");
    EXPECT_EQ(Containers::engineSocket(h, Env{{"DOCKER_HOST", "tcp://10.0.0.1:2375"}}), std::nullopt);

    home.write(".docker/config.json", R"({"auths":{"x":{"auth":"c2VjcmV0"}},"currentContext":"colima"})");
    // Contexts are matched by the "Name" inside meta.json, not by folder name, and the unreadable
    // file in "bbb" must not spoil the search.
    home.write(".docker/contexts/meta/aaa/meta.json", R"({"Name":"other","Endpoints":{"docker":{"Host":"unix:///o"}}})");
    home.write(".docker/contexts/meta/bbb/meta.json", "not json");
    home.write(".docker/contexts/meta/ccc/meta.json",
               R"({"Name":"colima","Endpoints":{"docker":{"Host":"unix:///home/u/.colima/docker.sock"}}})");
    EXPECT_EQ(Containers::engineSocket(h, {}), "/home/u/.colima/docker.sock");
    EXPECT_EQ(Containers::engineSocket(h, Env{{"DOCKER_CONTEXT", "default"}}), "/var/run/docker.sock");
    EXPECT_EQ(Containers::engineSocket(h, Env{{"DOCKER_CONTEXT", "other"}}), "/o");
    // A context that no file describes falls back to the default socket, unlike the ssh context
    // below, which is known but has no socket to test.
    EXPECT_EQ(Containers::engineSocket(h, Env{{"DOCKER_CONTEXT", "missing"}}), "/var/run/docker.sock");
    home.write(".docker/contexts/meta/ddd/meta.json", R"({"Name":"remote","Endpoints":{"docker":{"Host":"ssh://box"}}})");
    EXPECT_EQ(Containers::engineSocket(h, Env{{"DOCKER_CONTEXT", "remote"}}), std::nullopt);

    // No socket to test: the engine counts as answering, and nothing is asked.
    int asked = 0;
    // Counts the calls and then refuses, so the counter shows whether a socket was tested at all.
    const auto accepts = [&](const std::string&) { return ++asked, false; };
    EXPECT_TRUE(Containers::engineAnswers(h, Env{{"DOCKER_HOST", "tcp://x:1"}}, accepts));
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(Containers::engineAnswers(h, Env{{"DOCKER_HOST", "unix:///nowhere"}}, accepts));
    EXPECT_EQ(asked, 1);
}

// A path with no socket, an empty path and one of 201 characters, too long for the address
// structure, must each give false.
TEST(Containers, SocketTest) {
    TempDir dir;
    const std::string path = (dir.path() / "engine.sock").string();
    EXPECT_FALSE(posix::unixSocketAccepts(path, 1));
    {
        Listener listener(path);
        EXPECT_TRUE(posix::unixSocketAccepts(path, 1));
    }
    // 108 bytes with the terminating zero fit Linux's address; one more does not.
    EXPECT_FALSE(posix::unixSocketAccepts("/" + std::string(200, 'a'), 1));
    EXPECT_FALSE(posix::unixSocketAccepts("", 1));
}

// The decision rests on the executable's path: "qemu-system-x86_64" counts as a virtual machine,
// plain "qemu" does not.
TEST(Containers, VirtualMachines) {
    OwnerActivity owner;
    ProcActivity p;
    p.record.path = "/Applications/Docker.app/Contents/MacOS/com.docker.krun";
    owner.processes.push_back(p);
    EXPECT_TRUE(Containers::runsVM(owner));
    // The owner holds its own copy of the process, so the path is changed there; changing p would
    // have no effect.
    owner.processes[0].record.path = "/usr/bin/qemu-system-x86_64";
    EXPECT_TRUE(Containers::runsVM(owner));
    owner.processes[0].record.path = "/usr/bin/qemu";
    EXPECT_FALSE(Containers::runsVM(owner));
}

// The client found where the platform finds it: a fixture script stands in at the home-folder location.
class ScriptTools : public Tools {
public:
    std::optional<std::string> locate(const std::string& path) override {
        // Accepting only the home-folder location keeps a Docker client installed on the test
        // machine from being run.
        if (posix::isExecutableFile(path) && path.find("/.docker/bin/") != std::string::npos) return path;
        return std::nullopt;
    }
    ToolRun::Outcome run(const std::string& path, const std::vector<std::string>& arguments, ToolRun::Capture capture,
                         std::optional<double> timeout) override {
        // Each client run must carry this time limit, so that a silent engine cannot hold up a
        // sample for good.
        EXPECT_EQ(timeout, 10.0);
        return posix::runProgram(*locate(path), arguments, capture, timeout);
    }
};

// Real socket tests on an otherwise fake network, so a Listener can play the engine.
class SocketNetwork : public testing::FakeNetwork {
public:
    std::optional<bool> unixSocketAccepts(const std::string& path, double timeout) override {
        return posix::unixSocketAccepts(path, timeout);
    }
};

// Hands out the script tools and the real socket test; the environment stays fake, which lets the
// test choose DOCKER_HOST.
class ContainerPlatform : public testing::FakePlatform {
public:
    ScriptTools scripts;
    SocketNetwork sockets;
    Tools& tools() override { return scripts; }
    NetworkSource& network() override { return sockets; }
};

TEST(Containers, SampleRunsTheClientAndFindsProjects) {
    TempDir home;
    const std::string h = home.str();
    ContainerPlatform platform;
    EXPECT_EQ(Containers::sample(h, platform), std::nullopt);  // no client

    // Makes "shop" a project root, so the mounted folder shop/site is traced up to "~/shop".
    home.write("shop/.git/HEAD", "ref: refs/heads/main\n");
    home.write("stats.txt", fixture("stats.txt"));
    home.write("inspect.txt", replaced(fixture("inspect.txt"), "%HOME%", h));
    // The script finds its data from its own path: two levels above .docker/bin is the home
    // folder. On "inspect" it also writes its arguments to args.txt, one per line, for the checks
    // below.
    const auto script = home.write(".docker/bin/docker",
                                   "#!/bin/sh\nd=\"$(dirname \"$0\")/../..\"\n"
                                   "case \"$1\" in\n"
                                   "  stats) cat \"$d/stats.txt\" ;;\n"
                                   "  inspect) for a in \"$@\"; do echo \"$a\"; done > \"$d/args.txt\"; cat \"$d/inspect.txt\" ;;\n"
                                   "esac\n");
    // The file must be executable, or locate would not accept it and the sample would end as if no
    // client were installed.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    // The configured socket refuses: absent, the client is not run.
    platform.environmentFake.variables["DOCKER_HOST"] = "unix://" + h + "/engine.sock";
    EXPECT_EQ(Containers::sample(h, platform), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "args.txt"));

    // From here to the end of the test the configured socket accepts, so the same call now gets
    // past the engine check.
    Listener listener(h + "/engine.sock");
    const auto containers = Containers::sample(h, platform);
    ASSERT_TRUE(containers);
    std::vector<std::string> names;
    // Only containers from the stats output are listed; "old", known from the inspect output
    // alone, does not appear.
    for (const auto& c : *containers) names.push_back(c.name);
    // Busiest first; web and cache have equal CPU and keep the engine's order.
    EXPECT_EQ(names, (std::vector<std::string>{"db", "web", "cache", "-rm"}));
    EXPECT_EQ((*containers)[1].image, "nginx:latest");
    EXPECT_EQ((*containers)[1].project, "~/shop");  // the home folder itself has no project root
    EXPECT_EQ((*containers)[0].image, "postgres:16");
    EXPECT_FALSE((*containers)[0].project);
    // The image is present but empty because inspect reported it so, while "-rm" below has none
    // because it was not asked about.
    EXPECT_EQ((*containers)[2].image, "");
    EXPECT_FALSE((*containers)[3].image);

    // Only plain names go back to the engine, after "--".
    const std::string args = testing::readText(home.path() / "args.txt");
    // The names follow the order of the stats output, not the busiest-first order of the result.
    EXPECT_NE(args.find("\n--\nweb\ndb\ncache\n"), std::string::npos) << args;
    EXPECT_EQ(args.find("-rm"), std::string::npos);

    // A TCP endpoint is not tested; no containers is the empty list.
    platform.environmentFake.variables["DOCKER_HOST"] = "tcp://127.0.0.1:1";
    home.write("stats.txt", "nothing parsable\n");
    const auto none = Containers::sample(h, platform);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // No output at all means no answer, so the sample is absent; output without a usable line, as
    // above, means no containers.
    home.write("stats.txt", "");
    EXPECT_EQ(Containers::sample(h, platform), std::nullopt);
}

// With several clients installed the earlier location wins: /usr/bin before /usr/local/bin, and
// that before the home folder's .docker/bin. The file name must match whole, so "dockerd" is not
// taken for the client.
TEST(Containers, ClientLookedForWhereLinuxThenMacOSInstallersPutIt) {
    struct Case {
        std::set<std::string> installed;
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{"/usr/bin/docker"}, "/usr/bin/docker"},
        {{"/usr/bin/docker", "/usr/local/bin/docker"}, "/usr/bin/docker"},
        {{"/usr/local/bin/docker", "/home/u/.docker/bin/docker"}, "/usr/local/bin/docker"},
        {{"/home/u/.orbstack/bin/docker"}, "/home/u/.orbstack/bin/docker"},
        {{"/usr/bin/dockerd"}, std::nullopt},
    };
    for (const Case& c : cases) {
        testing::FakeTools tools;
        tools.installed = c.installed;
        EXPECT_EQ(Containers::docker(tools, "/home/u"), c.found) << c.installed.size();
    }
}

// A name must start with an ASCII letter or digit; dots, dashes and underscores may follow. The
// leading dash matters most, since the client could read such a name as an option.
TEST(Containers, PlainNames) {
    for (const char* ok : {"web", "my_app-1", "a.b", "9lives"}) EXPECT_TRUE(Containers::plainName(ok)) << ok;
    for (const char* bad : {"", "-rm", "--privileged", ".x", "a b", "a/b", "caf\xC3\xA9"})
        EXPECT_FALSE(Containers::plainName(bad)) << bad;
}

}  // namespace
}  // namespace kestrovane
