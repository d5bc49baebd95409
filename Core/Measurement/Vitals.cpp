/*
 * Gathers one snapshot of the machine from the platform's sources and derives further figures from
 * it. Vitals::read() asks for each value separately and falls back to a default, so one unreadable
 * value does not cost the others. Page counts and power assertions are fetched by small read()
 * functions and converted by fromPages() and fromAssertions(), which need no platform. Swap rates
 * take two snapshots: the same SwapMeter has to update each one after it is read, and until then
 * swappingNow() is false.
 */
#include "Core/Measurement/Vitals.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "Core/Support/Text.h"
#include "Core/Support/Hashing.h"

namespace kestrovane {

namespace {

// a × b, or the largest value when the product does not fit.
uint64_t saturatingProduct(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    // The builtin reports overflow, so an oversized count shows as the largest figure rather than
    // wrapping to a small one.
    if (__builtin_mul_overflow(a, b, &r)) return UINT64_MAX;
    return r;
}

}  // namespace

std::string_view thermalStateName(ThermalState state) {
    switch (state) {
        case ThermalState::nominal: return "nominal";
        case ThermalState::fair: return "fair";
        case ThermalState::serious: return "serious";
        case ThermalState::critical: return "critical";
    }
    return "nominal";
}

int thermalLevel(ThermalState state) { return static_cast<int>(state); }

std::optional<ThermalState> thermalStateFromLevel(int64_t level) {
    if (level < 0 || level > 3) return std::nullopt;
    return static_cast<ThermalState>(level);
}

std::string_view memoryPressureName(MemoryPressure pressure) {
    switch (pressure) {
        case MemoryPressure::normal: return "normal";
        case MemoryPressure::warning: return "warning";
        case MemoryPressure::critical: return "critical";
        case MemoryPressure::unknown: return "unknown";
    }
    return "unknown";
}

std::optional<MemoryPressure> memoryPressureFromName(std::string_view name) {
    // Searching through memoryPressureName() keeps both directions in step; the match is exact,
    // including case.
    for (auto p : {MemoryPressure::normal, MemoryPressure::warning, MemoryPressure::critical, MemoryPressure::unknown})
        if (memoryPressureName(p) == name) return p;
    return std::nullopt;
}

int memoryPressureRawValue(MemoryPressure pressure) { return static_cast<int>(pressure); }

std::optional<MemoryPressure> memoryPressureFromRawValue(int64_t raw) {
    // The raw values have a gap, so a range check would not do: 3 lies between valid values but is
    // absent.
    switch (raw) {
        case 1: return MemoryPressure::normal;
        case 2: return MemoryPressure::warning;
        case 4: return MemoryPressure::critical;
        case 0: return MemoryPressure::unknown;
        default: return std::nullopt;
    }
}

// MARK: - Named kernel values

std::optional<int64_t> sysctlInt(const std::string& name, Platform& platform) {
    const auto bytes = platform.machine().namedValue(name);
    // The upper limit keeps the copy below inside its 8-byte buffer.
    if (!bytes || bytes->empty() || bytes->size() > 8) return std::nullopt;
    // Four bytes need their own path to keep the sign: FF FF FF FF is -1 here, but would be
    // 4294967295 in the zeroed 8-byte buffer.
    if (bytes->size() == 4) {
        int32_t v = 0;
        std::memcpy(&v, bytes->data(), 4);
        return static_cast<int64_t>(v);
    }
    // Any other size fills the low bytes of a zeroed 8-byte buffer, as the kernel's copy-out would.
    int64_t v = 0;
    std::memcpy(&v, bytes->data(), bytes->size());
    return v;
}

std::optional<std::string> sysctlString(const std::string& name, Platform& platform) {
    const auto bytes = platform.machine().namedValue(name);
    if (!bytes || bytes->empty()) return std::nullopt;
    // Without a zero byte, find() returns npos and substr() then takes the whole value.
    const auto zero = bytes->find('\0');
    return decodeUTF8Lossy(std::string_view(*bytes).substr(0, zero));
}

// MARK: - Memory

std::optional<double> MemoryBreakdown::compressionRatio() const {
    constexpr uint64_t minimum = 64ull * 1024 * 1024;
    // The minimum also rules out division by zero. With 300 MiB stored in 100 MiB the ratio is 3;
    // with equal sizes it is absent.
    if (compressed >= minimum && stored > compressed)
        return static_cast<double>(stored) / static_cast<double>(compressed);
    return std::nullopt;
}

MemoryBreakdown MemoryBreakdown::fromPages(const VMPageCounts& p) {
    const uint64_t page = p.pageSize;
    MemoryBreakdown m;
    // The comparison guards an unsigned subtraction: 3 internal and 5 purgeable pages give 0, not
    // a huge wrapped number.
    m.app = p.purgeable < p.internal ? saturatingProduct(p.internal - p.purgeable, page) : 0;
    m.wired = saturatingProduct(p.wired, page);
    m.compressed = saturatingProduct(p.compressor, page);
    uint64_t cachedPages = 0;
    // Purgeable pages, taken out of the app figure above, are counted here. With 16384-byte pages,
    // 100 external and 20 purgeable pages give 1,966,080 bytes.
    if (__builtin_add_overflow(p.external, p.purgeable, &cachedPages)) cachedPages = UINT64_MAX;
    m.cached = saturatingProduct(cachedPages, page);
    m.stored = saturatingProduct(p.uncompressedInCompressor, page);
    m.swapIns = saturatingProduct(p.swapins, page);
    m.swapOuts = saturatingProduct(p.swapouts, page);
    return m;
}

std::optional<MemoryBreakdown> MemoryBreakdown::read(Platform& platform) {
    const auto pages = platform.machine().vmStatistics();
    if (!pages) return std::nullopt;
    return fromPages(*pages);
}

// MARK: - Sleep blockers

std::vector<SleepBlocker> SleepBlocker::fromAssertions(const std::vector<PowerAssertion>& assertions) {
    std::vector<SleepBlocker> out;
    for (const auto& a : assertions) {
        const std::string kind = a.type.value_or("");
        // rfind() from position 0 is a prefix test. An assertion without a type matches neither
        // condition and is skipped.
        if (!(kind.rfind("Prevent", 0) == 0 || kind == "NoIdleSleepAssertion")) continue;
        const std::string process = a.processName.value_or("?");
        if (process == "powerd") continue;  // the power daemon's own assertions
        SleepBlocker b;
        b.pid = a.pid;
        b.process = process;
        b.kind = kind;
        b.reason = a.name.value_or("");
        // The pid field is 32 bits; a number outside that range names no process.
        if (a.onBehalfOf && *a.onBehalfOf >= INT32_MIN && *a.onBehalfOf <= INT32_MAX)
            b.onBehalfOf = static_cast<int32_t>(*a.onBehalfOf);
        out.push_back(std::move(b));
    }
    // Stable, so several blockers of one process keep the order of the assertions.
    std::stable_sort(out.begin(), out.end(), [](const SleepBlocker& l, const SleepBlocker& r) { return l.pid < r.pid; });
    return out;
}

std::vector<SleepBlocker> SleepBlocker::read(Platform& platform) {
    const auto assertions = platform.machine().powerAssertions();
    if (!assertions) return {};
    return fromAssertions(*assertions);
}

// MARK: - Vitals

bool Vitals::swappingNow() const {
    // Both directions add up, and an absent rate counts as 0: 6 MiB/s out and 4 MiB/s in reach the
    // limit together.
    return swapOutRate.value_or(0) + swapInRate.value_or(0) >= activeSwapRate;
}

bool Vitals::memoryTight() const {
    return memoryPressure == MemoryPressure::warning || memoryPressure == MemoryPressure::critical;
}

double Vitals::swapFraction() const {
    // A machine without swap gives 0 instead of 0/0.
    if (swapTotal == 0) return 0;
    return static_cast<double>(swapUsed) / static_cast<double>(swapTotal);
}

std::optional<double> Vitals::awakeFraction() const {
    if (!awake || !(uptime > 0)) return std::nullopt;
    // Capped because read() takes the awake time a moment after the uptime, so it can be slightly
    // larger.
    return std::min(1.0, *awake / uptime);
}

std::optional<double> Vitals::asleep() const {
    if (!awake) return std::nullopt;
    // Negative for the same reason when the machine has hardly slept, so it is raised to 0.
    const double d = uptime - *awake;
    return d < 0 ? 0.0 : d;
}

Vitals Vitals::read(Platform& platform) {
    MachineSource& machine = platform.machine();
    Vitals v;
    if (auto load = machine.loadAverages()) v.loadAverage = *load;
    if (auto swap = machine.swapUsage()) {
        v.swapTotal = swap->total;
        v.swapUsed = swap->used;
    }
    // Without a processor name, the machine by its word: "Mac", "Computer".
    v.chip = sysctlString("machdep.cpu.brand_string", platform)
                 .value_or(platform.environment().machineWords().machineAtStart());
    // Three sources in order of preference; the last, from the standard library, may itself return
    // 0 when the count is unknown.
    if (auto n = sysctlInt("hw.logicalcpu", platform)) {
        v.logicalCores = *n;
    } else if (auto active = machine.activeProcessorCount()) {
        v.logicalCores = *active;
    } else {
        v.logicalCores = static_cast<int64_t>(std::thread::hardware_concurrency());
    }
    // A core count of 0 can also mean that the kernel has no such value.
    v.performanceCores = sysctlInt("hw.perflevel0.logicalcpu", platform).value_or(0);
    v.efficiencyCores = sysctlInt("hw.perflevel1.logicalcpu", platform).value_or(0);
    if (auto level = machine.thermalLevel()) v.thermal = thermalStateFromLevel(*level).value_or(ThermalState::nominal);
    // A missing value becomes 0, which maps to unknown, the same result as an unrecognised number.
    const int64_t pressure = sysctlInt("kern.memorystatus_vm_pressure_level", platform).value_or(0);
    v.memoryPressure = memoryPressureFromRawValue(pressure).value_or(MemoryPressure::unknown);
    v.memoryTotal = machine.physicalMemory().value_or(0);
    v.memory = MemoryBreakdown::read(platform);
    if (auto level = sysctlInt("kern.memorystatus_level", platform); level && *level >= 0 && *level <= 100)
        v.memoryAvailablePercent = *level;
    v.diskFree = machine.diskFree("/");
    v.battery = BatteryInfo::read(platform);
    v.uptime = sinceBoot(platform.clock().now(), platform);
    v.awake = platform.clock().uptime();
    v.sleepBlockers = SleepBlocker::read(platform);
    return v;
}

double Vitals::sinceBoot(Date now, Platform& platform) {
    const double up = platform.clock().uptime();
    const auto boot = platform.clock().bootTime();
    if (!boot || !(boot->secondsSince1970 > 0)) return up;
    const double since = now.since(*boot);
    // With 3600 s awake and boot 10000 s ago, the result is 10000. If the wall clock was set back
    // so that boot seems 2000 s ago, it is 3600.
    return up <= since ? since : up;
}

// MARK: - Swap meter

void SwapMeter::update(Vitals& vitals, Date at) {
    // Leaves the last reading in place, so the next rate is averaged over the longer gap.
    if (!vitals.memory) return;
    const uint64_t ins = vitals.memory->swapIns;
    const uint64_t outs = vitals.memory->swapOuts;
    // Rates need time to have passed and neither counter to have dropped; otherwise the division
    // or the unsigned subtractions would give nonsense. From 100 to 120 MiB in 2 s is 10 MiB/s.
    if (last && at > last->at && ins >= last->ins && outs >= last->outs) {
        const double seconds = at.since(last->at);
        vitals.swapInRate = static_cast<double>(ins - last->ins) / seconds;
        vitals.swapOutRate = static_cast<double>(outs - last->outs) / seconds;
    }
    // Stored even when no rate was set, so after a counter reset the next update measures from the
    // new values.
    last = Reading{at, ins, outs};
}

}  // namespace kestrovane

size_t std::hash<kestrovane::SleepBlocker>::operator()(const kestrovane::SleepBlocker& b) const noexcept {
    // Takes in the same five fields that equality compares, so a field added to the struct belongs
    // here too.
    return kestrovane::hashFields(b.pid, b.process, b.kind, b.reason, b.onBehalfOf);
}
