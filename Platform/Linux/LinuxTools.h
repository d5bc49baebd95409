#pragma once
#include "Platform/Linux/LinuxRoots.h"
#include "Platform/Tools.h"

namespace kestrovane {

class LinuxTools : public Tools {
public:
    explicit LinuxTools(LinuxRoots roots) : roots_(std::move(roots)) {}

private:
    LinuxRoots roots_;
};

}  // namespace kestrovane
