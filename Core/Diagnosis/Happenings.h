#pragma once
// The what-changed feed: events between two consecutive passes (apps opened and quit, bursts of processes,
// owners that got busy or left their usual range, newly noticed problems), and the feed they are folded into,
// newest first, with repeats inside a short window merged into one entry with a count. Pure functions: the
// application keeps the previous snapshot and the feed itself.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/Attribution/Owner.h"
#include "Core/Diagnosis/HappeningInput.h"
#include "Core/Support/Date.h"

namespace kestrovane {

struct Happening {
    enum class Kind { opened, closed, spawned, exited, busy, aboveUsual, backToUsual, noticed };

    // The raw value of a kind: its case name.
    static std::string rawValue(Kind kind);
    // The kind whose raw value is exactly `raw`; absent for any other text.
    static std::optional<Kind> kindFromRawValue(std::string_view raw);
    // The order of kinds in a derived list.
    static int rank(Kind kind);

    Kind kind = Kind::opened;
    std::string subject;                // an owner's name, a process name or a diagnosis title
    std::string key;                    // what repeats share: owner id, "name@owner id" or diagnosis id
    std::optional<std::string> ownerID;
    std::optional<OwnerKind> ownerKind;
    int64_t count = 1;
    std::string detail;
    Date start;                         // first seen
    Date at;                            // last seen

    Happening() = default;
    Happening(Kind kind, std::string subject, std::string key, std::optional<std::string> ownerID,
              std::optional<OwnerKind> ownerKind, int64_t count, std::string detail, Date at)
        : kind(kind), subject(std::move(subject)), key(std::move(key)), ownerID(std::move(ownerID)),
          ownerKind(ownerKind), count(count), detail(std::move(detail)), start(at), at(at) {}

    // kind|key|start, the start in seconds since 1970 as the shortest decimal that reads back, so a merged entry
    // keeps its id while `at` moves.
    std::string id() const;
    std::string verb() const;
    // "subject verb · detail", leaving out an empty subject or verb.
    std::string text() const;

    bool operator==(const Happening&) const = default;
};

namespace Happenings {

inline constexpr double busyCores = 0.5;
inline constexpr double mergeWindow = 30;
inline constexpr int64_t capacity = 50;

// The events between the previous snapshot and the current one, by kind rank, then subject. Empty without a
// previous snapshot.
std::vector<Happening> derive(const std::optional<HappeningInput>& previous, const HappeningInput& current);
// The feed with the new events folded in, newest first, at most `capacity` long (none for a capacity below 1).
std::vector<Happening> merge(std::vector<Happening> feed, const std::vector<Happening>& events, double window,
                             int64_t capacity);
// Seconds as "42 s", "5 min", "2 h" or "3 days", whole parts only.
std::string duration(double seconds);

}  // namespace Happenings
}  // namespace kestrovane

template <>
struct std::hash<kestrovane::Happening> {
    std::size_t operator()(const kestrovane::Happening& h) const noexcept;
};
