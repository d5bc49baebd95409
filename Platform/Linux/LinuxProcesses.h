#pragma once
#include "Platform/Linux/LinuxRoots.h"
#include "Platform/Processes.h"

namespace kestrovane {

class LinuxProcesses : public ProcessSource {
public:
    explicit LinuxProcesses(LinuxRoots roots) : roots_(std::move(roots)) {}

private:
    LinuxRoots roots_;
};

}  // namespace kestrovane
