/* The least a monitor can do on Linux for a two-second reading: every process's stat file, the processor
 * ticks and the memory figures, twice, two seconds apart. The whole-program benchmark measures `why` against it.
 * With "--counters", the first reading also reads what an answer needs once of each process besides its stat
 * (status, io, cgroup and the executable's link): the reads alone, without a program around them. */
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char buffer[65536];

static void readAll(int dir, const char* path) {
    int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
}

static void reading(int counters) {
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) exit(1);
    readAll(proc, "stat");
    readAll(proc, "meminfo");
    DIR* d = fdopendir(dup(proc));
    if (!d) exit(1);
    struct dirent* e;
    char path[64];
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        size_t n = 0;
        while (e->d_name[n] && n < 40) path[n] = e->d_name[n], ++n;
        path[n++] = '/';
        path[n++] = 's', path[n++] = 't', path[n++] = 'a', path[n++] = 't', path[n] = '\0';
        readAll(proc, path);
        if (counters) {
            static const char* const more[] = {"status", "io", "cgroup"};
            for (int i = 0; i < 3; ++i) {
                size_t m = n - 4;
                for (const char* c = more[i]; *c; ++c) path[m++] = *c;
                path[m] = '\0';
                readAll(proc, path);
            }
            size_t m = n - 4;
            path[m++] = 'e', path[m++] = 'x', path[m++] = 'e', path[m] = '\0';
            (void)readlinkat(proc, path, buffer, sizeof buffer);
        }
    }
    closedir(d);
    close(proc);
}

int main(int argc, char** argv) {
    reading(argc > 1 && strcmp(argv[1], "--counters") == 0);
    sleep(2);
    reading(0);
    return 0;
}
