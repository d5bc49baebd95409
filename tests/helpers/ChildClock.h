#pragma once
// What the kernel says a child process actually got: live tests compare a measurement with it, not with a fixed
// share of a core that a loaded machine may not give.
#include <time.h>

namespace kestrovane::testing {

// Seconds of CPU read from a process's CPU clock (clock_getcpuclockid); 0 when it cannot be read.
inline double cpuSeconds(clockid_t clock) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace kestrovane::testing
