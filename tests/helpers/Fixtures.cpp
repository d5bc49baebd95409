/*
 * Gives tests scratch folders on disk and plain text reading: a folder is created on construction,
 * filled through writes beneath it, and deleted with its contents on destruction.
 */
#include "tests/helpers/Fixtures.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrovane::testing {

std::filesystem::path fixturesDir() { return KESTROVANE_FIXTURES; }

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so the template must be a writable string, copied to
    // path_ only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrovane-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner access comes back first, since removal needs it; the error code keeps the destructor
    // from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& contents) const {
    const auto p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << contents;
    return p;
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        // "a\nb" gives "a" and "b"; empty text gives one empty line.
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

}  // namespace kestrovane::testing
