#pragma once
// The active network path, interface counters, Wi-Fi quality and per-socket byte counters.
// Every reading is absent (or empty) where this OS has no equivalent.
#include <optional>

namespace kestrovane {

class NetworkSource {
public:
    virtual ~NetworkSource() = default;
};

}  // namespace kestrovane
