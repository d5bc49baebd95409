#pragma once
// Load per logical CPU between two readings of the kernel's tick counters, and a bounded per-core history.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Support/Date.h"
#include "Platform/Platform.h"

namespace kestrovane {

enum class CoreKind { performance, efficiency };

// "P" or "E".
std::string_view coreKindRawValue(CoreKind kind);
// Exactly "P" or "E"; absent for any other text.
std::optional<CoreKind> coreKindFromRawValue(std::string_view raw);
// "performance" or "efficiency".
std::string_view coreKindName(CoreKind kind);

// One logical CPU's load over the last interval, as fractions of the interval's ticks.
struct CoreLoad {
    CoreKind kind = CoreKind::performance;
    int64_t number = 0;  // ordinal within its kind, from 1, in logical-CPU order
    double user = 0;     // nice ticks included
    double system = 0;
    double idle = 0;

    double busy() const { return user + system; }
    // "P1", "E2", ...
    std::string label() const;

    bool operator==(const CoreLoad&) const = default;
};

// One logical CPU's cumulative counters in the kernel's per-CPU order.
struct CoreTicks {
    uint32_t user = 0;
    uint32_t system = 0;
    uint32_t idle = 0;
    uint32_t nice = 0;
    bool operator==(const CoreTicks&) const = default;
};

class CPULoadSampler {
public:
    // Reads the core kinds once.
    explicit CPULoadSampler(Platform& platform);

    // Loads since the previous successful call; absent on the first one and when the counters cannot be read.
    std::optional<std::vector<CoreLoad>> sample();

    // One kind per logical CPU, index = CPU number; fixed for the sampler's life.
    const std::vector<CoreKind>& kinds() const { return kinds_; }

    static std::vector<CoreKind> readKinds(Platform& platform);
    // Loads between two readings; as many as the shorter list has. CPUs without a kind are performance cores.
    static std::vector<CoreLoad> loads(const std::vector<CoreTicks>& previous, const std::vector<CoreTicks>& current,
                                       const std::vector<CoreKind>& kinds);

private:
    std::optional<std::vector<CoreTicks>> ticks();

    Platform& platform_;
    std::vector<CoreKind> kinds_;
    std::optional<std::vector<CoreTicks>> last_;
    std::mutex lock_;
};

// Busy fractions per core over time, for a per-core chart; a change of core layout starts it afresh.
class CoreHistory {
public:
    explicit CoreHistory(int64_t capacity) : capacity_(capacity) {}

    void append(const std::vector<CoreLoad>& loads, Date at);
    // Performance cores before efficiency cores, lower number first within a kind (stable).
    static std::vector<CoreLoad> ordered(const std::vector<CoreLoad>& loads);

    int64_t capacity() const { return capacity_; }
    const std::vector<std::string>& labels() const { return labels_; }
    const std::vector<std::vector<double>>& rows() const { return rows_; }
    const std::vector<Date>& times() const { return times_; }

    // Seconds the kept times cover, one average step included.
    double span() const;
    // "live", "last 20 s" or "last 3 min".
    std::string spanLabel() const;

private:
    int64_t capacity_;
    std::vector<std::string> labels_;
    std::vector<std::vector<double>> rows_;
    std::vector<Date> times_;
};

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::CoreLoad> {
    size_t operator()(const kestrovane::CoreLoad& c) const noexcept;
};
template <>
struct std::hash<kestrovane::CoreTicks> {
    size_t operator()(const kestrovane::CoreTicks& t) const noexcept;
};
