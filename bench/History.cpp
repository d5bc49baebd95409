// Loading the history is on the path of every answer. Goals: 30 days of compacted history (4,320 lines of
// 16 owners each) loads in at most 30 ms the first time in a process, into less memory than the file's text, and
// costs `kestrovane why` at most 30 ms more CPU than an empty history; an uncompacted file of 100,000 lines loads
// in at most 300 ms, wall and CPU.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <fmt/core.h>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Core/History/Baselines.h"
#include "Core/History/HistoryStore.h"
#include "Platform/Memory.h"
#include "bench/support/Generated.h"

using namespace kestrovane;

namespace {

constexpr double now = 1'800'000'000.0;
using bench::month;

std::filesystem::path writeFile(const std::string& name, int lines, double spacing, double seconds) {
    const auto path = std::filesystem::temp_directory_path() / name;
    bench::writeRecords(path, now, lines, spacing, seconds);
    return path;
}

const std::filesystem::path& compacted() {
    // One line per 10-minute slot, each at its slot's start.
    static const auto path = [] {
        const auto p = std::filesystem::temp_directory_path() / "kestrovane-bench-compacted.jsonl";
        bench::writeCompacted(p, now);
        return p;
    }();
    return path;
}

const std::filesystem::path& uncompacted() {
    static const auto path = writeFile("kestrovane-bench-uncompacted.jsonl", 100000, month / 100000, 25);
    return path;
}

// Times the load alone: the result is given back with the clock stopped (freeing it is the caller's business).
void load(benchmark::State& state, const std::filesystem::path& path) {
    HistoryStore store(path);
    std::size_t n = 0;
    for (auto _ : state) {
        auto buckets = store.load(Date{now}, false);
        state.PauseTiming();
        n = buckets.size();
        buckets = {};
        state.ResumeTiming();
    }
    state.counters["slots"] = static_cast<double>(n);
    state.counters["MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}

void BM_LoadThirtyDays(benchmark::State& state) { load(state, compacted()); }
void BM_LoadUncompacted(benchmark::State& state) { load(state, uncompacted()); }

void BM_UsualForThisHour(benchmark::State& state) {
    HistoryStore store(compacted());
    const auto buckets = store.load(Date{now}, false);
    const Calendar calendar = *Calendar::zone("Europe/Berlin");
    for (auto _ : state) benchmark::DoNotOptimize(Baselines::compute(buckets, Date{now}, calendar));
}

}  // namespace

BENCHMARK(BM_LoadThirtyDays)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_LoadUncompacted)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_UsualForThisHour)->Unit(benchmark::kMillisecond);

namespace {

double cpuSeconds(const rusage& usage) {
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double processCpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

double heapInUse() { return static_cast<double>(::mallinfo2().uordblks); }

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// The first load of a process (the command line loads once per run), before any memory has been reused.
void coldLoad(const char* what, const std::filesystem::path& path, double goalMs, double goalCpuMs) {
    HistoryStore store(path);
    const double heapBefore = heapInUse();
    const double cpuBefore = processCpu();
    const auto start = std::chrono::steady_clock::now();
    auto buckets = store.load(Date{now}, false);
    const auto loaded = std::chrono::steady_clock::now();
    const double cpuMs = (processCpu() - cpuBefore) * 1000;
    const double heapMB = (heapInUse() - heapBefore) / 1e6;
    const auto n = buckets.size();
    buckets = {};
    const auto freed = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(loaded - start).count();
    const double fileMB = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    fmt::print("{}: first load {:.1f} ms wall (goal at most {:.0f} ms: {}), {:.1f} ms CPU", what, ms, goalMs,
               verdict(ms <= goalMs), cpuMs);
    if (goalCpuMs > 0) fmt::print(" (goal at most {:.0f} ms: {})", goalCpuMs, verdict(cpuMs <= goalCpuMs));
    fmt::print("; {} slots from {:.1f} MB of text held in {:.1f} MB (goal less than the text: {}); freeing {:.1f} ms\n",
               n, fileMB, heapMB, verdict(heapMB < fileMB),
               std::chrono::duration<double, std::milli>(freed - loaded).count());
}

// The CPU time (user + system) of one run of the program in a data directory.
std::optional<double> whyCpu(const std::filesystem::path& dataDirectory) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        if (std::string_view(*e).starts_with("KESTROVANE_DATA_DIR=")) continue;
        environment.emplace_back(*e);
    }
    environment.push_back("KESTROVANE_DATA_DIR=" + dataDirectory.string());
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = KESTROVANE_CLI_PATH, why = "why", json = "--json";
    char* argv[] = {program.data(), why.data(), json.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return cpuSeconds(usage) * 1000;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// What 30 days of history cost `kestrovane why`: its CPU time with the history against an empty data directory,
// runs alternated so that the machine's noise falls on both alike.
void whyExtraCpu(int runs, double goalMs) {
    const auto base = std::filesystem::temp_directory_path() / fmt::format("kestrovane-bench-why-{}", ::getpid());
    const auto empty = base / "empty";
    const auto full = base / "history";
    std::filesystem::create_directories(empty);
    std::filesystem::create_directories(full);
    {
        // Dated from the real clock, which is what the program loads against.
        const double realNow = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        bench::writeCompacted(full / "history.jsonl", realNow);
    }
    ::sync();
    std::vector<double> without, with;
    for (int i = 0; i < runs; ++i) {
        auto a = whyCpu(empty);
        auto b = whyCpu(full);
        if (!a || !b) {
            fmt::print("why: the program did not run ({})\n", KESTROVANE_CLI_PATH);
            std::filesystem::remove_all(base);
            return;
        }
        without.push_back(*a);
        with.push_back(*b);
    }
    const double extra = median(with) - median(without);
    fmt::print("why --json, 30 days ({:.1f} MB): {:.0f} ms CPU against {:.0f} ms with no history (medians of {}): "
               "{:+.0f} ms (goal at most {:.0f} ms more: {})\n",
               static_cast<double>(std::filesystem::file_size(full / "history.jsonl")) / 1e6, median(with),
               median(without), runs, extra, goalMs, verdict(extra <= goalMs));
    std::filesystem::remove_all(base);
}

}  // namespace

int main(int argc, char** argv) {
    kestrovane::memory::prepareForParallelWork();  // as the program does
    // Each file goes to disk before its first load, so that writing it back does not load the machine meanwhile.
    compacted();
    ::sync();
    coldLoad("30 days, 4,320 lines", compacted(), 30, 0);
    uncompacted();
    ::sync();
    coldLoad("uncompacted, 100,000 lines", uncompacted(), 300, 300);
    whyExtraCpu(5, 30);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(compacted());
    std::filesystem::remove(uncompacted());
    return 0;
}
