#pragma once
// Who is responsible for a group of processes, as attribution hands it to the rest of the system.
// Owner ids and history keys are a stored format: history written by earlier runs is matched by them.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/Measurement/ProcessSampler.h"
#include "Core/Support/Hashing.h"

namespace kestrovane {

enum class OwnerKind { app, simulator, command, agent, system, kernel, other };

// The case names, which are also the "kind" texts of the command line's JSON answers.
inline constexpr std::array<std::pair<OwnerKind, std::string_view>, 7> ownerKindNames{{
    {OwnerKind::app, "app"},
    {OwnerKind::simulator, "simulator"},
    {OwnerKind::command, "command"},
    {OwnerKind::agent, "agent"},
    {OwnerKind::system, "system"},
    {OwnerKind::kernel, "kernel"},
    {OwnerKind::other, "other"},
}};

// The raw value of a kind: its case name.
std::string rawValue(OwnerKind kind);
// The kind whose raw value is exactly `raw` (case-sensitive); absent for any other text.
std::optional<OwnerKind> ownerKindFromRawValue(std::string_view raw);

// One simulator device: its UDID (36 upper-case hex digits and dashes), name and runtime ("iOS 18.2", or empty).
struct SimulatorDevice {
    std::string udid;
    std::string name;
    std::string runtime;
    bool operator==(const SimulatorDevice&) const = default;
};

struct Owner {
    std::string id;                          // stable from pass to pass for the same party
    std::string name;                        // display name
    OwnerKind kind = OwnerKind::other;
    std::optional<std::string> bundlePath;   // the ".app" folder that stands for the owner
    std::optional<std::string> detail;       // kind-dependent second description
    std::optional<SimulatorDevice> simulator;
    std::optional<int32_t> rootPid;          // kernel (0), agent session, command
    bool orphaned = false;                   // a command left running after its terminal session ended
    std::optional<std::string> project;      // full path of the project folder
    std::optional<std::string> version;      // version label of the owner's program

    // The key history stores the owner under: commands by name and agents by product and project, so they keep
    // their key from run to run although their ids carry pids; every other kind by id.
    std::string historyKey() const;
    // How texts name the owner as a cause ("Claude Code in shop" for an agent with a project).
    std::string causeName() const;

    // Owners are the same party when their ids are equal, whatever else they carry.
    friend bool operator==(const Owner& a, const Owner& b) { return a.id == b.id; }
};

// One owner with its processes in one pass; the processes are ordered by cores, highest first.
struct OwnerActivity {
    Owner owner;
    std::vector<ProcActivity> processes;

    const std::string& id() const { return owner.id; }

    // Cores of every process plus the unseen coalition CPU credited to them.
    double cores() const;
    // Footprint, or resident size for a process whose footprint is unknown.
    uint64_t memoryBytes() const;
    // Sums of the figures that are present; absent when no process has one.
    std::optional<double> gpu() const;
    std::optional<double> networkBytesPerSec() const;
    std::optional<double> networkUpBytesPerSec() const;
    std::optional<double> networkDownBytesPerSec() const;
    // Whether an agent session is working rather than waiting for its user: its root process uses at least a
    // quarter of a core, or the rest of the session together at least 0.05 cores.
    bool agentWorking() const;
};

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::SimulatorDevice> {
    size_t operator()(const kestrovane::SimulatorDevice& d) const noexcept {
        return kestrovane::hashFields(d.udid, d.name, d.runtime);
    }
};

template <>
struct std::hash<kestrovane::Owner> {
    size_t operator()(const kestrovane::Owner& o) const noexcept { return std::hash<std::string>{}(o.id); }
};
