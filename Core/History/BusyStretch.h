#pragma once
// A period in which the Mac stayed busy: from the first to the last busy history record, with the owner that did
// most of the work and all of the period folded into one record. Baselines::stretches (Baselines.h) cuts them.
#include <functional>
#include <optional>

#include "Core/History/Bucket.h"

namespace kestrovane {

struct BusyStretch {
    Date start;                        // start of the first record
    Date end;                          // start of the last record + 600 s
    std::optional<OwnerShare> leader;  // the owner with the most core-seconds, with its mean cores over the stretch
    Bucket summary;                    // the stretch's records merged into one

    Date id() const { return start; }
    double duration() const { return end.since(start); }

    bool operator==(const BusyStretch&) const = default;
};

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::BusyStretch> {
    std::size_t operator()(const kestrovane::BusyStretch& s) const noexcept;
};
