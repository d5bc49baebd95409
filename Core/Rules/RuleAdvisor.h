#pragma once
// Suggests automation rules from the last week of history and nights: pausing a virtual-machine or container
// app that sat idle on a battery Mac, quitting a process that kept waking the Mac at night, watching agent
// sessions idling at a low load, and shutting down simulators that ran day after day. Stateless; never proposes
// the orphans rule.
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Core/History/Bucket.h"
#include "Core/History/Calendar.h"
#include "Core/Rules/Rule.h"
#include "Core/Sleep/Night.h"
#include "Core/Sleep/SleepLog.h"

namespace kestrovane::RuleAdvisor {

// Owner ids of the virtual-machine and container apps, in the order their suggestions come.
inline constexpr std::array<std::string_view, 5> vmApps{
    "app:Docker", "app:OrbStack", "app:Rancher Desktop", "app:Podman Desktop", "app:Colima",
};

// Everything the advisor looks at.
struct Inputs {
    std::vector<Bucket> buckets;
    std::vector<Night> nights;
    std::vector<Rule> existing;
    std::set<std::string> declined;
    bool hasBattery = false;
    // The battery's design capacity in watt-hours (BatteryInfo::capacityWh()), absent when unknown.
    std::optional<double> capacityWh;
    Date now;
};

// The suggestions: idle VM apps, then sleep disturbers, then idle agents, then simulators. `calendar` says
// where a day starts; `system` tells the parts of the OS, which are never suggested for quitting.
std::vector<RuleSuggestion> suggestions(const Inputs& inputs, const Calendar& calendar,
                                        const SleepLog::SystemExecutables& system);

}  // namespace kestrovane::RuleAdvisor
