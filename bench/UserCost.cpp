// What a user pays, measured on whole processes: the CPU time (user + system, children included) of the built
// program against its peers on this machine, runs alternated so that the machine's noise falls on both alike,
// each figure printed beside its goal. KESTROVANE_BENCH_PROGRAM measures another build of the program instead of
// the one built beside this benchmark; KESTROVANE_BENCH_BASELINE sets another build beside it in the same rounds.
//   why --json     at most 1.5 of the reads floor (bench/programs/floor.c --counters: the files `why` reads, read
//                  by a C program) on this machine's table, 1.15 with 2,000 and 5,000 extra processes; each added
//                  process at most 1.15x what it costs the reads floor; at most 0.55 of `top -bn2 -d2` on this
//                  machine's table and 0.75 with 2,000 extra processes
//   a steady snapshot            at most 1.2x the stat-only floor, in this process, on the same table
//   memory, changed, projects, report   at most +30 ms with 30 compacted days against an empty data folder
//   why            at most +150 ms with 100,000 uncompacted lines over the month; at most +60 ms with the
//                  100,000 two-second passes a recorder leaves before compacting, ending now (55 hours)
//   night          a 30 MB log through a stand-in log tool: at most 150 ms CPU and 40 MB peak
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Core/Measurement/ProcessSampler.h"
#include "Core/Sleep/SleepLog.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "bench/support/Generated.h"
#include "tests/helpers/FixtureTools.h"

using namespace kestrovane;
namespace fs = std::filesystem;

namespace {

double cpuMs(const rusage& usage) {
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// The program measured: the one built beside this benchmark, or KESTROVANE_BENCH_PROGRAM (another build of it,
// to compare two builds on the same machine state).
const std::string& program() {
    static const std::string path = [] {
        const char* other = std::getenv("KESTROVANE_BENCH_PROGRAM");
        return std::string(other && *other ? other : KESTROVANE_CLI_PATH);
    }();
    return path;
}

struct Outcome {
    double cpuMs = 0;
    long peakKB = 0;
    long faults = 0;  // pages first touched (minor faults): on some virtual machines each costs many microseconds
};

// One run of a program with its output thrown away; the figures include every child it waited for.
std::optional<Outcome> run(const std::vector<std::string>& command, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& x) {
            return entry.starts_with(x.substr(0, x.find('=') + 1));
        });
        if (!replaced) environment.emplace_back(entry);
    }
    environment.insert(environment.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp, argv;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = command;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return std::nullopt;
    // The calm-waiting and tool exits other than 0 are answers too; a program that could not start is not.
    if (WEXITSTATUS(status) == 127) return std::nullopt;
    return Outcome{cpuMs(usage), usage.ru_maxrss};
}

