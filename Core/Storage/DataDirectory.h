#pragma once
// The data directory: the one folder that holds the history, the stored nights and the other files the system
// keeps. A program decides it once at its start and hands the path to everything that reads or writes there.
#include <filesystem>

#include "Platform/Environment.h"

namespace kestrovane {

struct Storage {
    // KESTROVANE_DATA_DIR when it is set to an absolute path (an empty or relative one is ignored), otherwise
    // "Kestrovane" in the platform's application-data folder, else the working directory's "Kestrovane". Never
    // created here.
    static std::filesystem::path directory(Environment& environment);
};

}  // namespace kestrovane
