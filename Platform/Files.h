#pragma once
// File operations that need more than the standard library offers: an advisory lock shared between processes,
// appends made with one write call, whole-file replacement that survives a crash, and reading one open file
// from several threads at once. POSIX underneath
// (Platform/Posix/PosixFiles.cpp), the same on macOS and Linux.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovane {

// An exclusive advisory lock on a lock file, held for the life of the object, between processes and between
// separate users inside one process alike. Only code that takes the same lock is held back.
class FileLock {
public:
    // How long a store waits for a lock another process holds: a holder that never lets go (a hung instance, a
    // hostile one) must not hang the caller.
    static constexpr std::chrono::milliseconds defaultWait{2000};

    struct Taken {
        std::unique_ptr<FileLock> lock;  // absent when not taken
        bool busy = false;               // not taken because someone else held it for the whole wait
    };
    // Waits at most `wait` for the lock on the file at `path`, creating the file when missing (its folder must
    // exist) readable and writable by this user alone; a file already there is left as it is. Not taken when
    // the file cannot be opened or locked, is a symbolic link or is not a regular file.
    static Taken take(const std::string& path, std::chrono::milliseconds wait = defaultWait);
    // The lock alone: absent when not taken, for whatever reason.
    static std::unique_ptr<FileLock> acquire(const std::string& path, std::chrono::milliseconds wait = defaultWait) {
        return take(path, wait).lock;
    }
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

// A file open for reading, read by several threads at once, each at its own offsets. All of them read the one
// file that was opened, even when another process renames a new file over its path meanwhile.
class ReadOnlyFile {
public:
    // Absent when the file cannot be opened for reading or is not a regular file; opened without blocking, so a
    // named pipe in its place never hangs the caller.
    static std::unique_ptr<ReadOnlyFile> open(const std::string& path);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // The size when it was opened.
    std::uint64_t size() const { return size_; }
    // Reads up to `count` bytes at `offset` into `buffer`: the number read, 0 at the end, -1 on an error.
    std::ptrdiff_t readAt(std::uint64_t offset, char* buffer, std::size_t count) const;

private:
    ReadOnlyFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    std::uint64_t size_;
};

namespace files {
// Reads a whole regular file of at most `maxBytes` bytes. The file is opened without blocking and checked
// through the open descriptor, so a named pipe or device put in its place can neither hang the reader nor be
// swapped in between a check and the open. Absent when missing, not a regular file, larger than `maxBytes`
// or unreadable.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes);

// Appends `line` to the end of the file with one write call, creating the file when missing (not its folder).
// When the file does not end in a line feed (a line torn by a crash), a line feed goes first so the new line
// stands alone (a path that is not a regular file is refused). A failed or short write is cut back off.
// Callers that append concurrently hold one FileLock.
// True when the whole line was written.
bool appendLine(const std::string& path, std::string_view line);

// Replaces the file with `contents` atomically: a temporary file in the same folder, flushed to disk, then
// renamed over the old one; a reader sees the old or the new file, never a mix. The old file's permissions are
// kept. False on failure, leaving the old file in place.
bool replaceAtomically(const std::string& path, std::string_view contents);

// Whether this process may create and remove entries in the folder at `path` (the system's own access test).
bool isWritableFolder(const std::string& path);

// Makes the folder at `path` (its parent must exist) readable, writable and enterable by this user alone
// (mode 0700), or accepts it when it already exists as such: a real folder, not a symbolic link, owned by
// this user, that no one else may enter or change. 0 on success, else the error number (EEXIST when something
// else stands at the path or the folder fails those checks).
int makePrivateFolder(const std::string& path);

}  // namespace files
}  // namespace kestrovane
