#pragma once
// Number texts of the reports that are shared with others (Markdown, chat): shares of the Mac and durations,
// in whole numbers.
#include <string>

namespace kestrovane {

// Busy cores as a whole percentage of the Mac: "<1%" for a share above 0 and below 1 %, otherwise the share
// rounded half away from zero ("0%" when there are no cores to divide by), never below 0 % or above 100 %.
std::string percent(double value, double cores);
// Seconds as "<1 min", "N min" up to 59 minutes, else "H h M min" (minutes rounded half away from zero), at
// most the 30 days the stores keep.
std::string duration(double seconds);

}  // namespace kestrovane
