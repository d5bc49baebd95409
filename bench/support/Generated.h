#pragma once
// Generated inputs the benchmarks share: history records shaped like a busy machine's, and a long power log.
#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Core/History/Bucket.h"

namespace kestrovane::bench {

inline constexpr double month = 2592000.0;

// One slot's record with 16 owners, 6 memory holders and 4 network owners; `index` varies the figures.
inline Bucket record(double start, double seconds, int index) {
    Bucket b;
    b.start = Date::fromSecondsSince1970(start);
    b.seconds = seconds;
    b.cores = 1.0 + (index % 37) * 0.113;
    b.peakCores = b.cores * 1.7;
    b.chipWatts = 6.25 + (index % 11) * 0.31;
    b.cpuWatts = 4.1;
    b.gpuWatts = 1.3;
    b.memoryWatts = 0.45;
    b.temperature = 52.5 + (index % 13) * 0.77;
    b.peakTemperature = 70.25;
    b.memoryUsed = 1.2e10 + index * 1024.0;
    b.thermal = index % 2;
    for (int o = 0; o < 16; ++o) {
        OwnerShare s;
        s.id = fmt::format("app:Application Number {}", o);
        s.name = fmt::format("Application Number {}", o);
        s.cores = 0.5 / (o + 1) + (index % 7) * 0.0131;
        if (o % 2 == 0) s.watts = 0.731 * (o + 1);
        if (o % 3 == 0) s.version = "14.2.1 (23C71)";
        if (o >= 8) s.project = fmt::format("~/Developer/project-{}", o);
        b.owners.push_back(std::move(s));
    }
    b.os = "15.1 (24B83)";
    b.memoryAvailable = 41.5;
    b.memoryTightSeconds = 0;
    b.swapUsed = 2.1e9;
    b.swappedOut = 0;
    std::vector<MemoryShare> memory;
    for (int m = 0; m < 6; ++m) {
        memory.emplace_back(fmt::format("app:Application Number {}", m), fmt::format("Application Number {}", m),
                            2.5e9 / (m + 1) + index);
    }
    b.memory = std::move(memory);
    b.netDown = 1.5e6 + index;
    b.netUp = 2.5e5;
    std::vector<NetShare> network;
    for (int n = 0; n < 4; ++n) {
        network.emplace_back(fmt::format("app:Application Number {}", n), fmt::format("Application Number {}", n),
                             3.1e5 / (n + 1), 4.2e4 / (n + 1));
    }
    b.network = std::move(network);
    return b;
}

// `lines` records `spacing` seconds apart, the first a month before `now`.
inline void writeRecords(const std::filesystem::path& path, double now, int lines, double spacing, double seconds) {
    std::ofstream out(path, std::ios::trunc);
    const double first = now - month + 1;
    for (int i = 0; i < lines; ++i) out << *record(first + i * spacing, seconds, i).line() << '\n';
}

// 30 compacted days: one line per 10-minute slot, each at its slot's start.
inline void writeCompacted(const std::filesystem::path& path, double now) {
    std::ofstream out(path, std::ios::trunc);
    const double firstSlot = std::ceil((now - month) / 600) * 600;
    for (int i = 0; i < 4320; ++i) out << *record(firstSlot + i * 600.0, 600, i).line() << '\n';
}

// 100,000 uncompacted lines of 25 seconds spread over the last month.
inline void writeUncompacted(const std::filesystem::path& path, double now) {
    writeRecords(path, now, 100000, month / 100000, 25);
}

// What a recorder leaves before compacting: 100,000 passes of 2 seconds one after the other, the last ending at
// `now` (55 hours).
inline void writePasses(const std::filesystem::path& path, double now) {
    constexpr int passes = 100000;
    constexpr double pass = 2;
    std::ofstream out(path, std::ios::trunc);
    const double first = now - passes * pass;
    for (int i = 0; i < passes; ++i) out << *record(first + i * pass, pass, i).line() << '\n';
}

// A power-management log of `bytes` bytes or a little more, shaped like a busy Mac's: every night a sleep, wake
// requests, dark wakes of each kind, released assertions, and the lines of kinds the parser skips, most of the
// volume.
inline std::string powerLog(size_t bytes) {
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
}

}  // namespace kestrovane::bench
