/*
 * Reads a Linux machine's energy counters, CPU clock residency, per-client GPU time and
 * temperatures from sysfs and /proc. Energy takes two steps: energySample records raw values, and
 * energyDelta turns two samples into the energy and residency between them, pairing channels by
 * key. The clock states in a sample follow the same order as frequencyTable, so the two must keep
 * sharing unionFrequencies. gpuClients carries each client's state from one call to the next under
 * gpuMutex_. temperatureSensors hands out ids that temperature later resolves to files, both under
 * mutex_, so a listing must come before the first reading.
 */
#include "Platform/Linux/LinuxSensors.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <tuple>

#include "Core/Support/Checked.h"
#include "Platform/Linux/LinuxFiles.h"

namespace kestrovane {

namespace {

// Energy channels and clock residency channels travel in one list; the group string tells them
// apart.
constexpr const char* energyGroup = "Energy Model";
constexpr const char* clusterGroup = "CPU Stats";

}  // namespace

// energyDelta subtracts two of these readings, so the clock must not jump when the date is set.
double LinuxSensors::monotonicSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowercased(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The number after `prefix` in a name such as "hwmon12" or "temp3_input"; absent when there is none.
std::optional<uint64_t> numberAfter(std::string_view name, std::string_view prefix, std::string_view suffix = {}) {
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
    // A short name can match both ends with the two overlapping, and the length below would then
    // wrap: "temp_input" (10) against "temp" (4) and "p_input" (7) gives 10 - 4 - 7.
    if (name.size() < prefix.size() + suffix.size()) return std::nullopt;
    return linuxfs::parseUnsigned(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

// Entries of a folder named prefix + number, in number order.
std::vector<std::pair<uint64_t, std::string>> numbered(const std::string& dir, std::string_view prefix,
                                                       std::string_view suffix = {}) {
    std::vector<std::pair<uint64_t, std::string>> out;
    for (auto& name : linuxfs::listDirectory(dir))
        if (auto n = numberAfter(name, prefix, suffix)) out.emplace_back(*n, std::move(name));
    // Ordering by the parsed number puts hwmon10 after hwmon2, which a sort by text would not.
    std::sort(out.begin(), out.end());
    return out;
}

bool isDigits(std::string_view s) {
    // The empty string needs its own test, because all_of is true for an empty range.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Appends to four parallel vectors: index i must describe the same channel in each of them, since
// energyDelta reads them by position. A wrapsAt of 0 means the wrap point is unknown;
// instantaneous marks a power reading instead of a running counter.
void appendChannel(EnergySample& s, EnergyChannel c, std::string key, uint64_t wrapsAt, bool instantaneous) {
    s.channels.push_back(std::move(c));
    s.keys.push_back(std::move(key));
    s.wrapsAt.push_back(wrapsAt);
    s.instantaneous.push_back(instantaneous);
}

// The unit is set to microjoules even for an instantaneous channel, whose value is in microwatts
// until energyDelta multiplies it by time.
EnergyChannel energyChannel(std::string name, int64_t value) {
    EnergyChannel c;
    c.name = std::move(name);
    c.group = energyGroup;
    c.unit = "uJ";
    c.value = value;
    return c;
}

// A RAPL zone key is "intel-rapl:<package>" or "intel-rapl:<package>:<subzone>"; the parent of a subzone is its
// package's key.
std::string parentKey(const std::string& key) {
    // "intel-rapl:0:1" gives "intel-rapl:0". "intel-rapl:0" has a single colon and "hwmon3" has
    // none, so both give an empty string, which callers take to mean that there is no enclosing
    // zone.
    const auto first = key.find(':');
    const auto last = key.rfind(':');
    if (first == std::string::npos || first == last) return {};
    return key.substr(0, last);
}

// Used both to hint temperatures and to choose the hwmon devices whose energy or power counts as
// the GPU's.
const std::set<std::string, std::less<>> gpuDrivers = {"amdgpu", "nouveau", "i915", "xe", "radeon"};

}  // namespace

// Takes hwmon driver names as well as thermal zone types, hence the spellings with '_' and with
// '-'. A name that matches nothing gives no hint, and the sensor is still listed.
std::optional<SensorKindHint> LinuxSensors::hintFor(std::string_view deviceName) {
    const std::string n = lowercased(deviceName);
    if (n == "coretemp" || n == "k10temp" || n == "zenpower" || n == "cpu_thermal" || n == "cpu-thermal" ||
        n == "x86_pkg_temp")
        return SensorKindHint::cpu;
    if (gpuDrivers.contains(n) || n == "gpu_thermal" || n == "gpu-thermal") return SensorKindHint::gpu;
    if (n == "nvme" || n == "drivetemp") return SensorKindHint::ssd;
    if (n.starts_with("bat")) return SensorKindHint::battery;
    return std::nullopt;
}

// AMD's k10temp and zenpower give the package temperature as Tctl (the control value, which on some parts carries
// an offset for the fans) and Tdie (the die itself), and one Tccd per chiplet: like coretemp's package and core
// sensors, one package reading and the chiplets count as the CPU. When both are given Tdie is the package and
// Tctl is only listed.
std::optional<SensorKindHint> LinuxSensors::hintOfReading(
    const std::string& driver, const std::string& name, std::optional<SensorKindHint> deviceHint,
    const std::vector<std::tuple<std::string, uint64_t, std::string>>& siblings) {
    // With both "k10temp Tctl" and "k10temp Tdie" among the siblings, Tctl loses its hint and Tdie
    // keeps the CPU one. With Tctl alone, Tctl keeps it, so the package is not counted twice and
    // not lost either.
    if (driver != "k10temp" && driver != "zenpower") return deviceHint;
    const std::string tctl = driver + " Tctl";
    const std::string tdie = driver + " Tdie";
    if (name != tctl) return deviceHint;
    const bool hasDie = std::any_of(siblings.begin(), siblings.end(),
                                    [&](const auto& s) { return std::get<0>(s) == tdie; });
    return hasDie ? std::nullopt : deviceHint;
}

std::optional<std::vector<uint32_t>> LinuxSensors::parseCPUList(std::string_view text) {
    return linuxfs::parseCPUList(text);
}

bool LinuxSensors::suspended(const std::string& runtimeStatusPath) const {
    // Thermal zones and batteries are registered with an empty path and so count as awake, as does
    // a device whose status cannot be read.
    if (runtimeStatusPath.empty()) return false;
    const auto status = linuxfs::readLine(runtimeStatusPath);
    return status && (*status == "suspended" || *status == "suspending");
}

// ---------------------------------------------------------------------------------------------------------------
// Power

bool LinuxSensors::powerAvailable() {
    // The energy counters are root-only since Linux 5.10: available only when a package (or core) counter reads.
    const std::string base = roots_.sys + "/class/powercap/";
    for (const auto& entry : linuxfs::listDirectory(base)) {
        // The colon keeps out the bare "intel-rapl" control type and the "intel-rapl-mmio" zones.
        if (!entry.starts_with("intel-rapl:")) continue;
        const auto name = linuxfs::readLine(base + entry + "/name");
        if (!name || !(name->starts_with("package") || *name == "core")) continue;
        // The counter itself has to be read, because a zone's name can be readable while its
        // energy is not. One success is enough; a failure moves on to the next zone.
        if (linuxfs::readUnsigned(base + entry + "/energy_uj")) return true;
    }
    return false;
}

std::vector<LinuxSensors::Policy> LinuxSensors::policies() {
    const std::string base = roots_.sys + "/devices/system/cpu/cpufreq/";
    // Hybrid parts list their efficiency cores under cpu_atom; elsewhere every core counts as performance.
    std::set<uint32_t> efficiencyCPUs;
    const auto atom = linuxfs::readFile(roots_.sys + "/devices/cpu_atom/cpus", 4096);
    const auto core = linuxfs::readFile(roots_.sys + "/devices/cpu_core/cpus", 4096);
    // Both lists must be readable before any core counts as an efficiency core. With cpu_atom
    // alone the set stays empty and every policy is a performance one.
    if (atom && core)
        if (auto list = parseCPUList(*atom)) efficiencyCPUs.insert(list->begin(), list->end());

    std::vector<Policy> out;
    for (const auto& [number, entry] : numbered(base, "policy")) {
        const std::string dir = base + entry;
        const auto text = linuxfs::readFile(dir + "/stats/time_in_state");
        if (!text) continue;   // the driver keeps no statistics (intel_pstate in active mode, for one)
        Policy p;
        p.name = entry;
        // Each line is a clock in kHz and the time spent at it, so "1800000 5321" becomes
        // timeInState[1800000] = 5321. Lines that do not parse, a zero clock and a negative time
        // are skipped, and a policy left with no state is dropped.
        for (const auto& [freq, time] : linuxfs::keyValueLines(*text, ' ')) {
            const auto f = linuxfs::parseUnsigned(freq);
            const auto t = linuxfs::parseSigned(time);
            if (f && t && *f > 0 && *t >= 0) p.timeInState[*f] = *t;
        }
        if (p.timeInState.empty()) continue;
        std::optional<uint32_t> firstCPU;
        // One CPU decides the kind of the whole policy. related_cpus comes first because it
        // includes offline CPUs, while affected_cpus holds only the online ones. Failing both, the
        // policy's own number serves: policy4 is taken as CPU 4.
        for (const char* list : {"/related_cpus", "/affected_cpus"}) {
            if (auto t = linuxfs::readFile(dir + list, 4096))
                if (auto cpus = parseCPUList(*t); cpus && !cpus->empty()) {
                    firstCPU = cpus->front();
                    break;
                }
        }
        if (!firstCPU) firstCPU = static_cast<uint32_t>(number);
        p.efficiency = efficiencyCPUs.contains(*firstCPU);
        out.push_back(std::move(p));
    }
    return out;
}

// The set sorts the clocks and removes duplicates: policies with 800000 and 1600000, and with
// 800000 and 2400000, give 800000, 1600000, 2400000. Clocks in kHz are small enough for a double
// to hold them exactly, which energySample relies on when it converts them back to look them up.
std::vector<double> LinuxSensors::unionFrequencies(const std::vector<Policy>& all, bool efficiency) {
    std::set<uint64_t> freqs;
    for (const auto& p : all)
        if (p.efficiency == efficiency)
            for (const auto& [f, t] : p.timeInState) freqs.insert(f);
    return {freqs.begin(), freqs.end()};
}

std::optional<std::vector<uint8_t>> LinuxSensors::frequencyTable(ClusterKind kind) {
    // Every state of the kind's policies, lowest first; each cluster channel lists its states in this order.
    const auto freqs = unionFrequencies(policies(), kind == ClusterKind::efficiency);
    if (freqs.empty()) return std::nullopt;
    std::vector<uint8_t> out;
    // Each clock takes eight bytes: its kHz value as four bytes, lowest first, then four zero
    // bytes. 1800000 is 0x1B7740 and is written 40 77 1B 00 00 00 00 00. The cap keeps the
    // conversion within 32 bits.
    for (double f : freqs) {
        const uint32_t khz = static_cast<uint32_t>(std::min(f, 4'000'000'000.0));
        for (uint32_t v : {khz, 0u})
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    return out;
}

std::optional<EnergySample> LinuxSensors::energySample() {
    EnergySample s;
    s.takenAt = monotonicSeconds();

    const std::string base = roots_.sys + "/class/powercap/";
    std::vector<std::string> entries;
    for (auto& e : linuxfs::listDirectory(base))
        if (e.starts_with("intel-rapl:")) entries.push_back(std::move(e));   // not intel-rapl-mmio: a second view
    std::sort(entries.begin(), entries.end());
    bool anyPackage = false;
    std::vector<std::pair<std::string, uint64_t>> cores;
    for (const auto& entry : entries) {
        const std::string dir = base + entry;
        const auto name = linuxfs::readLine(dir + "/name");
        const auto energy = linuxfs::readUnsigned(dir + "/energy_uj");
        // Channel values are signed, so a counter above INT64_MAX cannot be carried and its zone
        // is skipped like an unreadable one.
        if (!name || !energy || *energy > uint64_t(INT64_MAX)) continue;
        // A missing range becomes 0, and energyDelta then drops the interval when the counter goes
        // back.
        const uint64_t range = linuxfs::readUnsigned(dir + "/max_energy_range_uj").value_or(0);
        const auto value = static_cast<int64_t>(*energy);
        const bool sub = !parentKey(entry).empty();
        // The zone's entry name becomes the channel's key. energyDelta needs it to match samples
        // and to find the package around an uncore zone, such as "intel-rapl:0" for
        // "intel-rapl:0:1".
        if (!sub && name->starts_with("package")) {
            anyPackage = true;
            appendChannel(s, energyChannel("CPU Energy", value), entry, range, false);
        } else if (sub && *name == "uncore") {
            appendChannel(s, energyChannel("GPU Energy", value), entry, range, false);
        } else if (*name == "dram") {
            appendChannel(s, energyChannel("DRAM", value), entry, range, false);
        } else if (sub && *name == "core") {
            // Set aside for now: a package counter already contains its cores, so listing both
            // would count them twice.
            cores.emplace_back(entry, *energy);
        }
        // "psys" (the whole platform) and unknown zones are left out: the chip figure is the sum of its parts.
    }
    // Only without any readable package do the cores stand in as CPU energy. The flag covers the
    // whole machine, so one readable package leaves out the core zones of all packages.
    if (!anyPackage)
        for (const auto& [entry, energy] : cores)
            appendChannel(s, energyChannel("CPU Energy", static_cast<int64_t>(energy)), entry,
                          linuxfs::readUnsigned(base + entry + "/max_energy_range_uj").value_or(0), false);

    // A discrete GPU's own energy counter, or its average power; never read while it is runtime-suspended.
    const std::string hwmon = roots_.sys + "/class/hwmon/";
    for (const auto& [number, entry] : numbered(hwmon, "hwmon")) {
        const std::string dir = hwmon + entry;
        const auto name = linuxfs::readLine(dir + "/name");
        if (!name || !gpuDrivers.contains(*name)) continue;
        if (suspended(dir + "/device/power/runtime_status")) continue;
        if (auto e = linuxfs::readUnsigned(dir + "/energy1_input"); e && *e <= uint64_t(INT64_MAX)) {
            // The true counter is preferred, and the continue keeps the same GPU's power from
            // being added as a second channel. A range of 0 means that an interval in which this
            // counter drops is left out.
            appendChannel(s, energyChannel("GPU Energy", static_cast<int64_t>(*e)), entry, 0, false);
            continue;
        }
        for (const char* file : {"/power1_average", "/power1_input"}) {
            if (auto p = linuxfs::readUnsigned(dir + file); p && *p <= uint64_t(INT64_MAX)) {
                // Only the first of the two files that reads is used. The value is a power in
                // microwatts, so the channel is marked instantaneous and energyDelta averages it
                // instead of subtracting.
                appendChannel(s, energyChannel("GPU Energy", static_cast<int64_t>(*p)), entry, 0, true);
                break;
            }
        }
    }

    // Cluster performance states: cumulative time at each clock, in the order of the kind's frequency table.
    const auto all = policies();
    const auto eFreqs = unionFrequencies(all, true);
    const auto pFreqs = unionFrequencies(all, false);
    for (const auto& p : all) {
        EnergyChannel c;
        // Dropping the six letters of "policy" turns "policy4" into "PCPU4" or "ECPU4".
        c.name = std::string(p.efficiency ? "ECPU" : "PCPU") + p.name.substr(6);
        c.group = clusterGroup;
        // Every policy lists all clocks of its kind, with 0 for those it lacks, so that position k
        // means the same clock here and in frequencyTable. If the kind has 800000, 1600000 and
        // 2400000 and this policy lacks 1600000, its second state is still 1600000, with residency
        // 0.
        for (double f : p.efficiency ? eFreqs : pFreqs) {
            const auto khz = static_cast<uint64_t>(f);
            const auto it = p.timeInState.find(khz);
            c.states.push_back({std::to_string(khz), it == p.timeInState.end() ? 0 : it->second});
        }
        appendChannel(s, std::move(c), "cpufreq/" + p.name, 0, false);
    }

    if (s.channels.empty()) return std::nullopt;
    return s;
}

std::optional<std::vector<EnergyChannel>> LinuxSensors::energyDelta(const EnergySample& earlier,
                                                                    const EnergySample& later) {
    // Samples are matched by key and not by position, because a zone, a GPU or a policy can come
    // or go between them and shift the rest.
    std::map<std::string, size_t> before;
    for (size_t i = 0; i < earlier.channels.size() && i < earlier.keys.size(); ++i) before[earlier.keys[i]] = i;
    const double seconds = later.takenAt - earlier.takenAt;

    std::vector<EnergyChannel> out;
    std::vector<std::string> outKeys;
    for (size_t i = 0; i < later.channels.size() && i < later.keys.size(); ++i) {
        const auto it = before.find(later.keys[i]);
        if (it == before.end()) continue;   // a channel that appeared since: nothing to compare with
        const EnergyChannel& a = earlier.channels[it->second];
        const EnergyChannel& b = later.channels[i];
        // Name, group, unit and state names come from the later sample; the branches below replace
        // only the value or the residencies.
        EnergyChannel d = b;
        if (!b.states.empty() || !a.states.empty()) {
            // States are compared by position, so a clock list that changed length cannot be
            // compared at all.
            if (a.states.size() != b.states.size()) continue;
            // A counter that went back (a core taken offline and back) contributes nothing for this interval.
            for (size_t k = 0; k < b.states.size(); ++k)
                d.states[k].residency = std::max<int64_t>(0, b.states[k].residency - a.states[k].residency);
        } else if (i < later.instantaneous.size() && later.instantaneous[i]) {
            // Written as a negation so that a NaN is rejected along with zero and negative
            // intervals. As an example, 10000000 and 14000000 microwatts taken 2 seconds apart
            // average 12000000 and give 24000000 microjoules.
            if (!(seconds > 0)) continue;
            // Microwatts averaged over the two readings, times the seconds between them: microjoules.
            const auto microjoules =
                checkedInt<int64_t>((static_cast<double>(a.value) + static_cast<double>(b.value)) / 2 * seconds);
            if (!microjoules) continue;
            d.value = *microjoules;
        } else if (b.value >= a.value) {
            d.value = b.value - a.value;
        } else {
            // With a range of 1000, going from 990 to 15 gives 1000 - 990 + 15 = 25. Testing from
            // > range first keeps the unsigned subtraction from wrapping. Only one wrap can be
            // accounted for, so samples must be closer together than the time the counter takes to
            // wrap twice.
            const uint64_t range = i < later.wrapsAt.size() ? later.wrapsAt[i] : 0;
            const auto from = static_cast<uint64_t>(a.value);
            const auto to = static_cast<uint64_t>(b.value);
            // The counter passed max_energy_range_uj and started again from 0.
            if (range == 0 || from > range || range - from + to > uint64_t(INT64_MAX)) continue;
            d.value = static_cast<int64_t>(range - from + to);
        }
        out.push_back(std::move(d));
        outKeys.push_back(later.keys[i]);
    }

    // The package counter includes its "uncore" part (the integrated GPU), which is reported as GPU energy.
    for (size_t g = 0; g < out.size(); ++g) {
        if (out[g].name != std::optional<std::string>("GPU Energy")) continue;
        // A discrete GPU's key, such as "hwmon3", has no parent, so its energy is never taken from
        // a CPU package.
        const std::string parent = parentKey(outKeys[g]);
        if (parent.empty()) continue;
        // A package at 50 J with an uncore part of 8 J is left with 42 J for the CPU. Core zones
        // standing in for a package do not carry the parent's key and stay whole. The floor of 0
        // covers two counters that were not read at the same instant.
        for (size_t c = 0; c < out.size(); ++c)
            if (outKeys[c] == parent && out[c].name == std::optional<std::string>("CPU Energy"))
                out[c].value = std::max<int64_t>(0, out[c].value - out[g].value);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// GPU clients

namespace {

// The number before an optional unit: "5000 ns" or "5000".
std::optional<uint64_t> leadingUnsigned(std::string_view v, std::string_view unit) {
    // A value with no space is accepted whatever the unit; text after the space must equal it.
    // With an empty unit, "5" passes and "5 MHz" does not.
    const auto space = v.find(' ');
    if (space != std::string_view::npos && v.substr(space + 1) != unit) return std::nullopt;
    return linuxfs::parseUnsigned(v.substr(0, space));
}

}  // namespace

// Turns a client's raw engine counters into one running total of nanoseconds. Each interval adds
// the time of whichever engine was busiest in it, so the total never sums engines and can follow a
// different engine each time.
LinuxSensors::GPUClientState LinuxSensors::advance(const GPUClientState* before,
                                                   const std::map<std::string, EngineTimes>& engines, double now) {
    GPUClientState next;
    next.at = now;
    next.engines = engines;
    if (!before) {
        // A new client: its busiest engine's whole time so far (cycle counters give no time until compared).
        double busiest = 0;
        for (const auto& [name, e] : engines)
            if (e.ns) busiest = std::max(busiest, static_cast<double>(*e.ns) / static_cast<double>(e.capacity));
        // The cap lies just below the largest 64-bit value, since converting a larger double would
        // be undefined.
        next.accumulated = static_cast<uint64_t>(std::min(busiest, 1.8e19));
        return next;
    }
    const double wallNs = std::max(0.0, (now - before->at) * 1e9);
    double busiest = 0;   // nanoseconds of the busiest engine over the interval
    for (const auto& [name, e] : engines) {
        const auto it = before->engines.find(name);
        // An engine first seen now has nothing to be compared with; its times are kept in
        // next.engines and count from the following call.
        if (it == before->engines.end()) continue;
        const EngineTimes& a = it->second;
        const auto capacity = static_cast<double>(std::max<uint64_t>(1, e.capacity));
        // Time is divided by the number of units behind the engine's name: 3 s of work on a
        // capacity of 2 is 1.5 s. A nanosecond counter that went back falls through to the cycle
        // counters, and without those the engine adds nothing.
        if (e.ns && a.ns && *e.ns >= *a.ns) {
            busiest = std::max(busiest, static_cast<double>(*e.ns - *a.ns) / capacity);
        } else if (e.cycles && a.cycles && e.totalCycles && a.totalCycles && *e.cycles >= *a.cycles &&
                   *e.totalCycles > *a.totalCycles) {
            // Cycles give only a busy share, which the wall time turns into nanoseconds: 300 of
            // 1000 cycles over 2 s with capacity 1 is 600000000 ns. The share is held to 1 so that
            // an engine cannot be busy for longer than the interval.
            const double fraction = static_cast<double>(*e.cycles - *a.cycles) /
                                    static_cast<double>(*e.totalCycles - *a.totalCycles) / capacity;
            busiest = std::max(busiest, std::min(fraction, 1.0) * wallNs);
        }
    }
    next.accumulated = before->accumulated + static_cast<uint64_t>(std::min(busiest, 1.8e19));
    return next;
}

std::optional<std::vector<GPUClient>> LinuxSensors::gpuClients() {
    bool anyDevice = false;
    for (const auto& name : linuxfs::listDirectory(roots_.sys + "/class/drm"))
        anyDevice = anyDevice || name.starts_with("card") || name.starts_with("renderD");
    // No graphics device gives an absent result, while a device that nobody has open gives an
    // empty list.
    if (!anyDevice) return std::nullopt;

    std::vector<std::pair<uint64_t, std::string>> pids;
    for (auto& name : linuxfs::listDirectory(roots_.proc))
        if (isDigits(name))
            if (auto n = linuxfs::parseUnsigned(name); n && *n <= uint64_t(INT32_MAX)) pids.emplace_back(*n, name);
    // Process order decides who is named as the creator of a client shared between processes: the
    // lowest pid is met first and the later ones are skipped.
    std::sort(pids.begin(), pids.end());

    const double now = now_();
    std::vector<GPUClient> out;
    std::map<std::string, GPUClientState> seen;   // drm-pdev + drm-client-id: a client shared by several descriptors counts once
    std::lock_guard guard(gpuMutex_);
    for (const auto& [pid, name] : pids) {
        const std::string dir = roots_.proc + "/" + name;
        std::optional<std::string> comm;
        for (const auto& [fdNumber, fd] : numbered(dir + "/fd", "")) {
            (void)fdNumber;
            char target[256];
            // readlink adds no terminator, so the text is bounded by the returned length. A target
            // cut short by the buffer does no harm, as only its beginning is compared.
            const ssize_t n = ::readlink((dir + "/fd/" + fd).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            if (!std::string_view(target, static_cast<size_t>(n)).starts_with("/dev/dri/")) continue;
            const auto info = linuxfs::readFile(dir + "/fdinfo/" + fd, 64 * 1024);
            // The descriptor can be closed, or its process can end, between the two reads.
            if (!info) continue;
            std::string clientId, pdev;
            std::map<std::string, EngineTimes> engines;
            for (const auto& [key, value] : linuxfs::keyValueLines(*info, ':')) {
                const std::string_view k = key;
                // The capacity prefix must be tested before the plain engine prefix, or
                // "drm-engine-capacity-render" would be taken for an engine called
                // "capacity-render". The other keys join by engine name: "drm-cycles-rcs" and
                // "drm-total-cycles-rcs" both fill engines["rcs"].
                if (k == "drm-client-id") clientId = value;
                else if (k == "drm-pdev") pdev = value;
                else if (k.starts_with("drm-engine-capacity-")) {
                    if (auto c = leadingUnsigned(value, ""); c && *c > 0)
                        engines[std::string(k.substr(20))].capacity = *c;
                } else if (k.starts_with("drm-engine-")) {
                    if (auto ns = leadingUnsigned(value, "ns")) engines[std::string(k.substr(11))].ns = *ns;
                } else if (k.starts_with("drm-total-cycles-")) {
                    if (auto c = leadingUnsigned(value, "")) engines[std::string(k.substr(17))].totalCycles = *c;
                } else if (k.starts_with("drm-cycles-")) {
                    if (auto c = leadingUnsigned(value, "")) engines[std::string(k.substr(11))].cycles = *c;
                }
            }
            // Client ids are told apart by device, hence the pdev in front. Without an id, each
            // descriptor counts as its own client, such as "1234/7" for descriptor 7 of process
            // 1234.
            const std::string identity = clientId.empty() ? name + "/" + fd : pdev + "/" + clientId;
            if (seen.contains(identity)) continue;
            // A capacity alone is no engine the client used.
            std::erase_if(engines, [](const auto& e) { return !e.second.ns && !e.second.cycles; });
            // Read once per process, and only for one that holds a graphics client.
            if (!comm) comm = linuxfs::readLine(dir + "/comm").value_or("");
            GPUClient c;
            c.creator = "pid " + name + ", " + *comm;
            if (!engines.empty()) {
                // One record per client: its busiest engine, as cumulative nanoseconds. The engines of one
                // client run side by side, so adding them would pass 100% of the GPU.
                const auto before = gpuClients_.find(identity);
                auto state = advance(before == gpuClients_.end() ? nullptr : &before->second, engines, now);
                c.usage = std::vector<std::map<std::string, uint64_t>>{{{"accumulatedGPUTime", state.accumulated}}};
                seen.emplace(identity, std::move(state));
            } else {
                // The empty entry only keeps the client's other descriptors from listing it again
                // in this pass. It is erased before the map is stored, so a client whose engines
                // show up later starts as new and its time so far is counted.
                seen.emplace(identity, GPUClientState{});
            }
            out.push_back(std::move(c));
        }
    }
    // Clients that closed are forgotten.
    std::erase_if(seen, [](const auto& e) { return e.second.engines.empty(); });
    // Replacing the whole map is what drops closed clients: only those met in this pass carry
    // their total forward.
    gpuClients_ = std::move(seen);
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Temperatures

void LinuxSensors::appendSensor(std::vector<TemperatureSensor>& out, std::string name,
                                std::optional<SensorKindHint> hint, SensorFile file) {
    // The caller must hold mutex_. An id is an index into sensorFiles_ and is tied to the value
    // path, so listing again gives a known sensor the same id, and entries are never removed or
    // reordered here. A repeated listing only refreshes the stored divisor and status path.
    uint64_t id;
    if (auto it = sensorIds_.find(file.valuePath); it != sensorIds_.end()) {
        id = it->second;
        sensorFiles_[id] = file;
    } else {
        id = sensorFiles_.size();
        sensorIds_[file.valuePath] = id;
        sensorFiles_.push_back(std::move(file));
    }
    out.push_back({std::move(name), hint, id});
}

std::vector<TemperatureSensor> LinuxSensors::temperatureSensors() {
    std::lock_guard guard(mutex_);
    std::vector<TemperatureSensor> out;

    // hwmon: every temp<N>_input, named "<driver> <label>" (or "<driver> temp<N>" without a label). Older
    // drivers (applesmc, some Super I/O chips) keep name and inputs in the parent device's folder instead.
    std::set<std::string> hwmonNames;
    const std::string hwmon = roots_.sys + "/class/hwmon/";
    for (const auto& [number, entry] : numbered(hwmon, "hwmon")) {
        const std::string own = hwmon + entry;
        auto driver = linuxfs::readLine(own + "/name");
        if (!driver || driver->empty()) driver = linuxfs::readLine(own + "/device/name");
        if (!driver || driver->empty()) continue;
        // Remembered so that thermal zones and batteries of the same name are left out further
        // down.
        hwmonNames.insert(*driver);
        auto inputs = numbered(own, "temp", "_input");
        std::string dir = own;
        if (inputs.empty()) {
            dir = own + "/device";
            inputs = numbered(dir, "temp", "_input");
        }
        const auto hint = hintFor(*driver);
        const std::string runtime = own + "/device/power/runtime_status";
        // All readings are named before any is added, because hintOfReading needs the full set:
        // Tctl may come before the Tdie that takes its hint away.
        std::vector<std::tuple<std::string, uint64_t, std::string>> found;   // name, number, file
        for (const auto& [n, file] : inputs) {
            const std::string index = std::to_string(n);
            auto label = linuxfs::readLine(dir + "/temp" + index + "_label");
            found.emplace_back(*driver + " " + (label && !label->empty() ? *label : "temp" + index), n, file);
        }
        // hwmon temperatures are in thousandths of a degree, so 45500 with the divisor 1000 is
        // 45.5.
        for (const auto& [name, n, file] : found)
            appendSensor(out, name, hintOfReading(*driver, name, hint, found), {dir + "/" + file, 1000, runtime});
    }

    // Thermal zones that no hwmon device already shows.
    const std::string thermal = roots_.sys + "/class/thermal/";
    std::vector<std::pair<std::string, std::string>> zones;   // (type, folder)
    std::map<std::string, int> typeCount;
    for (const auto& [number, entry] : numbered(thermal, "thermal_zone")) {
        const std::string dir = thermal + entry;
        const auto type = linuxfs::readLine(dir + "/type");
        if (!type || type->empty()) continue;
        bool covered = false;
        // A zone the kernel also shows through hwmon has a hwmon folder inside its own.
        for (const auto& child : linuxfs::listDirectory(dir)) covered = covered || child.starts_with("hwmon");
        std::string hwmonStyle = *type;   // hwmon names carry '_' where zone types have '-'
        std::replace(hwmonStyle.begin(), hwmonStyle.end(), '-', '_');
        covered = covered || hwmonNames.contains(*type) || hwmonNames.contains(hwmonStyle);
        // The package sensor of x86 is also the coretemp driver's "Package id" reading.
        covered = covered || (*type == "x86_pkg_temp" && hwmonNames.contains("coretemp"));
        if (covered) continue;
        zones.emplace_back(*type, dir);
        ++typeCount[*type];
    }
    std::map<std::string, int> typeSeen;
    for (const auto& [type, dir] : zones) {
        std::string name = type;
        // Two zones of type "acpitz" become "acpitz 1" and "acpitz 2", while a single one keeps
        // its plain name. That is why the types are counted in a first pass; the number is a
        // position among the zones kept, not the zone's own.
        if (typeCount[type] > 1) name += " " + std::to_string(++typeSeen[type]);
        appendSensor(out, name, hintFor(type), {dir + "/temp", 1000, {}});
    }

    // The machine's own batteries (not a wireless mouse's), unless a hwmon device already shows them.
    const std::string supplies = roots_.sys + "/class/power_supply/";
    auto names = linuxfs::listDirectory(supplies);
    std::sort(names.begin(), names.end());
    for (const auto& entry : names) {
        const std::string dir = supplies + entry;
        if (linuxfs::readLine(dir + "/type") != std::optional<std::string>("Battery")) continue;
        if (linuxfs::readLine(dir + "/scope") == std::optional<std::string>("Device")) continue;
        if (hwmonNames.contains(entry)) continue;
        if (!linuxfs::readLine(dir + "/temp")) continue;
        // Power supplies report tenths of a degree, so 312 with the divisor 10 is 31.2.
        appendSensor(out, entry, SensorKindHint::battery, {dir + "/temp", 10, {}});
    }
    return out;
}

std::optional<double> LinuxSensors::temperature(uint64_t id) {
    SensorFile file;
    {
        // The entry is copied under the lock and the files are read after it is released, so a
        // slow sensor does not hold up a listing.
        std::lock_guard guard(mutex_);
        if (id >= sensorFiles_.size()) return std::nullopt;
        file = sensorFiles_[id];
    }
    // Asked at every reading, because the device may have gone to sleep since it was listed; a
    // sleeping one gives no value instead of an old one.
    if (suspended(file.runtimeStatus)) return std::nullopt;
    const auto line = linuxfs::readLine(file.valuePath);
    if (!line) return std::nullopt;
    // Parsed as signed because temperatures can be below zero: -5000 with the divisor 1000 is -5.
    const auto v = linuxfs::parseSigned(*line);
    if (!v) return std::nullopt;
    return static_cast<double>(*v) / file.divisor;
}

}  // namespace kestrovane