bool found(const std::string& program) {
    return ::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Processes that only wait, so that the machine's table holds `count` more real entries.
class Sleepers {
public:
    explicit Sleepers(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::pause();
                ::_exit(0);
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~Sleepers() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

// Another build of the program to set beside this one in the same rounds (KESTROVANE_BENCH_BASELINE), so two
// builds are compared on the same machine state; empty when none is given.
const std::string& baseline() {
    static const std::string path = [] {
        const char* other = std::getenv("KESTROVANE_BENCH_BASELINE");
        return std::string(other ? other : "");
    }();
    return path;
}

// The whole-program figures of one state of the machine's table: medians over the rounds.
struct TableFigures {
    size_t processes = 0;          // rows of /proc when measured
    double whyMs = NAN;            // why --json, CPU
    double readsMs = NAN;          // the floor program reading what `why` reads
    double whySyscalls = NAN;      // system calls of one run of each
    double readsSyscalls = NAN;
};

size_t procRows() {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name[0] >= '1' && name[0] <= '9') ++n;
    }
    return n;
}

// The system calls of one run of `command`, counted by perf (NAN when perf cannot count them here).
double syscallsOf(const std::vector<std::string>& command, const std::vector<std::string>& extraEnv = {}) {
    static const bool havePerf = found("perf");
    if (!havePerf) return NAN;
    const fs::path out = fs::temp_directory_path() / fmt::format("kestrovane-bench-perf-{}", ::getpid());
    std::vector<std::string> perf{"perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-o", out.string(), "--"};
    perf.insert(perf.end(), command.begin(), command.end());
    if (!run(perf, extraEnv)) return NAN;
    std::ifstream in(out);
    std::string line;
    double count = NAN;
    while (std::getline(in, line))
        if (line.find("raw_syscalls:sys_enter") != std::string::npos) {
            const auto comma = line.find(',');
            if (comma != std::string::npos && comma > 0 && std::isdigit(static_cast<unsigned char>(line[0])))
                count = std::strtod(line.substr(0, comma).c_str(), nullptr);
        }
    fs::remove(out);
    return count;
}

// `why --json` against its peers, each round in a rotating order, each ratio beside its goal (NAN: no goal).
//   the reads floor: the floor program reading what `why` reads of every process (--counters)
//   the stat floor: every process's stat alone, the least a two-second reading can do
TableFigures whyAgainstPeers(const std::string& label, int rounds, const fs::path& emptyData, double floorGoal,
                             double topGoal) {
    const std::vector<std::string> why{program(), "why", "--json"};
    const std::vector<std::string> otherWhy{baseline(), "why", "--json"};
    const std::vector<std::string> dataEnv{"KESTROVANE_DATA_DIR=" + emptyData.string()};
    const std::vector<std::string> ps{"ps", "-axo", "pid,ppid,uid,pcpu,rss,comm"};
    const std::vector<std::string> top{"top", "-bn2", "-d2"};
    const std::vector<std::string> statFloor{KESTROVANE_FLOOR_PATH};
    const std::vector<std::string> readsFloor{KESTROVANE_FLOOR_PATH, "--counters"};
    const std::vector<std::string> clockFloor{KESTROVANE_FLOOR_PATH, "--clock"};
    const bool havePs = found("ps"), haveTop = found("top");
    TableFigures figures;
    figures.processes = procRows();
    std::vector<double> toPs, toTop, toReads, toStat, whyCpu, readsCpu, toBaseline, readsToStat, clockToReads;
    for (int i = 0; i < rounds; ++i) {
        std::optional<Outcome> w, p1, p2, t, f, r, c, b;
        std::vector<std::function<void()>> steps{
            [&] {
                if (!baseline().empty()) b = run(otherWhy, dataEnv);
            },
            [&] { w = run(why, dataEnv); },
            [&] {
                if (havePs) p1 = run(ps), p2 = run(ps);
            },
            [&] {
                if (haveTop) t = run(top, {"TERM=dumb"});
            },
            [&] { f = run(statFloor); },
            [&] { r = run(readsFloor); },
            [&] { c = run(clockFloor); },
        };
        std::rotate(steps.begin(), steps.begin() + i % steps.size(), steps.end());
        for (auto& step : steps) step();
        if (!w) {
            fmt::print("{}: the program did not run ({})\n", label, program());
            return figures;
        }
        whyCpu.push_back(w->cpuMs);
        if (p1 && p2) toPs.push_back(w->cpuMs / (p1->cpuMs + p2->cpuMs));
        if (t) toTop.push_back(w->cpuMs / t->cpuMs);
        if (f) toStat.push_back(w->cpuMs / f->cpuMs);
        if (r) toReads.push_back(w->cpuMs / r->cpuMs), readsCpu.push_back(r->cpuMs);
        if (b) toBaseline.push_back(w->cpuMs / b->cpuMs);
        if (r && f) readsToStat.push_back(r->cpuMs / f->cpuMs);
        if (r && c) clockToReads.push_back(c->cpuMs / r->cpuMs);
    }
    figures.whyMs = median(whyCpu);
    figures.readsMs = median(readsCpu);
    std::vector<double> whyCalls, readsCalls;
    for (int i = 0; i < 3; ++i) {
        whyCalls.push_back(syscallsOf(why, dataEnv));
        readsCalls.push_back(syscallsOf(readsFloor));
    }
    figures.whySyscalls = median(whyCalls);
    figures.readsSyscalls = median(readsCalls);
    fmt::print("{} ({} processes): why --json {:.1f} ms CPU, the reads floor {:.1f} ms (medians of {}); {:.0f} "
               "against {:.0f} system calls\n",
               label, figures.processes, figures.whyMs, figures.readsMs, rounds, figures.whySyscalls,
               figures.readsSyscalls);
    auto line = [&](const char* against, const std::vector<double>& ratios, double goal) {
        if (ratios.empty()) return fmt::print("  against {:<28} not measured (the program is missing)\n", against);
        const std::string verdictText =
            std::isnan(goal) ? std::string("(no goal)") : fmt::format("goal at most {:.2f}: {}", goal, verdict(median(ratios) <= goal));
        fmt::print("  against {:<28} median ratio {:.2f} (min {:.2f}, max {:.2f})   {}\n", against, median(ratios),
                   *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                   verdictText);
    };
    line("the reads floor", toReads, floorGoal);
    line("top -bn2 -d2", toTop, topGoal);
    line("the stat floor", toStat, NAN);
    line("two ps runs", toPs, NAN);
    if (!readsToStat.empty())
        fmt::print("  (the reads floor is {:.2f} of the stat floor; telling which processes ran by their CPU clocks, as "
                   "why does, costs the reads floor {:.2f} of itself)\n",
                   median(readsToStat), median(clockToReads));
    if (!toBaseline.empty())
        fmt::print("  against {:<28} median ratio {:.2f} (min {:.2f}, max {:.2f})   ({})\n", "the baseline build",
                   median(toBaseline), *std::min_element(toBaseline.begin(), toBaseline.end()),
                   *std::max_element(toBaseline.begin(), toBaseline.end()), baseline());
    return figures;
}

// What each process of a larger table costs `why` and the reads floor: the growth of their CPU and system calls
// from the machine's own table, per process added.
void perProcess(const TableFigures& small, const TableFigures& large) {
    const double added = static_cast<double>(large.processes) - static_cast<double>(small.processes);
    if (!(added > 0)) return;
    const double whyUs = (large.whyMs - small.whyMs) * 1e3 / added;
    const double readsUs = (large.readsMs - small.readsMs) * 1e3 / added;
    const double whyCalls = (large.whySyscalls - small.whySyscalls) / added;
    const double readsCalls = (large.readsSyscalls - small.readsSyscalls) / added;
    fmt::print("  per process added ({:.0f}): why {:.1f} us against the reads floor's {:.1f} us: {:.2f}x   goal at most "
               "1.15x: {}; {:.1f} against {:.1f} system calls\n",
               added, whyUs, readsUs, whyUs / readsUs, verdict(whyUs / readsUs <= 1.15), whyCalls, readsCalls);
}

// The floor of one reading, in this process: every process's stat file, the processor ticks and the memory
// figures (what bench/programs/floor.c does twice), each file with one read of a buffer that holds it whole.
void floorReading() {
    static char buffer[65536];
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return;
    auto readAll = [&](const char* path) {
        const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        (void)::read(fd, buffer, sizeof buffer);
        ::close(fd);
    };
    readAll("stat");
    readAll("meminfo");
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] < '1' || name[0] > '9') continue;
        readAll((name + "/stat").c_str());
    }
    ::close(proc);
}

double threadCpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void snapshotAgainstFloor(const std::string& label, int rounds) {
    LinuxPlatform platform;
    ProcessSampler sampler(platform);
    (void)sampler.sample();  // the first snapshot learns every process; later ones are steady
    (void)sampler.sample();
    std::vector<double> ratios, snapshot, floor;
    for (int i = 0; i < rounds; ++i) {
        double s = 0, f = 0;
        auto timeSnapshot = [&] {
            const double c = threadCpuMs();
            (void)sampler.sample();
            s = threadCpuMs() - c;
        };
        auto timeFloor = [&] {
            const double c = threadCpuMs();
            floorReading();
            f = threadCpuMs() - c;
        };
        if (i % 2) timeSnapshot(), timeFloor();
        else timeFloor(), timeSnapshot();
        snapshot.push_back(s);
        floor.push_back(f);
        if (f > 0) ratios.push_back(s / f);
    }
    fmt::print("{}: steady snapshot {:.2f} ms CPU, stat-only floor {:.2f} ms: median ratio {:.2f}   goal at most 1.20: "
               "{}\n",
               label, median(snapshot), median(floor), median(ratios), verdict(median(ratios) <= 1.2));
}

// A command's extra CPU with a history against an empty data folder; with a baseline build, that build's extra
// from the same rounds beside it.
void historyCost(const std::string& label, const std::vector<std::string>& arguments, const fs::path& withHistory,
                 const fs::path& empty, int rounds, double goalMs) {
    const auto commandOf = [&](const std::string& path) {
        std::vector<std::string> command{path};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return command;
    };
    const auto command = commandOf(program()), other = commandOf(baseline());
    const std::vector<std::string> emptyEnv{"KESTROVANE_DATA_DIR=" + empty.string()};
    const std::vector<std::string> historyEnv{"KESTROVANE_DATA_DIR=" + withHistory.string()};
    std::vector<double> with, without, otherWith, otherWithout;
    for (int i = 0; i < rounds; ++i) {
        std::optional<Outcome> a, b, c, d;
        std::vector<std::function<void()>> steps{
            [&] { a = run(command, emptyEnv); },
            [&] { b = run(command, historyEnv); },
        };
        if (!baseline().empty()) {
            steps.push_back([&] { c = run(other, emptyEnv); });
            steps.push_back([&] { d = run(other, historyEnv); });
        }
        std::rotate(steps.begin(), steps.begin() + i % steps.size(), steps.end());
        for (auto& step : steps) step();
        if (!a || !b) return fmt::print("{}: the program did not run\n", label);
        without.push_back(a->cpuMs);
        with.push_back(b->cpuMs);
        if (c && d) {
            otherWithout.push_back(c->cpuMs);
            otherWith.push_back(d->cpuMs);
        }
    }
    const double extra = median(with) - median(without);
    fmt::print("{:<44} {:6.1f} ms CPU against {:6.1f} ms empty: {:+6.1f} ms   goal at most +{:.0f} ms: {}\n", label,
               median(with), median(without), extra, goalMs, verdict(extra <= goalMs));
    if (!otherWith.empty())
        fmt::print("{:<44} {:6.1f} ms CPU against {:6.1f} ms empty: {:+6.1f} ms   (the baseline build)\n", "",
                   median(otherWith), median(otherWithout), median(otherWith) - median(otherWithout));
}

