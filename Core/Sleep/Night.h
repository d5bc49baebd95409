#pragma once
// One night read from the power-management log: when the Mac went to sleep and fully woke, its dark wakes, its
// battery readings and who woke it or kept it awake; and the battery figures worked out from them.
// The JSON form here is a stored format: the night store's file is made of it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/Support/Date.h"
#include "Core/Support/JsonForms.h"

namespace kestrovane {

// Who woke the Mac or kept it awake during one night.
struct SleepCulprit {
    enum class Kind { scheduled, network, assertion, other };

    std::string name;                   // unique within a night's list
    Kind kind = Kind::other;
    std::optional<std::string> detail;  // of its first wake; for an assertion holder, its first assertion's name
    int64_t wakes = 0;                  // dark wakes it caused (0 when it only kept the Mac awake)
    double awakeSeconds = 0;            // the length of the union of its spans

    // The kind's case name, ":", the name ("network:Wi-Fi or Bluetooth").
    std::string id() const;

    bool operator==(const SleepCulprit&) const = default;

    json::Stored toJSON() const;
    // Absent when a required key is missing, a value has the wrong type or the kind is not a case name.
    static std::optional<SleepCulprit> fromJSON(const json::Stored& object);
};

// The case names, which are also the stored texts of the kinds.
inline constexpr std::array<std::pair<SleepCulprit::Kind, std::string_view>, 4> sleepCulpritKindNames{{
    {SleepCulprit::Kind::scheduled, "scheduled"},
    {SleepCulprit::Kind::network, "network"},
    {SleepCulprit::Kind::assertion, "assertion"},
    {SleepCulprit::Kind::other, "other"},
}};
std::string rawValue(SleepCulprit::Kind kind);
std::optional<SleepCulprit::Kind> sleepCulpritKindFromRawValue(std::string_view raw);

struct Night {
    // One dark wake: the Mac woke without turning the screen on.
    struct Wake {
        Date at;
        double seconds = 0;  // how long it stayed awake, never negative; 0 when the log gave no duration
        std::string culprit;
        SleepCulprit::Kind kind = SleepCulprit::Kind::other;
        std::optional<std::string> detail;

        Date end() const { return at.adding(seconds); }

        bool operator==(const Wake&) const = default;
        json::Stored toJSON() const;
        static std::optional<Wake> fromJSON(const json::Stored& object);
    };

    // One battery reading.
    struct Charge {
        Date at;
        int64_t percent = 0;
        std::optional<bool> onAC;  // absent when the line did not say

        Charge() = default;
        Charge(Date at, int64_t percent, std::optional<bool> onAC) : at(at), percent(percent), onAC(onAC) {}

        bool operator==(const Charge&) const = default;
        json::Stored toJSON() const;
        static std::optional<Charge> fromJSON(const json::Stored& object);
    };

    Date start;               // the line that put the Mac to sleep
    Date end;                 // the full wake that ended it; equals start while the night is open
    bool onBattery = false;   // once any line said battery, never false again
    std::vector<Charge> charges;
    std::vector<Wake> wakes;
    std::vector<SleepCulprit> culprits;  // ranked

    double hours() const;
    // The wakes' seconds added up; time only assertion holders kept the Mac awake is not in it.
    double awakeSeconds() const;
    // Percentage points lost while on battery; absent when that cannot be told.
    std::optional<int64_t> drop() const;
    // Hours spent on battery.
    double batteryHours() const;
    std::optional<double> dropPerHour() const;
    // On battery for part of the night and on mains power for another part.
    bool partlyOnBattery() const;
    // When a partly-on-battery night was unplugged.
    std::optional<Date> unpluggedAt() const;
    // Known to have slept on mains power throughout: never on battery, and a reading says mains power. A night
    // whose lines never told the power source (a log without battery figures) is not known to be on power.
    bool onPowerKnown() const;

    bool operator==(const Night&) const = default;

    json::Stored toJSON() const;
    static std::optional<Night> fromJSON(const json::Stored& object);
};

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::SleepCulprit> {
    size_t operator()(const kestrovane::SleepCulprit& c) const noexcept;
};
template <>
struct std::hash<kestrovane::Night::Wake> {
    size_t operator()(const kestrovane::Night::Wake& w) const noexcept;
};
template <>
struct std::hash<kestrovane::Night::Charge> {
    size_t operator()(const kestrovane::Night::Charge& c) const noexcept;
};
template <>
struct std::hash<kestrovane::Night> {
    size_t operator()(const kestrovane::Night& n) const noexcept;
};
