#pragma once
// Each culprit of a night in plain words: what the process or cause is, and what it did tonight.
#include <optional>
#include <string>
#include <unordered_map>

#include "Core/Sleep/Night.h"
#include "Core/Sleep/SleepLog.h"

namespace kestrovane {

struct SleepGlossary {
    struct Entry {
        std::string title;  // plain-language name
        std::string what;   // one or two sentences on what it is
        bool operator==(const Entry&) const = default;
    };

    // The causes and macOS processes that usually wake a Mac or hold it awake, by exact culprit name.
    static const std::unordered_map<std::string, Entry>& entries();

    // The table's row; else an encyclopedia entry that describes the program on its own; else the name itself,
    // said to be a built-in part of macOS or not.
    static Entry entry(const std::string& name, const SleepLog::SystemExecutables& system);
    // What a wake or an assertion was for, read from its detail; absent when nothing known matches.
    static std::optional<std::string> purpose(const std::optional<std::string>& detail);
    // One sentence on what the culprit did in the night.
    static std::string didTonight(const SleepCulprit& culprit, const SleepLog::SystemExecutables& system);
};

}  // namespace kestrovane
