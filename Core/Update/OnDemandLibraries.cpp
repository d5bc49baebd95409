#include "Core/Update/OnDemandLibraries.h"

#include <fmt/format.h>

#include <memory>

#include "Platform/Libraries.h"

namespace kestrovane {

namespace {

// The library's file names (their sonames) are found by the build from the libraries it compiled against.
const char* const curlFile = KESTROVANE_CURL_SONAME;
const char* const zipFile = KESTROVANE_ZIP_SONAME;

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

const CurlFunctions* curlFunctions() {
    static const Opened<CurlFunctions>* const opened =
        open<CurlFunctions>(curlFile, [](const LoadedLibrary& library, CurlFunctions& functions) {
            KESTROVANE_CURL_FUNCTIONS(KESTROVANE_FIND)
            return true;
        });
    return opened ? &opened->functions : nullptr;
}

const ZipFunctions* zipFunctions() {
    static const Opened<ZipFunctions>* const opened =
        open<ZipFunctions>(zipFile, [](const LoadedLibrary& library, ZipFunctions& functions) {
            KESTROVANE_ZIP_FUNCTIONS(KESTROVANE_FIND)
            return true;
        });
    return opened ? &opened->functions : nullptr;
}

std::string missingTransferLibrary() {
    return fmt::format("The download library ({}) could not be loaded.", curlFile);
}

std::string missingArchiveLibrary() {
    return fmt::format("the archive library ({}) could not be loaded.", zipFile);
}

}  // namespace kestrovane
