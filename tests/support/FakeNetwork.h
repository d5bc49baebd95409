#pragma once
#include "Platform/Network.h"

namespace kestrovane::testing {

// A scripted stand-in for the platform's Network area; unset answers stay absent.
class FakeNetwork : public NetworkSource {
public:
};

}  // namespace kestrovane::testing
