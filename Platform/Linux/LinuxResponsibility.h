#pragma once
// Who is responsible for a process, from the systemd unit its cgroup places it in.
//
// A desktop session started by systemd records responsibility in units: each app launched from the desktop runs
// in its own unit (app-<launcher>-<app>-<n>.scope, app-<name>@<id>.service), a user's own background services in
// theirs (pipewire.service), each terminal tab in its own scope (vte-spawn-<uuid>.scope, tmux-spawn-<uuid>.scope,
// named "<terminal>-spawn-<id>.scope"), and each login in session-<n>.scope. The process responsible for one of
// them is the unit's main process, its oldest; for a terminal tab's unit, the terminal: the parent of the scope's
// first process, or, when that parent sits in a tab or login of its own (a tmux server), who is responsible for it.
// System services, the service managers themselves, kernel threads and machines without systemd have nobody:
// the answer is 0 and the caller follows parents.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Linux/LinuxRoots.h"

namespace kestrovane {

// The unit of a process that names who is responsible for it.
struct ResponsibleUnit {
    enum class Kind { app, session, terminalTab };
    Kind kind = Kind::app;
    // The unit's cgroup path from the hierarchy's root, such as
    // "/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-firefox-4242.scope".
    std::string path;
    // Which hierarchy the path is in: the unified one (cgroup v2) or systemd's own (v1 "name=systemd").
    bool unified = true;
    bool operator==(const ResponsibleUnit&) const = default;
};

// The unit of a process from the text of its /proc/<pid>/cgroup; absent for everything that has nobody
// responsible (see above), for paths that are not systemd's, and for malformed text.
std::optional<ResponsibleUnit> responsibleUnit(std::string_view cgroupText);

class LinuxResponsibility {
public:
    explicit LinuxResponsibility(LinuxRoots roots) : roots_(std::move(roots)) {}

    // Whether systemd runs this machine (it keeps /run/systemd/system while it does).
    bool available() const;
    // The pid of the process responsible for `pid`, or 0 when nobody is (or it cannot be read).
    int32_t responsiblePid(int32_t pid);

private:
    int32_t responsible(int32_t pid, int depth);
    // The oldest process of a unit (its sub-cgroups included), 0 when it has none.
    int32_t oldestProcess(const ResponsibleUnit& unit);
    int32_t searchOldest(const ResponsibleUnit& unit);
    std::optional<std::string> hierarchyRoot(bool unified) const;
    std::optional<uint64_t> startTicks(int32_t pid) const;
    std::optional<int32_t> parentOf(int32_t pid) const;

    LinuxRoots roots_;
    std::mutex mutex_;
    // The oldest process (pid, start ticks) of each unit by hierarchy and path.
    std::unordered_map<std::string, std::pair<int32_t, uint64_t>> oldest_;
};

}  // namespace kestrovane
