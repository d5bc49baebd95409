// What the history costs the commands that read it, on whole processes: the extra CPU (user + system, children
// included) of the built program with a history against the same command with an empty data folder, taken as the
// median of paired differences of alternated runs, each figure printed beside its goal.
//   why --json     at most +60 ms with 100,000 uncompacted 2-second passes ending now (55 h, 16 owners a line)
//   memory, changed, report   at most +30 ms each with 30 compacted days, 16 owners a slot
//   changed --json on a large history reversed or shuffled: at most 3x the same history in time order
// KESTROVANE_BENCH_PROGRAM measures another build of the program; KESTROVANE_BENCH_BASELINE sets another build
// beside it in the same rounds, and the ratio of the two extras is printed.
// Arguments: --quick (fewer rounds), --why, --month or --order (that part alone), --order-mb N (size of the large
// history, 200 by default), --write DIR (only writes the passes and the month there, for a profile).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "Core/History/Baselines.h"
#include "Core/History/Calendar.h"
#include "Core/History/HistoryStore.h"
#include "Core/History/MemoryGrowth.h"
#include "bench/support/Generated.h"

using namespace kestrovane;
namespace fs = std::filesystem;

namespace {

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A fresh folder, removed with what it holds when the benchmark ends.
struct Scratch {
    fs::path path;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "kestrovane-seek-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

std::string fromEnvironment(const char* name, const std::string& otherwise) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : otherwise;
}

const std::string& program() {
    static const std::string path = fromEnvironment("KESTROVANE_BENCH_PROGRAM", KESTROVANE_CLI_PATH);
    return path;
}

const std::string& baseline() {
    static const std::string path = fromEnvironment("KESTROVANE_BENCH_BASELINE", "");
    return path;
}

// The CPU of one run of `command` with the data folder `data`, its output thrown away; absent when it did not run.
std::optional<double> cpuOf(const std::string& path, const std::vector<std::string>& arguments, const fs::path& data) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        if (!std::string_view(*e).starts_with("KESTROVANE_DATA_DIR=")) environment.emplace_back(*e);
    }
    environment.push_back("KESTROVANE_DATA_DIR=" + data.string());
    std::vector<std::string> args{path};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> envp, argv;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 127) {
        return std::nullopt;
    }
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The extra CPU of a command with `withHistory` over `without`: the median of the differences of runs taken in
// pairs, the builds and the two folders alternated round by round.
struct Extra {
    double program = NAN;
    double baseline = NAN;
};
Extra extraCost(const std::vector<std::string>& arguments, const fs::path& withHistory, const fs::path& without,
                int rounds) {
    std::vector<std::string> builds{program()};
    if (!baseline().empty()) builds.push_back(baseline());
    std::vector<std::vector<double>> differences(builds.size());
    for (int i = 0; i < rounds; ++i) {
        for (std::size_t k = 0; k < builds.size(); ++k) {
            const std::size_t b = (k + static_cast<std::size_t>(i)) % builds.size();
            const bool historyFirst = (i / 2) % 2 == 0;
            const auto first = cpuOf(builds[b], arguments, historyFirst ? withHistory : without);
            const auto second = cpuOf(builds[b], arguments, historyFirst ? without : withHistory);
            if (!first || !second) continue;
            differences[b].push_back(historyFirst ? *first - *second : *second - *first);
        }
    }
    Extra extra;
    extra.program = median(differences[0]);
    if (builds.size() > 1) extra.baseline = median(differences[1]);
    return extra;
}

void printExtra(const std::string& label, const Extra& extra, double goalMs) {
    fmt::print("{:<48} {:+7.1f} ms   goal at most +{:.0f} ms: {}", label, extra.program, goalMs,
               verdict(extra.program <= goalMs));
    if (!std::isnan(extra.baseline)) {
        fmt::print("   baseline {:+7.1f} ms, ratio {:.2f}", extra.baseline, extra.program / extra.baseline);
    }
    fmt::print("\n");
}

// `count` 2-second passes ending at `now`, 16 owners a line, in the order given by `order` (a permutation of the
// line numbers, or empty for time order).
void writePasses(const fs::path& path, double now, int count, const std::vector<int>& order = {}) {
    std::ofstream out(path, std::ios::trunc);
    const double first = now - 2.0 * count;
    for (int k = 0; k < count; ++k) {
        const int i = order.empty() ? k : order[static_cast<std::size_t>(k)];
        out << *bench::record(first + 2.0 * i, 2, i).line() << '\n';
    }
}

// The CPU of a command on a history, the median of `rounds` runs, each build in turn.
std::vector<double> plainCost(const std::vector<std::string>& arguments, const fs::path& data, int rounds) {
    std::vector<std::string> builds{program()};
    if (!baseline().empty()) builds.push_back(baseline());
    std::vector<std::vector<double>> runs(builds.size());
    for (int i = 0; i < rounds; ++i) {
        for (std::size_t b = 0; b < builds.size(); ++b) {
            if (const auto cpu = cpuOf(builds[b], arguments, data)) runs[b].push_back(*cpu);
        }
    }
    std::vector<double> medians;
    for (const auto& r : runs) medians.push_back(median(r));
    return medians;
}

double processCpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The reading `why` makes of a history, in this process: the owners of this hour on the days the usual is pooled
// from and the memory holders since `growthFrom`. The median CPU of `rounds` readings.
double whyReadingMs(const fs::path& file, double now, double growthFrom, int rounds) {
    const Calendar calendar = Calendar::current();
    const Date at = Date::fromSecondsSince1970(now);
    const int hour = calendar.hour(at);
    const double usualFrom = now - Baselines::window;
    const auto pick = [&](Date slot) {
        auto p = HistoryStore::Pick::none();
        p.owners = slot.secondsSince1970 >= usualFrom && calendar.hour(slot) == hour;
        p.memory = slot.secondsSince1970 >= growthFrom;
        p.kept = p.owners || p.memory;
        return p;
    };
    std::vector<double> runs;
    for (int i = 0; i < rounds; ++i) {
        HistoryStore store(file);
        const double before = processCpuMs();
        const auto slots = store.loadParts(at, pick);
        runs.push_back(processCpuMs() - before);
        if (slots.empty()) return NAN;
    }
    return median(runs);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false, onlyWhy = false, onlyMonth = false, onlyOrder = false;
    int orderMB = 200;
    std::string writeTo;  // --write DIR: only writes the histories into DIR/passes and DIR/month, for a profile
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--quick") quick = true;
        if (a == "--why") onlyWhy = true;
        if (a == "--month") onlyMonth = true;
        if (a == "--order") onlyOrder = true;
        if (a == "--order-mb" && i + 1 < argc) orderMB = std::atoi(argv[++i]);
        if (a == "--write" && i + 1 < argc) writeTo = argv[++i];
    }
    const bool all = !onlyWhy && !onlyMonth && !onlyOrder;
    if (!writeTo.empty()) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        fs::create_directories(fs::path(writeTo) / "passes");
        fs::create_directories(fs::path(writeTo) / "month");
        writePasses(fs::path(writeTo) / "passes" / "history.jsonl", static_cast<double>(now.tv_sec), 100000);
        bench::writeCompacted(fs::path(writeTo) / "month" / "history.jsonl", static_cast<double>(now.tv_sec));
        return 0;
    }
    const int rounds = quick ? 3 : 9;
    Scratch dir;
    if (dir.path.empty()) return 1;
    const fs::path empty = dir.path / "empty";
    fs::create_directories(empty);
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const double now = static_cast<double>(ts.tv_sec);
    fmt::print("program {}{}\n", program(), baseline().empty() ? "" : ", baseline " + baseline());

    if (all || onlyWhy) {
        const fs::path lines = dir.path / "passes";
        fs::create_directories(lines);
        writePasses(lines / "history.jsonl", now, 100000);
        fmt::print("100,000 passes: {:.0f} MB\n", fs::file_size(lines / "history.jsonl") / 1e6);
        printExtra("why --json, 100,000 2-second passes ending now", extraCost({"why", "--json"}, lines, empty, rounds),
                   60);
        // The program reads memory holders since boot, or of the last day when boot is older: the reading alone,
        // in this process, for a machine started half an hour ago and for one started more than a day ago.
        const fs::path file = lines / "history.jsonl";
        fmt::print("   why's reading alone, in this process: {:.1f} ms started 30 min ago, {:.1f} ms started over a day "
                   "ago\n",
                   whyReadingMs(file, now, now - 1800, rounds),
                   whyReadingMs(file, now, now - MemoryGrowthDetector::window, rounds));
    }
    if (all || onlyMonth) {
        const fs::path month = dir.path / "month";
        fs::create_directories(month);
        bench::writeCompacted(month / "history.jsonl", now);
        for (const auto& [label, arguments] :
             std::vector<std::pair<std::string, std::vector<std::string>>>{{"memory --json", {"memory", "--json"}},
                                                                           {"changed --json", {"changed", "--json"}},
                                                                           {"report", {"report"}},
                                                                           {"projects --json", {"projects", "--json"}}}) {
            printExtra(label + ", 30 compacted days", extraCost(arguments, month, empty, rounds), 30);
        }
    }
    if (all || onlyOrder) {
        // About `orderMB` megabytes of passes: a record is about 2.9 KB.
        const int count = std::max(1000, orderMB * 1000 / 3);
        std::vector<int> order(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) order[static_cast<std::size_t>(i)] = i;
        std::vector<std::pair<std::string, std::vector<int>>> shapes{{"in order", {}}};
        shapes.emplace_back("reversed", std::vector<int>(order.rbegin(), order.rend()));
        std::mt19937 random(5);
        std::shuffle(order.begin(), order.end(), random);
        shapes.emplace_back("shuffled", order);
        std::vector<std::vector<double>> costs;
        for (const auto& [name, shape] : shapes) {
            const fs::path folder = dir.path / "order";
            fs::create_directories(folder);
            writePasses(folder / "history.jsonl", now, count, shape);
            if (name == "in order") fmt::print("{} passes: {:.0f} MB\n", count, fs::file_size(folder / "history.jsonl") / 1e6);
            costs.push_back(plainCost({"changed", "--json"}, folder, quick ? 1 : 3));
            fmt::print("changed --json, {:<10} {:8.0f} ms CPU", name, costs.back()[0]);
            if (costs.back().size() > 1) fmt::print("   baseline {:8.0f} ms", costs.back()[1]);
            if (costs.size() > 1) {
                const double ratio = costs.back()[0] / costs.front()[0];
                fmt::print("   {:.2f}x in order, goal at most 3x: {}", ratio, verdict(ratio <= 3));
                if (costs.back().size() > 1) fmt::print("   baseline {:.2f}x", costs.back()[1] / costs.front()[1]);
            }
            fmt::print("\n");
            fs::remove(folder / "history.jsonl");
        }
    }
    return 0;
}
