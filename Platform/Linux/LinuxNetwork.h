#pragma once
#include "Platform/Linux/LinuxRoots.h"
#include "Platform/Network.h"

namespace kestrovane {

class LinuxNetwork : public NetworkSource {
public:
    explicit LinuxNetwork(LinuxRoots roots) : roots_(std::move(roots)) {}

private:
    LinuxRoots roots_;
};

}  // namespace kestrovane
