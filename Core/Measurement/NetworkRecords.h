#pragma once
// Plain network records of the measurement layer: the bytes one process moved.
#include <cstdint>

namespace kestrovane {

// Bytes one process received (down) and sent (up) over some stretch of time.
struct ByteCounts {
    uint64_t down = 0;
    uint64_t up = 0;

    bool operator==(const ByteCounts&) const = default;
};

}  // namespace kestrovane
