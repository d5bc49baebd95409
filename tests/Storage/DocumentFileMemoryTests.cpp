// What reading a stored document holds in memory, counted through the program's own allocation functions.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Core/Sleep/NightStore.h"
#include "Core/Storage/DocumentFile.h"
#include "tests/helpers/CountedAllocations.h"
#include "tests/helpers/Fixtures.h"

namespace documentFileMemoryTests {

using namespace kestrovane;
using kestrovane::testing::TempDir;
using kestrovane::testing::counted::peakDuring;

// A document of tiny values at the size cap once took 535-706 MB (tens of bytes held per value of two or three
// bytes of text): the values a document may hold are capped in proportion to the size cap.
TEST(DocumentFile, ADenseDocumentAtTheCapStaysWithinAFewTimesTheCap) {
    TempDir dir;
    const auto path = dir.path() / "nights.json";
    std::string text = "[";
    while (text.size() < DocumentFile::defaultMaxBytes - 8) text += "{},";
    text += "{}]";
    std::ofstream(path, std::ios::binary) << text;
    const std::size_t reading = peakDuring([&] {
        EXPECT_EQ(DocumentFile(path).read().state, DocumentFile::Contents::State::unreadable);
        EXPECT_TRUE(NightStore(path).load().empty());
    });
    EXPECT_LT(reading, 4 * DocumentFile::defaultMaxBytes);  // the text itself, read as it grows, and little else

    // A document far larger than any store writes, of values as the stores write them, is still read.
    std::vector<Night> many;
    for (int i = 0; i < 20000; ++i) {
        Night n;
        n.start = Date{1'800'000'000.0 + 86400.0 * i};
        n.end = n.start.adding(8 * 3600);
        n.onBattery = true;
        n.charges = {Night::Charge(n.start, 80, false), Night::Charge(n.end, 74, false)};
        n.wakes = {Night::Wake{n.start.adding(3600), 30, "powerd", SleepCulprit::Kind::scheduled, std::nullopt}};
        n.culprits = {SleepCulprit{"powerd", SleepCulprit::Kind::scheduled, std::nullopt, 1, 30}};
        many.push_back(std::move(n));
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << *json::storedLine(NightStore::encode(many));
    EXPECT_EQ(NightStore(path).load(), many);
}

}  // namespace documentFileMemoryTests
