#pragma once
// Looking through a container engine: its containers run inside a virtual machine, so the process table shows
// only the machine's process. This finds the engine's command-line client, checks that the engine answers on
// its socket, asks it for each running container's CPU and memory, and ties containers to project folders
// through their bind mounts. On demand only; a sample blocks for up to two command runs, so it belongs on a
// background thread.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/Attribution/Owner.h"
#include "Core/Support/Hashing.h"
#include "Platform/Platform.h"

namespace kestrovane {

struct ContainerUsage {
    std::string name;
    std::optional<std::string> image;
    double cores = 0;                       // the engine's CPU percentage / 100
    std::optional<uint64_t> memoryBytes;
    std::optional<std::string> project;     // project root of the first bind mount with one, "~" for home

    const std::string& id() const { return name; }
    bool operator==(const ContainerUsage&) const = default;
};

namespace Containers {

// Executable names of container virtual-machine processes.
const std::set<std::string>& vmProcesses();
// Where the engine's client may be, in the order tried.
std::vector<std::string> clientCandidates(const std::string& home);
// The first candidate the platform finds as an executable file.
std::optional<std::string> docker(Tools& tools, const std::string& home);

// Whether any of the owner's processes is a container virtual machine.
bool runsVM(const OwnerActivity& owner);

// Asks whether a connection to the Unix socket at `path` is accepted; the connect gives up after `timeout`
// seconds. Absent when the platform cannot tell.
using SocketTest = std::function<bool(const std::string& path)>;

// True when there is no socket to test, else whether the socket accepts a connection.
bool engineAnswers(const std::string& home, const std::map<std::string, std::string>& environment,
                   const SocketTest& accepts);
// The running containers, busiest first (equal CPU in the engine's order); absent when there is no client,
// the engine's socket refuses or the engine prints nothing.
std::optional<std::vector<ContainerUsage>> sample(const std::string& home, Platform& platform);

// "name\tCPU%\tused / limit" lines; lines that do not parse are skipped.
std::vector<ContainerUsage> parseStats(std::string_view output);
// "/name\timage\tsource;source;" lines: name -> (image, bind-mount sources).
std::map<std::string, std::pair<std::string, std::vector<std::string>>> parseInspect(std::string_view output);
// "12.5MiB", "512kB", "3B": a byte count, or nothing.
std::optional<uint64_t> bytes(std::string_view text);
// The engine's Unix socket, or nothing when the configured endpoint is not a Unix socket.
std::optional<std::string> engineSocket(const std::string& home, const std::map<std::string, std::string>& environment);
// Whether `name` is a plain container name (a letter or digit, then letters, digits, "_", "." or "-"), so it can
// never be read as an option.
bool plainName(std::string_view name);

// The time the socket connect may take.
inline constexpr double socketTimeout = 2.0;
inline constexpr double commandTimeout = 10.0;

}  // namespace Containers
}  // namespace kestrovane

template <>
struct std::hash<kestrovane::ContainerUsage> {
    std::size_t operator()(const kestrovane::ContainerUsage& c) const noexcept {
        return kestrovane::hashFields(c.name, c.image, c.cores, c.memoryBytes, c.project);
    }
};
