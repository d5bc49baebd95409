#include "Platform/Linux/LinuxProcesses.h"

#include <fcntl.h>
#include <signal.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>

#include "Core/Support/Text.h"
#include "Platform/Linux/LinuxBasics.h"
#include "Platform/Linux/LinuxFiles.h"
#include "Core/Support/WholeNumber.h"

namespace kestrovane {

namespace {

// The kernel's flag for its own threads (PF_KTHREAD).
constexpr uint64_t kernelThreadFlag = 0x00200000;
// The small per-process files are read whole; cmdline can be long, but only its first argument is needed
// for a row's path.
constexpr size_t smallFileLimit = 1 << 20;
constexpr size_t firstArgumentLimit = 64 * 1024;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// How a small file is read.
struct ReadMode {
    size_t limit = smallFileLimit;
    // The kernel's own /proc holds only its regular files; anywhere else (a fixture tree, a process's folder seen
    // through a bind mount) a pipe or device in a file's place could hang the table or feed it without end.
    bool trusted = false;
    // Stop once the first zero-terminated argument is whole and more follows it.
    bool firstArgument = false;
};

// Reads the file `name` of the folder `dirfd` into `out`. False when it cannot be opened or read: the process
// ended, or the file may not be read. The buffer keeps its capacity from one file to the next, so a reading of
// the table does not go back to the heap for every process.
bool readAt(int dirfd, const char* name, std::string& out, ReadMode mode = {}) {
    const Fd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return false;
    if (!mode.trusted) {
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    }
    // Each read lands in a page on the stack and the buffer takes only the bytes read: resizing the buffer to
    // read into it would zero a page for every file of every process.
    constexpr size_t step = 4096;
    char chunk[step];
    out.clear();
    for (;;) {
        const size_t want = std::min(step, mode.limit - out.size());
        if (want == 0) break;  // the limit is reached
        const ssize_t got = ::read(fd.get(), chunk, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            out.clear();
            return false;
        }
        if (got == 0) break;
        const size_t from = out.empty() ? 0 : out.size() - 1;
        out.append(chunk, static_cast<size_t>(got));
        if (mode.firstArgument) {
            const auto* nul = static_cast<const char*>(std::memchr(out.data() + from, '\0', out.size() - from));
            if (nul && nul + 1 < out.data() + out.size()) break;
        }
        // Most of these files fit in one small read; the kernel fills the whole request unless the file ended, so
        // a short first read saves asking again.
        if (out.size() < step && static_cast<size_t>(got) < want) break;
    }
    return true;
}

std::optional<std::string> linkAt(int dirfd, const char* name) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlinkat(dirfd, name, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

std::string validText(std::string text) { return isValidUTF8(text) ? std::move(text) : decodeUTF8Lossy(text); }

// The fields of /proc/PID/stat this platform uses.
struct StatFields {
    std::string comm;
    char state = '?';
    int32_t ppid = 0;
    uint64_t flags = 0;
    uint64_t cpuTicks = 0;
    uint64_t startTicks = 0;
    uint64_t residentPages = 0;
    // Where the program's code and stack lie: a new program gets new ones (0 where they may not be read).
    uint64_t startCode = 0, endCode = 0, startStack = 0;
};

// The command name sits in parentheses and may itself hold blanks and ")", so the fields start after the
// last ")".
std::optional<StatFields> parseStat(std::string_view text) {
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    StatFields s;
    s.comm = validText(std::string(text.substr(open + 1, close - open - 1)));
    std::string_view f[26];
    size_t count = 0;
    const std::string_view rest = trimWhitespace(text.substr(close + 1));
    for (size_t pos = 0; count < 26 && pos < rest.size();) {
        const size_t end = std::min(rest.find(' ', pos), rest.size());
        if (end > pos) f[count++] = rest.substr(pos, end - pos);
        pos = end + 1;
    }
    if (count < 22 || f[0].size() != 1) return std::nullopt;
    // Fields counted from the state, the third field of the file.
    const auto ppid = wholeNumber<int32_t>(f[1]);
    const auto flags = wholeNumber<uint64_t>(f[6]);
    const auto utime = wholeNumber<uint64_t>(f[11]);
    const auto stime = wholeNumber<uint64_t>(f[12]);
    const auto start = wholeNumber<uint64_t>(f[19]);
    const auto rss = wholeNumber<int64_t>(f[21]);
    if (!ppid || !flags || !utime || !stime || !start || !rss) return std::nullopt;
    s.state = f[0][0];
    s.ppid = *ppid;
    s.flags = *flags;
    // Saturating: out-of-range kernel values must not wrap round to small ones.
    s.cpuTicks = *utime > UINT64_MAX - *stime ? UINT64_MAX : *utime + *stime;
    s.startTicks = *start;
    s.residentPages = *rss > 0 ? static_cast<uint64_t>(*rss) : 0;
    if (count == 26) {
        s.startCode = wholeNumber<uint64_t>(f[23]).value_or(0);
        s.endCode = wholeNumber<uint64_t>(f[24]).value_or(0);
        s.startStack = wholeNumber<uint64_t>(f[25]).value_or(0);
    }
    return s;
}

// The fields of /proc/PID/status this platform uses.
struct StatusFields {
    std::optional<uint32_t> uid;
    std::optional<int64_t> threads;
    std::optional<uint64_t> voluntary, involuntary;
    uint64_t rssAnonKiB = 0, swapKiB = 0, peakKiB = 0;
};

// "  20264 kB" -> 20264
std::optional<uint64_t> kibibytes(std::string_view value) {
    value = trimWhitespace(value);
    if (value.size() > 3 && value.substr(value.size() - 3) == " kB") value.remove_suffix(3);
    return linuxfs::parseUnsigned(value);
}

// Calls `f` with each non-empty line of `text`. Status is read for nearly every process of every reading, so its
// lines are walked in place rather than collected.
template <class F>
void eachLine(std::string_view text, F&& f) {
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const size_t end = nl == std::string_view::npos ? text.size() : nl;
        if (end > 0) f(std::string_view(text.data(), end));
        if (end == text.size()) break;
        text.remove_prefix(end + 1);
    }
}

StatusFields parseStatus(std::string_view text) {
    StatusFields s;
    eachLine(text, [&s](std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        const std::string_view key = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 1);
        if (key == "Uid") {
            // Real, effective, saved, file-system: the effective one is who the process runs as.
            const auto ids = splitNonEmpty(trimWhitespace(value), '\t');
            if (ids.size() >= 2) s.uid = wholeNumber<uint32_t>(trimWhitespace(ids[1]));
        } else if (key == "Threads") {
            s.threads = linuxfs::parseSigned(value);
        } else if (key == "voluntary_ctxt_switches") {
            s.voluntary = linuxfs::parseUnsigned(value);
        } else if (key == "nonvoluntary_ctxt_switches") {
            s.involuntary = linuxfs::parseUnsigned(value);
        } else if (key == "RssAnon") {
            s.rssAnonKiB = kibibytes(value).value_or(0);
        } else if (key == "VmSwap") {
            s.swapKiB = kibibytes(value).value_or(0);
        } else if (key == "VmHWM") {
            s.peakKiB = kibibytes(value).value_or(0);
        }
    });
    return s;
}

uint64_t kib(uint64_t v) { return v > UINT64_MAX / 1024 ? UINT64_MAX : v * 1024; }

ProcessUsage makeUsage(const StatFields& st, const StatusFields& status, const std::string* io,
                            double ticksPerSecond) {
    ProcessUsage u;
    u.cpuSeconds = static_cast<double>(st.cpuTicks) / ticksPerSecond;
    if (io) {
        eachLine(*io, [&u](std::string_view line) {
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) return;
            const std::string_view key = trimWhitespace(line.substr(0, colon));
            if (key == "read_bytes") u.diskRead = linuxfs::parseUnsigned(line.substr(colon + 1));
            if (key == "write_bytes") u.diskWritten = linuxfs::parseUnsigned(line.substr(colon + 1));
        });
    }
    // Footprint: the memory that is the process's own, in RAM or swapped out (not shared file pages).
    u.footprint = kib(status.rssAnonKiB) + kib(status.swapKiB);
    u.peakFootprint = kib(status.peakKiB);
    if (status.voluntary && status.involuntary) u.contextSwitches = *status.voluntary + *status.involuntary;
    u.threads = status.threads;
    return u;
}

