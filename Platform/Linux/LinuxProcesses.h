#pragma once
// Processes from /proc and coalitions from cgroups.
//
// The table is read in one pass over /proc, each process through a handle on its own folder so that a pid
// reused mid-read cannot mix two processes: stat (parent, state, CPU, start, resident pages, flags), status
// (user id; threads, context switches and memory for the counters), the exe link and, only when that
// cannot be read, cmdline. A row whose stat or status cannot be read is a process that ended: it is left out.
//
// A row's path is the executable's full path (" (deleted)" dropped), else an absolute first argument, else
// the command name. Kernel threads are named "[name]": the command name up to its first "/" in brackets, so
// "kworker/0:1-events" is "[kworker]" and keeps one name while it moves between work queues.
//
// Counters: CPU from stat, disk bytes from io (absent when io cannot be read), context switches and
// threads from status (the main thread's switches: status counts per thread), footprint = RssAnon + VmSwap,
// peak = VmHWM. Linux keeps no per-process wakeups, energy or time by quality-of-service class: absent.
//
// A coalition is the process's cgroup (cgroup v2; the v1 cpuacct hierarchy otherwise), identified by the
// inode of its folder; its CPU is cpu.stat's usage_usec (v1: cpuacct.usage), which counts exited members
// too. The root cgroup is no coalition. There is no pid 0, so the kernel has none.
//
// The responsible process comes from the systemd unit of the process's cgroup (LinuxResponsibility).
#include <mutex>
#include <unordered_map>

#include "Platform/Linux/LinuxResponsibility.h"
#include "Platform/Linux/LinuxRoots.h"
#include "Platform/Processes.h"

namespace kestrovane {

class LinuxProcesses : public ProcessSource {
public:
    explicit LinuxProcesses(LinuxRoots roots);

    std::optional<ProcessTable> processTable(const std::function<bool(const ProcRecord&)>& wantsUsage) override;
    std::optional<DarwinProc::Usage> usage(int32_t pid) override;
    std::optional<uint64_t> coalition(int32_t pid) override;
    std::optional<double> coalitionCPU(uint64_t id) override;
    std::optional<std::vector<std::string>> arguments(int32_t pid) override;
    std::optional<std::string> workingDirectory(int32_t pid) override;
    std::optional<std::vector<DarwinProc::ThreadInfo>> threads(int32_t pid) override;
    std::optional<Date> startTime(int32_t pid) override;
    std::optional<int32_t> parentPid(int32_t pid) override;
    bool hasResponsibleLookup() override { return responsibility_.available(); }
    int32_t responsiblePid(int32_t pid) override { return responsibility_.responsiblePid(pid); }
    std::optional<uint32_t> currentUid() override;
    std::optional<bool> exists(int32_t pid) override;

    // A cgroup's CPU file: cpu.stat (microseconds) or cpuacct.usage (nanoseconds).
    struct CgroupCPU {
        std::string file;
        bool v2 = true;
    };

private:
    struct Cgroups;
    std::optional<uint64_t> coalitionIn(int dirfd, Cgroups& cgroups, std::string& buffer);

    LinuxRoots roots_;
    LinuxResponsibility responsibility_;
    double ticksPerSecond_;
    uint64_t pageSize_;
    std::mutex cgroupLock_;
    // Where each coalition's CPU is read, learned while placing processes in coalitions.
    std::unordered_map<uint64_t, CgroupCPU> cgroupCPU_;
};

}  // namespace kestrovane
