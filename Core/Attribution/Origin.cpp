#include "Core/Attribution/Origin.h"

#include "Platform/Platform.h"

namespace kestrovane {

namespace {
std::string& homeFolder() {
    static std::string value;
    return value;
}
}  // namespace

const std::string& Origin::home() { return homeFolder(); }
void Origin::setHome(std::string home) { homeFolder() = std::move(home); }

std::string Origin::home(Platform& platform) { return platform.environment().homeDirectory().value_or(""); }

std::string_view Origin::trimmedHome(std::string_view home) {
    if (home.ends_with('/')) home.remove_suffix(1);
    return home;
}

std::string Origin::abbreviate(std::string_view path, std::string_view home) {
    // An unknown home must not turn every absolute path into "~/...".
    if (home.empty()) return std::string(path);
    const auto h = trimmedHome(home);
    if (path == h) return "~";
    if (path.size() > h.size() && path.starts_with(h) && path[h.size()] == '/')
        return "~" + std::string(path.substr(h.size()));
    return std::string(path);
}

}  // namespace kestrovane
