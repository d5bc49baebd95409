/*
 * Answers two questions about a process, which agent product it is and which project folder it
 * works in, from caches filled on first request. A project is found by reading the process's
 * working directory and passing it to ProjectIndex, whose map is keyed by folder, so processes in
 * one folder share a single walk up the tree. A cached per-pid answer counts only while the stored
 * path equals the record's path. Each lookup runs wholly under its object's mutex, so callers
 * asking the same thing at once do not repeat the work.
 */
#include "Core/Attribution/SessionIndex.h"

#include <filesystem>

#include "Core/Attribution/Agents.h"
#include "Core/Attribution/Origin.h"
#include "Core/Measurement/DarwinProc.h"
#include "Platform/Platform.h"

namespace kestrovane {

ProjectIndex::ProjectIndex(std::string home) : home_(std::move(home)) {}

std::optional<std::string> ProjectIndex::project(const std::string& folder) {
    std::lock_guard guard(lock_);
    // An answer stands for the life of the object: a ".git" created later does not change it.
    if (const auto it = roots_.find(folder); it != roots_.end()) return it->second;
    auto answer = find(folder);
    roots_.emplace(folder, answer);
    return answer;
}

namespace {

// The folder without its last path component ("/a/b" -> "/a", "/a" -> "/", "a" -> "").
std::string parentFolder(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Trailing slashes are gone by now, so "/a/b/" gives "/a" and not "/a/b".
    const auto slash = folder.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    folder.erase(slash);
    return folder;
}

bool hasGitEntry(const std::string& folder) {
    std::error_code ec;
    // The link itself is examined, not its target, so a ".git" file or a dangling link counts too.
    // The error code overload turns an unreadable folder into "no" instead of an exception.
    const auto status = std::filesystem::symlink_status(folder + "/.git", ec);
    return !ec && std::filesystem::exists(status);
}

}  // namespace

std::optional<std::string> ProjectIndex::find(const std::string& folder) const {
    const std::string& home = home_;
    if (folder == home || folder == "/") return std::nullopt;
    // The added slash makes this match whole components: with home "/Users/x", "/Users" is refused
    // but "/Users/xy" is not.
    if (home.starts_with(folder + "/")) return std::nullopt;
    // The walk stops at the home folder and the root without testing them, so a ".git" in the home
    // folder does not turn everything below it into one project. The empty text ends the walk of a
    // relative path.
    for (std::string d = folder; !(d == home || d == "/" || d.empty()); d = parentFolder(d))
        if (hasGitEntry(d)) return d;
    // Checked only after the walk, so a folder under "/private/" that has a ".git" at or above it
    // still gets a project.
    if (folder == "/tmp" || folder.starts_with("/private/")) return std::nullopt;
    return folder;
}

SessionIndex::SessionIndex(Platform& platform, ProjectIndex& projects) : platform_(platform), projects_(projects) {}

std::optional<std::string> SessionIndex::agent(const ProcRecord& record) {
    std::lock_guard guard(lock_);
    // Systems reuse pids, so the path must match as well; a different path means a new process and
    // a fresh look.
    if (const auto it = agents_.find(record.pid); it != agents_.end() && it->second.path == record.path)
        return it->second.value;
    // The arguments are handed over as a callable, so they are read only if Agents::product asks
    // for them.
    auto product = Agents::product(record, [&] { return DarwinProc::arguments(record.pid, platform_); });
    agents_.insert_or_assign(record.pid, Cached{record.path, product});
    return product;
}

std::optional<std::string> SessionIndex::project(const ProcRecord& record) {
    std::lock_guard guard(lock_);
    if (const auto it = projectsByPid_.find(record.pid); it != projectsByPid_.end() && it->second.path == record.path)
        return it->second.value;
    std::optional<std::string> project;
    // An unreadable working directory leaves the answer absent, and that absence is cached as
    // well.
    if (const auto folder = DarwinProc::workingDirectory(record.pid, platform_)) project = projects_.project(*folder);
    projectsByPid_.insert_or_assign(record.pid, Cached{record.path, project});
    return project;
}

void SessionIndex::prune(const std::set<int32_t>& alive) {
    std::lock_guard guard(lock_);
    const auto cut = [&](std::unordered_map<int32_t, Cached>& map) {
        // The slack avoids a full scan for a handful of dead pids: with 300 alive, erasing starts
        // at 365 entries.
        if (map.size() > alive.size() + 64) std::erase_if(map, [&](const auto& e) { return !alive.contains(e.first); });
    };
    cut(agents_);
    cut(projectsByPid_);
}

size_t SessionIndex::agentEntries() {
    std::lock_guard guard(lock_);
    return agents_.size();
}

size_t SessionIndex::projectEntries() {
    std::lock_guard guard(lock_);
    return projectsByPid_.size();
}

}  // namespace kestrovane
