#pragma once
// Fuzz inputs that stand for a small file tree (a /proc or /sys fixture). The input is a list of files, each
// introduced by a line "=== <relative path>" and followed by its contents up to the next such line. Paths that
// climb out of the tree ("..") or are absolute are skipped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrovane::fuzzing {

// A temporary folder for the life of the process, emptied and filled afresh by `build`.
class FuzzTree {
public:
    FuzzTree();
    ~FuzzTree();
    FuzzTree(const FuzzTree&) = delete;
    FuzzTree& operator=(const FuzzTree&) = delete;

    // Empties the folder and writes the files the input describes.
    void build(std::string_view input);
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

inline std::string_view bytes(const uint8_t* data, size_t size) {
    return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace kestrovane::fuzzing
