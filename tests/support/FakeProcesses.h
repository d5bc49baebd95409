#pragma once
#include "Platform/Processes.h"

namespace kestrovane::testing {

// A scripted stand-in for the platform's Processes area; unset answers stay absent.
class FakeProcesses : public ProcessSource {
public:
};

}  // namespace kestrovane::testing
