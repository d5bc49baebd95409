#include "Core/Update/OnDemandLibraries.h"

#include <fmt/format.h>

#include <memory>

#include "Platform/Libraries.h"

namespace kestrovane {

namespace {

// The library's file names (their sonames) are found by the build from the libraries it compiled against.
const char* const curlFile = KESTROVANE_CURL_SONAME;
const char* const zipFile = KESTROVANE_ZIP_SONAME;

template <class Functions, class Fill>
const Functions* load(const char* fileName, const Fill& fill) {
    auto library = LoadedLibrary::open(fileName);
    if (!library) return nullptr;
    auto functions = std::make_unique<Functions>();
    if (!fill(*library, *functions)) return nullptr;
    // Never closed: the process may hold handles of the library until it ends.
    library.release();
    return functions.release();
}

#define KESTROVANE_FIND(prefix, name)                                                            \
    functions.name = reinterpret_cast<decltype(functions.name)>(library.symbol(#prefix #name)); \
    if (!functions.name) return false;

}  // namespace

const CurlFunctions* curlFunctions() {
    static const CurlFunctions* const loaded = load<CurlFunctions>(curlFile, [](const LoadedLibrary& library,
                                                                                 CurlFunctions& functions) {
        KESTROVANE_CURL_FUNCTIONS(KESTROVANE_FIND)
        return true;
    });
    return loaded;
}

const ZipFunctions* zipFunctions() {
    static const ZipFunctions* const loaded = load<ZipFunctions>(zipFile, [](const LoadedLibrary& library,
                                                                              ZipFunctions& functions) {
        KESTROVANE_ZIP_FUNCTIONS(KESTROVANE_FIND)
        return true;
    });
    return loaded;
}

std::string missingTransferLibrary() {
    return fmt::format("The download library ({}) could not be loaded.", curlFile);
}

std::string missingArchiveLibrary() {
    return fmt::format("the archive library ({}) could not be loaded.", zipFile);
}

}  // namespace kestrovane
