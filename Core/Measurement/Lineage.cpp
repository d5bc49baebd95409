/*
 * Remembers the ancestors of processes by pid, so that they can still be looked up after a process
 * has exited and the kernel no longer knows its parent. note() stores what chain() reads,
 * cachedChain() returns a copy, and prune() removes the entries of processes that are gone. The
 * map and the time of the last prune are guarded by one mutex, while chain() touches neither and
 * needs no lock.
 */
#include "Core/Measurement/Lineage.h"

#include <algorithm>

namespace kestrovane {

namespace {

bool contains(const std::vector<int32_t>& v, int32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

Lineage::Lineage(Platform& platform) : platform_(platform), lastPrune_(platform.clock().uptime()) {}

void Lineage::note(int32_t pid) {
    if (pid < 2) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A cached chain is kept as it is, which saves the kernel queries on repeated calls.
        if (chains_.count(pid)) return;
    }
    // The kernel is asked outside the lock; a chain stored meanwhile by another thread is simply replaced.
    auto c = chain(pid, platform_);
    std::lock_guard<std::mutex> guard(lock_);
    chains_[pid] = std::move(c);
}

void Lineage::prune() {
    const double now = platform_.clock().uptime();
    std::lock_guard<std::mutex> guard(lock_);
    // Checked and updated under the lock, so two threads can't both prune in the same interval.
    if (now - lastPrune_ < pruneInterval) return;
    lastPrune_ = now;
    // A process whose existence cannot be told is kept: dropping it would lose its chain for nothing.
    std::erase_if(chains_, [&](const auto& entry) { return !platform_.processes().exists(entry.first).value_or(true); });
}

std::vector<int32_t> Lineage::cachedChain(int32_t pid) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = chains_.find(pid);
    return it == chains_.end() ? std::vector<int32_t>{} : it->second;
}

size_t Lineage::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return chains_.size();
}

std::vector<int32_t> Lineage::chain(int32_t pid, Platform& platform) {
    std::vector<int32_t> result;
    int32_t current = pid;
    while (true) {
        const auto parent = platform.processes().parentPid(current);
        if (!parent) break;
        // Parents 500, 400, 1 give the chain 500, 400. The repeat check ends a loop that reused
        // pids could form.
        if (*parent < 2 || *parent == pid || contains(result, *parent)) break;
        result.push_back(*parent);
        if (result.size() >= maxAncestors) break;
        current = *parent;
    }
    if (platform.processes().hasResponsibleLookup()) {
        const int32_t responsible = platform.processes().responsiblePid(pid);
        if (responsible != pid && responsible >= 2 && !contains(result, responsible)) result.push_back(responsible);
    }
    return result;
}

}  // namespace kestrovane
