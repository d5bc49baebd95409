#pragma once
// The shareable report and the short number texts it shares with the command-line answers.
#include <string>

namespace kestrovane::ShareReport {

// Busy cores as a whole percentage of the Mac: "<1%" for a share above 0 and below 1 %, otherwise the share
// rounded half away from zero ("0%" when there are no cores to divide by).
std::string percent(double value, double cores);
// Seconds as "<1 min", "N min" up to 59 minutes, else "H h M min" (minutes rounded half away from zero).
std::string duration(double seconds);

}  // namespace kestrovane::ShareReport
