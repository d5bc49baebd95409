#pragma once
// The ancestor chains of processes that moved bytes, so traffic of a process that has exited can be credited to
// its nearest living ancestor.
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "Platform/Platform.h"

namespace kestrovane {

class Lineage {
public:
    // No chains yet; the prune clock starts now.
    explicit Lineage(Platform& platform);
    Lineage(const Lineage&) = delete;
    Lineage& operator=(const Lineage&) = delete;

    // At most this many parents are followed upward.
    static constexpr size_t maxAncestors = 12;
    // Seconds between two prunes.
    static constexpr double pruneInterval = 60.0;

    // Caches the chain of `pid` unless one is cached already; ids below 2 are ignored.
    void note(int32_t pid);
    // Drops the chains of processes that no longer exist, at most once a minute.
    void prune();
    // The cached chain of `pid`, nearest parent first; empty when none is cached.
    std::vector<int32_t> cachedChain(int32_t pid) const;
    // How many chains are cached.
    size_t size() const;

    // The chain read from the kernel now: at most 12 parents, nearest first (stopping below pid 2, at the
    // process itself or at a cycle), then the responsible process when it is new to the chain.
    static std::vector<int32_t> chain(int32_t pid, Platform& platform);

private:
    Platform& platform_;
    mutable std::mutex lock_;
    std::map<int32_t, std::vector<int32_t>> chains_;
    double lastPrune_ = 0;
};

}  // namespace kestrovane
