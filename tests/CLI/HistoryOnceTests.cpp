#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>

#include "CLI/Answers.h"
#include "CLI/Session.h"
#include "Core/History/Baselines.h"
#include "Core/History/Changes.h"
#include "Core/History/HistoryStore.h"
#include "Core/History/MemoryAdvisor.h"
#include "Core/History/MemoryGrowth.h"
#include "Core/History/ProjectTotals.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace historyOnceTests {

using namespace kestrovane;
using kestrovane::testing::TempDir;

namespace {
std::string lineAt(Date start) {
    Bucket b;
    b.start = start;
    b.seconds = 600;
    b.cores = 1.5;
    return b.line().value() + "\n";
}
}  // namespace

// The history is read once per session.
TEST(AnswersHistory, LoadedOnceAndThenKeptAsItWas) {
    TempDir dir;
    kestrovane::testing::FakePlatform platform;
    platform.environmentFake.variables["KESTROVANE_DATA_DIR"] = dir.str();
    const Date now = platform.clock().now();
    dir.write("history.jsonl", lineAt(now.adding(-7200)) + lineAt(now.adding(-3600)));
    cli::Session session(platform);

    const auto& first = session.history();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_DOUBLE_EQ(first[0].cores, 1.5);

    std::ofstream(dir.path() / "history.jsonl", std::ios::app) << lineAt(now.adding(-1200));
    EXPECT_EQ(session.history().size(), 2u);
    EXPECT_EQ(&session.history(), &first);
    // A session that answers more than once compares with that same history too.
    EXPECT_EQ(&session.comparedHistory(now), &first);
}

// `why`, the one answer of its session, reads only the slots it compares with; its answer is the one the whole history gives: the same usual for
// this hour and the same diagnoses.
TEST(AnswersHistory, WhyReadsPartOfTheHistoryAndAnswersAsTheWholeOne) {
    TempDir dir;
    kestrovane::testing::FakePlatform platform;
    platform.environmentFake.variables["KESTROVANE_DATA_DIR"] = dir.str();
    const Date now = platform.clock().now();
    std::string text;
    for (int i = 20 * 144; i > 0; --i) {
        Bucket b;
        b.start = Date::fromSecondsSince1970(std::floor(now.secondsSince1970 / 600) * 600 - 600.0 * i);
        b.seconds = 600;
        b.cores = 0.5 + (i % 7) * 0.25;
        b.temperature = 40 + i % 13;
        b.owners = {OwnerShare{"app:Editor", "Editor", 0.1 * (i % 5), std::nullopt, std::nullopt, std::nullopt}};
        text += b.line().value() + "\n";
    }
    dir.write("history.jsonl", text);

    cli::Session once(platform);
    once.answerOnce();
    const Answers::Why part = Answers::measure(once);
    EXPECT_LT(once.comparedHistory(platform.clock().now()).size(), 20u * 144);
    cli::Session server(platform);
    const auto& history = server.history();
    ASSERT_EQ(history.size(), 20u * 144);
    const Answers::Why whole = Answers::measure(server);
    ASSERT_TRUE(part.usual);
    ASSERT_TRUE(whole.usual);
    EXPECT_EQ(part.usual->cores, whole.usual->cores);
    EXPECT_EQ(part.usual->temperature, whole.usual->temperature);
    EXPECT_EQ(part.usual->owners, whole.usual->owners);
    ASSERT_FALSE(part.usual->owners.empty());
    std::vector<std::string> partTitles, wholeTitles;
    for (const auto& d : part.report.diagnoses) partTitles.push_back(d.title);
    for (const auto& d : whole.report.diagnoses) wholeTitles.push_back(d.title);
    EXPECT_EQ(partTitles, wholeTitles);
}

// Memory growth is looked for since boot when that is later than a day back: `why` reads the memory holders of
// the slots since then alone, and finds the growth the whole history gives.
TEST(AnswersHistory, WhyReadsMemoryOnlySinceBoot) {
    TempDir dir;
    kestrovane::testing::FakePlatform platform;
    platform.environmentFake.variables["KESTROVANE_DATA_DIR"] = dir.str();
    const Date now = platform.clock().now();
    const double lastSlot = std::floor(now.secondsSince1970 / 600) * 600;
    const Date boot = Date::fromSecondsSince1970(lastSlot - 5 * 3600);
    std::string text;
    for (int i = 10 * 6; i >= 0; --i) {
        Bucket b;
        b.start = Date::fromSecondsSince1970(lastSlot - 600.0 * i);
        b.seconds = 600;
        b.cores = 1;
        b.memory = std::vector<MemoryShare>{{"app:Leaky", "Leaky", 2e9 + 1e8 * (60 - i)}};
        text += b.line().value() + "\n";
    }
    dir.write("history.jsonl", text);
    cli::Session once(platform);
    once.answerOnce();
    const auto& part = once.comparedHistory(now, boot);
    ASSERT_FALSE(part.empty());
    for (const Bucket& b : part) EXPECT_GE(b.start.secondsSince1970, boot.secondsSince1970);
    cli::Session server(platform);
    const auto growths = MemoryGrowthDetector::detect(server.history(), now, boot);
    ASSERT_EQ(growths.size(), 1u);
    EXPECT_EQ(MemoryGrowthDetector::detect(part, now, boot), growths);
}

