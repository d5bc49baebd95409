#pragma once
// Pauses the processes of one owner with the stop signal, remembers each with a deadline, and lets them go on
// with the continue signal when the caller asks or the deadline has passed. The ledger lives in a JSON file so
// that a new ledger after a restart can continue what an earlier run stopped. Nothing runs on its own: pauses
// end only when the caller calls resumeDue(now).
//
// The file: a compact JSON array of {"pid","name","owner","started"?,"until"}, "until" in seconds since
// 2001-01-01 UTC; removed when no pause remains. A file that does not decode loads as an empty ledger and is set
// aside as "<file>.unreadable" before the ledger next writes or removes it.
//
// The ledger never signals pid 1 or below (0 and -1 would address a process group or every process) nor its
// own process: such pids are never paused, and entries with them read from the file are dropped.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Core/Support/Date.h"
#include "Core/Support/JsonForms.h"

namespace kestrovane {

class ProcessSource;

// One paused process.
struct PausedProcess {
    int32_t pid = 0;
    std::string name;
    std::string owner;                // the owner it was paused under
    std::optional<uint64_t> started;  // the start mark at pausing; only compared for equality
    Date until;                       // when the pause ends

    bool operator==(const PausedProcess&) const = default;

    json::Stored toJSON() const;
    // Absent when a required key is missing or a value has the wrong type or does not fit.
    static std::optional<PausedProcess> fromJSON(const json::Stored& object);
};

class PauseLedger {
public:
    // The signal numbers the signal function receives: the ones the ledger has always spoken (macOS's).
    static constexpr int32_t stopSignal = 17;
    static constexpr int32_t continueSignal = 19;

    // Sends a signal number to a pid; 0 means it was delivered.
    using SignalFunction = std::function<int32_t(int32_t pid, int32_t signal)>;
    // A value of the process that now has the pid that changes when the pid is reused; absent when unknown.
    using StartTimeFunction = std::function<std::optional<uint64_t>(int32_t pid)>;

    // The file "paused.json" in the given data directory.
    static std::filesystem::path defaultURL(const std::filesystem::path& dataDirectory);

    // Loads the file when a location is given; sends nothing. `myPid` is the program's own pid, never signalled.
    PauseLedger(std::optional<std::filesystem::path> url, SignalFunction signal, StartTimeFunction startTime,
                int32_t myPid);
    // The same with the platform's processes: the stop and continue signals by name, their start marks, and
    // the platform's pid of this program.
    PauseLedger(std::optional<std::filesystem::path> url, ProcessSource& processes);
    PauseLedger(const PauseLedger&) = delete;
    PauseLedger& operator=(const PauseLedger&) = delete;

    // The platform's side of the two functions.
    static SignalFunction signalThrough(ProcessSource& processes);
    static StartTimeFunction startTimeThrough(ProcessSource& processes);

    // A copy of the paused processes in pausing order.
    std::vector<PausedProcess> entries() const;
    std::set<std::string> pausedOwners() const;

    // Stops the given (pid, name) processes not paused yet until now + seconds; gives the pids it stopped, in
    // input order. A failed stop leaves the process out; a duration that gives no finite deadline stops nothing.
    std::vector<int32_t> pause(const std::vector<std::pair<int32_t, std::string>>& processes,
                               const std::string& owner, double seconds, Date now);
    // Continues and forgets the owner's entries, or every entry when no owner is given.
    void resume(const std::optional<std::string>& owner);
    // Continues and forgets the entries whose deadline is at or before now, and gives them.
    std::vector<PausedProcess> resumeDue(Date now);

    // The array form of the file, and its decoding (absent when any entry does not decode).
    static json::Stored encode(const std::vector<PausedProcess>& entries);
    static std::optional<std::vector<PausedProcess>> decode(const json::Stored& document);

private:
    bool mayTouch(int32_t pid) const { return pid > 1 && pid != myPid_; }
    void proceed(const PausedProcess& entry);
    void save();

    std::optional<std::filesystem::path> url_;
    SignalFunction signal_;
    StartTimeFunction startTime_;
    int32_t myPid_;
    // Held for each whole operation, the injected functions and the file work included.
    mutable std::mutex lock_;
    std::vector<PausedProcess> entries_;
};

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::PausedProcess> {
    size_t operator()(const kestrovane::PausedProcess& p) const noexcept;
};