// A kernel thread's row is named by its command ("kworker/0:1" -> "[kworker]").
std::string kernelThreadPath(const StatFields& st) { return "[" + st.comm.substr(0, st.comm.find('/')) + "]"; }

// "<pid>" or "<pid>/<file>" in `out`, for opening relative to /proc.
const char* pidPath(int32_t pid, std::string_view file, char (&out)[32]) {
    char* end = std::to_chars(out, out + 12, pid).ptr;
    if (!file.empty() && file.size() < sizeof out - 13) {
        *end++ = '/';
        end = std::copy(file.begin(), file.end(), end);
    }
    *end = '\0';
    return out;
}

// The path of a row: see the header. Its files are read by their paths under /proc (`procfd`).
std::string pathOf(int procfd, int32_t pid, const StatFields& st, std::string& buffer, bool trusted) {
    if (st.flags & kernelThreadFlag) return kernelThreadPath(st);
    char name[32];
    if (auto exe = linkAt(procfd, pidPath(pid, "exe", name))) {
        constexpr std::string_view deleted = " (deleted)";
        if (exe->size() >= deleted.size() && exe->compare(exe->size() - deleted.size(), deleted.size(), deleted) == 0)
            exe->resize(exe->size() - deleted.size());
        // An anonymous executable (a sealed memfd, say) has no path worth showing: fall back to the arguments.
        if (!exe->empty() && exe->front() == '/' && exe->rfind("/memfd:", 0) != 0) return validText(std::move(*exe));
    }
    if (readAt(procfd, pidPath(pid, "cmdline", name), buffer, ReadMode{firstArgumentLimit, trusted, true})) {
        const auto nul = buffer.find('\0');
        std::string first = buffer.substr(0, nul);
        // A program that rewrote its arguments as one line ("/usr/bin/app --flag ...") keeps only the
        // first word as its path.
        if (nul == std::string::npos || nul + 1 == buffer.size()) first = first.substr(0, first.find(' '));
        if (!first.empty() && first.front() == '/') return validText(std::move(first));
    }
    return st.comm;
}

