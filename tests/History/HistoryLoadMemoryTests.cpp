// What loading the history holds in memory, counted through the program's own allocation functions.
#include <gtest/gtest.h>

#include <string>

#include "Core/History/HistoryStore.h"
#include "tests/helpers/CountedAllocations.h"
#include "tests/helpers/Fixtures.h"

namespace historyLoadMemoryTests {

using namespace kestrovane;
using kestrovane::testing::readText;
using kestrovane::testing::TempDir;
using kestrovane::testing::counted::peakDuring;

namespace {

const Date now = Date::fromSecondsSince1970(1'800'000'000.0 + 30 * 86400.0);

std::string garbage(std::size_t size) {
    std::string text;
    text.reserve(size + 256);
    while (text.size() < size) {
        text.append(200, 'x');
        text.push_back('\n');
    }
    return text;
}

}  // namespace

// A history of nothing but garbage once cost more memory than its own size to load, although nothing would be
// rewritten: its lines were held. Now only a rewrite, which sets them aside, holds them.
TEST(HistoryStore, GarbageIsNotHeldWhenNothingWillBeRewritten) {
    TempDir dir;
    constexpr std::size_t size = 64u << 20;
    const auto path = dir.write("history.jsonl", garbage(size));
    HistoryStore store(path);
    const std::size_t reading = peakDuring([&] { EXPECT_TRUE(store.load(now, false).empty()); });
    EXPECT_LT(reading, size / 2);  // room reserved for the slots of a month, and reading buffers
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "history.jsonl.unreadable"));
}

TEST(HistoryStore, GarbageIsSetAsideByARewrite) {
    TempDir dir;
    const std::string text = garbage(1u << 20);
    const auto path = dir.write("history.jsonl", text);
    HistoryStore store(path);
    EXPECT_TRUE(store.load(now, true).empty());
    EXPECT_EQ(readText(dir.path() / "history.jsonl.unreadable"), text);
    EXPECT_EQ(readText(path), "");
}

// A history with no line feed at all was held whole, however large (a sparse file of 4 GB ended the program): no
// line longer than any record is held.
TEST(HistoryStore, ALineWithoutEndIsNotHeld) {
    TempDir dir;
    constexpr std::size_t size = 64u << 20;
    const auto path = dir.write("history.jsonl", std::string(size, 'x'));
    for (const bool rewrite : {false, true}) {
        HistoryStore store(path);
        const std::size_t reading = peakDuring([&] { EXPECT_TRUE(store.load(now, rewrite).empty()); });
        EXPECT_LT(reading, size / 4) << rewrite;
    }
    // Too long to copy whole, it is not dropped by the rewrite either: the file stays as it is.
    EXPECT_EQ(std::filesystem::file_size(path), size);
}

// One line out of order once sent the load through a sort that held every record of the file: the memory of a
// load follows the slots it keeps, not the lines it reads.
TEST(HistoryStore, AFileOutOfOrderCostsTheSlotsKeptNotTheFile) {
    TempDir dir;
    const double first = now.secondsSince1970 - 20 * 86400.0;
    std::string text;
    text.reserve(48u << 20);
    for (int i = 0; text.size() < (40u << 20); ++i) {
        const double start = first + 4.0 * i;  // 150 records a slot
        text += "{\"start\":" + std::to_string(start) +
                R"(,"seconds":4,"cores":1.5,"peakCores":2,"thermal":0,"owners":[{"id":"app:Editor","name":"Editor","cores":0.5},)"
                R"x({"id":"app:Browser","name":"Browser","cores":0.25}],"os":"15.1 (24B83)"})x" "\n";
    }
    text += "{\"start\":" + std::to_string(first) + R"(,"seconds":4,"cores":1,"peakCores":1,"thermal":0,"owners":[]})" "\n";
    const auto path = dir.write("history.jsonl", text);
    HistoryStore store(path);
    std::vector<Bucket> loaded;
    const std::size_t reading = peakDuring([&] { loaded = store.load(now, false); });
    EXPECT_GT(loaded.size(), 1000u);
    EXPECT_LT(reading, text.size() / 4);
}

}  // namespace historyLoadMemoryTests
