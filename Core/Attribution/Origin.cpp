#include "Core/Attribution/Origin.h"

#include "Platform/Platform.h"

namespace kestrovane {

const std::string& Origin::home() {
    static const std::string value = home(Platform::current());
    return value;
}

std::string Origin::home(Platform& platform) { return platform.environment().homeDirectory().value_or(""); }

std::string_view Origin::trimmedHome(std::string_view home) {
    if (home.ends_with('/')) home.remove_suffix(1);
    return home;
}

std::string Origin::abbreviate(std::string_view path, std::string_view home) {
    // An unknown home, or a home of "/" (system accounts), must not turn every absolute path into "~/...".
    const auto h = trimmedHome(home);
    if (h.empty()) return std::string(path);
    if (path == h) return "~";
    if (path.size() > h.size() && path.starts_with(h) && path[h.size()] == '/')
        return "~" + std::string(path.substr(h.size()));
    return std::string(path);
}

}  // namespace kestrovane
