#pragma once
// Plain records the network area of the platform layer speaks in: the kernel's counters of one interface.
// Kept apart from the connection monitor so the platform layer can use them without the monitor.
#include <cstdint>
#include <map>
#include <string>

namespace kestrovane {

class Platform;

// The kernel's cumulative counters of one interface.
struct InterfaceCounters {
    uint64_t bytesIn = 0;    // cumulative bytes received
    uint64_t bytesOut = 0;   // cumulative bytes sent
    uint64_t baudrate = 0;   // link speed in bits per second as the kernel reports it (0 when unknown)

    bool operator==(const InterfaceCounters&) const = default;

    // Every interface's counters by interface name; empty when the kernel's interface list cannot be read.
    static std::map<std::string, InterfaceCounters> read();
    static std::map<std::string, InterfaceCounters> read(Platform& platform);
};

// Bytes one process received (down) and sent (up) over some stretch of time.
struct ByteCounts {
    uint64_t down = 0;
    uint64_t up = 0;

    bool operator==(const ByteCounts&) const = default;
};

}  // namespace kestrovane
