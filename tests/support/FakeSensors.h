#pragma once
#include "Platform/Sensors.h"

namespace kestrovane::testing {

// A scripted stand-in for the platform's Sensors area; unset answers stay absent.
class FakeSensors : public SensorSource {
public:
};

}  // namespace kestrovane::testing
