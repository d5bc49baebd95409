#pragma once
// Every allocation of the test program counted, so a test can ask how much was held at most while some work ran.
// It replaces the program's allocation functions: include it in one file of a test program only.
#include <atomic>
#include <cstdlib>
#include <new>

namespace kestrovane::testing::counted {

inline std::atomic<std::size_t> inUse{0};
inline std::atomic<std::size_t> peak{0};

inline void* allocate(std::size_t size) {
    // Room for the size in front, kept 16-byte aligned.
    auto* block = static_cast<unsigned char*>(std::malloc(size + 16));
    if (!block) throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(block) = size;
    const std::size_t now = inUse.fetch_add(size) + size;
    for (std::size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    return block + 16;
}

inline void release(void* p) {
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

}  // namespace kestrovane::testing::counted

void* operator new(std::size_t size) { return kestrovane::testing::counted::allocate(size); }
void* operator new[](std::size_t size) { return kestrovane::testing::counted::allocate(size); }
void operator delete(void* p) noexcept { kestrovane::testing::counted::release(p); }
void operator delete[](void* p) noexcept { kestrovane::testing::counted::release(p); }
void operator delete(void* p, std::size_t) noexcept { kestrovane::testing::counted::release(p); }
void operator delete[](void* p, std::size_t) noexcept { kestrovane::testing::counted::release(p); }
// The parser allocates with the non-throwing forms; they must use the same blocks as the deletes above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try { return kestrovane::testing::counted::allocate(size); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try { return kestrovane::testing::counted::allocate(size); } catch (...) { return nullptr; }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { kestrovane::testing::counted::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { kestrovane::testing::counted::release(p); }
