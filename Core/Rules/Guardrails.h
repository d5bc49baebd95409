#pragma once
// Whether the user may quit a process from the menu-bar application, and when not, the one sentence that says
// why. Protects what the machine cannot run without (a table chosen by the system the platform's words are for),
// the application itself, other users' and the system's processes, and the parts of the OS that would only be
// started again. Quits nothing itself. The sentences are in the machine's own words, as the caller's platform
// gives them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Environment.h"
#include "Platform/ProcessRecords.h"

namespace kestrovane::Guardrails {

// Nothing when quitting is allowed, else the refusal. `isApp`: the caller quits the process as a whole app;
// `me`: the user's uid; `myPid`: the application's own pid; `systemFolders`: the OS's own program folders
// (Tools::systemFolders(), each ending in "/"): a path under one of them is a part of the OS; `words`: the
// machine's own (Environment::machineWords()).
std::optional<std::string> block(const ProcRecord& process, bool isApp, uint32_t me, int32_t myPid,
                                 const std::vector<std::string>& systemFolders, const MachineWords& words);

// name + " is part of <system>. " + why quitting it is refused.
std::string protectedReason(const std::string& name, const MachineWords& words);

}  // namespace kestrovane::Guardrails
