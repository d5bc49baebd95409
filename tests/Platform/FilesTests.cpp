/*
 * Exercises the file helpers on real files in a temporary folder: reading whole files up to a size
 * cap, opening read-only files, and taking lock files. Much of it is about not hanging, on a named
 * pipe without a writer or on a lock held elsewhere. Calls that could block run beside a time
 * limit or a second thread, so a regression shows as a failed check.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Files.h"

namespace kestrovane {
namespace filesTests {

namespace fs = std::filesystem;

class ReadRegularFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test runs going on at the same time out of each other's
        // folder.
        dir_ = fs::temp_directory_path() / ("kestrovane-files-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& text) {
        const auto p = (dir_ / name).string();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is handed out.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    fs::path dir_;
};

// The cap is inclusive, and a file one byte over it gives nothing instead of a cut-off text. An
// empty file gives an empty string, which is distinct from the nullopt of a missing file.
TEST_F(ReadRegularFile, ReadsWholeFilesUpToTheCap) {
    const std::string big(100000, 'x');
    EXPECT_EQ(files::readRegularFile(write("a", "hello\n"), 100), "hello\n");
    EXPECT_EQ(files::readRegularFile(write("empty", ""), 100), "");
    EXPECT_EQ(files::readRegularFile(write("big", big), big.size()), big);
    EXPECT_EQ(files::readRegularFile(write("over", big), big.size() - 1), std::nullopt);
    EXPECT_EQ(files::readRegularFile((dir_ / "missing").string(), 100), std::nullopt);
}

TEST_F(ReadRegularFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
    const auto fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A named pipe with no writer would block a plain open forever.
    EXPECT_EQ(files::readRegularFile(fifo, 100), std::nullopt);
    EXPECT_EQ(files::readRegularFile(dir_.string(), 100), std::nullopt);
    EXPECT_EQ(files::readRegularFile("/dev/null", 100), std::nullopt);
}

TEST_F(ReadRegularFile, ReadOnlyFileRefusesANamedPipeWithoutBlocking) {
    const auto fifo = (dir_ / "history.jsonl").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened on another thread so that a blocking open can be timed. The future's destructor waits
    // for that thread, which is why a stuck open must be released below.
    auto opening = std::async(std::launch::async, [&] { return ReadOnlyFile::open(fifo) != nullptr; });
    const bool finished = opening.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!finished) {
        // Let the blocked open go so the test ends.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(finished) << "the open waited for a writer";
    EXPECT_FALSE(opening.get());
    EXPECT_EQ(ReadOnlyFile::open(dir_.string()), nullptr);
    const auto regular = write("a", "abc");
    const auto file = ReadOnlyFile::open(regular);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->size(), 3u);
}


// Another holder of a lock file: its own open description, so it holds the lock against this process too.
struct Holder {
    // The lock belongs to this descriptor's open description, so closing it in the destructor
    // releases the lock. Check locked before relying on it, as either call can fail.
    explicit Holder(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    }
    ~Holder() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
    bool locked = false;
};

TEST_F(ReadRegularFile, ALockFileIsThisUsersAloneAndAFileFoundThereIsLeftAsItIs) {
    const auto fresh = (dir_ / "fresh.lock").string();
    // The returned lock is a temporary and is let go at the end of the statement; the file has to
    // remain for the stat below.
    ASSERT_NE(FileLock::acquire(fresh), nullptr);
    struct stat info {};
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // It may be another file's second name (a hard link), which root would have the right to change.
    const auto older = write("older.lock", "");
    // Set explicitly because the mode a new file gets depends on the umask.
    ASSERT_EQ(::chmod(older.c_str(), 0644), 0);
    ASSERT_NE(FileLock::acquire(older), nullptr);
    ASSERT_EQ(::stat(older.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(ReadRegularFile, ALockHeldElsewhereIsWaitedForOnlySoLong) {
    const auto path = (dir_ / "store.lock").string();
    {
        // The inner block ends this holder's lock before the second half takes the same path.
        Holder other(path);
        ASSERT_TRUE(other.locked);
        const auto start = std::chrono::steady_clock::now();
        const auto taken = FileLock::take(path, std::chrono::milliseconds(200));
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(taken.lock, nullptr);
        EXPECT_TRUE(taken.busy);
        EXPECT_GE(waited, 0.2);
        // The upper bound is generous so that a slow machine does not fail the test.
        EXPECT_LT(waited, 5.0);
    }
    // Let go within the wait: taken.
    auto other = std::make_unique<Holder>(path);
    ASSERT_TRUE(other->locked);
    // The thread uses other by reference and releases the lock after about 100 ms, well within the
    // 10 s wait below.
    auto releasing = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        other.reset();
    });
    const auto taken = FileLock::take(path, std::chrono::seconds(10));
    EXPECT_NE(taken.lock, nullptr);
    EXPECT_FALSE(taken.busy);
    releasing.get();
    // Not a lock that is busy: a folder in the lock file's place.
    fs::create_directories(dir_ / "folder.lock");
    // A folder cannot be opened as a lock file, so there is no lock, but busy stays false: callers
    // can tell a failure from a lock somebody holds.
    const auto refused = FileLock::take((dir_ / "folder.lock").string());
    EXPECT_EQ(refused.lock, nullptr);
    EXPECT_FALSE(refused.busy);
}

}  // namespace
}  // namespace kestrovane
