/*
 * Fills one table of function pointers for libcurl and one for libzip, using the same name lists
 * that declare the tables' fields, so a name added to a list is both declared and looked up. A
 * caller tests the returned table for null before use and takes the matching message when it is.
 */
#include "Core/Update/OnDemandLibraries.h"

#include <fmt/format.h>

#include "Platform/Libraries.h"

namespace kestrovane {

namespace {

// The library's file names (their sonames) are found by the build from the libraries it compiled against.
const char* const curlFile = KESTROVANE_CURL_SONAME;
const char* const zipFile = KESTROVANE_ZIP_SONAME;

}  // namespace

const CurlFunctions* curlFunctions() {
    // Initialising a local static is thread-safe and happens once, so a failed opening is
    // remembered too: later calls return the same null without trying again.
    static const CurlFunctions* const opened = openLibraryFunctions<CurlFunctions>(
        curlFile, [](const LoadedLibrary& library, CurlFunctions& functions) {
            KESTROVANE_CURL_FUNCTIONS(KESTROVANE_FIND_FUNCTION)
            return true;
        });
    return opened;
}

const ZipFunctions* zipFunctions() {
    static const ZipFunctions* const opened = openLibraryFunctions<ZipFunctions>(
        zipFile, [](const LoadedLibrary& library, ZipFunctions& functions) {
            KESTROVANE_ZIP_FUNCTIONS(KESTROVANE_FIND_FUNCTION)
            return true;
        });
    return opened;
}

std::string missingTransferLibrary() {
    return fmt::format("The download library ({}) could not be loaded.", curlFile);
}

std::string missingArchiveLibrary() {
    return fmt::format("the archive library ({}) could not be loaded.", zipFile);
}

}  // namespace kestrovane
