// What loading the history holds in memory, counted through the program's own allocation functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "Core/History/HistoryStore.h"
#include "tests/helpers/Fixtures.h"

using namespace kestrovane;
using kestrovane::testing::readText;
using kestrovane::testing::TempDir;

namespace {

std::atomic<std::size_t> inUse{0};
std::atomic<std::size_t> peak{0};

void* allocate(std::size_t size) {
    // Room for the size in front, kept 16-byte aligned.
    auto* block = static_cast<unsigned char*>(std::malloc(size + 16));
    if (!block) throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(block) = size;
    const std::size_t now = inUse.fetch_add(size) + size;
    for (std::size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    return block + 16;
}

void release(void* p) {
    if (!p) return;
    auto* block = static_cast<unsigned char*>(p) - 16;
    inUse.fetch_sub(*reinterpret_cast<std::size_t*>(block));
    std::free(block);
}

// The most held at once while `work` ran, beyond what was held before.
template <class Work>
std::size_t peakDuring(Work work) {
    const std::size_t before = inUse.load();
    peak.store(before);
    work();
    return peak.load() - before;
}

const Date now = Date::fromSecondsSince1970(1'800'000'000.0 + 30 * 86400.0);

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
// The parser allocates with the non-throwing forms; they must use the same blocks as the deletes above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try { return allocate(size); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try { return allocate(size); } catch (...) { return nullptr; }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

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
