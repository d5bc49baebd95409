#pragma once
// Per-process caches that the attributor asks on every pass: each process's agent product and project folder
// (SessionIndex), and each folder's project root (ProjectIndex).
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "Core/Measurement/ProcRecord.h"

namespace kestrovane {

class Platform;

// Folder -> project root: the nearest enclosing folder with a ".git" entry, else the folder itself; the home
// folder, the folders above it, the root, "/tmp" and anything under "/private/" belong to no project.
class ProjectIndex {
public:
    explicit ProjectIndex(std::string home);

    // The project root of a folder, or nothing; every answer (absent ones too) is kept.
    std::optional<std::string> project(const std::string& folder);

    const std::string& home() const { return home_; }

private:
    std::optional<std::string> find(const std::string& folder) const;

    std::unordered_map<std::string, std::optional<std::string>> roots_;
    std::mutex lock_;
    const std::string home_;
};

class SessionIndex {
public:
    // Reads argument lists and working folders through `platform`; project roots come from `projects`.
    SessionIndex(Platform& platform, ProjectIndex& projects);

    // The agent product of a process, examined once per pid while its path stays the same.
    std::optional<std::string> agent(const ProcRecord& record);
    // The project folder the process works in, examined once per pid while its path stays the same.
    std::optional<std::string> project(const ProcRecord& record);
    // Drops cached entries of pids not in `alive`, once a map holds more than 64 entries beyond them.
    void prune(const std::set<int32_t>& alive);

    size_t agentEntries();
    size_t projectEntries();

private:
    struct Cached {
        std::string path;
        std::optional<std::string> value;
    };

    Platform& platform_;
    ProjectIndex& projects_;
    std::unordered_map<int32_t, Cached> agents_;
    std::unordered_map<int32_t, Cached> projectsByPid_;
    // Always taken before the project index's lock.
    std::mutex lock_;
};

}  // namespace kestrovane
