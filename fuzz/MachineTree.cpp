// A /proc, /sys and /run tree (see support/FuzzTree.h for the input's form) read as the machine's state and its
// sensors: memory, pressure, thermal zones, inhibitors, batteries, CPU ticks, fans, energy, GPU clients and
// temperatures; and the system's name from /etc/os-release.
#include "Platform/Linux/LinuxBasics.h"
#include "Platform/Linux/LinuxMachine.h"
#include "Platform/Linux/LinuxSensors.h"
#include "fuzz/support/FuzzTree.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzing::FuzzTree tree;
    tree.build(fuzzing::bytes(data, size));
    const LinuxRoots roots = LinuxRoots::under(tree.root());
    LinuxMachine machine(roots);
    for (const char* name : {"machdep.cpu.brand_string", "hw.logicalcpu", "hw.perflevel0.logicalcpu",
                             "hw.perflevel1.logicalcpu", "hw.memsize", "kern.memorystatus_vm_pressure_level",
                             "kern.memorystatus_level", "kern.boottime", "kern.osversion"})
        (void)machine.namedValue(name);
    (void)machine.activeProcessorCount();
    (void)machine.physicalMemory();
    (void)machine.loadAverages();
    (void)machine.swapUsage();
    (void)machine.thermalLevel();
    (void)machine.vmStatistics();
    (void)machine.powerAssertions();
    (void)machine.batteryProperties();
    (void)machine.cpuTicks();
    (void)machine.cpuClusterTypes();
    (void)machine.taskCounts();
    (void)machine.fanSpeeds();

    LinuxSensors sensors(roots);
    (void)sensors.powerAvailable();
    if (const auto first = sensors.energySample()) (void)sensors.energyDelta(*first, *first);
    (void)sensors.frequencyTable(ClusterKind::efficiency);
    (void)sensors.frequencyTable(ClusterKind::performance);
    (void)sensors.gpuClients();
    for (const auto& sensor : sensors.temperatureSensors()) (void)sensors.temperature(sensor.id);
    (void)LinuxEnvironment(roots).osVersion();
    return 0;
}
