#include "Platform/Linux/LinuxMachine.h"

#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cmath>
#include <cstring>

#include "Core/Support/Checked.h"
#include "Platform/Linux/LinuxFiles.h"

namespace kestrovane {

namespace {

std::string int64Bytes(int64_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

std::string textBytes(const std::string& text) { return text + std::string(1, '\0'); }

std::optional<double> parseDouble(std::string_view text) {
    double v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p == text.data()) return std::nullopt;
    return v;
}

// The first number of a meminfo value such as "16318504 kB".
std::optional<uint64_t> leadingNumber(std::string_view value) {
    const auto space = value.find(' ');
    return linuxfs::parseUnsigned(value.substr(0, space));
}

}  // namespace

// MARK: - Named kernel values

// The names the system asks for, mapped onto Linux sources. A name not in this table is absent.
//   machdep.cpu.brand_string             "model name" of /proc/cpuinfo
//   hw.logicalcpu                        CPUs online (/sys/devices/system/cpu/online)
//   hw.perflevel0.logicalcpu             CPUs of cpu_core on a hybrid CPU (/sys/devices/cpu_core/cpus)
//   hw.perflevel1.logicalcpu             CPUs of cpu_atom on a hybrid CPU (/sys/devices/cpu_atom/cpus)
//   hw.memsize                           MemTotal of /proc/meminfo, in bytes
//   kern.memorystatus_vm_pressure_level  memory PSI mapped onto 1/2/4 (see pressureLevel)
//   kern.memorystatus_level              MemAvailable as a percentage of MemTotal
//   kern.boottime                        "btime" of /proc/stat as a 16-byte time value
//   kern.osversion                       the running kernel's release (/proc/sys/kernel/osrelease)
std::optional<std::string> LinuxMachine::namedValue(const std::string& name) {
    if (name == "machdep.cpu.brand_string") {
        if (auto brand = cpuBrand()) return textBytes(*brand);
        return std::nullopt;
    }
    if (name == "hw.logicalcpu") {
        if (auto n = onlineCPUs()) return int64Bytes(*n);
        return std::nullopt;
    }
    if (name == "hw.perflevel0.logicalcpu" || name == "hw.perflevel1.logicalcpu") {
        if (auto n = hybridCount(name == "hw.perflevel0.logicalcpu" ? "cpu_core" : "cpu_atom")) return int64Bytes(*n);
        return std::nullopt;
    }
    if (name == "hw.memsize") {
        auto total = meminfoBytes("MemTotal");
        if (!total || *total > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return int64Bytes(static_cast<int64_t>(*total));
    }
    if (name == "kern.memorystatus_vm_pressure_level") {
        auto text = linuxfs::readFile(roots_.proc + "/pressure/memory", 4096);
        if (!text) return std::nullopt;
        if (auto level = pressureLevel(*text)) return int64Bytes(*level);
        return std::nullopt;
    }
    if (name == "kern.memorystatus_level") {
        const auto [total, available] = meminfoBytes(std::array<std::string_view, 2>{"MemTotal", "MemAvailable"});
        if (!total || !available || *total == 0) return std::nullopt;
        const auto percent =
            roundedInt<int64_t>(static_cast<double>(*available) * 100.0 / static_cast<double>(*total));
        if (!percent) return std::nullopt;
        return int64Bytes(std::clamp<int64_t>(*percent, 0, 100));
    }
    if (name == "kern.boottime") {
        const auto text = linuxfs::readFile(roots_.proc + "/stat");
        if (!text) return std::nullopt;
        std::optional<std::string_view> btime;
        linuxfs::eachKeyValue(*text, ' ', [&btime](std::string_view key, std::string_view value) {
            if (key == "btime") btime = value;
            return !btime;
        });
        if (!btime) return std::nullopt;
        const auto seconds = linuxfs::parseUnsigned(*btime);
        if (!seconds || *seconds > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        std::string record(16, '\0');
        const int64_t s = static_cast<int64_t>(*seconds);
        std::memcpy(record.data(), &s, sizeof s);  // microseconds stay 0: btime is whole seconds
        return record;
    }
    if (name == "kern.osversion") {
        auto release = linuxfs::readLine(roots_.proc + "/sys/kernel/osrelease");
        if (!release || release->empty()) return std::nullopt;
        return textBytes(*release);
    }
    return std::nullopt;
}

// Memory pressure from the kernel's pressure-stall information: the share of the last 10 seconds in which
// tasks waited for memory ("some": at least one task stalled; "full": every runnable task stalled).
//   critical (4): full avg10 >= 10 %, or some avg10 >= 40 %
//   warning  (2): full avg10 >= 1 %,  or some avg10 >= 10 %
//   normal   (1): anything less
// Text without a readable "some" line gives no level (pressure unknown).
std::optional<int64_t> LinuxMachine::pressureLevel(std::string_view psi) {
    std::optional<double> some;
    std::optional<double> full;
    for (const std::string_view line : linuxfs::lines(psi)) {
        const auto words = linuxfs::words(line);
        if (words.empty()) continue;
        const std::string_view kind = words.front();
        for (size_t i = 1; i < words.size(); ++i) {
            const std::string_view field = words[i];
            if (field.substr(0, 6) != "avg10=") continue;
            auto v = parseDouble(field.substr(6));
            if (!v || !std::isfinite(*v)) continue;
            if (kind == "some") some = *v;
            if (kind == "full") full = *v;
        }
    }
    if (!some) return std::nullopt;
    const double f = full.value_or(0);
    if (f >= 10 || *some >= 40) return 4;
    if (f >= 1 || *some >= 10) return 2;
    return 1;
}

// MARK: - CPUs

std::optional<std::vector<uint32_t>> LinuxMachine::cpuList(std::string_view text) {
    return linuxfs::parseCPUList(text);
}

std::optional<std::string> LinuxMachine::recent(Recent Memo::*which, const std::string& path) const {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(memo_.lock);
    Recent& r = memo_.*which;
    if (r.read && now - r.at < sameReading) return r.text;
    r.text = linuxfs::readFile(path, 4096);
    r.at = now;
    r.read = true;
    return r.text;
}

std::optional<int64_t> LinuxMachine::onlineCPUs() const {
    if (auto text = recent(&Memo::online, roots_.sys + "/devices/system/cpu/online"))
        if (auto cpus = cpuList(*text); cpus && !cpus->empty()) return static_cast<int64_t>(cpus->size());
    // Without sysfs: the processors /proc/cpuinfo lists.
    const auto info = linuxfs::readFile(roots_.proc + "/cpuinfo", 4 << 20);
    if (!info) return std::nullopt;
    int64_t n = 0;
    for (const auto& [key, value] : linuxfs::keyValueLines(*info, ':')) {
        (void)value;
        if (key == "processor") ++n;
    }
    if (n == 0) return std::nullopt;
    return n;
}

std::optional<int64_t> LinuxMachine::activeProcessorCount() { return onlineCPUs(); }

std::optional<std::string> LinuxMachine::cpuBrand() const {
    // The processor's name does not change while the machine runs; cpuinfo is costly to make (the kernel asks
    // every processor for its clock), so it is read once.
    std::lock_guard lock(memo_.lock);
    if (memo_.brand) return *memo_.brand;
    memo_.brand.emplace();
    // x86 names the processor in the first processor's block: its start is enough, and the kernel then makes only
    // the first blocks. Only whole lines count.
    if (const auto start = linuxfs::readFile(roots_.proc + "/cpuinfo", 2048)) {
        const std::string_view whole = std::string_view(*start).substr(0, start->rfind('\n') + 1);
        for (const auto& [key, value] : linuxfs::keyValueLines(whole, ':'))
            if (key == "model name" && !value.empty()) return *memo_.brand = value;
    }
    const auto info = linuxfs::readFile(roots_.proc + "/cpuinfo", 4 << 20);
    if (!info) return std::nullopt;
    const auto lines = linuxfs::keyValueLines(*info, ':');
    // x86 says "model name"; some ARM kernels only "Model" or "Hardware".
    for (const char* wanted : {"model name", "Model", "Hardware"}) {
        for (const auto& [key, value] : lines)
            if (key == wanted && !value.empty()) return *memo_.brand = value;
    }
    return std::nullopt;
}

std::pair<std::optional<std::string>, std::optional<std::string>> LinuxMachine::hybridLists() const {
    // Which processors are of which type is fixed while the machine runs.
    std::lock_guard lock(memo_.lock);
    if (!memo_.hybrid) {
        const std::string base = roots_.sys + "/devices/";
        memo_.hybrid.emplace(linuxfs::readFile(base + "cpu_core/cpus", 4096),
                             linuxfs::readFile(base + "cpu_atom/cpus", 4096));
    }
    return *memo_.hybrid;
}

std::optional<int64_t> LinuxMachine::hybridCount(const char* pmu) const {
    // Only a hybrid CPU has both core types in sysfs.
    const auto [core, atom] = hybridLists();
    if (!core || !atom) return std::nullopt;
    const auto cpus = cpuList(std::string(pmu) == "cpu_core" ? *core : *atom);
    if (!cpus) return std::nullopt;
    return static_cast<int64_t>(cpus->size());
}

std::map<uint32_t, std::string> LinuxMachine::cpuClusterTypes() {
    std::map<uint32_t, std::string> out;
    const auto [core, atom] = hybridLists();
    if (!core || !atom) return out;  // not hybrid: every core is a performance core
    const auto p = cpuList(*core);
    const auto e = cpuList(*atom);
    if (!p || !e) return {};
    for (uint32_t id : *p) out[id] = "P";
    for (uint32_t id : *e) out[id] = "E";
    return out;
}

std::optional<std::vector<CPUTickCounters>> LinuxMachine::cpuTicks() {
    const auto text = linuxfs::readFile(roots_.proc + "/stat");
    if (!text) return std::nullopt;
    std::vector<CPUTickCounters> out;
    for (const std::string_view line : linuxfs::lines(*text)) {
        // "cpuN user nice system idle iowait irq softirq steal guest guest_nice"; the "cpu " total is skipped.
        if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
        const auto words = linuxfs::words(line);
        uint64_t v[7] = {};
        int got = 0;
        for (size_t i = 1; i < words.size() && got < 7; ++i) {
            auto n = linuxfs::parseUnsigned(words[i]);
            if (!n) break;
            v[got++] = *n;
        }
        if (got < 4) continue;
        // Guest time is already counted in user; interrupts count as system; waiting for I/O is idle.
        CPUTickCounters c;
        c.user = static_cast<uint32_t>(v[0]);
        c.nice = static_cast<uint32_t>(v[1]);
        c.system = static_cast<uint32_t>(v[2] + v[5] + v[6]);
        c.idle = static_cast<uint32_t>(v[3] + v[4]);
        out.push_back(c);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// MARK: - Memory

std::optional<std::vector<std::pair<std::string, std::string>>> LinuxMachine::meminfo() const {
    // One reading of the machine asks for several of its figures within a moment: the file is read once for all
    // of them (they then belong to the same moment too).
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(memo_.lock);
    if (memo_.meminfo && now - memo_.meminfoAt < sameReading) return memo_.meminfo;
    const auto text = linuxfs::readFile(roots_.proc + "/meminfo");
    memo_.meminfo = text ? std::optional(linuxfs::keyValueLines(*text, ':')) : std::nullopt;
    memo_.meminfoAt = now;
    return memo_.meminfo;
}

template <size_t N>
std::array<std::optional<uint64_t>, N> LinuxMachine::meminfoBytes(const std::array<std::string_view, N>& keys) const {
    std::array<std::optional<uint64_t>, N> out;
    const auto lines = meminfo();
    if (!lines) return out;
    for (size_t i = 0; i < N; ++i) {
        for (const auto& [k, value] : *lines) {
            if (k != keys[i]) continue;
            const auto kb = leadingNumber(value);
            if (kb && *kb <= UINT64_MAX / 1024) out[i] = *kb * 1024;
            break;
        }
    }
    return out;
}

std::optional<uint64_t> LinuxMachine::meminfoBytes(std::string_view key) const {
    return meminfoBytes(std::array<std::string_view, 1>{key})[0];
}

std::optional<uint64_t> LinuxMachine::physicalMemory() { return meminfoBytes("MemTotal"); }

std::optional<std::string> LinuxMachine::loadLine() const {
    // The load averages and the thread count of one reading come from one read.
    const auto text = recent(&Memo::loadavg, roots_.proc + "/loadavg");
    if (!text) return std::nullopt;
    std::string_view line = std::string_view(*text).substr(0, text->find('\n'));
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return std::string();
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    return std::string(line);
}

std::optional<std::array<double, 3>> LinuxMachine::loadAverages() {
    const auto line = loadLine();
    if (!line) return std::nullopt;
    const auto words = linuxfs::words(*line);
    if (words.size() < 3) return std::nullopt;
    std::array<double, 3> out{};
    for (size_t i = 0; i < out.size(); ++i) {
        double& v = out[i];
        const auto d = parseDouble(words[i]);
        if (!d || !std::isfinite(*d)) return std::nullopt;
        v = *d;
    }
    return out;
}

std::optional<SwapUsage> LinuxMachine::swapUsage() {
    const auto [total, free] = meminfoBytes(std::array<std::string_view, 2>{"SwapTotal", "SwapFree"});
    if (!total || !free) return std::nullopt;
    SwapUsage s;
    s.total = *total;
    s.available = std::min(*free, *total);
    s.used = *total - s.available;
    return s;
}

// The VM statistics from meminfo and vmstat. Linux has no purgeable pages; "wired" is what can never be paged
// out (unevictable pages and the kernel's own unreclaimable slab, stacks and page tables); the compressor is
// zswap ("Zswap" compressed, "Zswapped" its uncompressed size), 0 without it.
std::optional<VMPageCounts> LinuxMachine::vmStatistics() {
    const auto lines = meminfo();
    const auto vmstat = linuxfs::readFile(roots_.proc + "/vmstat");
    if (!lines || !vmstat) return std::nullopt;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::nullopt;
    const uint64_t pageSize = static_cast<uint64_t>(page);
    auto kb = [&](std::string_view key) -> uint64_t {
        for (const auto& [k, value] : *lines)
            if (k == key) return leadingNumber(value).value_or(0);
        return 0;
    };
    auto pages = [&](uint64_t kilobytes) -> uint64_t {
        if (kilobytes > UINT64_MAX / 1024) return UINT64_MAX / pageSize;
        return kilobytes * 1024 / pageSize;
    };
    const bool hasTotal =
        std::any_of(lines->begin(), lines->end(), [](const auto& kv) { return kv.first == "MemTotal"; });
    if (!hasTotal) return std::nullopt;
    VMPageCounts v;
    v.pageSize = pageSize;
    v.internal = pages(kb("Active(anon)") + kb("Inactive(anon)"));
    v.purgeable = 0;
    v.wired = pages(kb("Unevictable") + kb("SUnreclaim") + kb("KernelStack") + kb("PageTables"));
    v.compressor = pages(kb("Zswap"));
    v.uncompressedInCompressor = pages(kb("Zswapped"));
    v.external = pages(kb("Active(file)") + kb("Inactive(file)"));
    linuxfs::eachKeyValue(*vmstat, ' ', [&v](std::string_view k, std::string_view value) {
        if (k == "pswpin") v.swapins = linuxfs::parseUnsigned(value).value_or(0);
        if (k == "pswpout") v.swapouts = linuxfs::parseUnsigned(value).value_or(0);
        return true;
    });
    return v;
}

std::optional<uint64_t> LinuxMachine::diskFree(const std::string& mountPoint) {
    struct statvfs s {};
    if (::statvfs(mountPoint.c_str(), &s) != 0) return std::nullopt;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(s.f_frsize), static_cast<uint64_t>(s.f_bavail), &bytes))
        return std::nullopt;
    return bytes;
}

// MARK: - Thermal state

std::vector<LinuxMachine::ThermalZone> LinuxMachine::thermalZones() const {
    std::vector<ThermalZone> zones;
    const std::string base = roots_.sys + "/class/thermal";
    auto names = linuxfs::listDirectory(base);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (name.rfind("thermal_zone", 0) != 0) continue;
        const std::string dir = base + "/" + name + "/";
        const auto tempLine = linuxfs::readLine(dir + "temp");
        const auto temp = tempLine ? linuxfs::parseSigned(*tempLine) : std::nullopt;
        if (!temp) continue;
        ThermalZone zone;
        zone.temperature = *temp;
        for (int i = 0; i < 64; ++i) {
            const std::string trip = dir + "trip_point_" + std::to_string(i) + "_";
            const auto type = linuxfs::readLine(trip + "type");
            if (!type) break;
            const auto tripLine = linuxfs::readLine(trip + "temp");
            const auto tripTemp = tripLine ? linuxfs::parseSigned(*tripLine) : std::nullopt;
            if (tripTemp) zone.trips.emplace_back(*type, *tripTemp);
        }
        zones.push_back(std::move(zone));
    }
    return zones;
}

// The thermal state from the thermal zones' trip points, the hottest zone deciding:
//   critical (3): at or above a "hot" or "critical" trip point (the kernel is about to shut down)
//   serious  (2): at or above a "passive" trip point (the kernel is throttling)
//   fair     (1): within 10 °C below the lowest passive, hot or critical trip point, or at or above the highest
//                 "active" trip point (every cooling stage running)
//   nominal  (0): anything cooler, and a machine without zones or trip points
// Only zones whose reading is plausible count (strictly between 10 and 130 °C: firmware zones that are not wired
// to a sensor read 0, -273.2, 127 or 255), and only trip points of 40 °C and above: lower ones (disabled trips at
// 0 or below, or a board's bogus 20.8 °C "critical") cannot be real limits and would keep the machine "hot".
int LinuxMachine::thermalLevelOf(const std::vector<ThermalZone>& zones) {
    int worst = 0;
    for (const auto& zone : zones) {
        if (!(zone.temperature > minimumZoneReading && zone.temperature < maximumZoneReading)) continue;
        std::optional<int64_t> lowestLimit;
        std::optional<int64_t> highestActive;
        int level = 0;
        for (const auto& [type, temp] : zone.trips) {
            if (temp < minimumTripPoint) continue;
            const bool reached = zone.temperature >= temp;
            if (type == "hot" || type == "critical") {
                if (reached) level = std::max(level, 3);
            } else if (type == "passive") {
                if (reached) level = std::max(level, 2);
            } else if (type == "active") {
                highestActive = std::max(highestActive.value_or(temp), temp);
                continue;
            } else {
                continue;
            }
            lowestLimit = std::min(lowestLimit.value_or(temp), temp);
        }
        if (lowestLimit && zone.temperature >= *lowestLimit - 10'000) level = std::max(level, 1);
        if (highestActive && zone.temperature >= *highestActive) level = std::max(level, 1);
        worst = std::max(worst, level);
    }
    return worst;
}

std::optional<int> LinuxMachine::thermalLevel() { return thermalLevelOf(thermalZones()); }

// MARK: - Counters

std::optional<TaskCounts> LinuxMachine::taskCounts() {
    // Threads: the second half of "running/total" in loadavg counts every thread the scheduler knows.
    const auto line = loadLine();
    if (!line) return std::nullopt;
    const auto words = linuxfs::words(*line);
    if (words.size() < 4) return std::nullopt;
    const std::string_view w = words[3];
    const auto slash = w.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto threads = linuxfs::parseUnsigned(w.substr(slash + 1));
    if (!threads || *threads > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    // Processes: the numbered folders of /proc, counted as they are listed (a busy machine has thousands), or
    // as the process table listed them within this reading.
    int64_t tasks = 0;
    if (const auto listed = processes_ ? processes_->recentCount(sameReading) : std::nullopt) {
        tasks = *listed;
    } else if (DIR* d = ::opendir(roots_.proc.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const char* name = e->d_name;
            bool number = *name != '\0';
            for (const char* c = name; *c && number; ++c) number = *c >= '0' && *c <= '9';
            if (number) ++tasks;
        }
        ::closedir(d);
    }
    if (tasks == 0) return std::nullopt;
    return TaskCounts{tasks, static_cast<int64_t>(*threads)};
}

}  // namespace kestrovane
