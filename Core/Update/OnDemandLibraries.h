#pragma once
// The transfer library (libcurl) and the archive library (libzip) are opened when an update first needs them, not
// when a program that links the system's library starts: together they pull in some thirty more libraries, which
// doubled the start-up time of every command-line answer, and only an update uses them.
#include <curl/curl.h>
#include <zip.h>

#include <string>

namespace kestrovane {

// The functions used of each library, by their names without the library's prefix (curl_easy_init is easy_init).
#define KESTROVANE_CURL_FUNCTIONS(X)                                                                              \
    X(curl_, global_init) X(curl_, easy_init) X(curl_, easy_cleanup) X(curl_, easy_setopt) X(curl_, easy_getinfo) \
    X(curl_, easy_perform) X(curl_, easy_strerror) X(curl_, slist_append) X(curl_, slist_free_all)                \
    X(curl_, strequal) X(curl_, url) X(curl_, url_cleanup) X(curl_, url_get) X(curl_, url_set) X(curl_, free)
#define KESTROVANE_ZIP_FUNCTIONS(X)                                                                                \
    X(zip_, discard) X(zip_, fclose) X(zip_, fopen_index) X(zip_, fread) X(zip_, error_init) X(zip_, error_fini) \
    X(zip_, error_strerror) X(zip_, source_buffer_create) X(zip_, source_free) X(zip_, open_from_source)         \
    X(zip_, get_num_entries) X(zip_, stat_index) X(zip_, file_get_external_attributes)

#define KESTROVANE_FUNCTION_POINTER(prefix, name) decltype(&::prefix##name) name = nullptr;
struct CurlFunctions {
    KESTROVANE_CURL_FUNCTIONS(KESTROVANE_FUNCTION_POINTER)
};
struct ZipFunctions {
    KESTROVANE_ZIP_FUNCTIONS(KESTROVANE_FUNCTION_POINTER)
};
#undef KESTROVANE_FUNCTION_POINTER

// Each library's functions, opened once, on first use, and kept for the life of the process; nullptr when the
// library cannot be opened or lacks one of them. Safe to call from several threads.
const CurlFunctions* curlFunctions();
const ZipFunctions* zipFunctions();

// Why an update cannot go on without the transfer or the archive library: one sentence naming its file.
std::string missingTransferLibrary();
std::string missingArchiveLibrary();

}  // namespace kestrovane
