#include "Core/Storage/OnDemandLibraries.h"

#include <fmt/format.h>

#include "Platform/Libraries.h"

namespace kestrovane {

namespace {

// The library's file names (their sonames) are found by the build from the libraries it compiled against.
const char* const sodiumFile = KESTROVANE_SODIUM_SONAME;
const char* const plistFile = KESTROVANE_PLIST_SONAME;

}  // namespace

const SodiumFunctions* sodiumFunctions() {
    static const SodiumFunctions* const opened = openLibraryFunctions<SodiumFunctions>(
        sodiumFile, [](const LoadedLibrary& library, SodiumFunctions& functions) {
            KESTROVANE_SODIUM_FUNCTIONS(KESTROVANE_FIND_FUNCTION)
            // 0 the first time, 1 when already done; below 0 it cannot give secure random bytes.
            return functions.init() >= 0;
        });
    return opened;
}

const PlistFunctions* plistFunctions() {
    static const PlistFunctions* const opened = openLibraryFunctions<PlistFunctions>(
        plistFile, [](const LoadedLibrary& library, PlistFunctions& functions) {
            KESTROVANE_PLIST_FUNCTIONS(KESTROVANE_FIND_FUNCTION)
            return true;
        });
    return opened;
}

std::string missingSignatureLibrary() {
    return fmt::format("The signature library ({}) could not be loaded.", sodiumFile);
}

std::string missingPropertyListLibrary() {
    return fmt::format("The property-list library ({}) could not be loaded.", plistFile);
}

}  // namespace kestrovane
