#pragma once
// Small readers that ask the kernel about one process by pid: its usage counters, argument vector, current
// directory, busy threads, start time, and the process responsible for it. Every answer is absent when the
// kernel does not answer (the process is gone, or the caller may not look at it).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ProcessRecords.h"

namespace kestrovane {

class Platform;

struct DarwinProc {
    // The kernel's counters of one process and one thread, as the platform reports them.
    using Usage = ProcessUsage;
    using ThreadInfo = ProcessThreadInfo;

    struct ThreadActivity {
        int64_t total = 0;
        int64_t busy = 0;
        bool operator==(const ThreadActivity&) const = default;
    };

    // The raw answer of the responsible-process lookup for a pid; empty when this OS has no such lookup.
    using ResponsibleFunction = std::function<int32_t(int32_t)>;

    static std::optional<Usage> usage(int32_t pid, Platform& platform);

    // The argument vector, first element the name the process was started under. Invalid UTF-8 is replaced.
    static std::optional<std::vector<std::string>> arguments(int32_t pid, Platform& platform);

    // Absolute path of the current directory; absent when unreadable, empty or "/".
    static std::optional<std::string> workingDirectory(int32_t pid, Platform& platform);

    // Threads of the process and how many are busy (running, or above 0.9% of a core). At most 512 threads
    // are looked at.
    static std::optional<ThreadActivity> threadActivity(int32_t pid, Platform& platform);

    // Start time in whole seconds since 1970-01-01 UTC.
    static std::optional<uint64_t> startTime(int32_t pid, Platform& platform);

    // The responsible-process lookup as the platform offers it, or an empty function when it has none.
    // Callers judge the raw answer themselves (below 1 means "none").
    static ResponsibleFunction respFn(Platform& platform);

    // Reads a kernel argument area laid out as a 32-bit argument count in machine byte order, the executable
    // path and its zero padding, then the zero-terminated arguments (the environment that follows is never
    // read). Absent when there are 4 bytes or fewer; shorter than the count when the bytes run out.
    static std::optional<std::vector<std::string>> parseArgumentArea(std::string_view bytes);
};

struct Responsibility {
    // The pid of the process responsible for `pid`; absent without a lookup or when it answers below 1.
    static std::optional<int32_t> pid(int32_t forPid, Platform& platform);
};

}  // namespace kestrovane
