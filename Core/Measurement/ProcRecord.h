#pragma once
// One row of the process table.
#include <cstdint>
#include <functional>
#include <string>

#include "Core/Support/Text.h"

namespace kestrovane {

struct ProcRecord {
    int32_t pid = 0;
    int32_t ppid = 0;
    uint32_t uid = 0;
    // The state as the table prints it (a letter such as R, S or Z, with any flag letters).
    std::string state;
    uint64_t residentBytes = 0;
    // CPU time used since the process started.
    double cpuSeconds = 0;
    // Seconds since the process started.
    double ageSeconds = 0;
    // Normally the full path of the executable.
    std::string path;

    int32_t id() const { return pid; }
    // The executable name: the last component of `path`.
    std::string name() const { return lastPathComponent(path); }

    // A pid that now runs another executable is another process, so identity is pid and path.
    friend bool operator==(const ProcRecord& a, const ProcRecord& b) { return a.pid == b.pid && a.path == b.path; }
};

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::ProcRecord> {
    size_t operator()(const kestrovane::ProcRecord& r) const noexcept { return std::hash<int32_t>{}(r.pid); }
};
