#include "Core/Rules/PauseLedger.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "Core/Rules/StoredFields.h"
#include "Core/Storage/DocumentFile.h"
#include "Core/Support/Hashing.h"
#include "Platform/Processes.h"

namespace kestrovane {

using Stored = json::Stored;

Stored PausedProcess::toJSON() const {
    Stored o = Stored::object();
    o["pid"] = pid;
    o["name"] = name;
    o["owner"] = owner;
    if (started) o["started"] = *started;
    o["until"] = until.sinceReferenceDate();
    return o;
}

std::optional<PausedProcess> PausedProcess::fromJSON(const Stored& object) {
    if (!object.is_object()) return std::nullopt;
    const auto pid = stored::integer<int32_t>(object, "pid");
    auto name = stored::text(object, "name");
    auto owner = stored::text(object, "owner");
    const auto until = stored::number(object, "until");
    PausedProcess p;
    if (!pid || !name || !owner || !until ||
        !stored::optional(object, "started", stored::integer<uint64_t>, p.started))
        return std::nullopt;
    p.pid = *pid;
    p.name = std::move(*name);
    p.owner = std::move(*owner);
    p.until = Date::fromReferenceDate(*until);
    return p;
}

std::filesystem::path PauseLedger::defaultURL(const std::filesystem::path& dataDirectory) {
    return dataDirectory / "paused.json";
}

Stored PauseLedger::encode(const std::vector<PausedProcess>& entries) {
    Stored array = Stored::array();
    for (const PausedProcess& p : entries) array.push_back(p.toJSON());
    return array;
}

std::optional<std::vector<PausedProcess>> PauseLedger::decode(const Stored& document) {
    if (!document.is_array()) return std::nullopt;
    std::vector<PausedProcess> entries;
    entries.reserve(document.size());
    for (const Stored& element : document) {
        auto p = PausedProcess::fromJSON(element);
        if (!p) return std::nullopt;
        entries.push_back(std::move(*p));
    }
    return entries;
}

PauseLedger::SignalFunction PauseLedger::signalThrough(ProcessSource& processes) {
    return [&processes](int32_t pid, ProcessSignal which) -> int32_t { return processes.signal(pid, which) ? 0 : -1; };
}

PauseLedger::StartTimeFunction PauseLedger::startTimeThrough(ProcessSource& processes) {
    return [&processes](int32_t pid) { return processes.startMark(pid); };
}

PauseLedger::OwnerFunction PauseLedger::ownerThrough(ProcessSource& processes) {
    return [&processes](int32_t pid) { return processes.ownerUid(pid); };
}

namespace {

// The processes as the caller's functions see them; held by pid and start mark.
class FunctionProcesses : public ProcessSource {
public:
    FunctionProcesses(PauseLedger::SignalFunction signal, PauseLedger::StartTimeFunction startTime,
                      PauseLedger::OwnerFunction ownerOf)
        : signal_(std::move(signal)), startTime_(std::move(startTime)), ownerOf_(std::move(ownerOf)) {}
    bool signal(int32_t pid, ProcessSignal which) override { return pid >= 1 && signal_ && signal_(pid, which) == 0; }
    std::optional<uint64_t> startMark(int32_t pid) override { return startTime_ ? startTime_(pid) : std::nullopt; }
    std::optional<uint32_t> ownerUid(int32_t pid) override { return ownerOf_ ? ownerOf_(pid) : std::nullopt; }

private:
    PauseLedger::SignalFunction signal_;
    PauseLedger::StartTimeFunction startTime_;
    PauseLedger::OwnerFunction ownerOf_;
};

}  // namespace

PauseLedger::PauseLedger(std::optional<std::filesystem::path> url, SignalFunction signal,
                         StartTimeFunction startTime, OwnerFunction ownerOf, int32_t myPid,
                         std::optional<uint32_t> myUid)
    : url_(std::move(url)),
      functions_(std::make_unique<FunctionProcesses>(std::move(signal), std::move(startTime), std::move(ownerOf))),
      hold_([source = functions_.get()](int32_t pid) { return source->hold(pid); }), myPid_(myPid), myUid_(myUid) {
    refresh();
}

PauseLedger::PauseLedger(std::optional<std::filesystem::path> url, ProcessSource& processes)
    : url_(std::move(url)), hold_([&processes](int32_t pid) { return processes.hold(pid); }),
      myPid_(processes.currentPid().value_or(0)), myUid_(processes.currentUid()) {
    refresh();
}

std::vector<PausedProcess> PauseLedger::entries() const {
    std::lock_guard g(lock_);
    return entries_;
}

std::set<std::string> PauseLedger::pausedOwners() const {
    std::lock_guard g(lock_);
    std::set<std::string> owners;
    for (const PausedProcess& p : entries_) owners.insert(p.owner);
    return owners;
}

void PauseLedger::apply(const std::vector<Edit>& edits, std::vector<PausedProcess>& entries) {
    for (const Edit& edit : edits) {
        const PausedProcess& e = edit.entry;
        if (edit.added) {
            std::erase_if(entries, [&](const PausedProcess& p) { return p.pid == e.pid; });
            entries.push_back(e);
        } else {
            std::erase_if(entries, [&](const PausedProcess& p) { return p.pid == e.pid && p.started == e.started; });
        }
    }
}

void PauseLedger::add(PausedProcess entry) {
    if (url_) pending_.push_back({true, entry});
    entries_.push_back(std::move(entry));
}

void PauseLedger::forget(std::vector<PausedProcess>::iterator entry) {
    if (url_) pending_.push_back({false, *entry});
    entries_.erase(entry);
}

void PauseLedger::refresh() {
    if (!url_) return;
    const DocumentFile::Contents contents = DocumentFile(*url_).read();
    std::vector<PausedProcess> stored;
    if (contents.state == DocumentFile::Contents::State::unreadable) return;
    if (contents.document) {
        auto decoded = decode(*contents.document);
        if (!decoded) return;
        stored = std::move(*decoded);
    }
    // An entry for a pid the ledger must never signal (written by hand, or by a run that had this pid) is
    // dropped rather than carried on.
    std::erase_if(stored, [&](const PausedProcess& p) { return !mayTouch(p.pid); });
    apply(pending_, stored);
    entries_ = std::move(stored);
}

std::optional<std::string> PauseLedger::refusal(int32_t pid, const std::string& name, ProcessHandle* process) const {
    if (pid == myPid_) return "This is Kestrovane.";
    if (pid <= 1) return name + " is part of the system, so Kestrovane won't pause it.";
    // The right to signal a process (root has it for every one) does not make it the user's to pause.
    const auto owner = process ? process->ownerUid() : std::nullopt;
    if (!owner || !myUid_) return "Kestrovane can't tell whose process " + name + " is, so it won't pause it.";
    if (*owner != *myUid_) return name + " belongs to another user, so Kestrovane won't pause it.";
    return std::nullopt;
}

bool PauseLedger::stale(const PausedProcess& entry, ProcessHandle* process) const {
    if (!process) return true;  // no process has the pid
    const auto mark = process->startMark();
    if (entry.started && mark && *mark != *entry.started) return true;
    return process->stopped() == false;
}

PauseOutcome PauseLedger::pause(const std::vector<std::pair<int32_t, std::string>>& processes,
                                const std::string& owner, double seconds, Date now) {
    std::unique_lock held(lock_);
    refresh();
    std::vector<std::pair<std::size_t, std::string>> refused;  // input position, sentence
    std::vector<std::size_t> recorded;                         // input positions whose entries were added
    // Each recorded process, held from its first check to its signal.
    std::map<int32_t, std::unique_ptr<ProcessHandle>> handles;
    const Date until = now.adding(seconds);
    // A deadline that cannot be written down or ever come would leave the processes stopped for good.
    const bool endable = std::isfinite(until.secondsSince1970);
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const auto& [pid, name] = processes[i];
        if (handles.contains(pid)) continue;  // listed twice
        std::unique_ptr<ProcessHandle> process = mayTouch(pid) ? hold_(pid) : nullptr;
        const auto entry = std::find_if(entries_.begin(), entries_.end(),
                                        [pid = pid](const PausedProcess& p) { return p.pid == pid; });
        if (entry != entries_.end()) {
            if (!stale(*entry, process.get())) continue;
            forget(entry);
        }
        if (!endable) {
            refused.emplace_back(i, "A pause without an end would stop " + name + " for good, so Kestrovane didn't pause it.");
            continue;
        }
        if (auto why = refusal(pid, name, process.get())) {
            refused.emplace_back(i, std::move(*why));
            continue;
        }
        add(PausedProcess{pid, name, owner, process->startMark(), until});
        handles[pid] = std::move(process);
        recorded.push_back(i);
    }
    ++generation_;
    // Written ahead: a process is stopped only once the file says so.
    const bool saved = save(held, true);

