#include "Core/Measurement/ProcessSampler.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "Core/Measurement/Shell.h"
#include "Core/Measurement/Vitals.h"
#include "Core/Support/Text.h"
#include "Core/Support/WholeNumber.h"
#include "Core/Text/Decimal.h"

namespace kestrovane {

namespace {

// Seconds the process-status tool may take before it is stopped.
constexpr double psTimeout = 15;
// Shortest interval a delta divides by, so two snapshots taken at once never divide by zero.
constexpr double minInterval = 0.05;
// Unseen coalition CPU at or below this many cores is noise and is not credited.
constexpr double unseenThreshold = 0.01;

// A decimal number, or 0 when the text is not one (or is not finite).
double decimalOrZero(std::string_view text) { return decimalNumber(text).value_or(0); }

// A counter's growth; a counter that went down (a reset, a reused pid) grew by nothing.
double growth(uint64_t later, uint64_t earlier) { return later >= earlier ? static_cast<double>(later - earlier) : 0; }

std::optional<double> rate(const std::optional<uint64_t>& later, const std::optional<uint64_t>& earlier, double dt) {
    if (!later || !earlier) return std::nullopt;
    return growth(*later, *earlier) / dt;
}

}  // namespace

ProcessSampler::ProcessSampler(Platform& platform) : platform_(platform) {}

std::optional<ProcessSample> ProcessSampler::sample() {
    Snap now = snapshot();
    std::lock_guard g(lock_);
    if (!last_) {
        last_ = std::move(now);
        return std::nullopt;
    }
    ProcessSample s = delta(*last_, now);
    last_ = std::move(now);
    return s;
}

ProcessSample ProcessSampler::sample(double over) {
    Snap a = snapshot();
    platform_.clock().sleep(over);
    Snap b = snapshot();
    // The delta reads only the two snapshots, so it is computed before B is handed over, saving a copy.
    ProcessSample s = delta(a, b);
    {
        std::lock_guard g(lock_);
        last_ = std::move(b);
    }
    return s;
}

ProcessSampler::Snap ProcessSampler::snapshot() {
    ProcessSource& source = platform_.processes();
    Snap s;
    // An ordinary user reads the counters of its own processes only; root reads all but the kernel's.
    const auto uid = source.currentUid();
    const auto wantsUsage = [&uid](const ProcRecord& r) {
        return r.pid >= 1 && uid && (*uid == 0 || r.uid == *uid);
    };

    if (auto table = source.processTable(wantsUsage)) {
        s.at = platform_.clock().uptime();
        // Rows come in rising pid order on Linux, so each goes in at the end of the map.
        for (auto& r : table->records) s.procs.insert_or_assign(s.procs.end(), r.pid, std::move(r));
        s.usage = std::move(table->usage);
        s.coalitionOf = std::move(table->coalitionOf);
        if (!s.coalitionOf.count(0))
            if (auto c = source.coalition(0); c && *c != 0) s.coalitionOf[0] = *c;
    } else {
        const std::string out = Shell::run(psPath, {"-axo", psColumns}, false, psTimeout, platform_);
        s.at = platform_.clock().uptime();
        s.procs = parsePS(out);
        for (const auto& [pid, r] : s.procs)
            if (wantsUsage(r))
                if (auto u = source.usage(pid)) s.usage[pid] = std::move(*u);
        for (const auto& [pid, r] : s.procs)
            if (pid >= 1)
                if (auto c = source.coalition(pid); c && *c != 0) s.coalitionOf[pid] = *c;
        if (auto c = source.coalition(0); c && *c != 0) s.coalitionOf[0] = *c;
    }

    // One reading per coalition; a failed one is tried again for the next member.
    for (const auto& [pid, id] : s.coalitionOf) {
        if (s.coalitionCPU.count(id)) continue;
        if (auto cpu = source.coalitionCPU(id); cpu && std::isfinite(*cpu)) s.coalitionCPU[id] = *cpu;
    }
    return s;
}

ProcessSample ProcessSampler::delta(const Snap& a, const Snap& b) {
    const double elapsed = b.at - a.at;
    const double dt = elapsed > minInterval ? elapsed : minInterval;
    ProcessSample sample;
    sample.interval = dt;

    for (const auto& [pid, r] : b.procs) {
        ProcActivity act;
        act.record = r;
        const auto before = a.procs.find(pid);
        const auto usageNow = b.usage.find(pid);
        double cpu = 0;
        if (before != a.procs.end() && before->second.path == r.path) {
            cpu = std::max(0.0, r.cpuSeconds - before->second.cpuSeconds);
            const auto usageBefore = a.usage.find(pid);
            if (usageNow != b.usage.end() && usageBefore != a.usage.end()) {
                const auto& u2 = usageNow->second;
                const auto& u1 = usageBefore->second;
                cpu = std::max(0.0, u2.cpuSeconds - u1.cpuSeconds);
                act.wakeupsPerSec = rate(u2.wakeups, u1.wakeups, dt);
                if (u2.diskRead && u2.diskWritten && u1.diskRead && u1.diskWritten)
                    act.diskBytesPerSec = growth(*u2.diskRead + *u2.diskWritten, *u1.diskRead + *u1.diskWritten) / dt;
                if (auto w = rate(u2.energyNJ, u1.energyNJ, dt)) act.watts = *w / 1e9;
                act.contextSwitchesPerSec = rate(u2.contextSwitches, u1.contextSwitches, dt);
            }
        } else {
            // All the CPU time it has, at most one core's worth of the interval.
            cpu = std::clamp(r.cpuSeconds, 0.0, dt);
            act.isNew = true;
            ++sample.spawned[r.name()];
        }
        act.cores = cpu / dt;
        act.lifetimeCores = r.ageSeconds > 1 ? r.cpuSeconds / r.ageSeconds : act.cores;
        if (usageNow != b.usage.end()) {
            act.threads = usageNow->second.threads;
            act.footprintBytes = usageNow->second.footprint;
        }
        sample.processes.emplace(pid, std::move(act));
    }

    // The kernel's row: its coalition's CPU minus what the coalition's listed members account for.
    const auto kb = b.coalitionOf.find(0);
    const auto ka = a.coalitionOf.find(0);
    if (kb != b.coalitionOf.end() && ka != a.coalitionOf.end() && kb->second == ka->second) {
        const uint64_t c = kb->second;
        const auto cpuA = a.coalitionCPU.find(c);
        const auto cpuB = b.coalitionCPU.find(c);
        if (cpuA != a.coalitionCPU.end() && cpuB != b.coalitionCPU.end()) {
            double memberCores = 0, memberCPU = 0;
            for (const auto& [pid, id] : b.coalitionOf) {
                if (pid == 0 || id != c) continue;
                if (auto it = sample.processes.find(pid); it != sample.processes.end()) memberCores += it->second.cores;
                if (auto it = b.procs.find(pid); it != b.procs.end()) memberCPU += it->second.cpuSeconds;
            }
            const double up = Vitals::sinceBoot(platform_.clock().now(), platform_);
            ProcActivity k;
            k.record.pid = 0;
            k.record.ppid = 0;
            k.record.uid = 0;
            k.record.state = "R";
            k.record.residentBytes = 0;
            k.record.cpuSeconds = std::max(0.0, cpuB->second - memberCPU);
            k.record.ageSeconds = up;
            k.record.path = "kernel_task";
            k.cores = std::max(0.0, (cpuB->second - cpuA->second) / dt - memberCores);
            k.lifetimeCores = up > 1 ? k.record.cpuSeconds / up : 0;
            sample.processes.insert_or_assign(0, std::move(k));
        }
    }

    // Unseen CPU: what a coalition used beyond its listed members, credited in proportion to their cores.
    std::map<uint64_t, std::vector<int32_t>> groups;
    for (const auto& [pid, id] : b.coalitionOf)
        if (sample.processes.count(pid)) groups[id].push_back(pid);
    for (const auto& [id, members] : groups) {
        const auto cpuA = a.coalitionCPU.find(id);
        const auto cpuB = b.coalitionCPU.find(id);
        if (cpuA == a.coalitionCPU.end() || cpuB == b.coalitionCPU.end()) continue;
        double sum = 0;
        for (int32_t pid : members) sum += sample.processes.at(pid).cores;
        const double unseen = (cpuB->second - cpuA->second) / dt - sum;
        if (!(unseen > unseenThreshold)) continue;
        if (sum > 0) {
            for (int32_t pid : members) {
                auto& act = sample.processes.at(pid);
                act.unseenCores = act.cores * unseen / sum;
            }
        } else {
            // Members are in pid order, so the first is the smallest pid.
            sample.processes.at(members.front()).unseenCores = unseen;
        }
    }

    for (const auto& [pid, r] : a.procs)
        if (!b.procs.count(pid)) ++sample.exited[r.name()];

    sample.takenAt = platform_.clock().now();
    return sample;
}

std::map<int32_t, ProcRecord> ProcessSampler::parsePS(std::string_view text) {
    std::map<int32_t, ProcRecord> out;
    for (std::string_view line : splitNonEmpty(text, '\n')) {
        // Seven single columns split at blanks, then the command: the rest of the line, inner blanks kept.
        std::string_view cols[7];
        size_t pos = 0;
        bool complete = true;
        for (auto& col : cols) {
            pos = line.find_first_not_of(' ', pos);
            if (pos == std::string_view::npos) {
                complete = false;
                break;
            }
            const size_t end = std::min(line.find(' ', pos), line.size());
            col = line.substr(pos, end - pos);
            pos = end;
        }
        if (!complete) continue;
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string_view::npos) continue;
        const std::string_view rest = line.substr(pos);

        const auto pid = wholeNumber<int32_t>(cols[0]);
        const auto ppid = wholeNumber<int32_t>(cols[1]);
        const auto uid = wholeNumber<uint32_t>(cols[2]);
        const auto rssKiB = wholeNumber<uint64_t>(cols[4]);
        if (!pid || !ppid || !uid || !rssKiB) continue;

        std::string_view command = rest;
        const auto b = command.find_first_not_of(" \t");
        command = b == std::string_view::npos ? std::string_view{}
                                              : command.substr(b, command.find_last_not_of(" \t") - b + 1);
        if (command.size() >= 2 && command.front() == '(' && command.back() == ')')
            command = command.substr(1, command.size() - 2);

        ProcRecord r;
        r.pid = *pid;
        r.ppid = *ppid;
        r.uid = *uid;
        r.state = std::string(cols[3]);
        // Kibibytes beyond what 64 bits of bytes can hold saturate rather than wrap.
        r.residentBytes = *rssKiB > UINT64_MAX / 1024 ? UINT64_MAX : *rssKiB * 1024;
        r.cpuSeconds = parseDuration(cols[5]);
        r.ageSeconds = parseDuration(cols[6]);
        r.path = std::string(command);
        out.insert_or_assign(r.pid, std::move(r));
    }
    return out;
}

double ProcessSampler::parseDuration(std::string_view text) {
    double days = 0;
    std::string_view rest = text;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        days = decimalOrZero(text.substr(0, dash));
        rest = text.substr(dash + 1);
    }
    double value = 0;
    for (std::string_view piece : splitNonEmpty(rest, ':')) value = value * 60 + decimalOrZero(piece);
    const double seconds = days * 86400 + value;
    // Huge parts ("1e304-0", or a long run of ":0") overflow to infinity: such a text is unreadable too.
    return std::isfinite(seconds) ? seconds : 0;
}

}  // namespace kestrovane
