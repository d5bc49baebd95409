#pragma once
// What changed since the user last looked: owners that got busy or calmed down, a chip that got much warmer or
// cooler, and macOS starting or stopping to slow the chip, each worded and weighted.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Environment.h"
#include "Core/History/LookSnapshot.h"

namespace kestrovane {

// One worded change: `subject` (an owner's name, "Chip" or "macOS") followed by `text` reads as a sentence.
struct SinceChange {
    std::string subject;
    std::string text;
    double weight = 0;  // how much it matters; larger first

    bool operator==(const SinceChange&) const = default;
};

struct SinceDiff {
    // At most `limit` changes from `from` to `to`, most important first; equal weights keep the order owners
    // got busy, calmed down, chip, macOS. `ages` gives how long each owner's processes have run (seconds, by
    // history key; may be empty). CPU shares are of `logicalCores` cores (the caller's count of this Mac's).
    static std::vector<SinceChange> changes(const LookSnapshot& from, const LookSnapshot& to,
                                            const std::unordered_map<std::string, double>& ages, std::size_t limit,
                                            std::int64_t logicalCores, const MachineWords& words);
};

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::SinceChange> {
    std::size_t operator()(const kestrovane::SinceChange& c) const noexcept;
};
