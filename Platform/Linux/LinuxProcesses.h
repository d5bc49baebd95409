#pragma once
// Processes from /proc and coalitions from cgroups.
//
// The table is read in one pass over /proc, each file by its path under /proc ("<pid>/stat"), opened once: stat
// (parent, state, CPU, start, resident pages, flags), the user id, the exe link and, only when that cannot be
// read, cmdline. A row whose stat (or, where it gives the user id, status) cannot be read is a process that
// ended: it is left out. A pid reused between two files of one process (the pids would have to go round
// within a few system calls) could mix two processes in one row for one reading; the next reading sees
// another start time and reads the process anew.
//
// What a reading learns is kept for the next one. A process is the same one while its
// start time, command name and code and stack addresses are (a new program has new ones), and its path is
// then not looked up again. On the kernel's own /proc the user id is the owner of the process's folder
// (the kernel keeps it so for this purpose), and the process's CPU clock, every thread's time in nanoseconds,
// read before its status, io and cgroup, says in one call whether it ran since: none of what status, io,
// cgroup and its user id give changes while a process does not run, so a known process that did not run costs
// one read of its stat (a pid reused meanwhile shows as another start time, and the process is then read as a
// new one). A kernel thread, whose stat is all that is read of it, costs that one read without its clock. A
// process that ran (or is new) is read whole. One moved into another cgroup while it sleeps is therefore seen
// there once it next runs.
//
// Counters: CPU from stat, disk bytes from io (absent when io cannot be read), context switches and
// threads from status (the main thread's switches: status counts per thread), footprint = RssAnon + VmSwap,
// peak = VmHWM. Linux keeps no per-process wakeups, energy or time by quality-of-service class: absent. The
// kernel's own threads are the kernel, whose counters no reading takes: they get none, whoever asks.
//
// A coalition is the process's cgroup (cgroup v2; the v1 cpuacct hierarchy otherwise), identified by the
// inode of its folder; its CPU is cpu.stat's usage_usec (v1: cpuacct.usage), which counts exited members
// too. The root cgroup is no coalition. There is no pid 0, so the kernel has none.
//
// The responsible process comes from the systemd unit of the process's cgroup (LinuxResponsibility).
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "Platform/Linux/LinuxResponsibility.h"
#include "Platform/Linux/LinuxRoots.h"
#include "Platform/Processes.h"

namespace kestrovane {

class LinuxProcesses : public ProcessSource {
public:
    // Shortcuts of the kernel's own /proc (above): the owner of a process's folder is its user, and a clock
    // of each process's CPU time in nanoseconds. Chosen by the file system of `roots.proc` unless given.
    struct KernelShortcuts {
        bool ownerIsUser = false;
        std::function<std::optional<uint64_t>(int32_t pid)> cpuNanoseconds;   // empty: not known
        // Every file of a process's folder is a regular file, so none needs checking before it is read.
        bool filesAreRegular = false;
    };

    explicit LinuxProcesses(LinuxRoots roots);
    LinuxProcesses(LinuxRoots roots, KernelShortcuts shortcuts);
    ~LinuxProcesses() override;

    std::optional<ProcessTable> processTable(const std::function<bool(const ProcRecord&)>& wantsUsage) override;
    std::optional<ProcessUsage> usage(int32_t pid) override;
    std::optional<uint64_t> coalition(int32_t pid) override;
    std::optional<double> coalitionCPU(uint64_t id) override;
    std::optional<std::vector<std::string>> arguments(int32_t pid) override;
    std::optional<std::string> workingDirectory(int32_t pid) override;
    std::optional<std::vector<ProcessThreadInfo>> threads(int32_t pid) override;
    std::optional<Date> startTime(int32_t pid) override;
    std::optional<int32_t> parentPid(int32_t pid) override;
    bool hasResponsibleLookup() override { return responsibility_.available(); }
    int32_t responsiblePid(int32_t pid) override { return responsibility_.responsiblePid(pid); }
    std::optional<ResponsibleParty> responsibleParty(int32_t pid) override {
        return responsibility_.responsibleParty(pid);
    }
    std::optional<int32_t> currentPid() override;
    std::optional<uint32_t> currentUid() override;
    std::optional<bool> exists(int32_t pid) override;
    bool signal(int32_t pid, ProcessSignal which) override;
    std::optional<uint32_t> ownerUid(int32_t pid) override;
    // The state in stat is "T".
    std::optional<bool> stopped(int32_t pid) override;
    // Held through a pidfd, read by pid and accepted only while the pidfd's process still has that pid, and
    // signalled through the pidfd. Where the kernel has no pidfds, by pid and start mark.
    std::unique_ptr<ProcessHandle> hold(int32_t pid) override;
    // The start in clock ticks since boot from stat.
    std::optional<uint64_t> startMark(int32_t pid) override;

    // A cgroup's CPU file: cpu.stat (microseconds) or cpuacct.usage (nanoseconds).
    struct CgroupCPU {
        std::string file;
        bool v2 = true;
    };

    struct Memo;

    // How many processes the latest reading of the table listed, when that listing is younger than `within`.
    std::optional<int64_t> recentCount(std::chrono::milliseconds within) const;

private:
    struct Cgroups;
    // The coalition named by the cgroup file `file` (relative to `dirfd`).
    std::optional<uint64_t> coalitionIn(int dirfd, const char* file, Cgroups& cgroups, std::string& buffer);

    LinuxRoots roots_;
    LinuxResponsibility responsibility_;
    KernelShortcuts shortcuts_;
    double ticksPerSecond_;
    uint64_t pageSize_;
    std::mutex cgroupLock_;
    // What the last reading learned of each process; taken out while a reading uses it, so a reading at the
    // same time as another finds none and reads everything.
    std::mutex memoLock_;
    std::unique_ptr<Memo> memo_;
    mutable std::mutex countLock_;
    std::optional<std::pair<int64_t, std::chrono::steady_clock::time_point>> listed_;
    // Where each coalition's CPU is read, learned while placing processes in coalitions.
    std::unordered_map<uint64_t, CgroupCPU> cgroupCPU_;
};

}  // namespace kestrovane
