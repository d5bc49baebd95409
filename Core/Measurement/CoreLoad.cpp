/*
 * Turns cumulative per-CPU tick counters into load fractions and keeps a bounded history of them
 * for a chart. CPULoadSampler settles the kind of each logical CPU at construction; sample() then
 * reads the ticks, compares them with the previous reading under a lock and stores the new one.
 * CoreHistory sorts the loads it is given and appends their busy fractions to one row per core,
 * beside a shared list of times. It has no lock of its own.
 */
#include "Core/Measurement/CoreLoad.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "Core/Measurement/Vitals.h"
#include "Core/Support/Checked.h"
#include "Core/Support/Hashing.h"

namespace kestrovane {

namespace {

// More logical CPUs than any machine has: a count beyond it is treated as unreadable rather than allocated.
constexpr int64_t maxCPUs = 1 << 16;

}  // namespace

std::string_view coreKindRawValue(CoreKind kind) { return kind == CoreKind::efficiency ? "E" : "P"; }

std::optional<CoreKind> coreKindFromRawValue(std::string_view raw) {
    if (raw == "P") return CoreKind::performance;
    if (raw == "E") return CoreKind::efficiency;
    return std::nullopt;
}

std::string_view coreKindName(CoreKind kind) { return kind == CoreKind::efficiency ? "efficiency" : "performance"; }

std::string CoreLoad::label() const { return fmt::format("{}{}", coreKindRawValue(kind), number); }

// MARK: - Sampler

CPULoadSampler::CPULoadSampler(Platform& platform) : platform_(platform), kinds_(readKinds(platform)) {}

std::vector<CoreKind> CPULoadSampler::readKinds(Platform& platform) {
    int64_t n = -1;
    if (auto v = sysctlInt("hw.logicalcpu", platform); v && *v >= 0 && *v <= maxCPUs) n = *v;
    // A fallback is used only when the source before it gave no count from 0 to maxCPUs. The last
    // one may itself give 0, which makes for an empty list.
    if (n < 0) {
        if (auto active = platform.machine().activeProcessorCount(); active && *active >= 0 && *active <= maxCPUs)
            n = *active;
        else
            n = std::min<int64_t>(std::thread::hardware_concurrency(), maxCPUs);
    }

    std::map<uint32_t, CoreKind> byId;
    for (const auto& [id, cluster] : platform.machine().cpuClusterTypes()) {
        if (cluster.empty()) continue;
        // Only a leading 'E' means efficiency; other non-empty text counts as performance.
        byId[id] = cluster[0] == 'E' ? CoreKind::efficiency : CoreKind::performance;
    }

    std::vector<CoreKind> kinds;
    kinds.reserve(static_cast<size_t>(n));
    // The map is usable only when it names exactly the CPUs 0 ..< n.
    bool usable = static_cast<int64_t>(byId.size()) == n;
    // With n distinct keys, a largest key of n - 1 leaves no room for a gap: for n = 8, keys 0 to
    // 6 plus 8 match in number but fail here.
    if (usable && n > 0) usable = byId.rbegin()->first == static_cast<uint32_t>(n - 1);
    if (usable) {
        for (const auto& entry : byId) kinds.push_back(entry.second);
        return kinds;
    }
    // Without a usable map the lowest-numbered CPUs are taken as the efficiency cores: 4 out of 10
    // makes 0 to 3 efficiency and 4 to 9 performance. With no figure, all count as performance.
    const auto p = sysctlInt("hw.perflevel1.logicalcpu", platform);
    for (int64_t i = 0; i < n; ++i)
        kinds.push_back(p && i < *p ? CoreKind::efficiency : CoreKind::performance);
    return kinds;
}

std::optional<std::vector<CoreTicks>> CPULoadSampler::ticks() {
    const auto counters = platform_.machine().cpuTicks();
    if (!counters) return std::nullopt;
    std::vector<CoreTicks> out;
    out.reserve(counters->size());
    // The initialisation is positional, so this order must follow the field order of CoreTicks.
    for (const auto& c : *counters) out.push_back(CoreTicks{c.user, c.system, c.idle, c.nice});
    return out;
}

std::vector<CoreLoad> CPULoadSampler::loads(const std::vector<CoreTicks>& previous,
                                            const std::vector<CoreTicks>& current,
                                            const std::vector<CoreKind>& kinds) {
    std::vector<CoreLoad> out;
    const size_t count = std::min(previous.size(), current.size());
    out.reserve(count);
    int64_t performance = 0;
    int64_t efficiency = 0;
    for (size_t i = 0; i < count; ++i) {
        const CoreKind kind = i < kinds.size() ? kinds[i] : CoreKind::performance;
        const int64_t number = kind == CoreKind::efficiency ? ++efficiency : ++performance;
        const auto& a = previous[i];
        const auto& b = current[i];
        // Unsigned 32-bit subtraction wraps, so a counter that passed 2^32 still gives its small difference.
        const double du = static_cast<uint32_t>(b.user - a.user);
        const double dn = static_cast<uint32_t>(b.nice - a.nice);
        const double ds = static_cast<uint32_t>(b.system - a.system);
        const double di = static_cast<uint32_t>(b.idle - a.idle);
        const double userTicks = dn + du;
        // The floor of 1 avoids 0/0: if no ticks passed, all three fractions are 0. Nice 5, user
        // 20, system 15 and idle 60 total 100 and give 0.25, 0.15 and 0.6.
        const double total = std::max(1.0, userTicks + ds + di);
        out.push_back(CoreLoad{kind, number, userTicks / total, ds / total, di / total});
    }
    return out;
}

std::optional<std::vector<CoreLoad>> CPULoadSampler::sample() {
    auto current = ticks();  // outside the lock: the slow part
    // A failed read leaves last_ alone, so the next good one covers the longer interval.
    if (!current) return std::nullopt;
    std::lock_guard guard(lock_);
    std::optional<std::vector<CoreLoad>> result;
    if (last_) result = loads(*last_, *current, kinds_);
    last_ = std::move(current);
    return result;
}

// MARK: - History

std::vector<CoreLoad> CoreHistory::ordered(const std::vector<CoreLoad>& loads) {
    std::vector<CoreLoad> out = loads;
    std::stable_sort(out.begin(), out.end(), [](const CoreLoad& a, const CoreLoad& b) {
        if (a.kind != b.kind) return a.kind == CoreKind::performance;
        return a.number < b.number;
    });
    return out;
}

void CoreHistory::append(const std::vector<CoreLoad>& loads, Date at) {
    const auto sorted = ordered(loads);
    std::vector<std::string> labels;
    labels.reserve(sorted.size());
    for (const auto& c : sorted) labels.push_back(c.label());
    // With other labels the old rows would belong to other cores. Rows and times are cleared
    // together so that position k in a row still matches times_[k].
    if (labels != labels_) {
        labels_ = std::move(labels);
        rows_.assign(labels_.size(), {});
        times_.clear();
    }
    // A negative capacity keeps nothing, like 0.
    const size_t keep = capacity_ > 0 ? static_cast<size_t>(capacity_) : 0;
    for (size_t i = 0; i < sorted.size(); ++i) {
        auto& row = rows_[i];
        // sorted and rows_ share one order, so index i means the same core in both.
        row.push_back(sorted[i].busy());
        if (row.size() > keep) row.erase(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(row.size() - keep));
    }
    // Trimmed from the oldest end by the same limit as the rows, which keeps their lengths equal.
    times_.push_back(at);
    if (times_.size() > keep)
        times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(times_.size() - keep));
}

