/*
 * Finds the application bundle a path lies in or names, cutting at the first ".app/" so that
 * nested bundles give the outermost one.
 */
#include "Core/Text/AppBundle.h"

#include "Core/Support/Text.h"

namespace kestrovane {

std::optional<AppBundle> appBundle(std::string_view path) {
    static constexpr std::string_view marker = ".app/";
    std::string_view text;
    if (const auto at = path.find(marker); at != std::string_view::npos)
        text = path.substr(0, at + marker.size());
    else if (path.ends_with(".app"))
        text = path;
    else
        return std::nullopt;
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    AppBundle bundle;
    // One leading slash is put back whatever was stripped: "//A/B.app/Contents" gives path
    // "/A/B.app" and name "B".
    bundle.path = "/" + std::string(text);
    bundle.name = lastPathComponent(bundle.path);
    if (const auto dot = bundle.name.rfind('.'); dot != std::string::npos) bundle.name.erase(dot);
    return bundle;
}

}  // namespace kestrovane
