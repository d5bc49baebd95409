/*
 * Reads small text files and cuts them into lines, words, key/value pairs and numbers. Data mostly
 * flows from readFile through the splitters to the number parsers, and a missing file or malformed
 * number comes back as an absent value. The functions share no state. Those that return string
 * views point into the caller's text, so that text must outlive the result.
 */
#include "Platform/Linux/LinuxFiles.h"
#include "Core/Support/WholeNumber.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace kestrovane::linuxfs {

std::string_view trimmed(std::string_view t) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    const auto b = t.find_first_not_of(ws);
    // An all-blank text must leave here, since substr would throw on npos.
    if (b == std::string_view::npos) return {};
    // For "  42\n", b is 2 and the last non-blank is at 3, so the length is 3 - 2 + 1 = 2.
    return t.substr(b, t.find_last_not_of(ws) - b + 1);
}

std::optional<std::string> readFile(const std::string& path, size_t maxBytes) {
    // open/read rather than streams: /proc files report size 0 and are read in one go this way. Opened without
    // blocking and checked through the descriptor: a named pipe or device in the file's place (logind's inhibitor
    // folder holds pipes) is refused rather than waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[8192];
    while (out.size() < maxBytes) {
        // The smaller bound keeps the result within maxBytes: with 10000, after a full 8192-byte
        // read at most 1808 more are asked for. A longer file is cut there without any sign to the
        // caller.
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, maxBytes - out.size()));
        if (n < 0) {
            // A signal interrupted the read before any data came, so it is retried; other errors
            // drop what was already read.
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> readLine(const std::string& path) {
    auto text = readFile(path, 64 * 1024);
    if (!text) return std::nullopt;
    const auto nl = text->find('\n');
    // Without a line feed nl is npos and the whole text is taken. The result is a copy because the
    // view points into the local text; an empty file gives an empty string, not an absent one.
    return std::string(trimmed(std::string_view(*text).substr(0, nl)));
}

std::optional<uint64_t> parseUnsigned(std::string_view text) { return wholeNumber<uint64_t>(trimmed(text)); }

std::optional<int64_t> parseSigned(std::string_view text) { return wholeNumber<int64_t>(trimmed(text)); }

std::optional<uint64_t> readUnsigned(const std::string& path) {
    auto line = readLine(path);
    if (!line) return std::nullopt;
    return parseUnsigned(*line);
}

// Names come in the order readdir gives them, which is not sorted; a caller that needs a stable
// order sorts them itself.
std::vector<std::string> listDirectory(const std::string& path) {
    std::vector<std::string> out;
    DIR* d = ::opendir(path.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        out.emplace_back(n);
    }
    ::closedir(d);
    return out;
}

std::vector<std::pair<std::string, std::string>> keyValueLines(std::string_view text, char separator) {
    std::vector<std::pair<std::string, std::string>> out;
    eachKeyValue(text, separator, [&out](std::string_view key, std::string_view value) {
        // Both views are copied into strings, so the pairs stay valid after the text is gone.
        out.emplace_back(key, value);
        return true;
    });
    return out;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        // Trailing blanks leave i and j at the end of the line, and no empty word is added.
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        // Steps past the line feed: "a\n" ends the loop after one line, while "a\n\nb" yields an
        // empty line in the middle.
        start = end + 1;
    }
    return out;
}

std::vector<InterfaceLine> interfaceLines(std::string_view text) {
    std::vector<InterfaceLine> out;
    for (auto line : lines(text)) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto name = words(line.substr(0, colon));
        if (name.size() != 1) continue;
        out.push_back({name[0], words(line.substr(colon + 1))});
    }
    return out;
}

std::optional<uint64_t> parseHex(std::string_view text) {
    // Sixteen digits fill 64 bits exactly, so the multiplication below cannot overflow.
    if (text.empty() || text.size() > 16) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v * 16 + static_cast<uint64_t>(d);
    }
    return v;
}

std::optional<std::vector<uint32_t>> parseCPUList(std::string_view text) {
    std::vector<uint32_t> out;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (text.empty()) return out;
    size_t start = 0;
    // The bound includes text.size() so that an empty part after a trailing comma is still
    // examined instead of being passed over.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = text.substr(start, end - start);
        const auto dash = part.find('-');
        const auto lo = linuxfs::parseUnsigned(part.substr(0, dash));
        // A part without a dash is a range of one: "8" gives lo = hi = 8, "0-3" gives 0 and 3.
        const auto hi = dash == std::string_view::npos ? lo : linuxfs::parseUnsigned(part.substr(dash + 1));
        // One bad part rejects the whole list. The upper limit bounds how far a single range can
        // expand and makes the narrowing to 32 bits lossless.
        if (!lo || !hi || *hi < *lo || *hi > 65535) return std::nullopt;
        for (uint64_t i = *lo; i <= *hi; ++i) out.push_back(static_cast<uint32_t>(i));
        start = end + 1;
    }
    return out;
}

}  // namespace kestrovane::linuxfs
