#pragma once
// Explains the busy number: which owners make it up, why each runs and what would bring it down, and a summary
// paragraph for the whole. Pure functions of their arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Core/Attribution/Owner.h"
#include "Core/Diagnosis/Breakdown.h"
#include "Core/Support/Usual.h"
#include "Core/Measurement/ProcessSampler.h"
#include "Core/Measurement/Vitals.h"
#include "Platform/Environment.h"

namespace kestrovane {

struct Report;

namespace Explainer {

// Executable or owner names of monitoring tools (this system included). Exact, case-sensitive.
const std::unordered_set<std::string>& monitors();

// "a", "a and b", "a, b and c"; empty for none.
std::string list(const std::vector<std::string>& items);

// The pid of an app's main process: among its processes running from the bundle's Contents/MacOS folder, the
// oldest. Absent for owners that are not apps or have no bundle path.
std::optional<int32_t> mainPid(const OwnerActivity& owner);

// The breakdown of a report's busy number, against the usual for this hour when known, in the report's words and
// with its home folder.
Breakdown explain(const Report& report, const std::optional<SystemUsual>& usual);
// The same from the parts of a reading: the machine named in `words`, projects under `home` written with "~".
Breakdown explain(double total, const std::vector<OwnerActivity>& owners, const ProcessSample& sample,
                  const Vitals& vitals, const std::optional<SystemUsual>& usual, const MachineWords& words,
                  std::string_view home);

// The summary paragraph for a busy number and its finished parts.
std::string summary(double total, const std::vector<Breakdown::Part>& parts, const std::optional<Usual>& usual,
                    int64_t logicalCores, const MachineWords& words);

// The per-kind reasons: each takes the owner's starting part and returns it finished.
Breakdown::Part monitor(Breakdown::Part part, const OwnerActivity& owner, const MachineWords& words);
Breakdown::Part work(Breakdown::Part part, const OwnerActivity& owner, const ProcessSample& sample,
                     std::string_view home);
// Shares are of `logicalCores` (the report's), or of the vitals' count where vitals are given.
Breakdown::Part app(Breakdown::Part part, const OwnerActivity& owner, const std::optional<Usual>& usual,
                    int64_t logicalCores);
Breakdown::Part system(Breakdown::Part part, const OwnerActivity& owner, const std::vector<OwnerActivity>& owners,
                       const Vitals& vitals, const std::optional<Usual>& usual, const MachineWords& words);

// The settings address that opens the Display section of the Accessibility settings.
inline constexpr const char* displayAccessibilitySettingsURL =
    "x-apple.systempreferences:com.apple.preference.universalaccess?Seeing_Display";

}  // namespace Explainer
}  // namespace kestrovane