    PauseOutcome outcome;
    bool changed = false;
    for (const std::size_t i : recorded) {
        const auto& [pid, name] = processes[i];
        const auto entry = std::find_if(entries_.begin(), entries_.end(), [&, pid = pid](const PausedProcess& p) {
            return p.pid == pid && p.owner == owner && p.until == until;
        });
        // Continued and forgotten while the file was written: it is not stopped now.
        if (entry == entries_.end()) continue;
        if (!saved) {
            refused.emplace_back(i, "Kestrovane couldn't save its list of paused processes, so it didn't pause " + name + ".");
        } else if (!handles[pid]->signal(ProcessSignal::stop)) {
            // Also when the process checked has ended: its pid may belong to another process by now.
            refused.emplace_back(i, "Kestrovane couldn't pause " + name + ".");
        } else {
            outcome.paused.push_back(pid);
            continue;
        }
        forget(entry);
        changed = true;
    }
    if (changed) {
        // Entries of processes that were never stopped; should this fail, continuing them later is harmless.
        ++generation_;
        save(held, false);
    }
    std::stable_sort(refused.begin(), refused.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [i, reason] : refused) outcome.refused.push_back({processes[i].first, std::move(reason)});
    return outcome;
}

void PauseLedger::proceed(const PausedProcess& entry) {
    if (!mayTouch(entry.pid)) return;
    const auto process = hold_(entry.pid);
    if (!process) return;  // no process has the pid now
    if (entry.started) {
        // Both start marks known and different: the pid now belongs to another process, which is left alone.
        const auto now = process->startMark();
        if (now && *now != *entry.started) return;
    }
    (void)process->signal(ProcessSignal::resume);
}

