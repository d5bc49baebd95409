#pragma once
// The process table, per-process kernel counters and details, coalitions.
#include <optional>

namespace kestrovane {

class ProcessSource {
public:
    virtual ~ProcessSource() = default;
};

}  // namespace kestrovane
