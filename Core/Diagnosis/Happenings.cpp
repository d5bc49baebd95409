/*
 * Turns two successive snapshots into events and folds those into a running feed. derive compares
 * the snapshots in separate passes over owners, processes and diagnoses, then sorts what it found.
 * merge takes such events one at a time and either joins each to a recent feed entry of the same
 * kind and key or puts it in front. No state is held between calls, so the caller keeps the
 * previous snapshot and the feed. The keys derive chooses are what merge matches on, so changing
 * their form stops new events from joining older entries.
 */
#include "Core/Diagnosis/Happenings.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "Core/Text/Fmt.h"
#include "Core/Support/Checked.h"
#include "Core/Support/Hashing.h"

namespace kestrovane {

namespace {

// These names go into id() and the hash, so renaming one changes the identity of its events. A
// kind left out here would get an empty raw value.
constexpr std::array<std::pair<Happening::Kind, std::string_view>, 8> happeningKindNames{{
    {Happening::Kind::opened, "opened"},
    {Happening::Kind::closed, "closed"},
    {Happening::Kind::spawned, "spawned"},
    {Happening::Kind::exited, "exited"},
    {Happening::Kind::busy, "busy"},
    {Happening::Kind::aboveUsual, "aboveUsual"},
    {Happening::Kind::backToUsual, "backToUsual"},
    {Happening::Kind::noticed, "noticed"},
}};

// Owners of these kinds face stricter limits in derive: 0.5 cores to be reported as opened, no
// closed events, and three processes instead of two for a spawned or exited event.
bool systemLike(OwnerKind kind) {
    return kind == OwnerKind::system || kind == OwnerKind::kernel || kind == OwnerKind::other;
}

// Shares of the whole Mac of the snapshot's logical cores.
std::string percent(double cores, int64_t n) { return Fmt::cpuPercent(cores, n); }

std::string count(int64_t n) { return fmt::format("{}", n); }

// Well above the usual band: at least 1.5 times its top, or 0.3 cores when the band is near zero.
bool aboveUsual(const HappeningInput::Owner& owner) {
    // Without a usual there is nothing to be above. The 0.1 floor mutes tiny loads: with hi at
    // 0.05, 0.09 cores is 1.8 times the top but still does not count.
    if (!owner.usual || owner.cores < 0.1) return false;
    const double hi = owner.usual->hi;
    // The ratio is used only from 0.05 up, which also keeps a zero top out of the division. With
    // hi at 0.5, 0.75 cores counts and 0.7 does not.
    if (hi >= 0.05) return owner.cores / hi >= 1.5;
    return owner.cores >= 0.3;
}

std::string kindWord(OwnerKind kind, const MachineWords& words) {
    switch (kind) {
        case OwnerKind::app: return "app";
        case OwnerKind::simulator: return "simulator";
        case OwnerKind::command: return "terminal command";
        case OwnerKind::agent: return "agent session";
        case OwnerKind::system:
        case OwnerKind::kernel: return words.systemName;
        case OwnerKind::other: return "background process";
    }
    return "background process";
}

struct Tally {
    std::string name;
    std::string ownerID;
    int64_t number = 0;
};

}  // namespace

std::string Happening::rawValue(Kind kind) {
    for (const auto& [k, name] : happeningKindNames) {
        if (k == kind) return std::string(name);
    }
    return {};
}

std::optional<Happening::Kind> Happening::kindFromRawValue(std::string_view raw) {
    for (const auto& [k, name] : happeningKindNames) {
        if (name == raw) return k;
    }
    return std::nullopt;
}

// Orders events within one batch, lowest first. Since merge puts each event in front in turn, the
// highest rank ends up on top of the feed.
int Happening::rank(Kind kind) {
    switch (kind) {
        case Kind::opened:
        case Kind::spawned: return 0;
        case Kind::closed:
        case Kind::exited: return 1;
        case Kind::busy:
        case Kind::aboveUsual:
        case Kind::backToUsual: return 2;
        case Kind::noticed: return 3;
    }
    return 3;
}

// Built from start rather than at: merge moves at forward but leaves start alone, so an entry
// keeps its id while it grows.
std::string Happening::id() const {
    // fmt's shortest form reads back to the same double; a whole number still gets one digit after the point.
    std::string seconds = fmt::format("{}", start.secondsSince1970);
    if (seconds.find_first_not_of("-0123456789") == std::string::npos) seconds += ".0";
    return rawValue(kind) + "|" + key + "|" + seconds;
}

// An absent ownerKind equals neither app nor simulator, so it gets the general wording. The empty
// verb for noticed makes text() show the bare title before the detail.
std::string Happening::verb() const {
    switch (kind) {
        case Kind::opened:
            if (ownerKind == OwnerKind::app) return "opened";
            if (ownerKind == OwnerKind::simulator) return "booted";
            return "started";
        case Kind::closed:
            if (ownerKind == OwnerKind::app) return "quit";
            if (ownerKind == OwnerKind::simulator) return "shut down";
            return "exited";
        case Kind::spawned: return count == 1 ? "started a process" : "started " + fmt::format("{}", count) + " processes";
        case Kind::exited: return count == 1 ? "exited" : "exited, " + fmt::format("{}", count) + " processes";
        case Kind::busy: return "got busy";
        case Kind::aboveUsual: return "went above its usual";
        case Kind::backToUsual: return "is back to its usual";
        case Kind::noticed: return "";
    }
    return "";
}

std::string Happening::text() const {
    std::string head = subject;
    const std::string v = verb();
    if (!v.empty()) head += head.empty() ? v : " " + v;
    return head + " · " + detail;
}

namespace Happenings {

std::string duration(double seconds) {
    const auto whole = [](double x) { return fmt::format("{}", saturatingInt<int64_t>(x)); };
    // Each limit belongs to the larger unit: 60 gives "1 min" and 3600 gives "1 h".
    if (seconds < 60) return whole(seconds) + " s";
    if (seconds < 3600) return whole(seconds / 60) + " min";
    if (seconds < 86400) return whole(seconds / 3600) + " h";
    return whole(seconds / 86400) + " days";
}

std::vector<Happening> derive(const std::optional<HappeningInput>& previous, const HappeningInput& current) {
    // With no earlier snapshot, everything already running would look newly opened.
    if (!previous) return {};
    const HappeningInput& p = *previous;
    const HappeningInput& c = current;
    const Date at = c.at;
    std::vector<Happening> events;

    for (const auto& [id, owner] : c.owners) {
        if (p.owners.contains(id)) continue;
        // An app counts whatever its load. A terminal command with one process at 0.02 cores is
        // skipped, while two processes are enough. For system-like owners the 0.5 cores are needed
        // on top, so five processes at 0.3 cores in total stay unreported.
        bool counts = owner.kind == OwnerKind::app;
        if (!counts) {
            counts = owner.kind == OwnerKind::simulator || owner.cores >= 0.05 || owner.processCount >= 2;
            if (systemLike(owner.kind)) counts = counts && owner.cores >= 0.5;
        }
        if (!counts) continue;
        const std::string detail =
            owner.processCount == 1 ? "1 process" : count(owner.processCount) + " processes";
        events.emplace_back(Happening::Kind::opened, owner.name, owner.id, owner.id, owner.kind, 1, detail, at);
    }

    for (const auto& [id, owner] : p.owners) {
        // The age comes from the previous snapshot, the last one that saw the owner. Writing the
        // test as a negated >= also skips an age that is not a number.
        if (c.owners.contains(id) || systemLike(owner.kind) || !(owner.ageSeconds >= 10)) continue;
        events.emplace_back(Happening::Kind::closed, owner.name, owner.id, std::nullopt, owner.kind, 1,
                            "after " + duration(owner.ageSeconds), at);
    }

    // Grouping by name and owner turns ten equal processes of one owner into one event with a
    // count of 10. The same string becomes the event's key, so later batches can join it in merge.
    std::map<std::string, Tally> spawned;
    std::map<std::string, Tally> exited;
    const auto add = [](std::map<std::string, Tally>& tally, const HappeningInput::Process& process) {
        Tally& entry = tally[process.name + "@" + process.ownerID];
        entry.name = process.name;
        entry.ownerID = process.ownerID;
        entry.number += 1;
    };
    for (const auto& [pid, process] : c.processes) {
        // The owner must have been there before. The processes of one that has just appeared are
        // left to the opened pass, just as those of a vanished owner are left to the closed pass.
        if (process.isNew && p.owners.contains(process.ownerID)) add(spawned, process);
    }
    for (const auto& [pid, process] : p.processes) {
        if (!c.processes.contains(pid) && c.owners.contains(process.ownerID) && process.ageSeconds >= 10) {
            add(exited, process);
        }
    }
    for (const auto& [kind, tally] : {std::pair{Happening::Kind::spawned, &spawned},
                                      std::pair{Happening::Kind::exited, &exited}}) {
        for (const auto& [key, entry] : *tally) {
            auto found = c.owners.find(entry.ownerID);
            // Exited entries have already passed this test, but spawned ones were checked only
            // against the previous owners.
            if (found == c.owners.end()) continue;
            const HappeningInput::Owner& owner = found->second;
            if (entry.number < (systemLike(owner.kind) ? 3 : 2)) continue;
            // A process named like its owner would read "x in x", so the kind of owner is given
            // instead.
            const std::string detail = entry.name == owner.name ? kindWord(owner.kind, c.words) : "in " + owner.name;
            events.emplace_back(kind, entry.name, key, owner.id, owner.kind, entry.number, detail, at);
        }
    }

    for (const auto& [id, owner] : c.owners) {
        auto before = p.owners.find(id);
        if (before == p.owners.end()) continue;
        const double now = owner.cores;
        const double then = before->second.cores;
        // Each snapshot is judged against its own usual, since the band may differ between the
        // two. At most one event per owner comes out of the chain below, and a change against the
        // usual takes precedence over busy.
        const bool aboveNow = aboveUsual(owner);
        const bool aboveBefore = aboveUsual(before->second);
        std::optional<std::pair<Happening::Kind, std::string>> event;
        // aboveNow implies that a usual is present, which the dereference below relies on.
        if (aboveNow && !aboveBefore) {
            event = {Happening::Kind::aboveUsual,
                     percent(now, c.logicalCores) + " CPU, usually up to " + percent(owner.usual->hi, c.logicalCores)};
        } else if (aboveBefore && !aboveNow &&
                   (!owner.usual || (owner.usual->hi >= 0.05 && now <= owner.usual->hi) ||
                    (owner.usual->hi < 0.05 && now < 0.15))) {
            // Falling below the 1.5 factor is not enough; the load must be back inside the band.
            // With hi at 0.5, a drop from 0.8 to 0.4 cores is reported, a drop to 0.6 is not. For
            // a top under 0.05 the limit is 0.15 cores.
            event = {Happening::Kind::backToUsual, percent(now, c.logicalCores) + " CPU"};
        } else if (now >= busyCores && then < 0.3) {
            // Needs a jump between two snapshots: an owner already at 0.3 cores or more in the
            // previous one is not reported.
            event = {Happening::Kind::busy, percent(now, c.logicalCores) + " CPU"};
        }
        if (event) events.emplace_back(event->first, owner.name, owner.id, owner.id, owner.kind, 1, event->second, at);
    }

    // Only an id that was absent before makes an event, so a lasting problem is not repeated, and
    // one that goes away is not announced.
    for (const auto& [id, title] : c.diagnoses) {
        if (p.diagnoses.contains(id)) continue;
        auto detail = c.diagnosisDetails.find(id);
        events.emplace_back(Happening::Kind::noticed, title, id, std::nullopt, std::nullopt, 1,
                            detail != c.diagnosisDetails.end() ? detail->second : "Worth a look on the Overview", at);
    }

    std::stable_sort(events.begin(), events.end(), [](const Happening& a, const Happening& b) {
        const int ra = Happening::rank(a.kind);
        const int rb = Happening::rank(b.kind);
        if (ra != rb) return ra < rb;
        return a.subject < b.subject;
    });
    return events;
}

std::vector<Happening> merge(std::vector<Happening> feed, const std::vector<Happening>& events, double window,
                             int64_t capacity) {
    for (const Happening& event : events) {
        // The rise must still be in the feed. If the capacity has cut it off, the return is
        // dropped as well.
        if (event.kind == Happening::Kind::backToUsual) {
            auto partner = std::find_if(feed.begin(), feed.end(), [&](const Happening& entry) {
                return entry.kind == Happening::Kind::aboveUsual && entry.key == event.key;
            });
            // Back to usual only means something once the rise has been on show for a while.
            if (partner == feed.end() || event.at.since(partner->at) <= window) continue;
        }
        auto same = std::find_if(feed.begin(), feed.end(), [&](const Happening& entry) {
            return entry.kind == event.kind && entry.key == event.key;
        });
        // The window runs from the entry's latest event, not its start. With a window of 60,
        // events 40 seconds apart keep extending one entry, and counts of 3 and 4 become 7.
        if (same != feed.end() && event.at.since(same->at) <= window) {
            // Copied out first because erase invalidates the iterator. Erasing and reinserting
            // moves the entry to the front.
            Happening merged = *same;
            feed.erase(same);
            merged.count += event.count;
            merged.detail = event.detail;
            merged.at = event.at;
            feed.insert(feed.begin(), std::move(merged));
        } else {
            feed.insert(feed.begin(), event);
        }
    }
    // The capacity comes from the caller: a negative one keeps nothing, a huge one keeps everything, and
    // neither reaches a resize as a wrapped size.
    const int64_t keep = std::max<int64_t>(capacity, 0);
    // New and refreshed entries go to the front, so cutting the tail drops those that have gone
    // longest without an update.
    if (static_cast<uint64_t>(keep) < feed.size()) feed.resize(static_cast<std::size_t>(keep));
    return feed;
}

}  // namespace Happenings
}  // namespace kestrovane

// The leading 1 for a present owner id or kind keeps it apart from an absent one, which adds 0.
// Count, detail and at take part, so an entry's hash changes when merge extends it, although its
// id() does not.
std::size_t std::hash<kestrovane::Happening>::operator()(const kestrovane::Happening& h) const noexcept {
    using kestrovane::Happening;
    std::size_t seed = kestrovane::hashFields(Happening::rawValue(h.kind), h.subject, h.key);
    kestrovane::hashCombine(seed, h.ownerID ? kestrovane::hashFields(1, *h.ownerID) : 0);
    kestrovane::hashCombine(seed, h.ownerKind ? kestrovane::hashFields(1, kestrovane::rawValue(*h.ownerKind)) : 0);
    kestrovane::hashCombine(seed, kestrovane::hashFields(h.count, h.detail, h.start.secondsSince1970,
                                                         h.at.secondsSince1970));
    return seed;
}
