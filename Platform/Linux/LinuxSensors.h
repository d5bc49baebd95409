#pragma once
#include "Platform/Linux/LinuxRoots.h"
#include "Platform/Sensors.h"

namespace kestrovane {

class LinuxSensors : public SensorSource {
public:
    explicit LinuxSensors(LinuxRoots roots) : roots_(std::move(roots)) {}

private:
    LinuxRoots roots_;
};

}  // namespace kestrovane
