// What one process-table snapshot costs, in wall time: the live table, a generated table of 2,000 processes, and
// one run of the process-status tool on this machine. Figures only, no goals: wall time in this process against a
// child's, one after the other, says little of what a user pays. The goals are measured by bench_UserCost, as
// CPU time of whole processes run alternately (the program's against its peers, the snapshot against a floor).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "Core/Measurement/ProcessSampler.h"
#include "Core/Measurement/Shell.h"
#include "Platform/Linux/LinuxPlatform.h"

using namespace kestrovane;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A /proc and /sys tree of `count` processes in 40 cgroups, half of them this user's.
struct GeneratedTree {
    fs::path root;
    explicit GeneratedTree(int count) {
        std::string tmpl = (fs::temp_directory_path() / "kestrovane-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        root = tmpl;
        const unsigned me = static_cast<unsigned>(getuid());
        write(root / "proc/uptime", "86400.00 300000.00\n");
        write(root / "sys/fs/cgroup/cgroup.controllers", "cpu io memory pids\n");
        for (int g = 0; g < 40; ++g)
            write(root / ("sys/fs/cgroup/user.slice/app-" + std::to_string(g) + ".scope/cpu.stat"),
                  "usage_usec " + std::to_string(1000000 * g) + "\nuser_usec 1\nsystem_usec 1\n");
        for (int i = 0; i < count; ++i) {
            const int pid = 1000 + i;
            const unsigned uid = i % 2 ? me : me + 1;
            const fs::path d = root / "proc" / std::to_string(pid);
            const std::string comm = "worker-" + std::to_string(i % 97);
            const std::string stat = fmt::format(
                "{} ({}) S 1 {} {} 0 -1 4194560 2000 0 3 0 {} {} 0 0 20 0 4 0 {} 400000000 {} "
                "18446744073709551615 1 1 0 0 0 0 0 4096 1256 0 0 0 17 3 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
                pid, comm, pid, pid, i * 7, i * 3, 1000 + i, 2000 + i);
            write(d / "stat", stat);
            write(d / "status",
                  "Name:\t" + comm + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" + std::to_string(pid) +
                      "\nNgid:\t0\nPid:\t" + std::to_string(pid) + "\nPPid:\t1\nTracerPid:\t0\nUid:\t" +
                      std::to_string(uid) + "\t" + std::to_string(uid) + "\t" + std::to_string(uid) + "\t" +
                      std::to_string(uid) +
                      "\nGid:\t100\t100\t100\t100\nFDSize:\t64\nGroups:\t100 \nNStgid:\t1\nNSpid:\t1\n"
                      "NSpgid:\t1\nNSsid:\t1\nKthread:\t0\nVmPeak:\t  400000 kB\nVmSize:\t  390000 kB\n"
                      "VmLck:\t       0 kB\nVmPin:\t       0 kB\nVmHWM:\t   20264 kB\nVmRSS:\t   17308 kB\n"
                      "RssAnon:\t    8036 kB\nRssFile:\t    9000 kB\nRssShmem:\t     272 kB\nVmData:\t   66312 kB\n"
                      "VmStk:\t     132 kB\nVmExe:\t    8244 kB\nVmLib:\t       8 kB\nVmPTE:\t     196 kB\n"
                      "VmSwap:\t       0 kB\nHugetlbPages:\t       0 kB\nCoreDumping:\t0\nTHP_enabled:\t1\n"
                      "Threads:\t4\nSigQ:\t0/96346\nSigPnd:\t0000000000000000\nShdPnd:\t0000000000000000\n"
                      "SigBlk:\t0000000000000000\nSigIgn:\t0000000000001000\nSigCgt:\t00000000000004e8\n"
                      "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"
                      "CapBnd:\t000001ffffffffff\nCapAmb:\t0000000000000000\nNoNewPrivs:\t0\nSeccomp:\t0\n"
                      "Cpus_allowed:\tff\nCpus_allowed_list:\t0-7\nMems_allowed:\t00000001\n"
                      "Mems_allowed_list:\t0\nvoluntary_ctxt_switches:\t668\nnonvoluntary_ctxt_switches:\t62\n");
            write(d / "io", "rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 4096\nwrite_bytes: 8192\n"
                            "cancelled_write_bytes: 0\n");
            write(d / "cmdline", "/usr/lib/app/" + comm + std::string("\0--flag\0", 8));
            write(d / "cgroup", "0::/user.slice/app-" + std::to_string(i % 40) + ".scope\n");
            // Half the executables can be read; the others are found from the first argument.
            if (i % 2) fs::create_symlink("/usr/lib/app/" + comm, d / "exe");
        }
    }
    ~GeneratedTree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    LinuxRoots roots() const {
        LinuxRoots r;
        r.proc = (root / "proc").string();
        r.sys = (root / "sys").string();
        return r;
    }
};

// A sampler's every call takes exactly one snapshot; the platform lives on, as it does in the program, so a
// snapshot may reuse what the platform learned of a process in the one before.
void snapshots(benchmark::State& state, Platform& platform) {
    ProcessSampler sampler(platform);
    benchmark::DoNotOptimize(sampler.sample());
    for (auto _ : state) benchmark::DoNotOptimize(sampler.sample());
}

// The first snapshot of a fresh platform, which learns every process.
template <class MakePlatform>
void firstSnapshots(benchmark::State& state, MakePlatform make) {
    for (auto _ : state) {
        state.PauseTiming();
        auto platform = make();
        state.ResumeTiming();
        ProcessSampler sampler(*platform);
        benchmark::DoNotOptimize(sampler.sample());
    }
}

void BM_SnapshotLive(benchmark::State& state) {
    static LinuxPlatform platform;
    snapshots(state, platform);
}
void BM_FirstSnapshotLive(benchmark::State& state) {
    firstSnapshots(state, [] { return std::make_unique<LinuxPlatform>(); });
}

// The generated tree read as the kernel's /proc is: the owner of a process's folder is its user, its files are
// all regular files, and a CPU clock says which processes ran. One in twenty runs between any two readings, as
// on a machine of mostly idle processes.
class GeneratedPlatform : public LinuxPlatform {
public:
    explicit GeneratedPlatform(const LinuxRoots& roots) : LinuxPlatform(roots), processes_(roots, shortcuts()) {}
    ProcessSource& processes() override { return processes_; }

private:
    static LinuxProcesses::KernelShortcuts shortcuts() {
        LinuxProcesses::KernelShortcuts s;
        s.ownerIsUser = true;
        s.filesAreRegular = true;
        s.cpuNanoseconds = [calls = std::make_shared<uint64_t>(0)](int32_t pid) -> std::optional<uint64_t> {
            ++*calls;
            return pid % 20 == 0 ? *calls : 0;
        };
        return s;
    }
    LinuxProcesses processes_;
};

GeneratedTree& tree2000() {
    static GeneratedTree tree(2000);
    return tree;
}

void BM_Snapshot2000(benchmark::State& state) {
    static GeneratedPlatform platform(tree2000().roots());
    snapshots(state, platform);
}
void BM_FirstSnapshot2000(benchmark::State& state) {
    firstSnapshots(state, [] { return std::make_unique<GeneratedPlatform>(tree2000().roots()); });
}

void BM_ProcessStatusTool(benchmark::State& state) {
    static const std::unique_ptr<Platform> platform = makeSystemPlatform();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            Shell::run(ProcessSampler::psPath, {"-axo", ProcessSampler::psColumns}, false, 15, *platform));
}

BENCHMARK(BM_SnapshotLive)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FirstSnapshotLive)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Snapshot2000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FirstSnapshot2000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ProcessStatusTool)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
