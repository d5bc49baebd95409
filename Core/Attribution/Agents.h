#pragma once
// Coding-agent programs among the processes: which executables are agents, and which product each one is.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Core/Measurement/ProcRecord.h"

namespace kestrovane {

struct Agents {
    // Executable name -> agent product name.
    static const std::unordered_map<std::string, std::string>& known();
    // Executables under which an agent may run as a script.
    static const std::unordered_set<std::string>& interpreters();

    using ArgumentsFunction = std::function<std::optional<std::vector<std::string>>()>;

    // The agent product of a process, or nothing. `arguments` (program name first) is asked at most once, and
    // only for an interpreter. Programs inside application bundles are never agents.
    static std::optional<std::string> product(const ProcRecord& record, const ArgumentsFunction& arguments);
};

}  // namespace kestrovane
