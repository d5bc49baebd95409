#pragma once
// Who is responsible for a process, from the systemd unit its cgroup places it in.
//
// A desktop session started by systemd records responsibility in units: each app launched from the desktop runs
// in its own unit (app-<launcher>-<app>-<n>.scope, app-<name>@<id>.service, snap.<name>.<app>-<id>.scope), a
// user's own background services in theirs (ollama.service), the desktop session's own parts in session.slice
// (the compositor, sound, the user's message bus), each terminal tab in its own scope (vte-spawn-<uuid>.scope,
// tmux-spawn-<uuid>.scope, named "<terminal>-spawn-<id>.scope"), and each login in session-<n>.scope. The process
// responsible for one of them is the unit's main process, its oldest; for a terminal tab's unit, the terminal:
// the parent of the scope's first process, or, when that parent sits in a tab or login of its own (a tmux
// server), who is responsible for it. System services, the service managers themselves and kernel threads have
// nobody: the answer is 0 and the caller follows parents. A machine without systemd gets the same answers from the
// process tree (see sessionAnswer), and so does a graphical login's scope, where desktops that start their apps
// themselves (Xfce, LXQt, MATE) run them.
//
// An app is named from its unit, never from the program that happens to run first in it (a Flatpak app's
// sandbox, an interpreter): the unit's desktop id, Flatpak app id or snap name, with systemd's escapes
// decoded, and the Name= of the desktop file of that id where one is installed.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Linux/LinuxRoots.h"
#include "Platform/Processes.h"

namespace kestrovane {

// The unit of a process that names who is responsible for it.
struct ResponsibleUnit {
    // session: a login; system: a part of the desktop session (in the user's session.slice).
    enum class Kind { app, session, terminalTab, system };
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

// A unit name with systemd's escapes ("\x2d" for "-") decoded.
std::string decodeUnitName(std::string_view name);

// The application a unit's cgroup path stands for: its id (a desktop id, a Flatpak app id, a snap name, else the
// unit's own name) and the desktop file that would name it. Absent for a login, and for a tab outside a
// terminal's slice.
struct UnitApp {
    std::string id;
    std::string desktopFile;   // "<id>.desktop", "<snap>_<app>.desktop"; empty when no file names such units
    bool service = false;      // a service named after itself, not an app started from the desktop
    bool activated = false;    // started on demand by the message bus, not by a person
    bool operator==(const UnitApp&) const = default;
};
std::optional<UnitApp> unitApp(std::string_view unitPath);

// The name for people of an app id no desktop file names: a reverse-domain id by its most specific part that is
// not a generic word ("org.gimp.GIMP" is "GIMP", "com.spotify.Client" is "Spotify"), any other id as it is.
std::string nameOfId(const std::string& id);

// The Name= of a desktop file's [Desktop Entry] group, its escapes decoded; absent when there is none.
std::optional<std::string> desktopEntryName(std::string_view text);

class LinuxResponsibility {
public:
    explicit LinuxResponsibility(LinuxRoots roots) : roots_(std::move(roots)) {}

    // Whether an answer can be given: from systemd's units where systemd runs this machine, else from the
    // desktop session's and the logins' process trees.
    bool available() const;
    // Whether systemd runs this machine (it keeps /run/systemd/system while it does).
    bool systemd() const;
    // The pid of the process responsible for `pid`, or 0 when nobody is (or it cannot be read).
    int32_t responsiblePid(int32_t pid);
    // The kind and name of the party responsible for `pid`; absent when nobody is.
    std::optional<ResponsibleParty> responsibleParty(int32_t pid);

private:
    // Without systemd the same answers come from the process tree: a process the desktop session (or the message
    // bus, or a launcher it runs) started is an app's first process, named by the desktop file it was launched
    // from; a login's processes are the login's; the session's own programs are the system's.
    struct Proc {
        int32_t pid = 0;
        int32_t ppid = 0;
        std::string name;   // the executable's name, else the kernel's command name
        std::string exe;    // the executable's path, empty when it cannot be read
        bool kernelThread = false;
    };
    struct Answer {
        int32_t pid = 0;
        std::optional<ResponsibleParty> party;
    };
    Answer sessionAnswer(int32_t pid, int depth);
    Answer sessionAnswerOf(int32_t pid);
    struct KeptAnswer {
        int32_t pid = 0;
        std::optional<uint64_t> start;
        Answer answer;
    };
    std::optional<KeptAnswer> lastAnswer_;
    Answer leftAnswer(const Proc& top, int depth);
    std::optional<Proc> procOf(int32_t pid) const;
    ResponsibleParty launchedParty(const Proc& first, bool byBus);
    Proc loginStart(Proc login) const;
    int32_t liveLogin(uint64_t sessionId);
    std::optional<uint64_t> auditId(int32_t pid, const char* file) const;
    std::optional<uint32_t> uidOf(int32_t pid) const;
    std::optional<std::string> busServiceId(const std::string& exe, std::optional<uint32_t> uid);
    std::string nameFor(const UnitApp& app, std::optional<uint32_t> uid, bool* listed);

    int32_t responsible(int32_t pid, int depth);
    std::optional<ResponsibleUnit> unitOf(int32_t pid) const;
    // The name for people of the app a unit stands for.
    // `listed`, when given, is set when an installed desktop file gave the name.
    std::string appName(const ResponsibleUnit& unit, const UnitApp& app, bool* listed = nullptr);
    // What let a login in (logind's record of the session: "sshd", "login"); absent when unknown.
    std::optional<std::string> loginService(std::string_view scopePath) const;
    // Whether logind records the login of a scope as a graphical desktop's (x11, wayland, mir): a desktop that
    // runs its apps in the login's scope (Xfce, LXQt, MATE with lightdm) is answered by its session's tree.
    bool graphicalLogin(std::string_view scopePath) const;
    // Whether a process runs in a graphical login's scope, where the session's tree decides.
    bool inGraphicalLogin(int32_t pid) const;
    std::optional<std::string> desktopName(const std::string& file, std::optional<uint32_t> uid);
    std::optional<std::string> homeOf(uint32_t uid) const;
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
    // The Name= found for each desktop file (by user and file), absent ones included.
    std::unordered_map<std::string, std::optional<std::string>> names_;
    // The D-Bus service id each executable is activated as (by user and path), absent ones included.
    std::unordered_map<std::string, std::optional<std::string>> busIds_;
    // The first process (pid, start ticks) of the live login of each audit session; 0 for an ended one.
    std::unordered_map<uint64_t, std::pair<int32_t, uint64_t>> logins_;
};

}  // namespace kestrovane