// The kernel's own threads are the kernel, whose counters no reading takes (as for the kernel elsewhere): their
// status and io are never read, and they sit in the root cgroup, which is no coalition.
bool hasCounters(const StatFields& st) { return !(st.flags & kernelThreadFlag); }

bool isPid(std::string_view name) {
    return !name.empty() && name.size() <= 10 && std::all_of(name.begin(), name.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
}

bool isReadable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

// The kernel's /proc (PROC_SUPER_MAGIC), where its shortcuts hold; a fixture tree is not.
bool isKernelProc(const std::string& root) {
    struct statfs fs {};
    return ::statfs(root.c_str(), &fs) == 0 && fs.f_type == 0x9fa0;
}

// Every thread's CPU time of a process (exited threads included), in nanoseconds: the process's CPU clock
// (as clock_getcpuclockid makes it), which any process may read.
std::optional<uint64_t> processCPUNanoseconds(int32_t pid) {
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(pid) << 3) | 2u);
    timespec ts {};
    if (::clock_gettime(clock, &ts) != 0) return std::nullopt;
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

// What the readings of the table learned of each process, for the next reading. Kept and updated in place, so
// a reading of processes it already knows allocates nothing for them.
struct LinuxProcesses::Memo {
    struct Known {
        // Who the process is: these stay while it lives and runs one program.
        uint64_t startTicks = 0;
        std::string comm;
        uint64_t startCode = 0, endCode = 0, startStack = 0;
        std::string path;
        // Its CPU clock, read before anything else of it, and what was read after: none of it changes until the
        // process runs again (its user id included: only the process itself changes who it runs as).
        std::optional<uint64_t> cpuNs;
        uint32_t uid = 0;
        bool kernelThread = false;
        std::optional<ProcessUsage> usage;
        bool coalitionRead = false;
        std::optional<uint64_t> coalition;
        // The reading that last found it.
        uint64_t seen = 0;

        void remember(const StatFields& st) {
            startTicks = st.startTicks;
            comm = st.comm;
            startCode = st.startCode;
            endCode = st.endCode;
            startStack = st.startStack;
        }
        bool isSame(const StatFields& st) const {
            return startTicks == st.startTicks && comm == st.comm && startCode == st.startCode &&
                   endCode == st.endCode && startStack == st.startStack;
        }
    };
    std::unordered_map<int32_t, Known> known;
    // Where the CPU of each coalition a known process belongs to is read.
    std::unordered_map<uint64_t, LinuxProcesses::CgroupCPU> cgroupCPU;
    uint64_t readings = 0;
    // Buffers kept from one reading to the next.
    std::vector<int32_t> pids;
    std::string stat, status, io, other;
};

struct LinuxProcesses::Cgroups {
    std::string root;                 // <sys>/fs/cgroup
    // Resolved cgroups by hierarchy and path, so processes of one cgroup cost one lookup.
    std::unordered_map<std::string, std::optional<uint64_t>> seen;
    std::unordered_map<uint64_t, CgroupCPU> found;

    explicit Cgroups(const LinuxRoots& roots) : root(roots.sys + "/fs/cgroup") {}

