#include "Core/Rules/Guardrails.h"

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "Core/Text/Fmt.h"
#include "Core/Support/Text.h"

namespace kestrovane::Guardrails {

namespace {

// What each system cannot run without, and why quitting it is refused, in the machine's own words.
struct Table {
    std::unordered_map<std::string, std::string> reasons;
    // The lowest and highest user ids of people's own accounts; the system's accounts lie outside.
    uint32_t firstPersonUid = 0;
    uint32_t lastPersonUid = 0;
};

Table macOSTable(const MachineWords& w) {
    const std::string restart = "Quitting it would restart your " + w.machine + ".";
    const std::string again = w.systemName + " would just start it again.";
    // Regular accounts on macOS start at 500; below are the system's own.
    return {{
                {"kernel_task", "It's the core of " + w.systemName + ". " + restart},
                {"launchd", "It starts everything else. " + restart},
                {"WindowServer", "It draws everything on screen. Quitting it would log you out."},
                {"loginwindow", "It holds your login session. Quitting it would log you out."},
                {"Dock", "It runs the Dock, Mission Control and Launchpad. " + again},
                {"SystemUIServer", "It runs the right side of the menu bar. " + again},
                {"ControlCenter", "It runs Control Center and menu-bar icons. " + again},
                {"Finder", again},
            },
            500, UINT32_MAX};
}

Table linuxTable(const MachineWords& w) {
    const std::string restart = "Quitting it would restart your " + w.machine + ".";
    const std::string screen = "It draws everything on screen. Quitting it would log you out.";
    const std::string session = "It holds your login session. Quitting it would log you out.";
    const std::string bus = "It carries the messages between the parts of the system. Quitting it would log you out.";
    Table t;
    t.reasons = {
        {"kthreadd", "It's the core of " + w.systemName + ". " + restart},
        // The service manager, for the whole machine and for each logged-in user.
        {"systemd", "It starts everything else. " + restart},
        {"init", "It starts everything else. " + restart},
        // Display servers and compositors: the desktop is drawn by them.
        {"Xorg", screen}, {"X", screen}, {"Xwayland", screen}, {"gnome-shell", screen},
        {"kwin_wayland", screen}, {"kwin_x11", screen}, {"mutter", screen}, {"weston", screen},
        {"sway", screen}, {"Hyprland", screen}, {"wayfire", screen}, {"labwc", screen}, {"river", screen},
        {"xfwm4", screen}, {"marco", screen}, {"muffin", screen}, {"cinnamon", screen},
        // Session and login managers.
        {"gnome-session-binary", session}, {"gnome-session", session}, {"ksmserver", session},
        {"plasma_session", session}, {"startplasma-wayland", session}, {"startplasma-x11", session},
        {"xfce4-session", session}, {"mate-session", session}, {"cinnamon-session", session},
        {"lxsession", session}, {"lxqt-session", session}, {"systemd-logind", session}, {"gdm", session},
        {"gdm3", session}, {"gdm-session-worker", session}, {"gdm-wayland-session", session},
        {"gdm-x-session", session}, {"sddm", session}, {"sddm-helper", session}, {"lightdm", session},
        {"login", session},
        // The message bus every desktop part talks through.
        {"dbus-daemon", bus}, {"dbus-broker", bus}, {"dbus-broker-launch", bus},
    };
    // People's accounts on Debian and most distributions: 1000 to 60000; below and above are the system's own
    // (65534 is "nobody").
    t.firstPersonUid = 1000;
    t.lastPersonUid = 60000;
    return t;
}

// The table of the system the platform says the texts are for.
Table table(const MachineWords& words) {
    return words.system == MachineWords::System::Linux ? linuxTable(words) : macOSTable(words);
}

bool inSystemFolder(std::string_view path, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders)
        if (!folder.empty() && path.starts_with(folder)) return true;
    return false;
}

}  // namespace

std::string protectedReason(const std::string& name, const MachineWords& words) {
    const Table t = table(words);
    const auto it = t.reasons.find(name);
    return name + " is part of " + words.systemName + ". " +
           (it != t.reasons.end() ? it->second
                                  : "Quitting it would just make " + words.systemName + " start it again.");
}

std::optional<std::string> block(const ProcRecord& process, bool isApp, uint32_t me, int32_t myPid,
                                 const std::vector<std::string>& systemFolders, const MachineWords& words) {
    if (process.pid == myPid) return std::string("This is Kestrovane.");
    const Table t = table(words);
    const std::string name = process.path.empty() ? std::string() : lastPathComponent(process.path);
    if (t.reasons.count(name)) return protectedReason(name, words);
    const std::string part = name + " is part of " + words.systemName + ". ";
    if (process.pid <= 1) return part + "Quitting it would restart your " + words.machine + ".";
    if (process.uid == me) {
        if (inSystemFolder(process.path, systemFolders) && !isApp)
            return part + "Quitting it would just make " + words.systemName + " start it again.";
        return std::nullopt;
    }
    if (process.uid >= t.firstPersonUid && process.uid <= t.lastPersonUid)
        return name + " belongs to another user on this " + words.machine + ".";
    return name + " runs as part of " + words.systemName + ", so it isn't yours to quit.";
}

}  // namespace kestrovane::Guardrails
