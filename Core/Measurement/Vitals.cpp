#include "Core/Measurement/Vitals.h"

namespace kestrovane {

double Vitals::sinceBoot(Date now, Platform& platform) {
    const double up = platform.clock().uptime();
    const auto boot = platform.clock().bootTime();
    if (!boot || !(boot->secondsSince1970 > 0)) return up;
    const double since = now.since(*boot);
    return up <= since ? since : up;
}

}  // namespace kestrovane