    // Where the unified hierarchy is mounted, looked up when a reading first needs it.
    const std::optional<std::string>& v2() {
        if (!v2Known_) {
            if (isReadable(root + "/cgroup.controllers")) v2_ = root;
            else if (isReadable(root + "/unified/cgroup.controllers")) v2_ = root + "/unified";
            v2Known_ = true;
        }
        return v2_;
    }

    // The cgroup named by `tag` and `path`. Most processes share a few cgroups, so its folder and CPU file are
    // put together (by `folder`, given the cgroup's folder and the name of its CPU file) only when first met.
    template <class Folder>
    std::optional<uint64_t> resolve(std::string_view tag, std::string_view path, Folder&& folder) {
        key_.assign(tag).append(path);
        if (auto it = seen.find(key_); it != seen.end()) return it->second;
        CgroupCPU cpu = folder();
        const std::string dir = cpu.file.substr(0, cpu.file.rfind('/'));
        std::optional<uint64_t> id;
        struct stat sb {};
        if (isReadable(cpu.file) && ::stat(dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) && sb.st_ino != 0) {
            id = static_cast<uint64_t>(sb.st_ino);
            found[*id] = std::move(cpu);
        }
        seen.emplace(key_, id);
        return id;
    }

private:
    std::string key_;  // kept from one process to the next
    bool v2Known_ = false;
    std::optional<std::string> v2_;
};

LinuxProcesses::LinuxProcesses(LinuxRoots roots) : LinuxProcesses(roots, KernelShortcuts{}) {
    if (isKernelProc(roots_.proc)) shortcuts_ = KernelShortcuts{true, processCPUNanoseconds, true};
}

LinuxProcesses::LinuxProcesses(LinuxRoots roots, KernelShortcuts shortcuts)
    : roots_(std::move(roots)), responsibility_(roots_), shortcuts_(std::move(shortcuts)) {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    ticksPerSecond_ = ticks > 0 ? static_cast<double>(ticks) : 100.0;
    const long page = ::sysconf(_SC_PAGESIZE);
    pageSize_ = page > 0 ? static_cast<uint64_t>(page) : 4096;
}

std::optional<uint64_t> LinuxProcesses::coalitionIn(int dirfd, const char* file, Cgroups& cgroups,
                                                    std::string& buffer) {
    if (!readAt(dirfd, file, buffer, ReadMode{smallFileLimit, shortcuts_.filesAreRegular, false}))
        return std::nullopt;
    std::optional<std::string_view> unifiedPath;
    std::string_view cpuacctControllers, cpuacctPath;
    for (std::string_view line : splitNonEmpty(buffer, '\n')) {
        // "hierarchy:controllers:path"
        const auto a = line.find(':');
        const auto b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        const std::string_view hierarchy = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
        const std::string_view path = line.substr(b + 1);
        if (hierarchy == "0" && controllers.empty()) {
            unifiedPath = path;
        } else {
            for (std::string_view c : splitNonEmpty(controllers, ','))
                if (c == "cpuacct") cpuacctControllers = controllers, cpuacctPath = path;
        }
    }
    // The root cgroup holds everything not placed elsewhere, so it says nothing about who belongs together;
    // a path that climbs out of the hierarchy (seen from inside a cgroup namespace) is not followed.
    const auto usable = [](std::string_view p) {
        return !p.empty() && p.front() == '/' && p != "/" && p.find("/..") == std::string_view::npos;
    };
    if (unifiedPath && usable(*unifiedPath) && cgroups.v2()) {
        const auto folder = [&] { return CgroupCPU{*cgroups.v2() + std::string(*unifiedPath) + "/cpu.stat", true}; };
        if (auto id = cgroups.resolve("2", *unifiedPath, folder)) return id;
    }
    if (usable(cpuacctPath)) {
        for (const std::string_view mount : {cpuacctControllers, std::string_view("cpuacct")}) {
            const auto folder = [&] {
                return CgroupCPU{cgroups.root + "/" + std::string(mount) + std::string(cpuacctPath) + "/cpuacct.usage",
                                 false};
            };
            if (auto id = cgroups.resolve("1" + std::string(mount), cpuacctPath, folder)) return id;
        }
    }
    return std::nullopt;
}

LinuxProcesses::~LinuxProcesses() = default;

namespace {

// The process ids in /proc, read in large batches straight from the open folder.
void listPids(int procfd, std::vector<int32_t>& pids) {
    pids.clear();
    alignas(8) char batch[32 * 1024];
    for (;;) {
        const ssize_t n = ::getdents64(procfd, batch, sizeof batch);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(batch + at);
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (isPid(name))
                if (const auto pid = wholeNumber<int32_t>(name)) pids.push_back(*pid);
        }
    }
}

