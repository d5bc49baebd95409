#include "Core/Rules/PauseLedger.h"

#include <algorithm>
#include <cmath>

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

PauseLedger::PauseLedger(std::optional<std::filesystem::path> url, SignalFunction signal,
                         StartTimeFunction startTime, OwnerFunction ownerOf, int32_t myPid,
                         std::optional<uint32_t> myUid)
    : url_(std::move(url)), signal_(std::move(signal)), startTime_(std::move(startTime)),
      ownerOf_(std::move(ownerOf)), myPid_(myPid), myUid_(myUid) {
    if (!url_) return;
    auto entries = DocumentFile(*url_).load<std::vector<PausedProcess>>(decode);
    if (!entries) return;
    // An entry for a pid the ledger must never signal (written by hand, or by a run that had this pid) is
    // dropped rather than carried on.
    std::erase_if(*entries, [&](const PausedProcess& p) { return !mayTouch(p.pid); });
    entries_ = std::move(*entries);
}

PauseLedger::PauseLedger(std::optional<std::filesystem::path> url, ProcessSource& processes)
    : PauseLedger(std::move(url), signalThrough(processes), startTimeThrough(processes), ownerThrough(processes),
                  processes.currentPid().value_or(0), processes.currentUid()) {}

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

std::optional<std::string> PauseLedger::refusal(int32_t pid, const std::string& name) const {
    if (pid == myPid_) return "This is Kestrovane.";
    if (pid <= 1) return name + " is part of the system, so Kestrovane won't pause it.";
    // The right to signal a process (root has it for every one) does not make it the user's to pause.
    const auto owner = ownerOf_ ? ownerOf_(pid) : std::nullopt;
    if (!owner || !myUid_) return "Kestrovane can't tell whose process " + name + " is, so it won't pause it.";
    if (*owner != *myUid_) return name + " belongs to another user, so Kestrovane won't pause it.";
    return std::nullopt;
}

PauseOutcome PauseLedger::pause(const std::vector<std::pair<int32_t, std::string>>& processes,
                                const std::string& owner, double seconds, Date now) {
    std::unique_lock held(lock_);
    std::vector<std::pair<std::size_t, std::string>> refused;  // input position, sentence
    std::vector<std::size_t> recorded;                         // input positions whose entries were added
    const Date until = now.adding(seconds);
    // A deadline that cannot be written down or ever come would leave the processes stopped for good.
    const bool endable = std::isfinite(until.secondsSince1970);
    const auto holds = [&](int32_t pid) {
        return std::any_of(entries_.begin(), entries_.end(), [pid](const PausedProcess& p) { return p.pid == pid; });
    };
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const auto& [pid, name] = processes[i];
        if (holds(pid)) continue;
        if (!endable) {
            refused.emplace_back(i, "A pause without an end would stop " + name + " for good, so Kestrovane didn't pause it.");
            continue;
        }
        if (auto why = refusal(pid, name)) {
            refused.emplace_back(i, std::move(*why));
            continue;
        }
        entries_.push_back(PausedProcess{pid, name, owner, startTime_(pid), until});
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
        } else if (signal_(pid, ProcessSignal::stop) != 0) {
            refused.emplace_back(i, "Kestrovane couldn't pause " + name + ".");
        } else {
            outcome.paused.push_back(pid);
            continue;
        }
        entries_.erase(entry);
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
    if (entry.started) {
        // Both start marks known and different: the pid now belongs to another process, which is left alone.
        const auto now = startTime_(entry.pid);
        if (now && *now != *entry.started) return;
    }
    (void)signal_(entry.pid, ProcessSignal::resume);
}

void PauseLedger::resume(const std::optional<std::string>& owner) {
    std::unique_lock held(lock_);
    std::vector<PausedProcess> rest;
    for (const PausedProcess& p : entries_) {
        if (!owner || p.owner == *owner)
            proceed(p);
        else
            rest.push_back(p);
    }
    entries_ = std::move(rest);
    ++generation_;
    // The processes go on whatever becomes of the file: an entry it keeps is continued again later, harmlessly.
    save(held, false);
}

std::vector<PausedProcess> PauseLedger::resumeDue(Date now) {
    std::unique_lock held(lock_);
    std::vector<PausedProcess> due, rest;
    for (const PausedProcess& p : entries_) (p.until <= now ? due : rest).push_back(p);
    if (due.empty()) return due;
    for (const PausedProcess& p : due) proceed(p);
    entries_ = std::move(rest);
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
        const std::vector<PausedProcess> copy = entries_;
        held.unlock();
        const bool ok = write(copy);
        held.lock();
        if (!ok) {
            failed_ = std::max(failed_, generation);
            break;
        }
        written_ = generation;
    }
    saving_ = false;
    saved_.notify_all();
    return written_ >= wanted;
}

bool PauseLedger::write(const std::vector<PausedProcess>& entries) const {
    DocumentFile::Change change = DocumentFile::Change::remove();
    if (!entries.empty()) {
        auto text = json::storedLine(encode(entries));
        if (!text) return false;
        change = DocumentFile::Change::write(std::move(*text));
    }
    // Rewritten (or removed) whatever the file held; one that did not decode is set aside first.
    return DocumentFile(*url_).update<std::vector<PausedProcess>>(
        decode, [&](std::optional<std::vector<PausedProcess>>) { return change; });
}

}  // namespace kestrovane

size_t std::hash<kestrovane::PausedProcess>::operator()(const kestrovane::PausedProcess& p) const noexcept {
    return kestrovane::hashFields(p.pid, p.name, p.owner, p.started, p.until.secondsSince1970);
}
