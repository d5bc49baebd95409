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
// The ledger never signals pid 1 or below (0 and -1 would address a process group or every process), its own
// process, nor a process of another user (which it may have the right to signal when it runs as root): such
// pids are never paused, and entries with the first two read from the file are dropped.
//
// Pausing is written ahead: a process's entry is saved before its stop signal is sent, and a process whose entry
// cannot be saved is not stopped, so no process stays stopped without a record that a later run can continue.
// A crash between the save and the signal leaves an entry for a process that was never stopped; continuing it
// later does no harm. Each process is held (ProcessHandle) from its first check to its signal, so a pid that
// is given to another process meanwhile is never stopped in its place.
//
// Several programs may keep ledgers on one file: each save reads the file under its lock and writes it with
// this ledger's changes made since its last save (entries added, entries forgotten) applied to what the file
// holds, and every operation starts from what the file holds with those changes applied. So no program's save
// drops another's entry, and resuming every entry resumes those another program paused too.
//
// An entry whose process is not stopped, or whose pid now has another start mark, is stale (a resume whose save
// failed leaves one): pausing that pid drops it and pauses the process anew.
#include <cstdint>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Core/Support/Date.h"
#include "Core/Support/JsonForms.h"
#include "Platform/Processes.h"

namespace kestrovane {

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

// What one pause call did.
struct PauseOutcome {
    // The pids stopped, in input order.
    std::vector<int32_t> paused;
    // The processes left running, each with the sentence that says why, in input order. A pid the ledger already
    // holds (its process still stopped under that entry) is neither here nor in `paused`.
    struct Refusal {
        int32_t pid = 0;
        std::string reason;
        bool operator==(const Refusal&) const = default;
    };
    std::vector<Refusal> refused;
};

class PauseLedger {
public:
    // Sends the named signal to a pid; 0 means it was delivered. Each system numbers the signals its own way, so
    // the ledger never speaks of numbers.
    using SignalFunction = std::function<int32_t(int32_t pid, ProcessSignal signal)>;
    // A value of the process that now has the pid that changes when the pid is reused; absent when unknown.
    using StartTimeFunction = std::function<std::optional<uint64_t>(int32_t pid)>;
    // The user a process runs as; absent when unknown.
    using OwnerFunction = std::function<std::optional<uint32_t>(int32_t pid)>;

    // The file "paused.json" in the given data directory.
    static std::filesystem::path defaultURL(const std::filesystem::path& dataDirectory);

    // Loads the file when a location is given; sends nothing. `myPid` is the program's own pid, never signalled;
    // `myUid` the user it runs for, whose processes alone are paused (none when it is unknown).
    PauseLedger(std::optional<std::filesystem::path> url, SignalFunction signal, StartTimeFunction startTime,
                OwnerFunction ownerOf, int32_t myPid, std::optional<uint32_t> myUid);
    // The same with the platform's processes: their signals, start marks and owners, and this program's pid and
    // user.
    PauseLedger(std::optional<std::filesystem::path> url, ProcessSource& processes);
    PauseLedger(const PauseLedger&) = delete;
    PauseLedger& operator=(const PauseLedger&) = delete;

    // The platform's side of the functions.
    static SignalFunction signalThrough(ProcessSource& processes);
    static StartTimeFunction startTimeThrough(ProcessSource& processes);
    static OwnerFunction ownerThrough(ProcessSource& processes);

    // A copy of the paused processes in pausing order.
    std::vector<PausedProcess> entries() const;
    std::set<std::string> pausedOwners() const;

    // Stops the given (pid, name) processes not paused yet until now + seconds, each only once its entry is
    // saved, and through the hold taken at its check (a process that has ended meanwhile is not stopped). A process that may not be touched, whose entry cannot be saved or whose stop fails is left running
    // and named in the outcome's refusals; so is every process when the duration gives no finite deadline.
    PauseOutcome pause(const std::vector<std::pair<int32_t, std::string>>& processes, const std::string& owner,
                       double seconds, Date now);
    // Continues and forgets the owner's entries, or every entry when no owner is given.
    void resume(const std::optional<std::string>& owner);
    // Continues and forgets the entries whose deadline is at or before now, and gives them.
    std::vector<PausedProcess> resumeDue(Date now);

    // The array form of the file, and its decoding (absent when any entry does not decode).
    static json::Stored encode(const std::vector<PausedProcess>& entries);
    static std::optional<std::vector<PausedProcess>> decode(const json::Stored& document);

private:
    // One change of the entries, as a save applies it to what the file holds: an added entry takes the place
    // of any entry of its pid; a forgotten one removes the entries of its pid and start mark.
    struct Edit {
        bool added = false;
        PausedProcess entry;
    };
    static void apply(const std::vector<Edit>& edits, std::vector<PausedProcess>& entries);

    bool mayTouch(int32_t pid) const { return pid > 1 && pid != myPid_; }
    std::optional<std::string> refusal(int32_t pid, const std::string& name, ProcessHandle* process) const;
    bool stale(const PausedProcess& entry, ProcessHandle* process) const;
    void proceed(const PausedProcess& entry);
    void add(PausedProcess entry);
    void forget(std::vector<PausedProcess>::iterator entry);
    // Makes `entries_` what the file holds with the changes not saved yet applied; a file that cannot be read
    // or decoded leaves them as they are.
    void refresh();
    // Brings the file up to the newest state of `entries_`. The caller holds `lock_` through `held`; it is let go
    // while the file is worked on and held again on return. True once the file holds the state of the call (or a
    // newer one). With `wait`, a save already under way is waited for (without `lock_`) and its outcome told;
    // without, that save is left to take this state too, and the answer means nothing.
    bool save(std::unique_lock<std::mutex>& held, bool wait);
    // Applies the edits to what the file holds, under its lock; gives the entries written, absent on failure.
    std::optional<std::vector<PausedProcess>> write(const std::vector<Edit>& edits) const;

    std::optional<std::filesystem::path> url_;
    // Processes read and signalled by the functions given, when those were given.
    std::unique_ptr<ProcessSource> functions_;
    std::function<std::unique_ptr<ProcessHandle>(int32_t pid)> hold_;
    int32_t myPid_;
    std::optional<uint32_t> myUid_;
    // Guards the entries and the bookkeeping of saves; held while signals are sent, never while the file is
    // worked on (the file's lock may make that wait for another process).
    mutable std::mutex lock_;
    std::condition_variable saved_;
    std::vector<PausedProcess> entries_;
    std::vector<Edit> pending_;  // the changes of `entries_` the file has not taken yet, oldest first
    uint64_t generation_ = 0;  // counts changes of `entries_`
    uint64_t written_ = 0;     // the generation the file last took
    uint64_t failed_ = 0;      // the newest generation whose writing failed
    bool saving_ = false;      // a save is working on the file
};

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::PausedProcess> {
    size_t operator()(const kestrovane::PausedProcess& p) const noexcept;
};
