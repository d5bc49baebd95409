// Grouping one pass of 2,000 processes (a recorded-style fixture of a busy Mac: apps with helpers, browser tabs,
// terminals with commands, agent sessions, a simulator device, daemons) into owners.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "Core/Attribution/Attributor.h"
#include "Core/Attribution/Encyclopedia.h"
#include "Core/Attribution/SessionIndex.h"
#include "Core/Attribution/Simulators.h"
#include "Core/Attribution/VersionIndex.h"
#include "tests/helpers/FakePlatform.h"

using namespace kestrovane;

namespace {

// Times how a recorded process list is grouped into owners. The JSON is loaded once into a fake
// platform and a pid-keyed map, which both benchmarks and the summary in `main` share. `pass`
// builds a new Attributor over that data each time, so what carries over between passes lives in
// the `Services` object it is given and in the shared Encyclopedia. Reusing one `Services` after
// an untimed pass gives the warm figure, and a new one per iteration gives the cold figure.
struct Fixture {
    kestrovane::testing::FakePlatform platform;
    std::map<int32_t, ProcActivity> procs;
    std::string home;

    Fixture() {
        std::ifstream in(std::string(KESTROVANE_FIXTURES) + "/attribution/sample-2000.json");
        const auto doc = nlohmann::json::parse(in);
        home = doc.at("home").get<std::string>();
        platform.environmentFake.home = home;
        platform.processesFake.responsibleLookup = true;
        // `at` throws when pid, ppid, path or cores is missing, while args, cwd and responsible
        // may be left out. A repeated pid replaces the earlier entry in `procs`.
        for (const auto& p : doc.at("processes")) {
            ProcActivity a;
            a.record.pid = p.at("pid").get<int32_t>();
            a.record.ppid = p.at("ppid").get<int32_t>();
            a.record.path = p.at("path").get<std::string>();
            a.cores = p.at("cores").get<double>();
            procs[a.record.pid] = a;
            if (p.contains("args")) platform.processesFake.argumentLists[a.record.pid] = p["args"];
            if (p.contains("cwd")) platform.processesFake.workingDirectories[a.record.pid] = p["cwd"];
            if (p.contains("responsible"))
                platform.processesFake.responsible[a.record.pid] = p["responsible"].get<int32_t>();
        }
    }

    // Members are built in declaration order, so `projects` must stay ahead of `sessions`, whose
    // constructor receives it.
    struct Services {
        ProjectIndex projects;
        SessionIndex sessions;
        Simulators simulators;
        VersionIndex versions;
        Services(Fixture& f)
            : projects(f.home), sessions(f.platform, projects), simulators("/nonexistent", f.platform) {}
    };

    // The Attributor gets pointers into `s`, so `s` has to outlive the call.
    std::vector<OwnerActivity> pass(Services& s) {
        Attributor::Services services;
        services.simulators = &s.simulators;
        services.versions = &s.versions;
        services.encyclopedia = &Encyclopedia::shared();
        services.home = home;
        Attributor attributor(procs, s.sessions, platform, services);
        return attributor.group();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// A pass with the shared caches already warm, as every pass after the first one.
void BM_GroupWarm(benchmark::State& state) {
    auto& f = fixture();
    Fixture::Services services(f);
    // Untimed, so the loop below starts with caches already filled.
    f.pass(services);
    size_t owners = 0;
    for (auto _ : state) {
        auto groups = f.pass(services);
        owners = groups.size();
        benchmark::DoNotOptimize(groups);
    }
    state.counters["owners"] = static_cast<double>(owners);
    state.counters["processes"] = static_cast<double>(f.procs.size());
}
BENCHMARK(BM_GroupWarm)->Unit(benchmark::kMillisecond);

// The first pass of a process: every agent test, working folder and project root is looked up.
void BM_GroupCold(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        // Built while the clock is paused, so its construction is not counted. The fixture and the
        // Encyclopedia are still the shared ones.
        auto services = std::make_unique<Fixture::Services>(f);
        state.ResumeTiming();
        auto groups = f.pass(*services);
        benchmark::DoNotOptimize(groups);
    }
}
BENCHMARK(BM_GroupCold)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Touched first so that its one-time construction falls outside every measured pass.
    Encyclopedia::shared();
    {
        auto& f = fixture();
        Fixture::Services services(f);
        f.pass(services);
        // An odd count leaves one middle value: after sorting, ms[31 / 2] is ms[15], with 15
        // values on either side.
        constexpr int passes = 31;
        size_t owners = 0;
        std::vector<double> ms;
        for (int i = 0; i < passes; ++i) {
            const auto start = std::chrono::steady_clock::now();
            owners = f.pass(services).size();
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(ms.begin(), ms.end());
        fmt::print("Grouping {} processes into {} owners (warm caches): median {:.2f} ms, fastest {:.2f} ms per pass\n",
                   f.procs.size(), owners, ms[ms.size() / 2], ms.front());
    }
    // Runs after the summary above, which is therefore printed even when an unrecognized argument
    // ends the program with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