ProcRecord recordOf(int32_t pid, const StatFields& st, uint32_t uid, std::optional<double> sinceBoot,
                    double ticksPerSecond, uint64_t pageSize) {
    ProcRecord r;
    r.pid = pid;
    r.ppid = st.ppid;
    r.uid = uid;
    r.state = std::string(1, st.state);
    r.residentBytes = st.residentPages > UINT64_MAX / pageSize ? UINT64_MAX : st.residentPages * pageSize;
    r.cpuSeconds = static_cast<double>(st.cpuTicks) / ticksPerSecond;
    const double started = static_cast<double>(st.startTicks) / ticksPerSecond;
    r.ageSeconds = sinceBoot && *sinceBoot > started ? *sinceBoot - started : 0;
    r.kernelThread = (st.flags & kernelThreadFlag) != 0;
    return r;
}

}  // namespace

std::optional<ProcessTable> LinuxProcesses::processTable(const std::function<bool(const ProcRecord&)>& wantsUsage) {
    const Fd proc(::open(roots_.proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.valid()) return std::nullopt;

    std::unique_ptr<Memo> memo;
    {
        std::lock_guard g(memoLock_);
        memo = std::move(memo_);
    }
    if (!memo) memo = std::make_unique<Memo>();
    const uint64_t reading = ++memo->readings;
    std::string& buffer = memo->other;
    const ReadMode small{smallFileLimit, shortcuts_.filesAreRegular, false};

    // Ages count from boot including time asleep, as the kernel's start times do.
    std::optional<double> sinceBoot;
    if (readAt(proc.get(), "uptime", buffer, small)) {
        double v = 0;
        const auto text = trimWhitespace(buffer);
        const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec == std::errc() && p != text.data()) sinceBoot = v;
    }

    ProcessTable table;
    Cgroups cgroups(roots_);
    // The kernel lists processes in rising pid order, so each row of the maps below goes in at their end.
    listPids(proc.get(), memo->pids);
    {
        std::lock_guard g(countLock_);
        listed_.emplace(static_cast<int64_t>(memo->pids.size()), std::chrono::steady_clock::now());
    }
    table.records.reserve(memo->pids.size());
    memo->known.reserve(memo->pids.size());
    char name[32];
    std::optional<uint32_t> kernelOwner;
    for (const int32_t pid : memo->pids) {
        const auto knownAt = memo->known.find(pid);
        Memo::Known* known = knownAt != memo->known.end() && knownAt->second.seen == reading - 1 ? &knownAt->second
                                                                                                  : nullptr;
        // The clock before anything of a known process is read: whatever is read after it holds until the clock
        // moves. The kernel's threads have nothing but their stat read, so their clock would decide nothing.
        const auto clock = [this, pid] {
            return shortcuts_.cpuNanoseconds ? shortcuts_.cpuNanoseconds(pid) : std::optional<uint64_t>();
        };
        std::optional<uint64_t> cpuNs = known && !known->kernelThread ? clock() : std::nullopt;
        // A kernel thread, or a process that has not run since the last reading: one read of its stat tells
        // whether it is still the same process and gives what can change without it running (parent, state,
        // resident pages).
        if (known && (known->kernelThread || (cpuNs && known->cpuNs == cpuNs)) && known->coalitionRead) {
            if (!readAt(proc.get(), pidPath(pid, "stat", name), memo->stat, small)) continue;
            const auto st = parseStat(memo->stat);
            if (!st) continue;
            if (known->isSame(*st)) {
                ProcRecord r = recordOf(pid, *st, known->uid, sinceBoot, ticksPerSecond_, pageSize_);
                const bool wanted = hasCounters(*st) && wantsUsage(r);
                if (!wanted || known->usage) {
                    r.path = known->path;
                    if (wanted) {
                        known->usage->cpuSeconds = r.cpuSeconds;
                        table.usage.emplace_hint(table.usage.end(), pid, *known->usage);
                    }
                    if (known->coalition)
                        table.coalitionOf.emplace_hint(table.coalitionOf.end(), pid, *known->coalition);
                    known->seen = reading;
                    table.records.push_back(std::move(r));
                    continue;
                }
            }
            // Another process now, or counters not read before: read as a new one.
        }

        // The stat first, by its path under /proc: a kernel thread needs nothing more, so its folder is opened
        // only for the processes whose other files are read.
        if (!readAt(proc.get(), pidPath(pid, "stat", name), memo->stat, small)) continue;
        const auto st = parseStat(memo->stat);
        if (!st) continue;
        const bool kernelThread = st->flags & kernelThreadFlag;
        if (kernelThread && shortcuts_.ownerIsUser) {
            // The kernel shows every one of its threads as owned by the same user, so one is asked per reading.
            if (!kernelOwner) {
                struct stat sb {};
                if (::fstatat(proc.get(), pidPath(pid, "", name), &sb, 0) != 0) continue;
                kernelOwner = static_cast<uint32_t>(sb.st_uid);
            }
            ProcRecord r = recordOf(pid, *st, *kernelOwner, sinceBoot, ticksPerSecond_, pageSize_);
            Memo::Known next;
            next.path = kernelThreadPath(*st);
            r.path = next.path;
            next.remember(*st);
            next.kernelThread = true;
            next.uid = *kernelOwner;
            next.seen = reading;
            next.coalitionRead = true;  // the root cgroup, which names no coalition
            table.records.push_back(std::move(r));
            memo->known.insert_or_assign(pid, std::move(next));
            continue;
        }
        // Its other files by their paths under /proc too, each opened once: a handle on its folder would cost two
        // calls more for every process. A pid reused between these reads (the pids would have to go round within
        // them) is met by the next reading as another start time, and read anew.
        // A process met for the first time (or where a kernel thread was): its clock after its stat, which every
        // reading reads again, and before its status, io and cgroup, which a later reading keeps while the clock
        // stands still.
        if (!cpuNs && !kernelThread) cpuNs = clock();
        std::optional<uint32_t> uid;
        std::optional<StatusFields> fields;
        if (shortcuts_.ownerIsUser) {
            struct stat sb {};
            if (::fstatat(proc.get(), pidPath(pid, "", name), &sb, 0) != 0) continue;
            uid = static_cast<uint32_t>(sb.st_uid);
        } else {
            if (!readAt(proc.get(), pidPath(pid, "status", name), memo->status, small)) continue;
            fields = parseStatus(memo->status);
            uid = fields->uid;
            if (!uid) continue;
        }
        if (known && !known->isSame(*st)) known = nullptr;
        // None of what status, io and cgroup give changes while no thread of the process runs.
        const bool idle = known && cpuNs && known->cpuNs == cpuNs;

        ProcRecord r = recordOf(pid, *st, *uid, sinceBoot, ticksPerSecond_, pageSize_);
        Memo::Known next;
        next.path = known ? std::move(known->path)
                          : pathOf(proc.get(), pid, *st, buffer, shortcuts_.filesAreRegular);
        r.path = next.path;
        next.remember(*st);
        next.cpuNs = cpuNs;
        next.kernelThread = kernelThread;
        next.uid = *uid;
        next.seen = reading;

        if (hasCounters(*st) && wantsUsage(r)) {
            if (idle && known->usage) {
                next.usage = std::move(known->usage);
                next.usage->cpuSeconds = r.cpuSeconds;
            } else {
                // A process that ended before its status could be read is left out, as when status gives the user.
                if (!fields) {
                    if (!readAt(proc.get(), pidPath(pid, "status", name), memo->status, small)) continue;
                    fields = parseStatus(memo->status);
                }
                const bool haveIO = readAt(proc.get(), pidPath(pid, "io", name), memo->io, small);
                next.usage = makeUsage(*st, *fields, haveIO ? &memo->io : nullptr, ticksPerSecond_);
            }
            table.usage.emplace_hint(table.usage.end(), pid, *next.usage);
        } else if (idle) {
            next.usage = std::move(known->usage);
        }

        if (idle && known->coalitionRead) {
            next.coalition = known->coalition;
        } else if (kernelThread) {
            // The kernel's threads all sit in the root cgroup, which names no coalition.
            next.coalition = std::nullopt;
        } else {
            next.coalition = coalitionIn(proc.get(), pidPath(pid, "cgroup", name), cgroups, buffer);
        }
        next.coalitionRead = true;
        if (next.coalition) table.coalitionOf.emplace_hint(table.coalitionOf.end(), pid, *next.coalition);
        table.records.push_back(std::move(r));
        memo->known.insert_or_assign(pid, std::move(next));
    }
    // Processes that ended are forgotten.
    std::erase_if(memo->known, [reading](const auto& entry) { return entry.second.seen != reading; });

    // Where each coalition's CPU is read: learned in this pass, or kept from the one before for processes
    // that did not move.
    std::unordered_map<uint64_t, CgroupCPU> where;
    for (const auto& [pid, id] : table.coalitionOf) {
        if (where.count(id)) continue;
        if (auto it = cgroups.found.find(id); it != cgroups.found.end()) where.emplace(id, it->second);
        else if (auto old = memo->cgroupCPU.find(id); old != memo->cgroupCPU.end()) where.emplace(id, old->second);
    }
    memo->cgroupCPU = where;
    {
        std::lock_guard g(cgroupLock_);
        cgroupCPU_ = std::move(where);
    }
    {
        std::lock_guard g(memoLock_);
        memo_ = std::move(memo);
    }
    return table;
}

