// What reading a stored document holds in memory, counted through the program's own allocation functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "Core/Sleep/NightStore.h"
#include "Core/Storage/DocumentFile.h"
#include "tests/helpers/Fixtures.h"

using namespace kestrovane;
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
