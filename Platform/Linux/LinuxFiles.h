#pragma once
// Small readers for the kernel's text files (/proc, /sys), used only inside Platform/Linux.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane::linuxfs {

// The whole file (at most maxBytes), or absent when it cannot be opened or read or is not a regular file (it is
// opened without blocking, so a named pipe in its place never hangs the reader).
std::optional<std::string> readFile(const std::string& path, size_t maxBytes = 1 << 20);
// The file's first line without its line feed, trimmed.
std::optional<std::string> readLine(const std::string& path);
// A decimal unsigned number (leading/trailing blanks allowed), absent when it is not one.
std::optional<uint64_t> parseUnsigned(std::string_view text);
std::optional<int64_t> parseSigned(std::string_view text);
std::optional<uint64_t> readUnsigned(const std::string& path);
// The names in a folder (no "." or ".."), empty when it cannot be read.
std::vector<std::string> listDirectory(const std::string& path);
// "key value" or "key: value" lines as a list of pairs, value trimmed.
std::vector<std::pair<std::string, std::string>> keyValueLines(std::string_view text, char separator);
// The same pairs, handed to `f(key, value)` one at a time as views into `text` (nothing is copied), in order;
// `f` returns false to stop early.
template <class F>
void eachKeyValue(std::string_view text, char separator, F&& f);

// The words of a line, split at blanks (spaces, tabs, carriage returns).
std::vector<std::string_view> words(std::string_view line);
// The lines of a text without their line feeds; a last line without one counts, an empty text has none.
std::vector<std::string_view> lines(std::string_view text);
// The lines of a per-interface table of the kernel ("  eth0: 1234 56 ..."): the interface's name before the
// colon and the words after it. Lines without a colon or with more than one word before it are left out.
struct InterfaceLine {
    std::string_view name;
    std::vector<std::string_view> fields;
};
std::vector<InterfaceLine> interfaceLines(std::string_view text);
// Bare hexadecimal digits (no "0x", no blanks, at most 16 of them) as a number, absent otherwise.
std::optional<uint64_t> parseHex(std::string_view text);

// A kernel CPU list such as "0-3,8,10-11" as CPU numbers; empty text gives an empty list, malformed text absent.
std::optional<std::vector<uint32_t>> parseCPUList(std::string_view text);

std::string_view trimmed(std::string_view text);

template <class F>
void eachKeyValue(std::string_view text, char separator, F&& f) {
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        const size_t sep = line.find(separator);
        if (sep != std::string_view::npos && !f(trimmed(line.substr(0, sep)), trimmed(line.substr(sep + 1)))) return;
    }
}

}  // namespace kestrovane::linuxfs