namespace {

OwnerShare share(std::string id, std::string name, double cores, std::optional<std::string> version = std::nullopt,
                 std::optional<std::string> project = std::nullopt) {
    OwnerShare s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.cores = cores;
    s.watts = cores * 3;
    if (version) s.version = std::move(*version);
    if (project) s.project = std::move(*project);
    return s;
}

// 31 days of records every 5 minutes (two a slot) up to the current slot: an app updated 9 days ago that got
// heavier, a macOS update that made a system process lighter, project work every day, memory tight now and then,
// and an owner whose memory climbed over the last hours. Several lines share a slot, one line is damaged, and
// one comes out of order.
std::string monthOfHistory(Date now) {
    std::string text;
    const double last = std::floor(now.secondsSince1970 / 300) * 300;
    for (int i = 31 * 288; i >= 0; --i) {
        const double start = last - 300.0 * i;
        const double ago = now.secondsSince1970 - start;
        Bucket b;
        b.start = Date::fromSecondsSince1970(start);
        b.seconds = 300;
        b.cores = 1 + (i % 9) * 0.2;
        b.peakCores = b.cores + 1;
        b.temperature = 45 + i % 11;
        b.memoryUsed = 8e9 + (i % 50) * 1e8;
        b.swapUsed = (i % 17) * 1e7;
        b.memoryTightSeconds = i % 15 == 0 ? 300.0 : 0.0;
        b.swappedOut = i % 15 == 0 ? 4e6 : 0.0;
        b.os = ago > 12 * 86400 ? "15.1 (24B83)" : "15.2 (24C101)";
        const bool updated = ago < 9 * 86400;
        b.owners = {share("app:Editor", "Editor", updated ? 0.9 : 0.3, updated ? "2.0" : "1.0"),
                    share("kb:indexer", "Indexer", ago > 12 * 86400 ? 0.8 : 0.3),
                    share("agent:claude@~/code/shop", "Claude Code", 0.1 * (1 + i % 4), std::nullopt, "~/code/shop")};
        const double leak = ago < 8 * 3600 ? 1e9 + (8 * 3600 - ago) * 1e5 : 1e9;
        b.memory = std::vector<MemoryShare>{{"app:Browser", "Browser", leak}, {"app:Editor", "Editor", 3e8 + i}};
        b.netDown = 1e6;
        b.network = std::vector<NetShare>{{"app:Browser", "Browser", 9e5, 1e5}};
        text += b.line().value() + "\n";
        if (i == 100) text += "{\"start\":" + std::to_string(start) + ",\"seconds\":\n";
    }
    Bucket late;  // out of order: the whole file is then read sorted
    late.start = Date::fromSecondsSince1970(last - 86400 * 3 + 7);
    late.seconds = 200;
    late.cores = 4;
    late.owners = {share("app:Editor", "Editor", 2, "2.0")};
    return text + late.line().value() + "\n";
}

}  // namespace

