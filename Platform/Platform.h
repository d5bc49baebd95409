#pragma once
// The platform layer: everything the system asks of the operating system, by area.
// System code never opens /proc, /sys or /dev or calls an OS-specific API; it asks one of these interfaces.
// An area's default answers are "absent", so an OS without an equivalent simply does not override them.
#include <memory>

#include "Platform/Clock.h"
#include "Platform/CodeSigning.h"
#include "Platform/Environment.h"
#include "Platform/Machine.h"
#include "Platform/Network.h"
#include "Platform/PowerLog.h"
#include "Platform/Processes.h"
#include "Platform/Sensors.h"
#include "Platform/Tools.h"

namespace kestrovane {

class Platform {
public:
    virtual ~Platform() = default;
    virtual Clock& clock() = 0;
    virtual Environment& environment() = 0;
    virtual ProcessSource& processes() = 0;
    virtual Tools& tools() = 0;
    virtual MachineSource& machine() = 0;
    virtual SensorSource& sensors() = 0;
    virtual NetworkSource& network() = 0;
    virtual CodeSigning& codeSigning() = 0;
    // The power-management log where this OS keeps it in records of its own; none by default.
    virtual PowerLogSource& powerLog() {
        static PowerLogSource none;
        return none;
    }
};

// The real platform of this OS. Only the program's entry creates it; everything else is handed a Platform.
std::unique_ptr<Platform> makeSystemPlatform();

}  // namespace kestrovane
