#pragma once
// Energy by component, cluster clocks, GPU clients and temperature sensors.
// Every reading is absent (or empty) where this OS has no equivalent.
#include <optional>

namespace kestrovane {

class SensorSource {
public:
    virtual ~SensorSource() = default;
};

}  // namespace kestrovane
