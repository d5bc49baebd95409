// Parsing a long power-management log: real logs run to tens of megabytes, and the night answer reads the whole
// log at every call.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <string>

#include "Core/Sleep/SleepLog.h"

using namespace kestrovane;

namespace {

// A log of `bytes` bytes or a little more, shaped like a busy Mac's: every night a sleep, wake requests, dark
// wakes of each kind, released assertions, and the lines of kinds the parser skips, most of the volume.
const std::string& log30MB() {
    static const std::string text = [] {
        constexpr size_t bytes = 30u << 20;
        std::string out;
        out.reserve(bytes + 4096);
        long long t = 1'700'000'000;
        auto stamp = [&](long long s) {
            const long long days = s / 86400, rem = s % 86400;
            // Day counting kept simple: a plausible date whose fields stay in range.
            return fmt::format("2024-{:02}-{:02} {:02}:{:02}:{:02} -0800 ", 1 + (days / 28) % 12, 1 + days % 28,
                               rem / 3600, (rem / 60) % 60, rem % 60);
        };
        auto line = [&](long long s, const char* kind, const std::string& message) {
            out += stamp(s);
            out += fmt::format("{:<24}\t{}\t\n", kind, message);
        };
        int n = 0;
        while (out.size() < bytes) {
            line(t, "Sleep", "Entering Sleep state due to 'Idle Sleep':TCPKeepAlive=active Using Batt (Charge:87%) 2 secs");
            line(t + 20, "Wake Requests",
                 "[*process=powerd request=SleepService deltaSecs=5400 wakeAt=2024-01-01 02:30:00 info=\"com.apple.powerd.sleepservice\"] "
                 "[process=dasd request=Maintenance deltaSecs=7200]");
            long long s = t + 60;
            for (int w = 0; w < 24; ++w, s += 900) {
                const char* reason = w % 3 == 0 ? "EC.RTC (Alarm)/Maintenance" : w % 3 == 1 ? "WiFiBT/Network" : "NUB.SPMI0.SW3IRQ";
                line(s, "DarkWake",
                     fmt::format("DarkWake from Deep Idle [CDN] : due to {} Using BATT (Charge:{}%) {} secs", reason,
                                 86 - w / 3, 10 + w));
                line(s + 5, "Assertions",
                     fmt::format("PID {}(cloudd) Released BackgroundTask \"com.apple.cloudd.sync-{}\" 00:00:{:02}  id:0x0x1a2b Aggregate:0x1",
                                 400 + w, n, 5 + w % 40));
                for (int k = 0; k < 8; ++k)
                    line(s + 6 + k, "Kernel Client Acks", "| DriverName:IOPMrootDomain | Time(msec):12.5 | Flags:0x30");
                line(s + 30, "Sleep", "Entering DarkWake state due to 'Maintenance Sleep':Using Batt (Charge:85%) 25 secs");
            }
            line(s + 600, "Wake", "DarkWake to FullWake from Deep Idle [CDNVA] : due to UserActivity Assertion Using AC (Charge:80%)");
            t += 86400;
            ++n;
        }
        return out;
    }();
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

}  // namespace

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
