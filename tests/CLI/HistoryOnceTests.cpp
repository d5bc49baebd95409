#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <fstream>

#include "CLI/Answers.h"
#include "CLI/Session.h"
#include "Core/History/HistoryStore.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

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
