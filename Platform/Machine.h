#pragma once
// The whole machine's state: named kernel values, memory, pressure, thermal state, sleep blockers, battery,
// per-core ticks, the controller transport for fans, and system counters.
// Every reading is absent (or empty) where this OS has no equivalent.
#include <optional>

namespace kestrovane {

class MachineSource {
public:
    virtual ~MachineSource() = default;
};

}  // namespace kestrovane
