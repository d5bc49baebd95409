/*
 * Tests waiting for calm and the shareable report without real measuring or real time. Script
 * hands waitCalm prepared readings and moves a fake clock two seconds for each, so the time waited
 * is exact; one further test takes the route through a Session on the fake platform. The report
 * tests fill a ReportFixture with a login name and home path, then search the finished text for
 * them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CLI/Answers.h"
#include "CLI/Session.h"
#include "tests/helpers/FakePlatform.h"

namespace waitAndReportTests {

using namespace kestrovane;

namespace {

constexpr int64_t N = 1;  // shares are the cores times 100, free of rounding in between

// A reading at `percent` of a one-processor Mac with the given verdict and busiest owner.
Report reading(double percent, HeatLevel level, const std::string& busiest = "Builder") {
    // One process carries the whole load, 41.5 percent being 0.415 cores, and it is listed both in
    // the sample and under the owner. With an empty name there is no owner, yet the share remains.
    Report r;
    ProcActivity p;
    p.record.pid = 10;
    p.cores = percent / 100 * N;
    r.sample.processes[10] = p;
    r.verdict.level = level;
    if (!busiest.empty()) {
        OwnerActivity a;
        a.owner.name = busiest;
        a.processes = {p};
        r.owners.push_back(a);
    }
    return r;
}

// Plays the readings in order, each taking two seconds of the fake clock.
struct Script {
    // Shared with waitCalm, which measures its waiting time on it.
    kestrovane::testing::FakeClock clock;
    std::vector<Report> readings;
    // Counts readings asked for, which can exceed the number prepared.
    size_t taken = 0;
    std::vector<std::string> progress;

    Answers::WaitResult wait(double timeout, std::optional<double> below = std::nullopt) {
        return Answers::waitCalm(
            timeout, below, [this](const std::string& line) { progress.push_back(line); },
            [this] {
                // This is the only thing that moves the clock; without it a busy script would
                // never reach its time-out.
                clock.sleep(2);
                // Past the end the last reading repeats, so a single busy one means busy for ever.
                // An empty list makes at() throw.
                const Report r = readings.at(std::min(taken, readings.size() - 1));
                ++taken;
                return r;
            },
            clock, N);
    }
};

const Report calm = reading(5, HeatLevel::calm);
// The half percent also checks rounding: progress lines show 42%.
const Report busy = reading(41.5, HeatLevel::busy);

}  // namespace

TEST(WaitCalm, ATimeOutOfZeroTakesNoReading) {
    // NaN compares false with everything, so it has to end up on the side of not waiting.
    for (double timeout : {0.0, -5.0, std::nan("")}) {
        Script s;
        s.readings = {calm};
        const auto result = s.wait(timeout);
        EXPECT_FALSE(result.calm);
        EXPECT_EQ(result.waited, 0);
        EXPECT_EQ(s.taken, 0u);
    }
}

TEST(WaitCalm, TwoCalmReadingsInARow) {
    Script s;
    s.readings = {calm, calm};
    auto result = s.wait(600);
    EXPECT_TRUE(result.calm);
    EXPECT_EQ(s.taken, 2u);
    EXPECT_DOUBLE_EQ(result.waited, 4);

    // Calm, busy, calm, calm: a busy reading starts the count again.
    Script again;
    // The count of calm readings goes 1, 0, 1, 2, and only the busy reading writes a progress
    // line.
    again.readings = {calm, busy, calm, calm};
    result = again.wait(600);
    EXPECT_TRUE(result.calm);
    EXPECT_EQ(again.taken, 4u);
    EXPECT_EQ(again.progress, (std::vector<std::string>{"waiting: Mac at 42%, mostly Builder"}));
}

TEST(WaitCalm, AConstantlyBusyMacRunsOutOfTime) {
    Script s;
    s.readings = {busy};
    const auto result = s.wait(5);
    EXPECT_FALSE(result.calm);
    EXPECT_EQ(s.taken, 3u);  // 2, 4 and 6 seconds: the last reading ends past the time-out
    EXPECT_DOUBLE_EQ(result.waited, 6);
    EXPECT_EQ(s.progress.size(), 3u);
}

TEST(WaitCalm, BelowAPercentOrByTheVerdict) {
    // With a limit, the share decides: 30% is busy, 29.9% calm, whatever the verdict.
    Script limit;
    // The limit itself is not below the limit, so the first reading is busy despite its calm
    // verdict, and the next two end the wait despite hot ones.
    limit.readings = {reading(30, HeatLevel::calm), reading(29.9, HeatLevel::hot), reading(29.9, HeatLevel::hot)};
    EXPECT_TRUE(limit.wait(600, 30).calm);
    EXPECT_EQ(limit.taken, 3u);
    EXPECT_EQ(limit.progress.at(0), "waiting: Mac at 30%, mostly Builder");

    // Without one, a low share with a busy verdict (heat) is busy.
    Script verdict;
    verdict.readings = {reading(3, HeatLevel::busy, ""), calm, calm};
    EXPECT_TRUE(verdict.wait(600).calm);
    EXPECT_EQ(verdict.taken, 3u);
    EXPECT_EQ(verdict.progress, (std::vector<std::string>{"waiting: Mac at 3%, mostly ?"}));
}

TEST(WaitCalm, ProgressNamesAreMadeSafe) {
    Script s;
    s.readings = {reading(50, HeatLevel::busy, "evil\x1b[2J\nname")};
    s.wait(1);
    // Has to stop the test on failure, since the next line reads the first entry.
    ASSERT_EQ(s.progress.size(), 1u);
    // Without the cast, bytes of a multi-byte character could be negative where char is signed,
    // and would fail.
    for (char ch : s.progress[0]) EXPECT_GE(static_cast<unsigned char>(ch), 0x20);
}

TEST(WaitCalm, OnTheFakePlatformEveryReadingIsOneMonitorPass) {
    kestrovane::testing::FakePlatform platform;
    cli::Session session(platform);
    const Date start = platform.clock().now();
    const auto result = Answers::waitCalm(3, std::nullopt, [](const std::string&) {}, session);
    // A reading takes the fake clock's two seconds; the wait ends between readings, not inside one.
    EXPECT_GE(result.waited, 2);
    // Holds only if the whole movement of the clock is counted as waiting.
    EXPECT_DOUBLE_EQ(platform.clock().now().since(start), result.waited);
}

namespace {

struct ReportFixture {
    Calendar calendar = *Calendar::zone("Europe/Berlin", "en_US");
    SleepLog::SystemExecutables system{std::unordered_set<std::string>{}, MachineWords::macOS()};
    // Built from calendar and system, so it has to stay declared after them.
    ShareReport::Context context{.home = "/Users/tester",
                                 .user = "tester",
                                 .calendar = calendar,
                                 .capacityWh = std::nullopt,
                                 .os = "15.2",
                                 .processors = 10,
                                 .system = system};
    Answers::Why why;

    ReportFixture() {
        why.report = reading(50, HeatLevel::busy, "Builder");
        why.report.vitals.logicalCores = 10;
        why.report.vitals.chip = "Apple M3";
        why.report.verdict.headline = "Your Mac is busy";
        OwnerActivity agent;
        // The login name is in the owner's name and in the project path, so redaction has to cover
        // both.
        agent.owner.name = "tester's agent";
        agent.owner.kind = OwnerKind::agent;
        agent.owner.project = "/Users/tester/code/secret-project";
        agent.processes = why.report.owners[0].processes;
        why.report.owners.push_back(agent);
    }
    std::string text(ShareReport::Format format) {
        return Answers::report(format, why, {}, Date{1'784'000'000.0}, context, "1.4");
    }
};

}  // namespace

TEST(ReportAnswer, FormsAndRedaction) {
    ReportFixture f;
    const std::string short_ = f.text(ShareReport::Format::short_);
    EXPECT_EQ(short_.find('\n'), std::string::npos) << short_;
    EXPECT_NE(short_.find("(Kestrovane 1.4)"), std::string::npos) << short_;
    for (auto format : {ShareReport::Format::markdown, ShareReport::Format::full}) {
        const std::string t = f.text(format);
        EXPECT_TRUE(t.ends_with("<sub>Measured locally with Kestrovane 1.4.</sub>")) << t;
        EXPECT_EQ(t.find("/Users/tester"), std::string::npos) << t;
        // Wider than the path check above: it also catches the name inside "tester's agent".
        EXPECT_EQ(t.find("tester"), std::string::npos) << t;  // the login name is hidden
    }
}

}  // namespace waitAndReportTests
