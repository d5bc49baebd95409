#pragma once
// Time as the system sees it: the wall clock, the time awake since boot, the boot date, and sleeping.
#include <optional>

#include "Core/Support/Date.h"

namespace kestrovane {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time.
    virtual Date now() = 0;
    // Seconds since boot, not counting time asleep.
    virtual double uptime() = 0;
    // Boot date by the wall clock, absent when unknown.
    virtual std::optional<Date> bootTime() { return std::nullopt; }
    // Blocks the calling thread.
    virtual void sleep(double seconds) = 0;
};

}  // namespace kestrovane
