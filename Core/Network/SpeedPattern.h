#pragma once
// Looks through past speed tests for a part of the day in which the connection is clearly slower than during the
// rest of the day (usually a crowded provider network rather than the Mac) and words the finding.
#include <optional>
#include <string>
#include <vector>

#include "Platform/Environment.h"
#include "Core/History/Calendar.h"
#include "Core/Network/SpeedTest.h"

namespace kestrovane {

namespace SpeedPattern {

struct Finding {
    std::string text;      // the sentence shown to the user
    std::string slowPart;  // "mornings", "afternoons", "evenings" or "nights"
    bool operator==(const Finding&) const = default;
};

// The part of the day of a moment in the calendar: hours 6-11 "mornings", 12-17 "afternoons", 18-23
// "evenings", 0-5 "nights".
std::string partOfDay(Date date, const Calendar& calendar);

// The slowest part of the day among tests of the same kind of connection as the last one, without VPN or
// competing use, when its median download is below 0.7 of the rest's; nothing without such a part.
std::optional<Finding> find(const std::vector<SpeedTestResult>& results, const Calendar& calendar,
                            const MachineWords& words);

// 0 for none, the middle value for an odd count, the mean of the two middle values for an even count.
double median(std::vector<double> values);

}  // namespace SpeedPattern

}  // namespace kestrovane
