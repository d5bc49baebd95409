#pragma once
#include "Platform/Tools.h"

namespace kestrovane::testing {

// A scripted stand-in for the platform's Tools area; unset answers stay absent.
class FakeTools : public Tools {
public:
};

}  // namespace kestrovane::testing