std::optional<int64_t> LinuxProcesses::recentCount(std::chrono::milliseconds within) const {
    std::lock_guard g(countLock_);
    if (!listed_ || std::chrono::steady_clock::now() - listed_->second >= within) return std::nullopt;
    return listed_->first;
}

std::optional<ProcessUsage> LinuxProcesses::usage(int32_t pid) {
    if (pid < 1) return std::nullopt;
    const Fd dir(::open((roots_.proc + "/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return std::nullopt;
    std::string stat, status, io;
    if (!readAt(dir.get(), "stat", stat) || !readAt(dir.get(), "status", status)) return std::nullopt;
    const auto st = parseStat(stat);
    if (!st) return std::nullopt;
    const bool haveIO = readAt(dir.get(), "io", io);
    return makeUsage(*st, parseStatus(status), haveIO ? &io : nullptr, ticksPerSecond_);
}

std::optional<uint64_t> LinuxProcesses::coalition(int32_t pid) {
    if (pid < 1) return std::nullopt;
    const Fd dir(::open((roots_.proc + "/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return std::nullopt;
    Cgroups cgroups(roots_);
    std::string buffer;
    const auto id = coalitionIn(dir.get(), "cgroup", cgroups, buffer);
    std::lock_guard g(cgroupLock_);
    for (auto& [k, v] : cgroups.found) cgroupCPU_[k] = std::move(v);
    return id;
}

std::optional<double> LinuxProcesses::coalitionCPU(uint64_t id) {
    CgroupCPU where;
    {
        std::lock_guard g(cgroupLock_);
        const auto it = cgroupCPU_.find(id);
        if (it == cgroupCPU_.end()) return std::nullopt;
        where = it->second;
    }
    const auto text = linuxfs::readFile(where.file, 64 * 1024);
    if (!text) return std::nullopt;
    if (!where.v2) {
        const auto ns = linuxfs::parseUnsigned(*text);
        if (!ns) return std::nullopt;
        return static_cast<double>(*ns) / 1e9;
    }
    for (const auto& [key, value] : linuxfs::keyValueLines(*text, ' '))
        if (key == "usage_usec")
            if (auto us = linuxfs::parseUnsigned(value)) return static_cast<double>(*us) / 1e6;
    return std::nullopt;
}

std::optional<std::vector<std::string>> LinuxProcesses::arguments(int32_t pid) {
    if (pid < 1) return std::nullopt;
    // Read as the table reads its files: the kernel's own files need no check that they are regular files.
    std::string text;
    const std::string path = roots_.proc + "/" + std::to_string(pid) + "/cmdline";
    if (!readAt(AT_FDCWD, path.c_str(), text, ReadMode{smallFileLimit, shortcuts_.filesAreRegular, false}))
        return std::nullopt;
    // Zero-terminated arguments; empty ones are kept. A program that rewrote its arguments may leave the
    // last one unterminated.
    std::vector<std::string> args;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\0', pos);
        if (end == std::string::npos) end = text.size();
        args.emplace_back(text, pos, end - pos);
        pos = end + 1;
    }
    return args;
}

std::optional<std::string> LinuxProcesses::workingDirectory(int32_t pid) {
    if (pid < 1) return std::nullopt;
    // One call: the link names the folder of whichever process holds the pid when it is read.
    return linkAt(AT_FDCWD, (roots_.proc + "/" + std::to_string(pid) + "/cwd").c_str());
}

std::optional<std::vector<ProcessThreadInfo>> LinuxProcesses::threads(int32_t pid) {
    if (pid < 1) return std::nullopt;
    const std::string taskDir = roots_.proc + "/" + std::to_string(pid) + "/task";
    const Fd dir(::open(taskDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return std::nullopt;
    std::vector<int32_t> tids;
    for (const auto& name : linuxfs::listDirectory(taskDir))
        if (isPid(name))
            if (auto tid = wholeNumber<int32_t>(name)) tids.push_back(*tid);
    std::sort(tids.begin(), tids.end());
    std::vector<ProcessThreadInfo> out;
    std::string stat;
    for (int32_t tid : tids) {
        const std::string file = std::to_string(tid) + "/stat";
        if (!readAt(dir.get(), file.c_str(), stat)) continue;  // the thread ended meanwhile
        const auto st = parseStat(stat);
        if (!st) continue;
        // Linux keeps no recent per-thread CPU figure, only whether the thread is running now.
        out.push_back(ProcessThreadInfo{st->state == 'R', std::nullopt});
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<Date> LinuxProcesses::startTime(int32_t pid) {
    if (pid < 1) return std::nullopt;
    const auto text = linuxfs::readFile(roots_.proc + "/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    const auto st = parseStat(*text);
    const auto boot = LinuxClock(roots_).bootTime();
    if (!st || !boot) return std::nullopt;
    return boot->adding(static_cast<double>(st->startTicks) / ticksPerSecond_);
}

std::optional<int32_t> LinuxProcesses::parentPid(int32_t pid) {
    if (pid < 1) return std::nullopt;
    const auto text = linuxfs::readFile(roots_.proc + "/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    const auto st = parseStat(*text);
    if (!st) return std::nullopt;
    return st->ppid;
}

std::optional<int32_t> LinuxProcesses::currentPid() { return static_cast<int32_t>(::getpid()); }

std::optional<uint32_t> LinuxProcesses::currentUid() { return static_cast<uint32_t>(::getuid()); }

std::optional<bool> LinuxProcesses::exists(int32_t pid) {
    // 0 and negative numbers would address process groups, not one process.
    if (pid < 1) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool LinuxProcesses::signal(int32_t pid, ProcessSignal which) {
    if (pid < 1) return false;
    const int number = which == ProcessSignal::stop ? SIGSTOP : SIGCONT;
    return ::kill(pid, number) == 0;
}

namespace {

// Through the system calls: this C library's declarations of them are not usable from C++.
int pidfdOpen(int32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int pidfdSendSignal(int fd, int number) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, number, nullptr, 0u)); }

// A process held through a pidfd. What is read of /proc/<pid> is that process's when, after the reading, the
// pidfd's process still has the pid (a pid is not given again before its process is reaped).
class PidfdHandle : public ProcessHandle {
public:
    PidfdHandle(LinuxProcesses& source, int32_t pid, int fd) : source_(&source), pid_(pid), fd_(fd) {}
    ~PidfdHandle() override { ::close(fd_); }
    PidfdHandle(const PidfdHandle&) = delete;
    PidfdHandle& operator=(const PidfdHandle&) = delete;

    int32_t pid() const override { return pid_; }
    std::optional<uint64_t> startMark() override { return held(source_->startMark(pid_)); }
    std::optional<uint32_t> ownerUid() override { return held(source_->ownerUid(pid_)); }
    std::optional<bool> stopped() override { return held(source_->stopped(pid_)); }
    bool signal(ProcessSignal which) override {
        return pidfdSendSignal(fd_, which == ProcessSignal::stop ? SIGSTOP : SIGCONT) == 0;
    }

private:
    template <class T>
    std::optional<T> held(std::optional<T> value) const {
        // Signal 0 only asks whether the process is there; one we may not signal is there too.
        if (pidfdSendSignal(fd_, 0) != 0 && errno != EPERM) return std::nullopt;
        return value;
    }
    LinuxProcesses* source_;
    int32_t pid_;
    int fd_;
};

}  // namespace

std::optional<bool> LinuxProcesses::stopped(int32_t pid) {
    if (pid < 1) return std::nullopt;
    const auto text = linuxfs::readFile(roots_.proc + "/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    const auto st = parseStat(*text);
    if (!st) return std::nullopt;
    return st->state == 'T';
}

std::unique_ptr<ProcessHandle> LinuxProcesses::hold(int32_t pid) {
    if (pid < 1) return nullptr;
    const int fd = pidfdOpen(pid);
    if (fd >= 0) return std::make_unique<PidfdHandle>(*this, pid, fd);
    if (errno == ESRCH) return nullptr;
    // No pidfds here (an older kernel, or a filter that forbids them): by pid and start mark.
    return ProcessSource::hold(pid);
}

std::optional<uint32_t> LinuxProcesses::ownerUid(int32_t pid) {
    if (pid < 1) return std::nullopt;
    const auto text = linuxfs::readFile(roots_.proc + "/" + std::to_string(pid) + "/status");
    if (!text) return std::nullopt;
    return parseStatus(*text).uid;
}

std::optional<uint64_t> LinuxProcesses::startMark(int32_t pid) {
    if (pid < 1) return std::nullopt;
    const auto text = linuxfs::readFile(roots_.proc + "/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    const auto st = parseStat(*text);
    if (!st) return std::nullopt;
    return st->startTicks;
}

}  // namespace kestrovane
