/*
 * Turns one fuzz input into files inside a private temporary folder. The constructor makes the
 * folder, build empties it and cuts the input at the marker lines, and writeFile puts each piece
 * under the root. The destructor removes the folder with its contents. A file that cannot be
 * opened is left out without ending the run.
 */
#include "fuzz/support/FuzzTree.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kestrovane::fuzzing {

namespace {
constexpr std::string_view marker = "=== ";

void writeFile(const std::filesystem::path& root, std::string_view relative, std::string_view contents) {
    const std::filesystem::path rel(relative);
    if (relative.empty() || rel.is_absolute()) return;
    for (const auto& part : rel)
        if (part == "..") return;
    const auto path = root / rel;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}
}  // namespace

FuzzTree::FuzzTree() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrovane-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
}

FuzzTree::~FuzzTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

void FuzzTree::build(std::string_view input) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root_, ec))
        std::filesystem::remove_all(entry.path(), ec);
    std::string_view path;
    size_t contentStart = std::string_view::npos;
    size_t pos = 0;
    while (pos <= input.size()) {
        size_t end = input.find('\n', pos);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view line = input.substr(pos, end - pos);
        if (line.substr(0, marker.size()) == marker) {
            // npos means no marker has been seen yet: text before the first marker belongs to no
            // file and is dropped.
            if (contentStart != std::string_view::npos)
                writeFile(root_, path, input.substr(contentStart, pos - contentStart));
            path = line.substr(marker.size());
            // A marker on the last line without a newline has end == input.size(); uncapped, end +
            // 1 would make substr throw. Capped, the file is empty.
            contentStart = std::min(end + 1, input.size());
        }
        pos = end + 1;
    }
    if (contentStart != std::string_view::npos) writeFile(root_, path, input.substr(contentStart));
}

}  // namespace kestrovane::fuzzing
