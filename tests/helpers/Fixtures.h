#pragma once
// Test helpers: the fixtures folder, temporary folders that clean up after themselves, small file writers.
#include <filesystem>
#include <string>
#include <vector>

namespace kestrovane::testing {

// tests/fixtures in the source tree.
std::filesystem::path fixturesDir();

// A fresh folder under the system's temporary folder, removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // Writes `contents` to `relative` (creating folders), returning the full path.
    std::filesystem::path write(const std::string& relative, const std::string& contents) const;

private:
    std::filesystem::path path_;
};

std::string readText(const std::filesystem::path& path);

// A text split at its line feeds; a text that ends in one gives an empty last line.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace kestrovane::testing
