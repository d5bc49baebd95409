/* The least a monitor can do on Linux for a two-second reading: every process's stat file, the processor
 * ticks and the memory figures, twice, two seconds apart. The whole-program benchmark measures `why` against it. */
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

static char buffer[65536];

static void readAll(int dir, const char* path) {
    int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
}

static void reading(void) {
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
    }
    closedir(d);
    close(proc);
}

int main(void) {
    reading();
    sleep(2);
    reading();
    return 0;
}
