#pragma once
#include "Platform/Linux/LinuxRoots.h"
#include "Platform/Machine.h"

namespace kestrovane {

class LinuxMachine : public MachineSource {
public:
    explicit LinuxMachine(LinuxRoots roots) : roots_(std::move(roots)) {}

private:
    LinuxRoots roots_;
};

}  // namespace kestrovane
