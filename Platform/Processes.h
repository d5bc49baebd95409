#pragma once
// The process table, per-process kernel counters and details, coalitions (groups of processes whose CPU time
// the kernel accounts together, exited members included).
// Every reading is absent (or empty) where this OS has no equivalent.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ProcessRecords.h"
#include "Core/Support/Date.h"

namespace kestrovane {

// One reading of every process, taken in one pass where the OS allows it.
struct ProcessTable {
    std::vector<ProcRecord> records;
    // Counters of the processes the caller asked for that could be read.
    std::map<int32_t, ProcessUsage> usage;
    // The coalition of each process that belongs to one.
    std::map<int32_t, uint64_t> coalitionOf;
};

// What the system's own records say of who is responsible for a process, beyond its pid: the kind of party
// and its name for people (the desktop application a service manager's unit stands for, the terminal of a tab).
struct ResponsibleParty {
    enum class Kind {
        app,          // an application (its own unit, started as an app)
        service,      // a person's own background service, named after itself
        terminalTab,  // a terminal's tab: the responsible process is the terminal
        login,        // a login (over the network, on a console): the responsible process started it
        system,       // a part of the system's desktop session (its compositor, sound, message bus)
    };
    Kind kind = Kind::app;
    // Empty when the records give none.
    std::string name;
    bool operator==(const ResponsibleParty&) const = default;
};

// The signals this system sends to one process, by what they do (each OS numbers them its own way).
enum class ProcessSignal {
    stop,    // halt it where it stands
    resume,  // let a halted process go on
};

// One process held from the moment it is taken: what is read through the handle is read of that process, and a
// signal sent through it reaches that process or none, never a later one given the same pid.
class ProcessHandle {
public:
    virtual ~ProcessHandle() = default;
    // The pid it was taken for.
    virtual int32_t pid() const = 0;
    // The start mark of the process held; absent when it has ended or the mark cannot be read.
    virtual std::optional<uint64_t> startMark() = 0;
    // The user the process held runs as; absent when it has ended or cannot be read.
    virtual std::optional<uint32_t> ownerUid() = 0;
    // Whether the process held is stopped by a signal; absent when it has ended or cannot be read.
    virtual std::optional<bool> stopped() = 0;
    // Sends the signal to the process held. True when it was delivered.
    virtual bool signal(ProcessSignal which) = 0;
};

class ProcessSource {
public:
    virtual ~ProcessSource() = default;

    // The whole table read natively, with counters for every record `wantsUsage` accepts. Absent when this
    // OS has no native table: the caller then runs the process-status tool.
    virtual std::optional<ProcessTable> processTable(const std::function<bool(const ProcRecord&)>& wantsUsage) {
        (void)wantsUsage;
        return std::nullopt;
    }
    // Kernel counters of one process; absent when it is gone or may not be read.
    virtual std::optional<ProcessUsage> usage(int32_t pid) { (void)pid; return std::nullopt; }
    // The coalition id of a process (pid 0 is the kernel where the OS has one).
    virtual std::optional<uint64_t> coalition(int32_t pid) { (void)pid; return std::nullopt; }
    // CPU seconds the kernel has accounted to a coalition.
    virtual std::optional<double> coalitionCPU(uint64_t id) { (void)id; return std::nullopt; }

    // The argument vector as raw bytes per argument.
    virtual std::optional<std::vector<std::string>> arguments(int32_t pid) { (void)pid; return std::nullopt; }
    // The current directory as raw bytes.
    virtual std::optional<std::string> workingDirectory(int32_t pid) { (void)pid; return std::nullopt; }
    // The threads of a process, in the kernel's order.
    virtual std::optional<std::vector<ProcessThreadInfo>> threads(int32_t pid) { (void)pid; return std::nullopt; }
    // When the process started.
    virtual std::optional<Date> startTime(int32_t pid) { (void)pid; return std::nullopt; }
    // The parent of a process.
    virtual std::optional<int32_t> parentPid(int32_t pid) { (void)pid; return std::nullopt; }

    // Whether the OS can name the process responsible for another one, and its raw answer for a pid.
    virtual bool hasResponsibleLookup() { return false; }
    virtual int32_t responsiblePid(int32_t pid) { (void)pid; return 0; }
    // The party the records hold responsible for a pid; absent where they name none.
    virtual std::optional<ResponsibleParty> responsibleParty(int32_t pid) { (void)pid; return std::nullopt; }

    // The process id of this program.
    virtual std::optional<int32_t> currentPid() { return std::nullopt; }
    // The user id this program runs as.
    virtual std::optional<uint32_t> currentUid() { return std::nullopt; }
    // Whether a process exists (signal 0 succeeds, or fails only for lack of permission).
    virtual std::optional<bool> exists(int32_t pid) { (void)pid; return std::nullopt; }

    // Sends a signal to one process. A pid below 1, which would address a process group or every process, is
    // refused. True when the signal was delivered.
    virtual bool signal(int32_t pid, ProcessSignal which) { (void)pid, (void)which; return false; }
    // The user the process runs as (its effective user id); absent when it is gone or cannot be read.
    virtual std::optional<uint32_t> ownerUid(int32_t pid) { (void)pid; return std::nullopt; }
    // Whether the process is stopped by a signal; absent when it is gone or cannot be read.
    virtual std::optional<bool> stopped(int32_t pid) { (void)pid; return std::nullopt; }
    // A handle on the process that has the pid now; null when there is none (a pid below 1 has none). Where the
    // system cannot hold a process, the handle keeps the start mark read when it is taken, reads the rest by pid
    // only while the mark is the same, and reads the mark again immediately before each signal, sending none
    // when it changed or can no longer be read.
    virtual std::unique_ptr<ProcessHandle> hold(int32_t pid);
    // A mark of when the process now holding the pid started: fixed for its whole life, whatever the wall
    // clock does, and different for a later process given the same pid. Absent when it cannot be read.
    virtual std::optional<uint64_t> startMark(int32_t pid) { (void)pid; return std::nullopt; }
    // Whether the process runs translated from another processor architecture (Rosetta on macOS); absent when
    // the system has no translation or the process cannot be asked.
    virtual std::optional<bool> translated(int32_t pid) { (void)pid; return std::nullopt; }
};

// The handle of a system that cannot hold a process: by pid, checked against the start mark taken at first.
class MarkedProcessHandle : public ProcessHandle {
public:
    MarkedProcessHandle(ProcessSource& source, int32_t pid) : source_(&source), pid_(pid), mark_(source.startMark(pid)) {}
    int32_t pid() const override { return pid_; }
    std::optional<uint64_t> startMark() override { return same() ? mark_ : std::nullopt; }
    std::optional<uint32_t> ownerUid() override {
        auto owner = source_->ownerUid(pid_);
        return same() ? owner : std::nullopt;
    }
    std::optional<bool> stopped() override {
        auto state = source_->stopped(pid_);
        return same() ? state : std::nullopt;
    }
    bool signal(ProcessSignal which) override { return same() && source_->signal(pid_, which); }

private:
    // Whether the pid still belongs to the process first seen: unknowable (and taken as so) only when no mark
    // could be read at first either.
    bool same() const { return !mark_ || source_->startMark(pid_) == mark_; }
    ProcessSource* source_;
    int32_t pid_;
    std::optional<uint64_t> mark_;
};

inline std::unique_ptr<ProcessHandle> ProcessSource::hold(int32_t pid) {
    if (pid < 1) return nullptr;
    return std::make_unique<MarkedProcessHandle>(*this, pid);
}

}  // namespace kestrovane
