#include "Core/Storage/DataDirectory.h"

namespace kestrovane {

std::filesystem::path Storage::directory(Environment& environment) {
    if (auto chosen = environment.variable("KESTROVANE_DATA_DIR")) return std::filesystem::path(*chosen);
    if (auto base = environment.applicationDataDirectory()) return std::filesystem::path(*base) / "Kestrovane";
    // No application-data folder known at all: the working directory's "Kestrovane".
    return std::filesystem::path("Kestrovane");
}

}  // namespace kestrovane
