#include "Core/Storage/DataDirectory.h"

namespace kestrovane {

std::filesystem::path Storage::directory(Environment& environment) {
    // Only an absolute folder counts: an empty or relative one would follow the working directory, so the
    // history of whatever folder a command runs in would be read as the user's own.
    if (auto chosen = environment.variable("KESTROVANE_DATA_DIR"); chosen && !chosen->empty()) {
        const std::filesystem::path folder(*chosen);
        if (folder.is_absolute()) return folder;
    }
    if (auto base = environment.applicationDataDirectory()) return std::filesystem::path(*base) / "Kestrovane";
    // No application-data folder known at all: the working directory's "Kestrovane".
    return std::filesystem::path("Kestrovane");
}

}  // namespace kestrovane