// Each answer of a one-shot session reads only the slots and lists it uses, and answers exactly as the whole
// history does: the memory advice and growth, the changes after updates, today's projects and the usual for this
// hour, in zones whose midnight starts a slot and one whose midnight falls inside a slot (+05:45), at moments
// just after local midnight, inside the day, and at the very end of a slot.
TEST(AnswersHistory, PartsOfTheHistoryAnswerAsTheWholeOne) {
    for (const char* zone : {"Europe/Berlin", "Asia/Kathmandu"}) {
        const Calendar calendar = Calendar::zone(zone, "en_US").value();
        const Date midnight = calendar.startOfDay(Date::fromSecondsSince1970(1'800'000'000.0));
        for (const double moment : {midnight.secondsSince1970 + 60, midnight.secondsSince1970 + 13.5 * 3600,
                                    midnight.secondsSince1970 + 86400 - 0.5}) {
            SCOPED_TRACE(std::string(zone) + " " + std::to_string(moment));
            TempDir dir;
            kestrovane::testing::FakePlatform platform;
            platform.clockFake.nowValue = Date::fromSecondsSince1970(moment);
            const Date now = platform.clock().now();
            dir.write("history.jsonl", monthOfHistory(now));

            cli::Session server(platform, dir.path(), calendar, 8);
            const std::vector<Bucket>& whole = server.history();
            ASSERT_GE(whole.size(), 30u * 144);
            auto once = [&](cli::HistoryUse use) {
                cli::Session session(platform, dir.path(), calendar, 8);
                session.answerOnce();
                return session.historyFor(now, use);
            };

            const auto memory = once({.compared = true, .memory = true});
            // Every slot, but the owners only of those the usual pools.
            ASSERT_EQ(memory.size(), whole.size());
            EXPECT_LT(std::count_if(memory.begin(), memory.end(), [](const Bucket& b) { return !b.owners.empty(); }),
                      30 * 6);
            const MemoryAdvice advice = MemoryAdvisor::advise(whole, now, calendar);
            EXPECT_EQ(MemoryAdvisor::advise(memory, now, calendar), advice);
            EXPECT_EQ(advice.answer, MemoryAdvice::Answer::yes);
            const auto growths = MemoryGrowthDetector::detect(whole, now, std::nullopt);
            ASSERT_EQ(growths.size(), 1u);
            EXPECT_EQ(MemoryGrowthDetector::detect(memory, now, std::nullopt), growths);

            const auto changes = Changes::detect(whole, now, calendar);
            ASSERT_EQ(changes.size(), 2u);
            EXPECT_EQ(Changes::detect(once({.owners = true}), now, calendar), changes);
            EXPECT_EQ(Changes::detect(once({.compared = true, .owners = true}), now, calendar), changes);

            const auto today = calendar.startOfDay(now);
            const auto projects = ProjectTotals::since(today, whole);
            // Just after a midnight that falls inside a slot, no slot of today has begun yet.
            if (moment > midnight.secondsSince1970 + 3600) {
                ASSERT_EQ(projects.size(), 1u);
            }
            const auto projectSlots = once({.today = true});
            EXPECT_EQ(ProjectTotals::since(today, projectSlots), projects);
            EXPECT_LE(projectSlots.size(), 145u);

            const auto usual = Baselines::compute(whole, now, calendar);
            ASSERT_TRUE(usual);
            for (const auto& part : {once({.compared = true}), memory, once({.compared = true, .owners = true})}) {
                const auto partUsual = Baselines::compute(part, now, calendar);
                ASSERT_TRUE(partUsual);
                EXPECT_EQ(partUsual->cores, usual->cores);
                EXPECT_EQ(partUsual->watts, usual->watts);
                EXPECT_EQ(partUsual->temperature, usual->temperature);
                EXPECT_EQ(partUsual->memory, usual->memory);
                EXPECT_EQ(partUsual->owners, usual->owners);
                EXPECT_EQ(MemoryGrowthDetector::detect(part, now, std::nullopt), growths);
            }
            EXPECT_TRUE(once({}).empty());

            // Walked slot by slot (the file is out of order, so the walk starts again once, sorted): the advice
            // and the changes gathered on the way, and the slots kept to compare with, are the whole history's.
            for (const bool answersOnce : {true, false}) {
                cli::Session session(platform, dir.path(), calendar, 8);
                if (answersOnce) session.answerOnce();
                std::optional<MemoryAdvisor::Tally> tally(std::in_place, now, calendar);
                std::optional<Changes::Collector> collector(std::in_place, now, calendar);
                int restarts = 0;
                const auto& compared = session.walkHistory(
                    now, {.compared = true, .owners = true, .memory = true},
                    [&](const Bucket& b) {
                        tally->add(b);
                        collector->add(b);
                    },
                    [&] {
                        ++restarts;
                        tally.emplace(now, calendar);
                        collector.emplace(now, calendar);
                    });
                EXPECT_EQ(tally->advice(), advice);
                EXPECT_EQ(collector->changes(), changes);
                EXPECT_EQ(restarts, answersOnce ? 1 : 0);
                EXPECT_EQ(MemoryGrowthDetector::detect(compared, now, std::nullopt), growths);
                const auto comparedUsual = Baselines::compute(compared, now, calendar);
                ASSERT_TRUE(comparedUsual);
                EXPECT_EQ(comparedUsual->cores, usual->cores);
                EXPECT_EQ(comparedUsual->owners, usual->owners);
                if (answersOnce) {
                    EXPECT_LT(compared.size(), whole.size() / 4);
                } else {
                    EXPECT_EQ(compared, whole);
                }
            }
        }
    }
}

}  // namespace historyOnceTests
