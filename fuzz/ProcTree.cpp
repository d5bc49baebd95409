// A /proc and cgroup tree (see support/FuzzTree.h for the input's form) read as the process table and the
// per-process readings.
#include "Platform/Linux/LinuxProcesses.h"
#include "fuzz/support/FuzzTree.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzing::FuzzTree tree;
    tree.build(fuzzing::bytes(data, size));
    const LinuxRoots roots = LinuxRoots::under(tree.root());
    LinuxProcesses processes(roots);
    // The second reading takes what the first learned (known processes, kernel threads read by their stat alone).
    (void)processes.processTable([](const ProcRecord&) { return true; });
    const auto table = processes.processTable([](const ProcRecord&) { return true; });
    if (!table) return 0;
    for (const ProcRecord& row : table->records) {
        (void)processes.usage(row.pid);
        if (const auto coalition = processes.coalition(row.pid)) (void)processes.coalitionCPU(*coalition);
        (void)processes.arguments(row.pid);
        (void)processes.workingDirectory(row.pid);
        (void)processes.threads(row.pid);
        (void)processes.startTime(row.pid);
        (void)processes.parentPid(row.pid);
    }
    return 0;
}