void PauseLedger::resume(const std::optional<std::string>& owner) {
    std::unique_lock held(lock_);
    refresh();
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        if (owner && entry->owner != *owner) {
            ++entry;
            continue;
        }
        proceed(*entry);
        const auto at = entry - entries_.begin();
        forget(entry);
        entry = entries_.begin() + at;
    }
    ++generation_;
    // The processes go on whatever becomes of the file: an entry it keeps is continued again later, harmlessly.
    save(held, false);
}

std::vector<PausedProcess> PauseLedger::resumeDue(Date now) {
    std::unique_lock held(lock_);
    refresh();
    std::vector<PausedProcess> due;
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        if (!(entry->until <= now)) {
            ++entry;
            continue;
        }
        proceed(*entry);
        due.push_back(*entry);
        const auto at = entry - entries_.begin();
        forget(entry);
        entry = entries_.begin() + at;
    }
    if (due.empty()) return due;
    ++generation_;
    save(held, false);
    return due;
}

bool PauseLedger::save(std::unique_lock<std::mutex>& held, bool wait) {
    if (!url_) return true;
    const uint64_t wanted = generation_;
    // One save works on the file at a time and always writes the newest state, so the file never ends with an
    // older state than one already written. A save under way takes every change made while it works.
    while (saving_) {
        if (!wait) return false;
        saved_.wait(held);
        if (written_ >= wanted) return true;
        if (failed_ >= wanted) return false;
    }
    if (written_ >= wanted) return true;
    saving_ = true;
    while (written_ < generation_) {
        const uint64_t generation = generation_;
        const std::vector<Edit> edits = pending_;
        held.unlock();
        auto stored = write(edits);
        held.lock();
        if (!stored) {
            failed_ = std::max(failed_, generation);
            break;
        }
        written_ = generation;
        // What the file took is done; the changes made meanwhile still stand over what it now holds.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(edits.size()));
        apply(pending_, *stored);
        entries_ = std::move(*stored);
    }
    saving_ = false;
    saved_.notify_all();
    return written_ >= wanted;
}

std::optional<std::vector<PausedProcess>> PauseLedger::write(const std::vector<Edit>& edits) const {
    std::optional<std::vector<PausedProcess>> stored;
    // Another program's ledger may have changed the file since this one last read it: its entries stay.
    const bool done = DocumentFile(*url_).update<std::vector<PausedProcess>>(
        decode, [&](std::optional<std::vector<PausedProcess>> onDisk) {
            std::vector<PausedProcess> entries = onDisk ? std::move(*onDisk) : std::vector<PausedProcess>{};
            std::erase_if(entries, [&](const PausedProcess& p) { return !mayTouch(p.pid); });
            apply(edits, entries);
            if (entries.empty()) {
                stored = std::move(entries);
                return DocumentFile::Change::remove();
            }
            auto text = json::storedLine(encode(entries));
            if (!text) return DocumentFile::Change::keep();
            stored = std::move(entries);
            return DocumentFile::Change::write(std::move(*text));
        });
    if (!done) return std::nullopt;
    return stored;
}

}  // namespace kestrovane

size_t std::hash<kestrovane::PausedProcess>::operator()(const kestrovane::PausedProcess& p) const noexcept {
    return kestrovane::hashFields(p.pid, p.name, p.owner, p.started, p.until.secondsSince1970);
}
