#pragma once
// The user's automation rules, the log of what rules did, and the suggestions the user turned down, kept in one
// JSON file at a location the caller chooses. Every change is written at once; the book never reports an error.
//
// The file: one compact object {"rules":[...],"log":[...],"declined":[...]}, event dates in seconds since 1970.
// "declined" may be missing when read. A file that does not decode in full loads as an empty book and is set
// aside as "<file>.unreadable" before the first change writes the book in its place, so one rule of a kind
// this version does not know never costs the user every other rule.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Core/Rules/Rule.h"

namespace kestrovane {

class RuleBook {
public:
    // Events kept in the log after a record.
    static constexpr std::size_t logLimit = 200;

    // What the file holds.
    struct File {
        std::vector<Rule> rules;
        std::vector<RuleEvent> log;
        std::optional<std::set<std::string>> declined;

        bool operator==(const File&) const = default;

        json::Stored toJSON() const;
        // Absent when "rules" or "log" is missing or any rule, event or declined id does not decode.
        static std::optional<File> fromJSON(const json::Stored& document);
    };

    // Loads the file when a location is given; without one the book lives in memory only and never writes.
    explicit RuleBook(std::optional<std::filesystem::path> url);
    RuleBook(const RuleBook&) = delete;
    RuleBook& operator=(const RuleBook&) = delete;

    // Copies of the current state.
    std::vector<Rule> rules() const;
    std::vector<RuleEvent> log() const;
    std::set<std::string> declined() const;

    // The first rule with this id.
    std::optional<Rule> rule(const std::string& id) const;
    // Replaces the rule with the same id in place, or appends it; the id is no longer declined.
    void set(const Rule& rule);
    // Removes every rule with this id.
    void remove(const std::string& id);
    void decline(const std::string& id);
    // Appends the event and keeps the newest 200. Saved minutes that are not a finite number are left out of the
    // event; an event whose date is not finite is not recorded.
    void record(const RuleEvent& event);
    // Minutes saved by the events dated at or after `since`.
    double saved(Date since) const;

private:
    void save();

    std::optional<std::filesystem::path> url_;
    mutable std::mutex lock_;
    // Held across a whole save, taken before `lock_`: saves write in the order they copied the state, so the
    // file never ends with an older copy than one already written.
    std::mutex saveLock_;
    std::vector<Rule> rules_;
    std::vector<RuleEvent> log_;
    std::set<std::string> declined_;
};

}  // namespace kestrovane
