#pragma once
// Where a process comes from, as shown to people. Paths in the user's home folder are written with "~".
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Attribution/Owner.h"
#include "Core/Measurement/ProcessSampler.h"
#include "Platform/Environment.h"

namespace kestrovane {

class Platform;

// Where a program was installed.
struct InstallSource {
    enum class Kind { macOS, app, homebrew, xcode, npm, unusual };
    Kind kind = Kind::macOS;
    std::string place;  // for `unusual`: a path, a path with "~", or "a temporary folder"

    static InstallSource unusual(std::string place) { return {Kind::unusual, std::move(place)}; }
    // "Part of macOS", "/Applications", "Homebrew", "Xcode", "npm", "Runs from <place>"; the system in the
    // machine's words.
    std::string label(const MachineWords& words) const;
    // "macOS", "An app in /Applications", "Homebrew", "Xcode", "npm", "Unknown (unusual location)".
    std::string installer(const MachineWords& words) const;
    bool isUnusual() const { return kind == Kind::unusual; }
    bool operator==(const InstallSource&) const = default;
};

struct Origin {
    // The user's home folder on a given platform, read now; empty when the platform does not know it. Nothing
    // keeps it for the process: a caller holds it with what it read (a report carries its own).
    static std::string home(Platform& platform);

    // `path` with the home folder written as "~": the home itself gives "~", a path inside it "~/...", any
    // other path is returned unchanged. One trailing "/" of `home` is ignored. An empty home, or a home
    // of "/", abbreviates nothing.
    static std::string abbreviate(std::string_view path, std::string_view home);

    // `home` without one trailing "/".
    static std::string_view trimmedHome(std::string_view home);

    // The whole process sample, by pid.
    using ProcessMap = std::map<int32_t, ProcActivity>;

    // Where the program at `path` was installed; absent when no rule knows the place.
    static std::optional<InstallSource> installSource(std::string_view path, std::string_view home);
    // The process and its known ancestors, outermost first; stops at pid 1, at an unknown parent or at a loop.
    static std::vector<ProcRecord> lineage(int32_t pid, const ProcessMap& processes);
    // An app's name for a program inside its bundle's Contents/MacOS, else the executable's name.
    static std::string displayName(const ProcRecord& record);
    // The names along the parent chain, outermost first, without launchd and its kin and with runs of one name
    // collapsed; longer than `maxHops` (from 2 on) it keeps the first, "…" and the last maxHops - 1.
    static std::vector<std::string> chain(int32_t pid, const ProcessMap& processes, int maxHops,
                                          const std::map<int32_t, std::string>& rename);
    // "up 5 s", "up 12 min", "up 3 h", "up 1 day", "up 4 days"; negative seconds count as 0.
    static std::string uptime(double seconds);
    // The process that stands for the owner: its root pid, else the oldest program of its bundle, else the
    // oldest process whose parent is outside the group, else the first; none for no processes.
    static std::optional<ProcActivity> root(const Owner& owner, const std::vector<ProcActivity>& processes);
    // One short line on where the owner comes from ("Terminal → zsh → node · Homebrew · 4 processes · up 12 min"),
    // the system and its service manager named in the machine's words.
    static std::string line(const Owner& owner, const std::vector<ProcActivity>& processes,
                            const ProcessMap& all, std::string_view home, const MachineWords& words);
    // The same for one process.
    static std::string line(const ProcRecord& process, const ProcessMap& all, std::string_view home,
                            const MachineWords& words);
    // The line for all simulators together.
    static std::string simulatorsLine(const std::vector<std::string>& names, int64_t processes);
};

}  // namespace kestrovane
