#pragma once
#include "Platform/Machine.h"

namespace kestrovane::testing {

// A scripted stand-in for the platform's Machine area; unset answers stay absent.
class FakeMachine : public MachineSource {
public:
};

}  // namespace kestrovane::testing
