#pragma once
// The real Linux machine. Its file roots are constructor arguments so tests can point it at a fixture tree.
#include <memory>

#include "Platform/Linux/LinuxBasics.h"
#include "Platform/Linux/LinuxMachine.h"
#include "Platform/Linux/LinuxNetwork.h"
#include "Platform/Linux/LinuxPowerLog.h"
#include "Platform/Linux/LinuxProcesses.h"
#include "Platform/Linux/LinuxRoots.h"
#include "Platform/Linux/LinuxSensors.h"
#include "Platform/Linux/LinuxTools.h"
#include "Platform/Platform.h"

namespace kestrovane {

class LinuxPlatform : public Platform {
public:
    explicit LinuxPlatform(LinuxRoots roots = {});
    Clock& clock() override { return clock_; }
    Environment& environment() override { return environment_; }
    ProcessSource& processes() override { return processes_; }
    Tools& tools() override { return tools_; }
    MachineSource& machine() override { return machine_; }
    SensorSource& sensors() override { return sensors_; }
    NetworkSource& network() override { return network_; }
    // Linux signs no executables: every answer is absent.
    CodeSigning& codeSigning() override { return codeSigning_; }
    // From the system journal and UPower's charge histories.
    PowerLogSource& powerLog() override { return powerLog_; }
    const LinuxRoots& roots() const { return roots_; }

private:
    LinuxRoots roots_;
    LinuxClock clock_;
    LinuxEnvironment environment_;
    LinuxProcesses processes_;
    LinuxTools tools_;
    LinuxMachine machine_;
    LinuxSensors sensors_;
    LinuxNetwork network_;
    CodeSigning codeSigning_;
    LinuxPowerLog powerLog_;
};

}  // namespace kestrovane
