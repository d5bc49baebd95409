#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "Core/Update/OnDemandLibraries.h"
#include "Platform/Libraries.h"

namespace onDemandLibrariesTests {

using namespace kestrovane;

TEST(LoadedLibrary, OpensBySonameAndFindsWhatItExports) {
    auto math = LoadedLibrary::open("libm.so.6");
    ASSERT_TRUE(math);
    auto cosine = reinterpret_cast<double (*)(double)>(math->symbol("cos"));
    ASSERT_TRUE(cosine);
    EXPECT_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(math->symbol("no_such_function_here"), nullptr);
    EXPECT_FALSE(LoadedLibrary::open("libkestrovane-no-such-library.so.1"));
    EXPECT_FALSE(LoadedLibrary::open(""));
}

namespace {

// The transfer library's file name, as the sentence for its absence gives it.
std::string transferLibraryFile() {
    const std::string sentence = missingTransferLibrary();
    const auto open = sentence.find('('), close = sentence.find(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    return sentence.substr(open + 1, close - open - 1);
}

// Whether the transfer library was in the program when it started, before any test: other tests of this program
// download, so by the time this one runs it may be loaded whatever the order.
const bool transferLoadedAtStart = [] {
    void* loaded = dlopen(transferLibraryFile().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (loaded) dlclose(loaded);
    return loaded != nullptr;
}();

}  // namespace

// The test program links the system's library but not the transfer library: it is loaded on the first call
// only, once, with every function the updater uses.
TEST(OnDemandLibraries, TheTransferLibraryIsLoadedOnFirstUseOnly) {
    const std::string file = transferLibraryFile();
    ASSERT_EQ(file.rfind("libcurl.so.", 0), 0u) << file;
    EXPECT_FALSE(transferLoadedAtStart);
    const CurlFunctions* curl = curlFunctions();
    ASSERT_NE(curl, nullptr);
    EXPECT_EQ(curlFunctions(), curl);
#define KESTROVANE_CHECK(prefix, name) EXPECT_NE(curl->name, nullptr) << #prefix #name;
    KESTROVANE_CURL_FUNCTIONS(KESTROVANE_CHECK)
#undef KESTROVANE_CHECK
    void* loaded = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(loaded, nullptr);
    if (loaded) dlclose(loaded);
    EXPECT_TRUE(curl->strequal("HTTPS", "https"));

    const ZipFunctions* zip = zipFunctions();
    ASSERT_NE(zip, nullptr);
#define KESTROVANE_CHECK(prefix, name) EXPECT_NE(zip->name, nullptr) << #prefix #name;
    KESTROVANE_ZIP_FUNCTIONS(KESTROVANE_CHECK)
#undef KESTROVANE_CHECK
}

TEST(OnDemandLibraries, MissingLibrariesAreNamedInTheirSentences) {
    EXPECT_EQ(missingTransferLibrary(), "The download library (" + transferLibraryFile() + ") could not be loaded.");
    EXPECT_EQ(missingArchiveLibrary().rfind("the archive library (libzip.so.", 0), 0u) << missingArchiveLibrary();
}

}  // namespace onDemandLibrariesTests
