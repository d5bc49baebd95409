// Parsing a long power-management log: real logs run to tens of megabytes, and the night answer reads the whole
// log at every call.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <string>

#include "Core/Sleep/SleepLog.h"
#include "Core/Support/Text.h"
#include "bench/support/Generated.h"

using namespace kestrovane;

namespace {

const std::string& log30MB() {
    static const std::string text = bench::powerLog(30u << 20);
    return text;
}

void BM_Parse30MB(benchmark::State& state) {
    const std::string& text = log30MB();
    size_t nights = 0;
    for (auto _ : state) {
        auto result = SleepLog::nights(text, 1.0);
        nights = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["nights"] = static_cast<double>(nights);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// The same log as the night reads it from the log program: in pieces of the runner's reading size, cut inside
// lines, each checked as UTF-8 and split into lines as it comes.
void BM_Parse30MBInPieces(benchmark::State& state) {
    const std::string& text = log30MB();
    constexpr size_t piece = 256 * 1024;
    size_t nights = 0;
    for (auto _ : state) {
        SleepLog::Parser parser;
        SleepLog::Lines lines(parser);
        for (size_t at = 0; at < text.size(); at += piece) {
            const std::string_view p = std::string_view(text).substr(at, piece);
            benchmark::DoNotOptimize(isValidUTF8(p));
            lines.add(p);
        }
        lines.finish();
        auto result = std::move(parser).finish();
        std::erase_if(result, [](const Night& n) { return !(n.hours() >= 1.0); });
        nights = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["nights"] = static_cast<double>(nights);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

}  // namespace

BENCHMARK(BM_Parse30MBInPieces)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Parse30MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

int main(int argc, char** argv) {
    const std::string& text = log30MB();
    // Wall time and this process's CPU time: on a busy machine the first says more about the neighbours.
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpuStart = std::clock();
    const auto nights = SleepLog::nights(text, 1.0);
    const double cpuMs = 1000.0 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    fmt::print("power-management log of {:.1f} MB: {} nights parsed in {:.0f} ms ({:.0f} ms of CPU) "
               "(goal: well under a second, 1000 ms: {})\n",
               static_cast<double>(text.size()) / (1 << 20), nights.size(), ms, cpuMs, cpuMs < 1000 ? "met" : "missed");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
