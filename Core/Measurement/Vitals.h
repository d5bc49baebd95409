#pragma once
// A snapshot of the whole machine.
#include "Core/Support/Date.h"
#include "Platform/Platform.h"

namespace kestrovane {

struct Vitals {
    // Seconds since boot by the wall clock at `now`; never less than the time awake (the platform's uptime).
    static double sinceBoot(Date now, Platform& platform = Platform::current());
};

}  // namespace kestrovane
