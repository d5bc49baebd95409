// Readings that pick a few hours of the history seek to them instead of reading the file through, and a file out
// of order is read again sorted at a bounded cost: both must give exactly what the whole load gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Core/History/HistoryStore.h"
#include "tests/helpers/Fixtures.h"

namespace historySeekTests {

using namespace kestrovane;
using kestrovane::testing::TempDir;
using Pick = HistoryStore::Pick;

namespace {

constexpr double slot0 = 1'800'000'000.0;  // a slot boundary, and an hour's (UTC)

// Bytes this process has read through the system so far; absent where the system does not tell.
std::optional<double> bytesRead() {
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        double value = 0;
        if (!(io >> value)) break;
        if (key == "rchar:") return value;
    }
    return std::nullopt;
}

// A record every `spacing` seconds from `from` up to `to`, the first at a slot boundary, so that records fall on
// every boundary of an hour; each holds owners, memory holders and network owners.
std::vector<std::string> passes(double from, double to, double spacing) {
    std::vector<std::string> lines;
    int i = 0;
    for (double t = from; t < to; t += spacing, ++i) {
        Bucket b;
        b.start = Date::fromSecondsSince1970(t);
        b.seconds = spacing;
        b.cores = 0.5 + i % 7;
        b.peakCores = b.cores + 1;
        b.memoryUsed = 1e9 + i;
        b.owners = {OwnerShare{"app:A" + std::to_string(i % 3), "A", 0.1 + i % 5, 2.0, std::nullopt, "~/p"},
                    OwnerShare{"app:B", "B", 0.25, std::nullopt, "1." + std::to_string(i % 2), std::nullopt}};
        b.memory = std::vector<MemoryShare>{{"app:M" + std::to_string(i % 2), "M", 2e8 + i}};
        b.network = std::vector<NetShare>{{"app:N", "N", 6e4 + i, 100}};
        b.netDown = 1e5 + i;
        lines.push_back(*b.line());
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// What an answer that compares a reading at `now` picks: the owners of this hour on each earlier day, the memory
// holders of the last three hours, and everything after `now`.
HistoryStore::SlotPicker comparedAt(Date now) {
    const auto hourOf = [](double t) { return static_cast<int>(std::fmod(std::floor(t / 3600), 24)); };
    return [now, hourOf](Date slot) {
        const double start = slot.secondsSince1970;
        Pick pick = Pick::none();
        pick.owners = hourOf(start) == hourOf(now.secondsSince1970) && start < now.secondsSince1970 - 3600;
        pick.memory = start >= now.secondsSince1970 - 3 * 3600;
        pick.kept = pick.owners || pick.memory;
        return pick;
    };
}

// The whole load's slots as a picker keeps them.
std::vector<Bucket> pickedFromWhole(HistoryStore& store, Date now, const HistoryStore::SlotPicker& pick) {
    std::vector<Bucket> expected;
    for (Bucket b : store.load(now, false)) {
        const Pick p = pick(b.start);
        if (!p.kept) continue;
        if (!p.owners) b.owners.clear();
        if (!p.memory) b.memory.reset();
        if (!p.network) b.network.reset();
        expected.push_back(std::move(b));
    }
    return expected;
}

// Takes slots and forgets them when told to.
struct Collected : HistoryStore::SlotSink {
    std::vector<Bucket> slots;
    void slot(Bucket&& b) override { slots.push_back(std::move(b)); }
    void restart() override { slots.clear(); }
};

}  // namespace

// Three days of 10-second passes, each hour's first record on its boundary. Read in order, slightly out of order
// (neighbours swapped, also across the boundaries of the hours picked), reversed, shuffled and with a block of
// lines of 1970 in the middle: the picked reading
// gives what the whole load gives, handed over as a list or one slot at a time. In order, it reads a small share
// of the file.
TEST(HistorySeek, PickedHoursAreWhatTheWholeLoadGivesInAnyOrder) {
    const Date now = Date::fromSecondsSince1970(slot0 + 3 * 86400.0 + 1800);
    const auto ordered = passes(slot0 - 3600, now.secondsSince1970 + 120, 10);
    const auto pick = comparedAt(now);

    std::mt19937 random(7);
    auto slightly = ordered;
    for (std::size_t i = 1; i + 1 < slightly.size(); i += 297) std::swap(slightly[i], slightly[i + 1]);
    // A record of a picked hour's first slot moved a few lines before its hour, and one of its last after it.
    for (const double boundary : {slot0 + 2 * 86400.0, slot0 + 86400.0 + 3600}) {
        const auto at = static_cast<std::size_t>((boundary - (slot0 - 3600)) / 10);
        std::rotate(slightly.begin() + static_cast<std::ptrdiff_t>(at) - 4,
                    slightly.begin() + static_cast<std::ptrdiff_t>(at),
                    slightly.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
    auto reversed = ordered;
    std::reverse(reversed.begin(), reversed.end());
    auto shuffled = ordered;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    // In order but for a block of lines from 1970 in the middle, where a halving looks first: they are older than
    // anything kept, and the hours before them must still be found.
    auto oldInTheMiddle = ordered;
    const auto old = passes(600, 600 + 10.0 * static_cast<double>(ordered.size() / 4), 10);
    oldInTheMiddle.insert(oldInTheMiddle.begin() + static_cast<std::ptrdiff_t>(ordered.size() / 2), old.begin(),
                          old.end());

    TempDir dir;
    const auto orderedPath = dir.write("ordered.jsonl", joined(ordered));
    HistoryStore orderedStore(orderedPath);
    const auto expected = pickedFromWhole(orderedStore, now, pick);
    // Every hour picked is there: three earlier days' owners, 6 slots an hour, and the memory of the 19 slots
    // from three hours before the reading to its own.
    ASSERT_EQ(expected.size(), 3u * 6 + 19);

    using Shape = const std::vector<std::string>*;
    for (const Shape lines :
         {Shape{&ordered}, Shape{&slightly}, Shape{&reversed}, Shape{&shuffled}, Shape{&oldInTheMiddle}}) {
        const std::string name = lines == &ordered    ? "ordered"
                                 : lines == &slightly ? "slightly out of order"
                                 : lines == &reversed ? "reversed"
                                 : lines == &shuffled ? "shuffled"
                                                      : "old lines in the middle";
        const auto path = dir.write("history.jsonl", joined(*lines));
        HistoryStore store(path);
        EXPECT_EQ(pickedFromWhole(store, now, pick), expected) << name;
        const auto before = bytesRead();
        EXPECT_EQ(store.loadParts(now, pick), expected) << name;
        const auto after = bytesRead();
        if (lines == &ordered && before && after) {
            EXPECT_LT(*after - *before, static_cast<double>(std::filesystem::file_size(path)) / 4) << name;
        }
        Collected sink;
        store.readParts(now, pick, sink);
        EXPECT_EQ(sink.slots, expected) << name;
    }
}

// One slot picked in a compacted month (a line per slot): the seeking reading finds exactly that slot's line, not
// its neighbour's, for slots on both sides of an hour's edges and the first slot of the window, and reads a
// small share of the file to do so.
TEST(HistorySeek, OneSlotOfAMonthIsFoundExactly) {
    const Date now = Date::fromSecondsSince1970(slot0 + 30 * 86400.0 + 300);
    TempDir dir;
    const auto path = dir.write("history.jsonl", joined(passes(slot0, now.secondsSince1970 + 1200, 600)));
    HistoryStore store(path);
    const auto whole = store.load(now, false);
    ASSERT_EQ(whole.size(), 30u * 144 + 2);
    for (const double slot : {slot0 + 12 * 86400.0 - 600, slot0 + 12 * 86400.0, slot0 + 12 * 86400.0 + 600,
                              slot0 + 12 * 86400.0 + 3000, slot0 + 12 * 86400.0 + 3600, slot0 + 600}) {
        const auto pick = [slot](Date s) { return s.secondsSince1970 == slot ? Pick::all() : Pick::none(); };
        const auto before = bytesRead();
        const auto loaded = store.loadParts(now, pick);
        const auto after = bytesRead();
        if (before && after) {
            EXPECT_LT(*after - *before, static_cast<double>(std::filesystem::file_size(path)) / 4) << slot;
        }
        ASSERT_EQ(loaded.size(), 1u) << slot;
        EXPECT_EQ(loaded.front(), *std::find_if(whole.begin(), whole.end(), [&](const Bucket& b) {
            return b.start.secondsSince1970 == slot;
        })) << slot;
    }
}

// A file wholly out of order costs a bounded number of readings of it, not one per share of it that a round of
// the sort holds: reversed or shuffled, a load reads it less than four times and gives the ordered file's
// slots.
TEST(HistorySeek, AFileOutOfOrderIsReadABoundedNumberOfTimes) {
    const Date now = Date::fromSecondsSince1970(slot0 + 2 * 86400.0);
    const auto ordered = passes(slot0 + 3600, slot0 + 3600 + 15 * 3600, 2);
    TempDir dir;
    HistoryStore orderedStore(dir.write("ordered.jsonl", joined(ordered)), std::uint64_t{256} << 10);
    const auto expected = orderedStore.load(now, false);
    ASSERT_EQ(expected.size(), 15u * 6);
    auto reversed = ordered;
    std::reverse(reversed.begin(), reversed.end());
    auto shuffled = ordered;
    std::mt19937 random(11);
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    const auto owners = [](Date) { return Pick{true, true, false, false}; };
    for (const std::vector<std::string>* lines : {&reversed, &shuffled}) {
        const auto path = dir.write("history.jsonl", joined(*lines));
        const auto size = static_cast<double>(std::filesystem::file_size(path));
        ASSERT_GT(size, 8e6);
        // The usual stretches, whose first reading notes where every line lies, and stretches whose rounds hold
        // the least they may, which gather those places in another reading.
        for (const std::uint64_t stretch : {HistoryStore::defaultStretchBytes, std::uint64_t{256} << 10}) {
            for (const bool picked : {false, true}) {
                HistoryStore store(path, stretch);
                const auto before = bytesRead();
                const auto loaded = picked ? store.loadParts(now, owners) : store.load(now, false);
                const auto after = bytesRead();
                if (picked) {
                    EXPECT_EQ(loaded, pickedFromWhole(orderedStore, now, owners));
                } else {
                    EXPECT_EQ(loaded, expected);
                }
                if (before && after) {
                    EXPECT_LT(*after - *before, 4 * size) << (lines == &reversed) << picked << stretch;
                }
            }
        }
    }
}

}  // namespace historySeekTests
