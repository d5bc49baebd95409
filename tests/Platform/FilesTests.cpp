#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>

#include <gtest/gtest.h>

#include "Platform/Files.h"

namespace kestrovane {
namespace {

namespace fs = std::filesystem;

class ReadRegularFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kestrovane-files-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& text) {
        const auto p = (dir_ / name).string();
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    fs::path dir_;
};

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

}  // namespace
}  // namespace kestrovane
