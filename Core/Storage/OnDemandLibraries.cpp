#include "Core/Storage/OnDemandLibraries.h"

#include <fmt/format.h>

#include <memory>

#include "Platform/Libraries.h"

namespace kestrovane {

namespace {

// The library's file names (their sonames) are found by the build from the libraries it compiled against.
const char* const sodiumFile = KESTROVANE_SODIUM_SONAME;
const char* const plistFile = KESTROVANE_PLIST_SONAME;

// A library and its functions, opened once and never closed: the process may hold its handles until it ends.
template <class Functions>
struct Opened {
    std::unique_ptr<LoadedLibrary> library;
    Functions functions;
};

template <class Functions, class Fill>
const Opened<Functions>* open(const char* fileName, const Fill& fill) {
    auto opened = std::make_unique<Opened<Functions>>();
    opened->library = LoadedLibrary::open(fileName);
    if (!opened->library || !fill(*opened->library, opened->functions)) return nullptr;
    return opened.release();
}

#define KESTROVANE_FIND(prefix, name)                                                            \
    functions.name = reinterpret_cast<decltype(functions.name)>(library.symbol(#prefix #name)); \
    if (!functions.name) return false;

}  // namespace

const SodiumFunctions* sodiumFunctions() {
    static const Opened<SodiumFunctions>* const opened =
        open<SodiumFunctions>(sodiumFile, [](const LoadedLibrary& library, SodiumFunctions& functions) {
            KESTROVANE_SODIUM_FUNCTIONS(KESTROVANE_FIND)
            // 0 the first time, 1 when already done; below 0 it cannot give secure random bytes.
            return functions.init() >= 0;
        });
    return opened ? &opened->functions : nullptr;
}

const PlistFunctions* plistFunctions() {
    static const Opened<PlistFunctions>* const opened =
        open<PlistFunctions>(plistFile, [](const LoadedLibrary& library, PlistFunctions& functions) {
            KESTROVANE_PLIST_FUNCTIONS(KESTROVANE_FIND)
            return true;
        });
    return opened ? &opened->functions : nullptr;
}

std::string missingSignatureLibrary() {
    return fmt::format("The signature library ({}) could not be loaded.", sodiumFile);
}

std::string missingPropertyListLibrary() {
    return fmt::format("The property-list library ({}) could not be loaded.", plistFile);
}

}  // namespace kestrovane
