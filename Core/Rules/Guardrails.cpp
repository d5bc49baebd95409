#include "Core/Rules/Guardrails.h"

#include <string_view>
#include <unordered_map>

#include "Core/Support/Text.h"

namespace kestrovane::Guardrails {

namespace {

const std::unordered_map<std::string, std::string>& protectedNames() {
    static const std::unordered_map<std::string, std::string> table{
        {"kernel_task", "It's the core of macOS. Quitting it would restart your Mac."},
        {"launchd", "It starts everything else. Quitting it would restart your Mac."},
        {"WindowServer", "It draws everything on screen. Quitting it would log you out."},
        {"loginwindow", "It holds your login session. Quitting it would log you out."},
        {"Dock", "It runs the Dock, Mission Control and Launchpad. macOS would just start it again."},
        {"SystemUIServer", "It runs the right side of the menu bar. macOS would just start it again."},
        {"ControlCenter", "It runs Control Center and menu-bar icons. macOS would just start it again."},
        {"Finder", "macOS would just start it again."},
    };
    return table;
}

bool inSystemFolder(std::string_view path, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders)
        if (!folder.empty() && path.starts_with(folder)) return true;
    return false;
}

}  // namespace

std::string protectedReason(const std::string& name) {
    const auto& table = protectedNames();
    const auto it = table.find(name);
    return name + " is part of macOS. " +
           (it != table.end() ? it->second : std::string("Quitting it would just make macOS start it again."));
}

std::optional<std::string> block(const ProcRecord& process, bool isApp, uint32_t me, int32_t myPid,
                                 const std::vector<std::string>& systemFolders) {
    if (process.pid == myPid) return std::string("This is Kestrovane.");
    const std::string name = process.path.empty() ? std::string() : lastPathComponent(process.path);
    if (protectedNames().count(name)) return protectedReason(name);
    if (process.pid <= 1) return name + " is part of macOS. Quitting it would restart your Mac.";
    if (process.uid == me) {
        if (inSystemFolder(process.path, systemFolders) && !isApp)
            return name + " is part of macOS. Quitting it would just make macOS start it again.";
        return std::nullopt;
    }
    // Regular accounts on macOS start at 500; below are the system's own.
    if (process.uid > 499) return name + " belongs to another user on this Mac.";
    return name + " runs as part of macOS, so it isn't yours to quit.";
}

}  // namespace kestrovane::Guardrails
