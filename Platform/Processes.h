#pragma once
// The process table, per-process kernel counters and details, coalitions (groups of processes whose CPU time
// the kernel accounts together, exited members included).
// Every reading is absent (or empty) where this OS has no equivalent.
#include <cstdint>
#include <functional>
#include <map>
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
    // A mark of when the process now holding the pid started: fixed for its whole life, whatever the wall
    // clock does, and different for a later process given the same pid. Absent when it cannot be read.
    virtual std::optional<uint64_t> startMark(int32_t pid) { (void)pid; return std::nullopt; }
    // Whether the process runs translated from another processor architecture (Rosetta on macOS); absent when
    // the system has no translation or the process cannot be asked.
    virtual std::optional<bool> translated(int32_t pid) { (void)pid; return std::nullopt; }
};

}  // namespace kestrovane
