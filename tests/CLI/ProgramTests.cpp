/*
 * Tests the command line at two levels: first by calling cli and Answers functions directly with
 * prepared arguments and bundles, then by starting the built program through runProgram and
 * comparing its exit code and output. The direct tests pin the wording itself. The process tests
 * compute the expected usage text with cli::usage in Linux words, so a change of wording shows up
 * in the Usage tests and not in them. Version tests write an Info.plist into a temporary bundle
 * and pass the path of the executable inside it, because the version is looked up from where the
 * program lies.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "CLI/Answers.h"
#include "CLI/Program.h"
#include "tests/CLI/RunProgram.h"
#include "tests/helpers/Fixtures.h"

namespace programTests {

using namespace kestrovane;

// Passed in explicitly, so the Mac wording can be checked on any host.
const MachineWords mac = MachineWords::macOS();
using kestrovane::testing::runProgram;
using kestrovane::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The body goes in verbatim, with no escaping: callers pass markup, and may pass broken markup on
// purpose.
const std::string xmlPlist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

// A bundle at dir/Kestrovane.app holding an executable file and the given Info.plist; returns the executable.
fs::path makeBundle(const TempDir& dir, const std::string& info) {
    // The property list belongs in Contents, one level above the MacOS folder of the executable;
    // moving either file would make the lookup from the program's path fail.
    dir.write("Kestrovane.app/Contents/Info.plist", info);
    return dir.write("Kestrovane.app/Contents/MacOS/kestrovane", "#!/bin/sh\n");
}

}  // namespace

TEST(Usage, IsTheSixteenLinesWithoutTrailingLineFeed) {
    const std::string u = cli::usage(mac);
    // The size in bytes pins the whole text, so any edit to the usage needs this number changed
    // too.
    EXPECT_EQ(u.size(), 1169u);
    // Sixteen lines have fifteen line feeds between them, since the last line ends without one.
    EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 15);
    EXPECT_EQ(u.substr(0, u.find('\n')), "kestrovane: why is my Mac busy, warm or losing battery?");
    // Descriptions start at column 35.
    EXPECT_NE(u.find("\n  kestrovane why --explain        the CPU number"), std::string::npos);
    // Thirty-four spaces put the text at column 35: a line that carries on a description and has
    // no command of its own.
    EXPECT_NE(u.find("\n" + std::string(34, ' ') + "a Markdown report"), std::string::npos);
    // Whoever prints the text adds the final line feed; the ProgramRuns tests expect usage() +
    // "\n".
    EXPECT_NE(u.back(), '\n');
}

TEST(Usage, InTheComputersWordsOnLinux) {
    const MachineWords words = MachineWords::forLinux();
    const std::string u = cli::usage(words);
    EXPECT_EQ(u.substr(0, u.find('\n')), "kestrovane: why is my computer busy, warm or losing battery?");
    EXPECT_NE(u.find("\n  kestrovane why                  what's using the computer right now, compared with your "
                     "usual\n"),
              std::string::npos);
    EXPECT_NE(u.find("\n  kestrovane night                what woke the computer or kept it awake while it slept\n"),
              std::string::npos);
    EXPECT_NE(u.find("apps and Linux services that got heavier"), std::string::npos);
    EXPECT_NE(u.find("wait until the computer is calm (or under 30% busy)"), std::string::npos);
    // The search is case-sensitive and covers the whole text, so even a longer word starting with
    // "Mac" would fail here.
    EXPECT_EQ(u.find("Mac"), std::string::npos);
}

TEST(CommandLine, RemovesEveryJsonFlagAndKeepsOrder) {
    // The array has no null at its end, so parse has to stop at the count it is given, which
    // includes the program's own path.
    const char* argv[] = {"/bin/kestrovane", "--json", "why", "--json", "--explain"};
    const auto line = cli::CommandLine::parse(5, argv);
    EXPECT_EQ(line.program, "/bin/kestrovane");
    EXPECT_EQ(line.args, (std::vector<std::string>{"why", "--explain"}));
    EXPECT_TRUE(line.wantsJSON);

    const char* plain[] = {"kestrovane", "why", "--JSON"};
    const auto other = cli::CommandLine::parse(3, plain);
    EXPECT_EQ(other.args, (std::vector<std::string>{"why", "--JSON"}));  // exact comparison only
    EXPECT_FALSE(other.wantsJSON);
}

TEST(Option, TakesTheArgumentAfterTheFirstOccurrence) {
    // "--below" plays two parts here: it is the value of the first "--since" and also an option of
    // its own, with the value "x".
    const std::vector<std::string> args{"changed", "--since", "--below", "x", "--since", "7d", "--last"};
    EXPECT_EQ(cli::option("--since", args), "--below");  // whatever follows, even another flag
    EXPECT_EQ(cli::option("--below", args), "x");
    EXPECT_EQ(cli::option("--last", args), std::nullopt);  // last argument
    EXPECT_EQ(cli::option("--timeout", args), std::nullopt);
    EXPECT_EQ(cli::option("--since", {}), std::nullopt);
}

// "--name=value" reads exactly as "--name value", for every option; the first occurrence in either form counts.
TEST(Option, ReadsTheValueAfterAnEqualsSign) {
    // One command line and what each of the three options must read from it. No value means the
    // option is absent, while an empty string means it was given with nothing after the equals
    // sign. Each row needs at least two arguments, because args[1] labels a failure.
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> since, timeout, below;
    };
    // The value starts after the first equals sign, so "--timeout=a=b" reads "a=b". In the row
    // with "--timeout" followed by "--below=30", that argument is read twice: whole as the
    // time-out, and as 30 for "--below". The last row holds near misses: a longer name, no
    // separator, other capitals and a single dash.
    const Case cases[] = {
        {{"changed", "--since=4d"}, "4d", std::nullopt, std::nullopt},
        {{"wait", "--timeout=3s", "--below=30"}, std::nullopt, "3s", "30"},
        {{"wait", "--below=", "--timeout=a=b"}, std::nullopt, "a=b", ""},
        {{"changed", "--since=7d", "--since", "1d"}, "7d", std::nullopt, std::nullopt},
        {{"changed", "--since", "1d", "--since=7d"}, "1d", std::nullopt, std::nullopt},
        {{"wait", "--timeout", "--below=30"}, std::nullopt, "--below=30", "30"},
        {{"changed", "--sinceX=4d", "--since4d", "--SINCE=4d", "-since=4d"}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // Every row is asked for all three options, so a value that turns up under the wrong name
        // is caught too.
        EXPECT_EQ(cli::option("--since", c.args), c.since) << c.args[1];
        EXPECT_EQ(cli::option("--timeout", c.args), c.timeout) << c.args[1];
        EXPECT_EQ(cli::option("--below", c.args), c.below) << c.args[1];
    }
}

TEST(Duration, ParsesSuffixesAndFallsBackToTheDefault) {
    struct Case {
        std::optional<std::string> text;
        double expected;
    };
    // No row below parses to 123, so a fallback can't be mistaken for a parsed value.
    const double def = 123;
    // A bare number counts as seconds and a suffix multiplies: "7d" is 7 x 86400 = 604800 and
    // "1.5h" is 1.5 x 3600 = 5400. One sign is allowed, spaces and capital suffixes are not.
    // "1e308d" is a valid number until it is multiplied by 86400, which overflows to infinity, so
    // the result has to be checked after the multiplication as well. "inf", "nan" and "0x10" are
    // forms the C library's number parsing accepts, but they must give the default here.
    const Case cases[] = {
        {std::nullopt, def}, {"", def},        {"7d", 604800},     {"10m", 600},      {"1.5h", 5400},
        {"90", 90},          {"-5m", -300},    {"30s", 30},        {"2.5", 2.5},      {"+2m", 120},
        {"10M", def},        {"5 m", def},     {" 5m", def},       {"5m ", def},      {"7days", def},
        {"soon", def},       {"m", def},       {"inf", def},       {"nan", def},      {"infd", def},
        {"-inf", def},       {"1e308d", def},  {"0x10", def},      {"--5m", def},     {"+-5", def},
    };
    for (const auto& c : cases) {
        const double got = cli::duration(c.text, def);
        EXPECT_TRUE(std::isfinite(got)) << c.text.value_or("<none>");
        EXPECT_DOUBLE_EQ(got, c.expected) << c.text.value_or("<none>");
    }
}

TEST(Version, ReadsTheShortVersionOfTheEnclosingBundle) {
    TempDir dir;
    // The second key holds a different number, so reading the wrong key would give 88 and fail.
    const auto program = makeBundle(dir, xmlPlist("<dict><key>CFBundleShortVersionString</key><string>1.4.2</string>"
                                                  "<key>CFBundleVersion</key><string>88</string></dict>"));
    EXPECT_EQ(Answers::version(program), "1.4.2");

    // Started through a symbolic link that lives outside the bundle.
    fs::create_directories(dir.path() / "bin");
    // The link's own folder has no bundle around it, so the version is found just when the link is
    // resolved before the search for Info.plist.
    fs::create_symlink(program, dir.path() / "bin" / "kestrovane");
    EXPECT_EQ(Answers::version(dir.path() / "bin" / "kestrovane"), "1.4.2");

    // A copy outside any bundle.
    const auto copy = dir.write("elsewhere/kestrovane", "#!/bin/sh\n");
    // A real copy resolves to itself, so the bundle elsewhere in the same directory must not be
    // picked up.
    EXPECT_EQ(Answers::version(copy), "dev");
}

TEST(Version, ReadsBinaryPropertyLists) {
    TempDir dir;
    // The length is given because the data contains zero bytes, at which a string made from the
    // pointer alone would end. It has to be kept equal to the number of bytes in the literal.
    const std::string binary(
        "\x62\x70\x6c\x69\x73\x74\x30\x30\xd2\x01\x02\x03\x04\x5f\x10\x1a\x43\x46\x42\x75\x6e\x64\x6c\x65\x53\x68"
        "\x6f\x72\x74\x56\x65\x72\x73\x69\x6f\x6e\x53\x74\x72\x69\x6e\x67\x5f\x10\x0f\x43\x46\x42\x75\x6e\x64\x6c"
        "\x65\x56\x65\x72\x73\x69\x6f\x6e\x55\x32\x2e\x33\x2e\x31\x52\x34\x31\x08\x0d\x2a\x3c\x42\x00\x00\x00\x00"
        "\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x45",
        106);
    EXPECT_EQ(Answers::version(makeBundle(dir, binary)), "2.3.1");
}

// The version is outside text like any other: it once reached the terminal raw, a second line and an escape
// sequence included.
TEST(Version, IsCleanedLikeAnyOutsideText) {
    // Each pair is the text in the property list and the text shown. Blanks at the ends are
    // dropped, and a line feed, escape or direction override inside becomes one replacement
    // character each, which leaves "[2J" as harmless-looking plain text. A hundred sevens are cut
    // to 31 plus an ellipsis, 32 characters in all. Text that is blank throughout counts as no
    // version.
    const std::vector<std::pair<std::string, std::string>> table{
        {"  1.4.2\t", "1.4.2"},
        {"1.4.2\nsecond line", "1.4.2\uFFFDsecond line"},
        {"1.4.2\x1b[2J", "1.4.2\uFFFD[2J"},
        {"1.4.2\u202Eevil", "1.4.2\uFFFDevil"},
        {std::string(100, '7'), std::string(31, '7') + "\u2026"},
        {"   ", "dev"},
    };
    for (const auto& [written, shown] : table) {
        TempDir dir;
        const auto program = makeBundle(
            dir, xmlPlist("<dict><key>CFBundleShortVersionString</key><string>" + written + "</string></dict>"));
        EXPECT_EQ(Answers::version(program), shown) << written;
    }
}

TEST(Version, AnythingDamagedGivesDev) {
    const std::string damaged[] = {
        "",
        "not a property list at all",
        xmlPlist("<array><string>1.0</string></array>"),                                        // not a dictionary
        xmlPlist("<dict><key>CFBundleVersion</key><string>88</string></dict>"),                 // no such key
        xmlPlist("<dict><key>CFBundleShortVersionString</key><integer>3</integer></dict>"),     // not a text
        xmlPlist("<dict><key>CFBundleShortVersionString</key><string>1.0</string>"),            // cut short
    };
    // The bundle around each text is complete, so the property list alone accounts for "dev".
    for (const auto& info : damaged) {
        TempDir dir;
        EXPECT_EQ(Answers::version(makeBundle(dir, info)), "dev") << info;
    }
    // A program path that doesn't exist must give the same answer and not throw.
    EXPECT_EQ(Answers::version(fs::path("/nonexistent/Kestrovane.app/Contents/MacOS/kestrovane")), "dev");
}

// The built program, run the way a user runs it: on Linux, so in the computer's words.
class ProgramRuns : public ::testing::Test {
protected:
    // Fixed at compile time. The bundle test also searches this path's folder for the shared
    // library.
    const std::string program = KESTROVANE_CLI_PATH;
    // Ends without a line feed, so each comparison with real output adds one.
    static std::string usage() {
        const MachineWords words = MachineWords::forLinux();
        return cli::usage(words);
    }
};

TEST_F(ProgramRuns, NoArgumentsOrOnlyJsonPrintUsage) {
    // Since "--json" is removed before the command is looked for, these three command lines all
    // come down to no command at all.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--json"},
                                                 std::vector<std::string>{"--json", "--json"}}) {
        const auto r = runProgram(program, args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, usage() + "\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(ProgramRuns, HelpInEveryFormPrintsUsage) {
    for (const char* word : {"help", "--help", "-h"}) {
        // "--json" doesn't change the form of the help: it stays plain text.
        const auto r = runProgram(program, {word, "--json"});
        EXPECT_EQ(r.exitCode, 0) << word;
        EXPECT_EQ(r.out, usage() + "\n") << word;
    }
}

TEST_F(ProgramRuns, UnknownCommandsGoToStandardErrorWithExit64) {
    struct Case {
        // What the user types, and below it the word the message must quote: the first argument
        // left once "--json" is removed, so "--json foo bar" names foo.
        std::vector<std::string> args;
        std::string named;
    };
    const Case cases[] = {
        {{"WHY"}, "WHY"},
        {{"--explain", "why"}, "--explain"},  // the command must come first
        {{"--json", "foo", "bar"}, "foo"},
    };
    for (const auto& c : cases) {
        const auto r = runProgram(program, c.args);
        EXPECT_EQ(r.exitCode, 64) << c.named;
        // Nothing may reach standard output, where a caller expects an answer.
        EXPECT_EQ(r.out, "") << c.named;
        EXPECT_EQ(r.err, "Unknown command \"" + c.named + "\".\n\n" + usage() + "\n") << c.named;
    }
}

TEST_F(ProgramRuns, VersionOutsideABundleIsDev) {
    const auto a = runProgram(program, {"version"});
    const auto b = runProgram(program, {"--version", "--json"});
    EXPECT_EQ(a.exitCode, 0);
    EXPECT_EQ(a.out, "kestrovane dev\n");
    EXPECT_EQ(b.out, a.out);
}

TEST_F(ProgramRuns, VersionInsideABundleComesFromItsInfoPlist) {
    TempDir dir;
    const fs::path macos = dir.path() / "Kestrovane.app/Contents/MacOS";
    fs::create_directories(macos);
    dir.write("Kestrovane.app/Contents/Info.plist",
              xmlPlist("<dict><key>CFBundleShortVersionString</key><string>3.0.7</string></dict>"));
    // The program and, next to it, the library it loads from its own folder (under its soname).
    fs::copy_file(program, macos / "kestrovane");
    for (const auto& entry : fs::directory_iterator(fs::path(program).parent_path())) {
        const std::string name = entry.path().filename().string();
        // Matching the start of the name takes in whatever version suffix the file has. Links are
        // enough here, because the version depends on where the program lies and not the library.
        if (name.rfind("libKestrovaneCore.so", 0) == 0) fs::create_symlink(entry.path(), macos / name);
    }
    fs::create_directories(dir.path() / "bin");
    fs::create_symlink(macos / "kestrovane", dir.path() / "bin" / "kestrovane");

    const auto direct = runProgram((macos / "kestrovane").string(), {"--version"});
    // Standard error is shown on failure because a library that can't be loaded is reported there.
    EXPECT_EQ(direct.exitCode, 0) << direct.err;
    EXPECT_EQ(direct.out, "kestrovane 3.0.7\n");
    const auto linked = runProgram((dir.path() / "bin" / "kestrovane").string(), {"version"});
    EXPECT_EQ(linked.out, "kestrovane 3.0.7\n");
}

}  // namespace programTests
