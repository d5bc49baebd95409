#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Files.h"

namespace kestrovane {

namespace {

int openRetrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Writes all of `data`, continuing after partial writes and interruptions.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool syncFolder(const std::string& folder) {
    const int fd = openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

FileLock::Taken FileLock::take(const std::string& path, std::chrono::milliseconds wait) {
    Taken taken;
    // Created so that only this user may open it: whoever can open a lock file can hold the lock. A symbolic
    // link in its place is refused, and a file found there is never changed: either could be another file
    // (through a link, or a hard link to it) that this program, run as root, has the right to change.
    const int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0600);
    if (fd < 0) return taken;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return taken;
    }
    // Tried without blocking until the time is up: a blocking lock has no time-out of its own. Tried often, so a
    // holder that lets go and takes the lock again in quick turns cannot keep a waiter out.
    const auto until = std::chrono::steady_clock::now() + wait;
    const auto pause = std::chrono::microseconds(500);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        const int error = errno;
        if (error == EINTR) continue;
        const auto now = std::chrono::steady_clock::now();
        if (error != EWOULDBLOCK || now >= until) {
            taken.busy = error == EWOULDBLOCK;
            ::close(fd);
            return taken;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
    }
    taken.lock.reset(new FileLock(fd));
    return taken;
}

FileLock::~FileLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

std::unique_ptr<ReadOnlyFile> ReadOnlyFile::open(const std::string& path) {
    // Without blocking, then checked through the descriptor: a named pipe in the file's place would otherwise
    // hold the open forever, and a check by path before the open could be raced.
    const int fd = openRetrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<ReadOnlyFile>(new ReadOnlyFile(fd, static_cast<std::uint64_t>(info.st_size)));
}

ReadOnlyFile::~ReadOnlyFile() { ::close(fd_); }

std::ptrdiff_t ReadOnlyFile::readAt(std::uint64_t offset, char* buffer, std::size_t count) const {
    ssize_t n;
    do {
        n = ::pread(fd_, buffer, count, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n;
}

namespace files {

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> result;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= maxBytes) {
        std::string data;
        data.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        bool failed = false;
        // The file may grow or shrink while it is read: read to its end, never past the cap.
        for (;;) {
            if (done == data.size()) {
                if (data.size() >= maxBytes) break;
                data.resize(std::min<std::size_t>(maxBytes, std::max<std::size_t>(data.size() * 2, 4096)));
            }
            const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) { failed = true; break; }
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (!failed) {
            char extra;
            // Grown past the cap since the check: refuse rather than return a cut file.
            if (done == maxBytes && ::read(fd, &extra, 1) > 0) failed = true;
        }
        if (!failed) {
            data.resize(done);
            result = std::move(data);
        }
    }
    ::close(fd);
    return result;
}

bool appendLine(const std::string& path, std::string_view line) {
    // Only ever a regular file: a pipe in its place would take the line and lose it, or block the write.
    const int fd = openRetrying(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    const off_t before = info.st_size;
    std::string buffer;
    buffer.reserve(line.size() + 1);
    if (before > 0) {
        char last = '\n';
        ssize_t n;
        do {
            n = ::pread(fd, &last, 1, before - 1);
        } while (n < 0 && errno == EINTR);
        if (n == 1 && last != '\n') buffer.push_back('\n');
    }
    buffer.append(line);
    ssize_t written;
    do {
        written = ::write(fd, buffer.data(), buffer.size());
    } while (written < 0 && errno == EINTR);
    const bool ok = written == static_cast<ssize_t>(buffer.size());
    if (!ok && written > 0) {
        // A torn line would only be skipped on reading; take it back so the file stays whole.
        if (::ftruncate(fd, before) != 0) { /* the next append starts on a new line anyway */ }
    }
    ::close(fd);
    return ok;
}

bool replaceAtomically(const std::string& path, std::string_view contents) {
    const std::filesystem::path target(path);
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return false;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) {
        ::fchmod(fd, old.st_mode & 07777);
    } else {
        ::fchmod(fd, 0644);
    }
    bool ok = writeAll(fd, contents.data(), contents.size()) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(pattern.c_str(), path.c_str()) != 0) {
        ::unlink(pattern.c_str());
        return false;
    }
    // The rename itself lives in the folder's entry list.
    syncFolder(folder.string());
    return true;
}

bool isWritableFolder(const std::string& path) {
    struct stat sb {};
    return ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) && ::access(path.c_str(), W_OK | X_OK) == 0;
}

int makePrivateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    // Whether made just now or found, it must be our own private folder: a folder another user planted (or
    // a link to one) could be changed under us after its contents were checked.
    struct stat sb {};
    if (::lstat(path.c_str(), &sb) != 0) return errno;
    if (!S_ISDIR(sb.st_mode) || sb.st_uid != ::geteuid() || (sb.st_mode & 077) != 0) return EEXIST;
    // The creation mask may have taken bits from 0700.
    if ((sb.st_mode & 0700) != 0700 && ::chmod(path.c_str(), 0700) != 0) return errno;
    return 0;
}

}  // namespace files
}  // namespace kestrovane
