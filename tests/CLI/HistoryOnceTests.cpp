#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include "CLI/Answers.h"
#include "tests/support/FakePlatform.h"
#include "tests/support/Fixtures.h"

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

// The history is read once per process, so this program is the only one that reads it.
TEST(AnswersHistory, LoadedOnceAndThenKeptAsItWas) {
    TempDir dir;
    kestrovane::testing::FakePlatform platform;
    platform.environmentFake.variables["KESTROVANE_DATA_DIR"] = dir.str();
    const Date now = platform.clock().now();
    dir.write("history.jsonl", lineAt(now.adding(-7200)) + lineAt(now.adding(-3600)));

    const auto& first = Answers::history(platform);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_DOUBLE_EQ(first[0].cores, 1.5);

    std::ofstream(dir.path() / "history.jsonl", std::ios::app) << lineAt(now.adding(-1200));
    EXPECT_EQ(Answers::history(platform).size(), 2u);
    EXPECT_EQ(&Answers::history(platform), &first);
}