// The night's reading and parsing of a 30 MB log given by a stand-in log tool, in a child process of its own so
// that its CPU time (the tool's included) and its peak memory are its own.
void nightCost(int rounds) {
    const fs::path folder = fs::temp_directory_path() / fmt::format("kestrovane-bench-night-{}", ::getpid());
    fs::create_directories(folder);
    const fs::path log = folder / "power.log";
    std::ofstream(log, std::ios::binary) << bench::powerLog(30u << 20);
    const fs::path tool = folder / "log-tool";
    std::ofstream(tool) << "#!/bin/sh\nexec cat '" << log.string() << "'\n";
    fs::permissions(tool, fs::perms::owner_all);

    auto child = [&](bool work) -> std::optional<Outcome> {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (work) {
                testing::FixturePlatform platform;
                platform.fixtureTools.where["/usr/bin/pmset"] = tool.string();
                const auto nights = SleepLog::readNights(platform, 1.0);
                ::_exit(nights.empty() ? 3 : 0);
            }
            ::_exit(0);
        }
        int status = 0;
        rusage usage{};
        if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return std::nullopt;
        return Outcome{cpuMs(usage), usage.ru_maxrss, usage.ru_minflt};
    };
    std::vector<double> cpu, peak, faults;
    for (int i = 0; i < rounds; ++i) {
        const auto base = child(false);
        const auto night = child(true);
        if (!base || !night) {
            fmt::print("night: the reading failed\n");
            fs::remove_all(folder);
            return;
        }
        cpu.push_back(night->cpuMs - base->cpuMs);
        peak.push_back(static_cast<double>(night->peakKB - base->peakKB) / 1024.0);
        faults.push_back(static_cast<double>(night->faults - base->faults));
    }
    fmt::print("night, a {:.0f} MB log through a stand-in log tool: {:.1f} ms CPU   goal at most 150 ms: {}; peak "
               "{:+.1f} MB   goal at most 40 MB: {} ({:.0f} pages touched)\n",
               static_cast<double>(fs::file_size(log)) / (1 << 20), median(cpu), verdict(median(cpu) <= 150),
               median(peak), verdict(median(peak) <= 40), median(faults));
    fs::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
    // --quick: fewer rounds, for a look rather than a figure; --night: the night alone (for a profile); --history:
    // the history commands and the night alone, in full rounds; --why: `why` and the snapshot alone, in full rounds.
    const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
    if (argc > 1 && std::string_view(argv[1]) == "--night") {
        nightCost(1);
        return 0;
    }
    // --write DIR: the data folders and the log the figures use, kept in DIR (for a profile or an A/B of builds).
    if (argc > 2 && std::string_view(argv[1]) == "--write") {
        const fs::path dir = argv[2];
        for (const char* sub : {"empty", "month", "lines", "passes"}) fs::create_directories(dir / sub);
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        bench::writeCompacted(dir / "month" / "history.jsonl", now);
        bench::writeUncompacted(dir / "lines" / "history.jsonl", now);
        bench::writePasses(dir / "passes" / "history.jsonl", now);
        std::ofstream(dir / "power.log", std::ios::binary) << bench::powerLog(30u << 20);
        return 0;
    }
    const bool history = argc > 1 && std::string_view(argv[1]) == "--history";
    const bool whyAlone = argc > 1 && std::string_view(argv[1]) == "--why";
    const int rounds = quick ? 3 : 11;
    const fs::path base = fs::temp_directory_path() / fmt::format("kestrovane-bench-cost-{}", ::getpid());
    const fs::path empty = base / "empty", month = base / "month", lines = base / "lines", passes = base / "passes";
    for (const auto& dir : {empty, month, lines, passes}) fs::create_directories(dir);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto written = std::chrono::steady_clock::now();
    bench::writeCompacted(month / "history.jsonl", now);
    bench::writeUncompacted(lines / "history.jsonl", now);
    if (!whyAlone) bench::writePasses(passes / "history.jsonl", now);
    ::sync();
    fmt::print("(history files written in {:.1f} s)\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count());

    // --history: the history commands and the night alone.
    if (!history) {
        const TableFigures own = whyAgainstPeers("this machine's table", rounds, empty, 1.5, 0.55);
        snapshotAgainstFloor("this machine's table", quick ? 9 : 21);
        {
            Sleepers sleepers(2000);
            const TableFigures more =
                whyAgainstPeers(fmt::format("with {} extra processes", sleepers.size()), quick ? 3 : 7, empty, 1.15, 0.75);
            perProcess(own, more);
            snapshotAgainstFloor(fmt::format("with {} extra processes", sleepers.size()), quick ? 9 : 21);
        }
        {
            Sleepers sleepers(5000);
            const TableFigures more =
                whyAgainstPeers(fmt::format("with {} extra processes", sleepers.size()), quick ? 3 : 7, empty, 1.15, NAN);
            perProcess(own, more);
        }
    }
    if (whyAlone) {
        fs::remove_all(base);
        return 0;
    }
    const int historyRounds = quick ? 3 : 7;
    historyCost("memory --json, 30 compacted days", {"memory", "--json"}, month, empty, historyRounds, 30);
    historyCost("changed --json, 30 compacted days", {"changed", "--json"}, month, empty, historyRounds, 30);
    historyCost("projects --json, 30 compacted days", {"projects", "--json"}, month, empty, historyRounds, 30);
    historyCost("report, 30 compacted days", {"report"}, month, empty, historyRounds, 30);
    historyCost("why --json, 100,000 lines over the month", {"why", "--json"}, lines, empty, historyRounds, 150);
    historyCost("why --json, 100,000 passes ending now", {"why", "--json"}, passes, empty, historyRounds, 60);
    nightCost(quick ? 3 : 7);
    fs::remove_all(base);
    return 0;
}
