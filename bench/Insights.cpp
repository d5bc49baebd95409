// The insights over history run on the path of the answers and the menu bar. Goal for each: 30 days of 10-minute
// records with 16 owners each (4,320 records) in under 10 ms.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "Core/History/Baselines.h"
#include "Core/History/Changes.h"
#include "Core/History/MemoryAdvisor.h"
#include "Core/History/ProjectTotals.h"

using namespace kestrovane;

namespace {

constexpr double goalMs = 10;
constexpr double slot = 600;
constexpr int slots = 4320;
const Date now = Date::fromSecondsSince1970(std::floor(1'800'000'000.0 / slot) * slot);
const Date first = now.adding(-slot * slots);

// A month as the history store gives it back: one record per slot, 16 owners each. Half of the apps update
// halfway through and get heavier, macOS updates after ten days, half of the owners work in projects, and
// memory is tight now and then.
const std::vector<Bucket>& month() {
    static const std::vector<Bucket> buckets = [] {
        std::vector<Bucket> out;
        out.reserve(slots);
        for (int i = 0; i < slots; ++i) {
            const bool afterUpdate = i >= slots / 2;
            const double hourOfDay = std::fmod(i * slot / 3600.0, 24);
            const bool workHours = hourOfDay >= 9 && hourOfDay < 18;
            Bucket b;
            b.start = first.adding(i * slot);
            b.seconds = slot;
            b.cores = (workHours ? 3.0 : 0.4) + (i % 7) * 0.05;
            b.peakCores = b.cores * 1.5;
            b.chipWatts = 4 + b.cores * 2;
            b.temperature = 50 + b.cores * 3;
            b.memoryUsed = 12e9 + (i % 97) * 1e7;
            b.swapUsed = (i % 13) * 1e8;
            b.memoryTightSeconds = i % 29 == 0 ? 240 : 0;
            b.swappedOut = i % 29 == 0 ? 5e7 : 0;
            b.os = i < slots / 3 ? "15.1 (24B83)" : "15.2 (24C101)";
            for (int o = 0; o < 16; ++o) {
                OwnerShare s;
                if (o == 0) {
                    s.id = "kernel";
                    s.name = "macOS kernel";
                } else if (o < 4) {
                    s.id = fmt::format("kb:System Service {}", o);
                    s.name = fmt::format("System Service {}", o);
                } else if (o < 12) {
                    s.id = fmt::format("app:Application Number {}", o);
                    s.name = fmt::format("Application Number {}", o);
                    const bool updates = o % 2 == 0;
                    s.version = updates && afterUpdate ? "2.0 (200)" : "1.0 (100)";
                } else {
                    s.id = fmt::format("agent:claude@/Users/me/Developer/project-{}", o);
                    s.name = fmt::format("claude in project-{}", o);
                }
                s.cores = 0.05 + 0.5 / (o + 1) + (i % 11) * 0.01;
                if (s.version && *s.version == "2.0 (200)") s.cores *= 2;
                if (i >= slots / 3 && o < 4) s.cores *= 0.5;
                if (o % 2 == 0) s.watts = 0.3 * (o + 1);
                if (o >= 8) s.project = fmt::format("~/Developer/project-{}", o % 12);
                b.owners.push_back(std::move(s));
            }
            std::vector<MemoryShare> memory;
            for (int m = 0; m < 6; ++m) {
                memory.emplace_back(fmt::format("app:Application Number {}", m + 4),
                                    fmt::format("Application Number {}", m + 4), 2.5e9 / (m + 1) + i);
            }
            b.memory = std::move(memory);
            out.push_back(std::move(b));
        }
        return out;
    }();
    return buckets;
}

const Calendar& calendar() {
    static const Calendar c = *Calendar::zone("Europe/Berlin", "en_US");
    return c;
}

void BM_ChangesDetect(benchmark::State& state) {
    std::size_t n = 0;
    for (auto _ : state) {
        auto changes = Changes::detect(month(), now, calendar());
        n = changes.size();
        benchmark::DoNotOptimize(changes);
    }
    state.counters["changes"] = static_cast<double>(n);
}

void BM_MemoryAdvisorAdvise(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(MemoryAdvisor::advise(month(), now, calendar()));
}

void BM_ProjectTotalsSince(benchmark::State& state) {
    std::size_t n = 0;
    for (auto _ : state) {
        auto totals = ProjectTotals::since(first, month());
        n = totals.size();
        benchmark::DoNotOptimize(totals);
    }
    state.counters["projects"] = static_cast<double>(n);
}

// Busy working hours every day: one stretch a day.
void BM_BaselinesStretches(benchmark::State& state) {
    std::size_t n = 0;
    for (auto _ : state) {
        auto stretches = Baselines::stretches(month(), 2);
        n = stretches.size();
        benchmark::DoNotOptimize(stretches);
    }
    state.counters["stretches"] = static_cast<double>(n);
}

// The heaviest case: every record busy, so the whole month merges into one stretch.
void BM_BaselinesStretchesAllBusy(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Baselines::stretches(month(), 0));
}

// Keeps each benchmark's mean wall and CPU time for the summary beside the goals. On a shared machine the wall
// time also counts the time spent waiting for a core, so the CPU time is the figure the goal is read against.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times[run.benchmark_name()] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            }
        }
    }
    std::map<std::string, std::pair<double, double>> times;  // wall and CPU milliseconds
};

}  // namespace

BENCHMARK(BM_ChangesDetect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryAdvisorAdvise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectTotalsSince)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselinesStretches)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselinesStretchesAllBusy)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    month();  // built once, outside the timings
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const std::vector<std::pair<const char*, const char*>> named{
        {"BM_ChangesDetect", "Changes.detect"},
        {"BM_MemoryAdvisorAdvise", "MemoryAdvisor.advise"},
        {"BM_ProjectTotalsSince", "ProjectTotals.since"},
        {"BM_BaselinesStretches", "Baselines.stretches (a busy stretch a day)"},
        {"BM_BaselinesStretchesAllBusy", "Baselines.stretches (the whole month one stretch)"},
    };
    fmt::print("\n{} records of 16 owners (30 days of 10-minute slots):\n", month().size());
    for (const auto& [key, name] : named) {
        const auto found = reporter.times.find(key);
        if (found == reporter.times.end()) continue;
        const auto [wall, cpu] = found->second;
        fmt::print("  {:<50} CPU {:6.2f} ms, wall {:6.2f} ms  (goal under {:.0f} ms: {})\n", name, cpu, wall, goalMs,
                   cpu < goalMs ? "met" : "missed");
    }
    return 0;
}
