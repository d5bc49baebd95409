#pragma once
// Counting user-perceived characters cheaply: attribution counts them for every command and path component
// of every pass, and plain ASCII (nearly all of them) needs no break iterator.
#include <algorithm>
#include <string_view>

#include "Core/Support/Text.h"

namespace kestrovane::attribution {

inline size_t characterCount(std::string_view text) {
    // In ASCII every byte is one character, except that "\r\n" is a single one.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x80 && b != '\r';
    });
    return plain ? text.size() : graphemeCount(text);
}

}  // namespace kestrovane::attribution

namespace kestrovane::attribution {

// The last path component without copying: trailing "/" ignored, the whole text when there is no "/".
inline std::string_view lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return path;
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace kestrovane::attribution