double CoreHistory::span() const {
    if (times_.size() < 2) return 0;
    const double d = times_.back().since(times_.front());
    // n times enclose only n - 1 gaps, so one average gap is added: five readings 2 s apart lie 8
    // s from first to last and give 8 + 8/4 = 10.
    return d + d / static_cast<double>(times_.size() - 1);
}

std::string CoreHistory::spanLabel() const {
    const double s = span();
    // A span that is not a finite number has nothing to state either.
    if (times_.size() < 2 || !(s >= 1) || !std::isfinite(s)) return "live";
    if (s < 120) {
        // Rounded to a multiple of 5 but never below 5: 12 s is shown as 10, and 1 s as 5 rather
        // than 0.
        const int64_t n = std::max<int64_t>(5, roundedInt<int64_t>(s / 5).value_or(0) * 5);
        return fmt::format("last {} s", n);
    }
    const auto m = roundedInt<int64_t>(s / 60);
    if (!m) return "live";
    return fmt::format("last {} min", *m);
}

}  // namespace kestrovane

// Uses the same five fields that operator== compares; a new field left out here would cost only
// extra collisions.
size_t std::hash<kestrovane::CoreLoad>::operator()(const kestrovane::CoreLoad& c) const noexcept {
    return kestrovane::hashFields(c.kind, c.number, c.user, c.system, c.idle);
}

size_t std::hash<kestrovane::CoreTicks>::operator()(const kestrovane::CoreTicks& t) const noexcept {
    return kestrovane::hashFields(t.user, t.system, t.idle, t.nice);
}
