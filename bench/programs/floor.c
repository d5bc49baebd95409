/* The least a monitor can do on Linux for a two-second reading: every process's stat file, the processor
 * ticks and the memory figures, twice, two seconds apart, each file with one read of a buffer large enough to
 * hold it whole. The whole-program benchmark measures `why` against it.
 *
 * With "--counters" it also reads, by path and once, what `why` reads of every process besides its stat, and
 * nothing more: of a kernel thread nothing (the owner of the kernel's threads is asked once per reading); of any
 * other process the owner of its folder, the executable's link, status, io and cgroup in the first reading,
 * and in the second those of a process that ran in between again (the link is kept). It also reads the CPU
 * file of every cgroup a process sits in, once per reading. Which processes ran is told by their processor
 * ticks in stat, which the reading has anyway; "--clock" tells it by each process's CPU clock in nanoseconds
 * instead, read before its status, as `why` does.
 *
 * "--count" prints what the readings did to standard error: processes, kernel threads, processes read again. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define PF_KTHREAD 0x00200000UL
#define MAX_PIDS 65536

static char buffer[65536];
static int proc = -1;

/* One read: the kernel hands over a small file whole when the buffer holds it. */
static ssize_t readOnce(const char* path) {
    int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n >= 0) buffer[n] = '\0';
    return n;
}

struct Seen {
    int pid;
    unsigned long long start, ticks, clock;
    int full;   /* its status, io and cgroup were read */
    int cgroup; /* its cgroup in the list below, or -1 */
};

static struct Seen first[MAX_PIDS];
static int firstCount;
static int counters, clockTest, count;
static int processes, kernelThreads, readAgain;

/* The cgroups met (a handful: most processes share a few), each with the reading that last read its CPU file. */
static char cgroups[1024][256];
static int cgroupRead[1024];
static int cgroupCount;

/* The CPU file of cgroup `i`, once per reading. */
static void cgroupCPU(int i, int which) {
    if (i < 0 || cgroupRead[i] == which + 1) return;
    cgroupRead[i] = which + 1;
    char file[300];
    snprintf(file, sizeof file, "/sys/fs/cgroup%s/cpu.stat", cgroups[i]);
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)read(fd, buffer, sizeof buffer - 1);
    close(fd);
}

/* The cgroup named by the cgroup file in the buffer (the unified hierarchy's line, "0::/path"); -1 for none or
 * the root. */
static int cgroupOf(void) {
    char* line = strstr(buffer, "0::/");
    if (!line) return -1;
    char* path = line + 3;
    char* end = strchr(path, '\n');
    if (end) *end = '\0';
    if (strcmp(path, "/") == 0 || strlen(path) > 200) return -1;
    for (int i = 0; i < cgroupCount; ++i)
        if (strcmp(cgroups[i], path) == 0) return i;
    if (cgroupCount == 1024) return -1;
    strcpy(cgroups[cgroupCount], path);
    return cgroupCount++;
}

static unsigned long long processClock(int pid) {
    clockid_t c = ((~(clockid_t)pid) << 3) | 2; /* the process-wide CPU clock of `pid` */
    struct timespec ts;
    if (clock_gettime(c, &ts) != 0) return 0;
    return (unsigned long long)ts.tv_sec * 1000000000ULL + (unsigned long long)ts.tv_nsec;
}

static struct Seen* seenBefore(int pid) {
    int lo = 0, hi = firstCount - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (first[mid].pid == pid) return &first[mid];
        if (first[mid].pid < pid) lo = mid + 1;
        else hi = mid - 1;
    }
    return NULL;
}

static void reading(int which) {
    readOnce("uptime");
    readOnce("stat");
    readOnce("meminfo");
    int kernelOwnerAsked = which == 1; /* the second reading meets no kernel thread it did not know */
    DIR* d = opendir("/proc"); /* its own handle: a copy of `proc` would share its place in the listing */
    if (!d) exit(1);
    struct dirent* e;
    char path[64];
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        const int pid = atoi(e->d_name);
        size_t n = strlen(e->d_name);
        if (n > 40) continue;
        memcpy(path, e->d_name, n);
        path[n] = '/';
        strcpy(path + n + 1, "stat");
        if (which == 0) ++processes;
        if (!counters) {
            readOnce(path);
            continue;
        }
        struct Seen* before = which == 1 ? seenBefore(pid) : NULL;
        /* A known process other than a kernel thread: its clock before its stat, as `why` reads it. */
        unsigned long long clockNow = 0;
        if (clockTest && before && before->full) clockNow = processClock(pid);
        if (readOnce(path) <= 0) continue;
        /* Fields after the command name, which may hold blanks and ")". */
        char* rest = strrchr(buffer, ')');
        if (!rest) continue;
        unsigned long long f[24] = {0};
        char* p = rest + 2;
        for (int i = 0; i < 24 && *p; ++i) {
            while (*p == ' ') ++p;
            if (i == 0) ++p; /* the state */
            else f[i] = strtoull(p, &p, 10);
        }
        const unsigned long long flags = f[6], ticks = f[11] + f[12], start = f[19];
        if (flags & PF_KTHREAD) {
            if (which == 0) ++kernelThreads;
            if (!kernelOwnerAsked) {
                struct stat sb;
                path[n] = '\0';
                (void)fstatat(proc, path, &sb, 0);
                kernelOwnerAsked = 1;
            }
            continue;
        }
        int again = which == 0 || !before || before->start != start || !before->full;
        if (!again) again = clockTest ? clockNow != before->clock : ticks != before->ticks;
        if (!again) {
            cgroupCPU(before->cgroup, which);
            continue;
        }
        if (which == 1) ++readAgain;
        if (clockTest && (which == 0 || !before || !before->full || before->start != start))
            clockNow = processClock(pid);
        struct stat sb;
        path[n] = '\0';
        if (fstatat(proc, path, &sb, 0) != 0) continue;
        path[n] = '/';
        if (which == 0 || !before || before->start != start) {
            strcpy(path + n + 1, "exe");
            (void)readlinkat(proc, path, buffer, sizeof buffer);
        }
        strcpy(path + n + 1, "status");
        readOnce(path);
        strcpy(path + n + 1, "io");
        readOnce(path);
        strcpy(path + n + 1, "cgroup");
        const int cgroup = readOnce(path) > 0 ? cgroupOf() : -1;
        cgroupCPU(cgroup, which);
        if (which == 0 && firstCount < MAX_PIDS)
            first[firstCount++] = (struct Seen){pid, start, ticks, clockNow, 1, cgroup};
    }
    closedir(d);
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--counters") == 0) counters = 1;
        else if (strcmp(argv[i], "--clock") == 0) counters = clockTest = 1;
        else if (strcmp(argv[i], "--count") == 0) count = 1;
    }
    proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return 1;
    reading(0);
    sleep(2);
    reading(1);
    if (count)
        fprintf(stderr, "processes %d, kernel threads %d, read again %d\n", processes, kernelThreads, readAgain);
    return 0;
}
