#include <sys/stat.h>

#include <filesystem>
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

}  // namespace
}  // namespace kestrovane
