/*
 * Starts outside programs by absolute path, once locate has turned the asked path into the one to
 * use on this system. The starting methods share one pattern: resolve first, then pass the
 * resolved path to the posix helper, or start nothing and report the asked path with the system's
 * ENOENT text. Nothing is remembered between calls, so each start looks at the disk again and
 * notices a program installed or removed meanwhile.
 */
#include "Platform/Linux/LinuxTools.h"

#include <cerrno>
#include <system_error>

#include "Platform/Posix/PosixTools.h"

namespace kestrovane {

namespace {
// Programs this system keeps somewhere other than their customary path.
struct Relocation {
    const char* customary;
    const char* here;
};
constexpr Relocation relocations[] = {
    {"/usr/sbin/lsof", "/usr/bin/lsof"},
};
// Programs of the other system whose name a different program here carries ("open" is the console's openvt on
// Debian): they have no stand-in and are never started.
constexpr const char* foreignNames[] = {
    "/usr/bin/open",
};
}  // namespace

std::optional<std::string> LinuxTools::locate(const std::string& path) {
    // Tested before anything else: an executable /usr/bin/open would otherwise pass the general
    // check at the end.
    for (const char* f : foreignNames)
        if (path == f) return std::nullopt;
    for (const auto& r : relocations)
        if (path == r.customary && posix::isExecutableFile(r.here)) return std::string(r.here);
    // A bare name such as "lsof" is refused, so PATH is not consulted here. The empty test must
    // come first, because front() on an empty string is undefined.
    if (!path.empty() && path.front() == '/' && posix::isExecutableFile(path)) return path;
    return std::nullopt;
}

ToolRun::Outcome LinuxTools::run(const std::string& path, const std::vector<std::string>& arguments,
                                 ToolRun::Capture capture, std::optional<double> timeout) {
    const auto where = locate(path);
    if (!where) {
        ToolRun::Outcome o;
        // ENOENT is given directly instead of errno: locate answers only yes or no, and a refused
        // name may have failed without any system call.
        o.error = path + ": " + std::system_category().message(ENOENT);
        return o;
    }
    return posix::runProgram(*where, arguments, capture, timeout);
}

ToolRun::Outcome LinuxTools::stream(const std::string& path, const std::vector<std::string>& arguments,
                                    ToolRun::Capture capture, std::optional<double> timeout,
                                    const ToolRun::Sink& sink) {
    const auto where = locate(path);
    if (!where) {
        ToolRun::Outcome o;
        o.error = path + ": " + std::system_category().message(ENOENT);
        return o;
    }
    return posix::streamProgram(*where, arguments, capture, timeout, sink);
}

ToolRun::Watched LinuxTools::runWatched(const std::string& path, const std::vector<std::string>& arguments,
                                        const std::atomic<bool>& cancelled) {
    const auto where = locate(path);
    if (!where) {
        ToolRun::Watched w;
        w.error = path + ": " + std::system_category().message(ENOENT);
        return w;
    }
    return posix::runWatched(*where, arguments, cancelled);
}

std::optional<std::string> LinuxTools::startDetached(const std::string& path,
                                                     const std::vector<std::string>& arguments) {
    const auto where = locate(path);
    // Here the error text is itself the return value, not a field of an outcome.
    if (!where) return path + ": " + std::system_category().message(ENOENT);
    return posix::startDetached(*where, arguments);
}

std::vector<std::string> LinuxTools::systemPrograms() {
    static constexpr const char* names[] = {
        "Xwayland",     "Xorg",         "X",           "gnome-shell",  "mutter",    "kwin_wayland",
        "kwin_x11",     "kwin_wayland_wrapper",        "sway",         "Hyprland",  "weston",
        "labwc",        "wayfire",      "niri",        "cosmic-comp",  "river",     "xfwm4",
        "marco",        "muffin",       "gnome-session", "ksmserver",  "xfce4-session", "mate-session",
        "lxsession",    "plasmashell",
    };
    std::vector<std::string> paths;
    // Every name is paired with both folders, since /bin may be a link to /usr/bin or a folder of
    // its own. These are candidates; none is tested for existence.
    for (const char* folder : {"/usr/bin/", "/bin/"})
        for (const char* name : names) paths.push_back(std::string(folder) + name);
    return paths;
}

}  // namespace kestrovane
