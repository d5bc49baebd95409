#pragma once
// Where an application lies, read from a path alone: both the attribution of processes and the inspection of
// one process name an app by its bundle folder.
#include <optional>
#include <string>
#include <string_view>

namespace kestrovane {

// The application bundle in a path: the outermost "<name>.app" folder.
struct AppBundle {
    std::string name;   // the folder's name without ".app"
    std::string path;   // absolute, no trailing "/"
    bool operator==(const AppBundle&) const = default;
};
std::optional<AppBundle> appBundle(std::string_view path);

}  // namespace kestrovane
