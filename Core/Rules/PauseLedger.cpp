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
    return [&processes](int32_t pid, int32_t number) -> int32_t {
        // The stored numbers are macOS's; each OS numbers the two signals its own way, so they go by name.
        std::optional<ProcessSignal> which;
        if (number == stopSignal) which = ProcessSignal::stop;
        if (number == continueSignal) which = ProcessSignal::resume;
        if (!which) return -1;
        return processes.signal(pid, *which) ? 0 : -1;
    };
}

PauseLedger::StartTimeFunction PauseLedger::startTimeThrough(ProcessSource& processes) {
    return [&processes](int32_t pid) { return processes.startMark(pid); };
}

PauseLedger::PauseLedger(std::optional<std::filesystem::path> url, SignalFunction signal,
                         StartTimeFunction startTime, int32_t myPid)
    : url_(std::move(url)), signal_(std::move(signal)), startTime_(std::move(startTime)), myPid_(myPid) {
    if (!url_) return;
    auto entries = DocumentFile(*url_).load<std::vector<PausedProcess>>(decode);
    if (!entries) return;
    // An entry for a pid the ledger must never signal (written by hand, or by a run that had this pid) is
    // dropped rather than carried on.
    std::erase_if(*entries, [&](const PausedProcess& p) { return !mayTouch(p.pid); });
    entries_ = std::move(*entries);
}

PauseLedger::PauseLedger(std::optional<std::filesystem::path> url, ProcessSource& processes)
    : PauseLedger(std::move(url), signalThrough(processes), startTimeThrough(processes),
                  processes.currentPid().value_or(0)) {}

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

std::vector<int32_t> PauseLedger::pause(const std::vector<std::pair<int32_t, std::string>>& processes,
                                        const std::string& owner, double seconds, Date now) {
    std::lock_guard g(lock_);
    std::vector<int32_t> stopped;
    const Date until = now.adding(seconds);
    // A deadline that cannot be written down or ever come would leave the processes stopped for good.
    const bool endable = std::isfinite(until.secondsSince1970);
    for (const auto& [pid, name] : processes) {
        if (!endable || !mayTouch(pid)) continue;
        const bool held = std::any_of(entries_.begin(), entries_.end(),
                                      [pid = pid](const PausedProcess& p) { return p.pid == pid; });
        if (held) continue;
        if (signal_(pid, stopSignal) != 0) continue;
        entries_.push_back(PausedProcess{pid, name, owner, startTime_(pid), until});
        stopped.push_back(pid);
    }
    save();
    return stopped;
}

void PauseLedger::proceed(const PausedProcess& entry) {
    if (!mayTouch(entry.pid)) return;
    if (entry.started) {
        // Both start marks known and different: the pid now belongs to another process, which is left alone.
        const auto now = startTime_(entry.pid);
        if (now && *now != *entry.started) return;
    }
    (void)signal_(entry.pid, continueSignal);
}

void PauseLedger::resume(const std::optional<std::string>& owner) {
    std::lock_guard g(lock_);
    std::vector<PausedProcess> rest;
    for (const PausedProcess& p : entries_) {
        if (!owner || p.owner == *owner)
            proceed(p);
        else
            rest.push_back(p);
    }
    entries_ = std::move(rest);
    save();
}

std::vector<PausedProcess> PauseLedger::resumeDue(Date now) {
    std::lock_guard g(lock_);
    std::vector<PausedProcess> due, rest;
    for (const PausedProcess& p : entries_) (p.until <= now ? due : rest).push_back(p);
    if (due.empty()) return due;
    for (const PausedProcess& p : due) proceed(p);
    entries_ = std::move(rest);
    save();
    return due;
}

void PauseLedger::save() {
    if (!url_) return;
    const DocumentFile::Change change =
        entries_.empty() ? DocumentFile::Change::remove() : DocumentFile::Change::write(encode(entries_));
    // Rewritten (or removed) whatever the file held; one that did not decode is set aside first.
    DocumentFile(*url_).update<std::vector<PausedProcess>>(decode, [&](std::optional<std::vector<PausedProcess>>) {
        return change;
    });
}

}  // namespace kestrovane

size_t std::hash<kestrovane::PausedProcess>::operator()(const kestrovane::PausedProcess& p) const noexcept {
    return kestrovane::hashFields(p.pid, p.name, p.owner, p.started, p.until.secondsSince1970);
}
