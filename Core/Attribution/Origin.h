#pragma once
// Where a process comes from, as shown to people. Paths in the user's home folder are written with "~".
#include <string>
#include <string_view>

namespace kestrovane {

class Platform;

struct Origin {
    // The user's home folder as the program set it once at its start (from `home(platform)`); empty until
    // then, or when the platform does not know it.
    static const std::string& home();
    static void setHome(std::string home);
    // The home folder of a given platform, read now.
    static std::string home(Platform& platform);

    // `path` with the home folder written as "~": the home itself gives "~", a path inside it "~/...", any
    // other path is returned unchanged. One trailing "/" of `home` is ignored. An empty home abbreviates
    // nothing.
    static std::string abbreviate(std::string_view path, std::string_view home);

    // `home` without one trailing "/".
    static std::string_view trimmedHome(std::string_view home);
};

}  // namespace kestrovane
