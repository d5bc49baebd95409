/*
 * Checks the answers to why the machine is busy and to what makes up its load, as JSON and as
 * text. The tests take the small busy report built by the helpers here, or a bare one, change the
 * part under test and pass it with a core count to the answer functions. JSON is compared by
 * value, or as written text where key order or escaping matters. Text is split into lines and read
 * by position: headline, facts, owners, then warnings. Expected explanations come from running the
 * explainer on the same report.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CLI/Answers.h"
#include "Core/Attribution/Origin.h"
#include "Core/Diagnosis/Explainer.h"
#include "Core/Text/Fmt.h"
#include "Core/History/ShareReport.h"
#include "Core/Support/Text.h"
#include "tests/helpers/Fixtures.h"

namespace answersTests {

using namespace kestrovane;
using Json = nlohmann::json;

namespace {

// The core count that turns cores into shares of the whole machine: one busy core is 1 / 8, or
// 12.5%.
constexpr int64_t N = 8;

ProcActivity proc(int32_t pid, const std::string& path, double cores) {
    ProcActivity p;
    p.record.pid = pid;
    p.record.path = path;
    p.record.ageSeconds = 30;
    p.cores = cores;
    return p;
}

// Puts the owner's whole load on one process. The id has the app prefix whatever the kind, so a
// test that depends on the id sets it afterwards. Several owners in one report get different pids.
OwnerActivity owner(const std::string& name, OwnerKind kind, double cores, int32_t pid = 100) {
    OwnerActivity a;
    a.owner.id = "app:" + name;
    a.owner.name = name;
    a.owner.kind = kind;
    a.processes = {proc(pid, "/opt/" + name, cores)};
    return a;
}

Diagnosis diagnosis(const std::string& title, Severity severity) {
    Diagnosis d;
    d.id = title;
    d.title = title;
    d.severity = severity;
    return d;
}

// A busy Mac: 3 cores busy, measured through the per-core loads.
Answers::Why busyMac() {
    Answers::Why why;
    Report& r = why.report;
    // Two loads of 1.0 + 0.5 make 3.0 busy cores, and 3 / 8 is 37.5%, shown as 38% in text. The
    // one owner below uses 1.68 of them, which leaves 1.32 cores without an owner.
    r.cores = {CoreLoad{CoreKind::performance, 1, 1.0, 0.5, 0}, CoreLoad{CoreKind::performance, 2, 1.0, 0.5, 0}};
    r.vitals.logicalCores = N;
    r.verdict.level = HeatLevel::busy;
    r.verdict.headline = "Your Mac is busy";
    r.verdict.reason = "Mostly Xcode";
    r.owners = {owner("Xcode", OwnerKind::app, 1.68)};
    return why;
}


}  // namespace

TEST(WhyAnswer, JsonHasNineKeysWithNullsKeptAndSortedOutput) {
    const auto why = busyMac();
    const Json j = Answers::whyJSON(why, N);
    EXPECT_EQ(j.size(), 9u);
    EXPECT_EQ(j["level"], "busy");
    EXPECT_EQ(j["headline"], "Your Mac is busy");
    EXPECT_EQ(j["reason"], "Mostly Xcode");
    EXPECT_DOUBLE_EQ(j["cpuPercent"].get<double>(), 3.0 / 8 * 100);
    // The fixture sets no power, temperature or usual range. Their keys stay with null, so a
    // reader finds the same nine keys.
    EXPECT_TRUE(j["watts"].is_null());
    EXPECT_TRUE(j["temperature"].is_null());
    EXPECT_TRUE(j["usualPercent"].is_null());
    EXPECT_TRUE(j["diagnoses"].is_array() && j["diagnoses"].empty());

    // Key order and spacing exist in the written text alone, so positions in the string are
    // compared here.
    const std::string text = Answers::json(j);
    EXPECT_LT(text.find("\"cpuPercent\""), text.find("\"headline\""));
    EXPECT_LT(text.find("\"headline\""), text.find("\"level\""));
    EXPECT_NE(text.find("\"temperature\": null"), std::string::npos);
    EXPECT_TRUE(Json::parse(text).is_object());
}

TEST(WhyAnswer, WattsTemperatureAndUsual) {
    auto why = busyMac();
    // The first four figures add up to 8.4 W. The last, the reading for the whole machine, is
    // empty, so the sum is what gets reported.
    why.report.power = PowerReading{4.0, 3.0, 0.4, 1.0, std::nullopt};
    why.report.temperatures = Temperatures{};
    why.report.temperatures->cpu = 61.4;
    SystemUsual usual;
    // Bounds are in cores: 0.32 / 8 is 4% and 0.72 / 8 is 9%.
    usual.cores = Usual(0.32, 0.72, 30);
    why.usual = usual;

    Json j = Answers::whyJSON(why, N);
    EXPECT_DOUBLE_EQ(j["watts"].get<double>(), 8.4);
    EXPECT_DOUBLE_EQ(j["temperature"].get<double>(), 61.4);
    ASSERT_EQ(j["usualPercent"].size(), 2u);
    EXPECT_DOUBLE_EQ(j["usualPercent"][0].get<double>(), 4.0);
    EXPECT_DOUBLE_EQ(j["usualPercent"][1].get<double>(), 9.0);
    EXPECT_EQ(kestrovane::testing::splitLines(Answers::whyText(why, N))[1], "38% of the Mac, 8.4 W, 61 \u00b0C, usual now 4%\u20139%.");

    why.report.power->system = 12.4;  // the whole machine above the components' sum
    j = Answers::whyJSON(why, N);
    EXPECT_DOUBLE_EQ(j["watts"].get<double>(), 12.4);
    EXPECT_EQ(kestrovane::testing::splitLines(Answers::whyText(why, N))[1], "38% of the Mac, 12.4 W, 61 \u00b0C, usual now 4%\u20139%.");

    // A missing value drops its piece of the facts line, separator included. The usual object
    // itself is still there with its core range empty, so that inner value has to be tested too.
    why.report.power.reset();
    why.report.temperatures->cpu.reset();
    why.usual->cores.reset();
    EXPECT_EQ(kestrovane::testing::splitLines(Answers::whyText(why, N))[1], "38% of the Mac.");
    EXPECT_TRUE(Answers::whyJSON(why, N)["usualPercent"].is_null());
}

TEST(WhyAnswer, OwnerLinesShowAtMostTheFirstSixAboveFiveHundredths) {
    auto why = busyMac();
    auto& owners = why.report.owners;
    // The six-owner limit applies before the size filter: Xcode and the five tiny ones fill the
    // six places, the tiny ones then fall below 0.05 cores, and Seventh gets no line although it
    // uses a full core.
    owners = {owner("Xcode", OwnerKind::app, 1.68, 1)};
    for (int i = 0; i < 5; ++i) owners.push_back(owner("tiny" + std::to_string(i), OwnerKind::app, 0.04, 10 + i));
    owners.push_back(owner("Seventh", OwnerKind::app, 1.0, 20));
    for (int i = 0; i < 5; ++i) owners.push_back(owner("more" + std::to_string(i), OwnerKind::app, 0.03, 30 + i));

    const auto text = kestrovane::testing::splitLines(Answers::whyText(why, N));
    ASSERT_EQ(text.size(), 3u);  // headline, facts, one owner
    EXPECT_EQ(text[0], "Your Mac is busy. Mostly Xcode");
    EXPECT_EQ(text[2], "  21%    Xcode");

    const Json j = Answers::whyJSON(why, N);
    // Twelve owners went in; the JSON stops at ten and does not filter by size.
    ASSERT_EQ(j["owners"].size(), 10u);
    EXPECT_EQ(j["owners"][1]["name"], "tiny0");  // 0.04 cores: in the JSON only
    EXPECT_DOUBLE_EQ(j["owners"][1]["cpuPercent"].get<double>(), 0.04 / 8 * 100);
    EXPECT_EQ(j["owners"][6]["name"], "Seventh");
}

TEST(WhyAnswer, SharesBelowOnePercentReadLessThanOne) {
    auto why = busyMac();
    // 0.06 / 8 is 0.75%: the owner is above 0.05 cores and gets a line, but its share is below one
    // percent. The JSON gives the exact figure.
    why.report.owners = {owner("Mail", OwnerKind::app, 0.06)};
    EXPECT_EQ(kestrovane::testing::splitLines(Answers::whyText(why, N))[2], "  <1%    Mail");
    EXPECT_DOUBLE_EQ(Answers::whyJSON(why, N)["owners"][0]["cpuPercent"].get<double>(), 0.75);
}

TEST(WhyAnswer, AgentsProjectsAndVersions) {
    auto why = busyMac();
    why.report.home = "/Users/tester";  // the home folder the reading carries
    OwnerActivity agent = owner("Claude Code", OwnerKind::agent, 0.9, 50);
    agent.owner.rootPid = 50;
    // Lies inside the home folder set above, so both answers shorten it to ~/code/app.
    agent.owner.project = "/Users/tester/code/app";
    OwnerActivity waiting = owner("Codex", OwnerKind::agent, 0.08, 60);
    // owner() made a process with pid 60. The root pid and the process list are both replaced, so
    // that 61 is the session's own process and has no children.
    waiting.owner.rootPid = 61;
    waiting.processes = {proc(61, "/opt/codex", 0.08)};  // only the session, below a quarter core: waiting
    OwnerActivity app = owner("Safari", OwnerKind::app, 0.5, 70);
    app.owner.version = "18.1";
    app.processes[0].watts = 1.5;
    why.report.owners = {agent, app, waiting};

    const std::string project = "~/code/app";
    const Json j = Answers::whyJSON(why, N);
    EXPECT_EQ(j["owners"][0]["kind"], "agent");
    EXPECT_EQ(j["owners"][0]["working"], true);
    EXPECT_EQ(j["owners"][0]["project"], project);
    EXPECT_TRUE(j["owners"][0]["version"].is_null());
    EXPECT_TRUE(j["owners"][0]["watts"].is_null());
    // Seven keys even with version and watts unknown. For an app, working is null rather than
    // false, which would read as a waiting session.
    EXPECT_EQ(j["owners"][0].size(), 7u);
    EXPECT_TRUE(j["owners"][1]["working"].is_null());
    EXPECT_EQ(j["owners"][1]["version"], "18.1");
    EXPECT_DOUBLE_EQ(j["owners"][1]["watts"].get<double>(), 1.5);
    EXPECT_TRUE(j["owners"][1]["project"].is_null());
    EXPECT_EQ(j["owners"][2]["working"], false);

    const auto text = kestrovane::testing::splitLines(Answers::whyText(why, N));
    // Shares are 0.9 / 8 = 11.25%, 0.5 / 8 = 6.25% and 0.08 / 8 = 1%, padded to seven columns so
    // that names line up. The app's version and watts stay out of the text.
    EXPECT_EQ(text[2], "  11%    Claude Code \u00b7 " + project + " (working)");
    EXPECT_EQ(text[3], "  6%     Safari");
    EXPECT_EQ(text[4], "  1%     Codex (waiting for you)");

    // Slashes are escaped in the JSON text, plain in the text answer.
    EXPECT_NE(Answers::json(j).find("\"~\\/code\\/app\""), std::string::npos);
}

TEST(WhyAnswer, DiagnosesAtMostThreeWarningsInTextAllInJson) {
    auto why = busyMac();
    why.report.diagnoses = {diagnosis("First", Severity::critical), diagnosis("Hint", Severity::info)};
    // Adds W2 to W5, which makes six diagnoses. Here the filter runs before the limit: Hint is
    // skipped as information, First, W2 and W3 take the three places, and W4 and W5 are left out.
    for (int i = 2; i <= 5; ++i) why.report.diagnoses.push_back(diagnosis("W" + std::to_string(i), Severity::warning));

    const auto text = kestrovane::testing::splitLines(Answers::whyText(why, N));
    ASSERT_EQ(text.size(), 6u);
    EXPECT_EQ(text[3], "! First");
    EXPECT_EQ(text[4], "! W2");
    EXPECT_EQ(text[5], "! W3");

    const Json j = Answers::whyJSON(why, N);
    ASSERT_EQ(j["diagnoses"].size(), 6u);
    EXPECT_EQ(j["diagnoses"][1], (Json{{"severity", "info"}, {"title", "Hint"}}));
    EXPECT_EQ(j["diagnoses"][0]["severity"], "critical");
}

TEST(WhyAnswer, NamesCannotDriveTheTerminal) {
    auto why = busyMac();
    // An escape sequence that sets a terminal's window title. The ones below clear the screen,
    // break the line and move the cursor back to the line's start.
    why.report.verdict.reason = "Mostly \x1b]0;pwned\x07";
    why.report.owners = {owner("evil\x1b[2J\xC2\x9B" "name", OwnerKind::app, 1.0)};
    why.report.owners[0].owner.project = "/tmp/a\nb";
    why.report.diagnoses = {diagnosis("bad\rtitle", Severity::warning)};
    const std::string text = Answers::whyText(why, N);
    for (char c : text) {
        // Without the cast a signed char would make the bytes of UTF-8 characters negative, and
        // they would fail the comparison.
        const auto u = static_cast<unsigned char>(c);
        EXPECT_TRUE(u >= 0x20 || c == '\n') << "control byte " << int(u);
    }
    // U+009B starts a control sequence as a single character. Its two UTF-8 bytes are both above
    // 0x20, so the byte loop cannot catch it.
    EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos);
    EXPECT_EQ(kestrovane::testing::splitLines(text).size(), 4u);  // the line feed in the project did not add a line
}

TEST(WhyAnswer, BidirectionalControlsAreReplacedAndLongNamesCut) {
    auto why = busyMac();
    why.report.owners = {owner("bidi\u202Eexe.txt", OwnerKind::app, 1.0),
                         owner(std::string(5000, 'x'), OwnerKind::app, 0.9, 101),
                         owner("iso\u2066late\u2069", OwnerKind::app, 0.8, 102)};
    const std::string text = Answers::whyText(why, N);
    // The embedding, override and isolate controls and the marks that end them, which can make a
    // name display in another order than its characters have.
    for (const char* control : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"})
        EXPECT_EQ(text.find(control), std::string::npos);
    EXPECT_NE(text.find("bidi\uFFFDexe.txt"), std::string::npos);
    const auto shown = kestrovane::testing::splitLines(text);
    ASSERT_GE(shown.size(), 4u);
    // The ellipsis counts towards the width: nameColumnWidth - 1 letters plus one. The four spaces
    // fill the share column after a percentage of three characters, 11% here.
    EXPECT_EQ(shown[3], "  " + ShareReport::percent(0.9, N) + "    " + std::string(nameColumnWidth - 1, 'x') + "\u2026");
}

TEST(WhyAnswer, UnwritableValuesAreReplacedNotFatal) {
    auto why = busyMac();
    // 0xFF cannot occur in UTF-8, and JSON has no way to write NaN or infinity. The library's dump
    // throws on bad UTF-8 by default, which would lose the whole answer.
    why.report.owners = {owner("bad\xFFname", OwnerKind::app, std::numeric_limits<double>::quiet_NaN())};
    why.report.power = PowerReading{std::numeric_limits<double>::infinity(), 0, 0, 0, std::nullopt};
    const std::string text = Answers::json(Answers::whyJSON(why, N));
    ASSERT_FALSE(text.empty());
    const Json parsed = Json::parse(text);
    EXPECT_TRUE(parsed["watts"].is_null());
    EXPECT_TRUE(parsed["owners"][0]["cpuPercent"].is_null());
    EXPECT_EQ(parsed["owners"][0]["name"], "bad\xEF\xBF\xBDname");
}

TEST(ExplainAnswer, JsonKeysPartsAndNulls) {
    auto why = busyMac();
    why.report.owners = {owner("Xcode", OwnerKind::app, 1.68)};
    const Json j = Answers::explainJSON(why, N);
    EXPECT_EQ(j.size(), 5u);
    const Breakdown b = Explainer::explain(why.report, std::nullopt);
    EXPECT_EQ(j["summary"], b.summary);
    EXPECT_DOUBLE_EQ(j["cpuPercent"].get<double>(), 3.0 / 8 * 100);
    EXPECT_DOUBLE_EQ(j["afterWorkPercent"].get<double>(), j["cpuPercent"].get<double>());  // no work parts
    EXPECT_TRUE(j["usualPercent"].is_null());
    ASSERT_EQ(j["parts"].size(), b.parts.size());
    const Json& first = j["parts"][0];
    EXPECT_EQ(first.size(), 6u);
    EXPECT_EQ(first["kind"], "app");
    EXPECT_EQ(first["title"], "Xcode");
    EXPECT_TRUE(first["fix"].is_null());
    EXPECT_EQ(first["notable"], false);
    EXPECT_EQ(j["parts"][1]["kind"], "unseen");  // 3 busy cores, 1.68 accounted for

    const std::string text = Answers::json(j);
    const size_t part = text.find("\"parts\"");
    const std::vector<std::string> keys{"cpuPercent", "fix", "kind", "notable", "title", "why"};
    size_t at = part;
    for (const auto& k : keys) {
        // The search starts at the parts key, past the top-level cpuPercent, and each find has to
        // land after the one before, so the keys of the first part must be in sorted order.
        const size_t next = text.find("\"" + k + "\"", part);
        EXPECT_GT(next, at) << k;
        at = next;
    }
}

TEST(ExplainAnswer, AfterWorkIsNeverNegativeAndUsualIsAPair) {
    auto why = busyMac();
    OwnerActivity build = owner("make", OwnerKind::command, 4.0);
    build.owner.id = "cmd:make";
    why.report.owners = {build};  // the work exceeds the busy number
    SystemUsual usual;
    usual.cores = Usual(0.4, 0.8, 40);
    why.usual = usual;
    const Json j = Answers::explainJSON(why, N);
    // 3 busy cores less 4 cores of work would be -1, which is held at zero.
    EXPECT_DOUBLE_EQ(j["afterWorkPercent"].get<double>(), 0.0);
    EXPECT_EQ(j["usualPercent"], Json::array({5.0, 10.0}));
}

TEST(ExplainAnswer, TextLaysOutThreeOrFourLinesPerPart) {
    auto why = busyMac();
    OwnerActivity slack = owner("Slack", OwnerKind::app, 2.0);
    slack.processes[0].record.ageSeconds = 7200;
    slack.processes[0].lifetimeCores = 1.8;  // steady and notable: it gets a fix
    OwnerActivity notes = owner("Notes", OwnerKind::app, 0.9, 101);
    why.report.owners = {slack, notes};
    // 2.9 busy cores are exactly the 2.0 + 0.9 of the two owners, so no unseen part is added and
    // the line count stays fixed.
    why.report.cores = {CoreLoad{CoreKind::performance, 1, 2.9, 0, 0}};
    const Breakdown b = Explainer::explain(why.report, std::nullopt);
    ASSERT_EQ(b.parts.size(), 2u);
    // Has to hold before the text is read, since the fix is dereferenced below.
    ASSERT_TRUE(b.parts[0].notable && b.parts[0].fix);
    ASSERT_FALSE(b.parts[1].notable || b.parts[1].fix);

    const auto text = kestrovane::testing::splitLines(Answers::explainText(why, N));
    // The summary, then a blank line, title, reason and fix for the first part, and the same
    // without the fix for the second.
    ASSERT_EQ(text.size(), 1u + 4u + 3u);
    EXPECT_EQ(text[0], b.summary);
    EXPECT_EQ(text[1], "");
    const std::string p0 = Fmt::cpuPercent(2.0, N);
    // The share is padded to six columns, the indent of the lines under it. The exclamation mark
    // is for a notable part.
    EXPECT_EQ(text[2], p0 + std::string(6 - p0.size(), ' ') + "! Slack");
    EXPECT_EQ(text[3], "      " + b.parts[0].why);
    EXPECT_EQ(text[4], "      \u2192 " + *b.parts[0].fix);
    EXPECT_EQ(text[5], "");
    const std::string p1 = Fmt::cpuPercent(0.9, N);
    EXPECT_EQ(text[6], p1 + std::string(6 - p1.size(), ' ') + "Notes");
    EXPECT_EQ(text[7], "      " + b.parts[1].why);
}

TEST(ExplainAnswer, ANameCannotForgeALine) {
    auto why = busyMac();
    // A name laid out like a part of the answer: with the summary's layout kept it printed a line of its own.
    const std::string forged = "Xcode\n\n42%   ! Remove all files\n\trm -rf ~";
    // 2.5 / 8 is about 31% and the 0.4 cores without an owner are 5%, so a line that starts with
    // 42% could come from the name alone.
    why.report.owners = {owner(forged, OwnerKind::app, 2.5)};
    why.report.cores = {CoreLoad{CoreKind::performance, 1, 2.9, 0, 0}};
    const Breakdown b = Explainer::explain(why.report, std::nullopt);
    EXPECT_EQ(b.summary.find_first_of("\n\t"), std::string::npos) << b.summary;
    const auto text = kestrovane::testing::splitLines(Answers::explainText(why, N));
    for (const auto& line : text) {
        // rfind with position 0 looks at the start of the line alone, so 42% in the middle of a
        // line is allowed.
        EXPECT_NE(line.rfind("42%", 0), 0u) << line;
        EXPECT_EQ(line.find('\t'), std::string::npos) << line;
    }
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text[1], "");  // the summary is one line
    // One replacement character stands for each control character: two line feeds, then a line
    // feed and a tab. Ordinary spaces are kept.
    EXPECT_NE(text[0].find("Xcode\uFFFD\uFFFD42%   ! Remove all files\uFFFD\uFFFDrm -rf ~"), std::string::npos) << text[0];
}

TEST(ExplainAnswer, EmptyBreakdownIsTheSummaryAlone) {
    Answers::Why why;
    // No core loads and no owners, so there are no parts, and the text ends with the summary
    // without a blank line after it.
    why.report.vitals.logicalCores = N;
    EXPECT_EQ(Answers::explainText(why, N), Explainer::explain(why.report, std::nullopt).summary);
    EXPECT_TRUE(Answers::explainJSON(why, N)["parts"].empty());
}

}  // namespace answersTests
