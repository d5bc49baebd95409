#pragma once
// One speed test rated for six everyday uses of a connection: streaming, video calls, gaming, downloads,
// uploads and backups, browsing. Each rating has a label, a sentence on what to expect and a tone.
#include <string>
#include <vector>

#include "Platform/Environment.h"
#include "Core/Network/SpeedVerdict.h"

namespace kestrovane {

struct SpeedUse {
    enum class Kind { streaming, calls, gaming, downloads, uploads, browsing };

    Kind kind = Kind::streaming;
    std::string title;
    std::string detail;
    std::string label;
    SpeedVerdict::Tone tone = SpeedVerdict::Tone::good;

    bool operator==(const SpeedUse&) const = default;
    Kind id() const { return kind; }

    // The six ratings, in the order of Kind.
    static std::vector<SpeedUse> of(const SpeedTestResult& result, const MachineWords& words);
};

}  // namespace kestrovane
