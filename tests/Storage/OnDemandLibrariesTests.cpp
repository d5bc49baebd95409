#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "Core/Storage/OnDemandLibraries.h"
#include "Core/Storage/PropertyList.h"
#include "Core/Storage/UUID.h"

namespace onDemandLibrariesTests {

using namespace kestrovane;

namespace {

// The library's file name, as the sentence for its absence gives it.
std::string fileIn(const std::string& sentence) {
    const auto open = sentence.find('('), close = sentence.find(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    return sentence.substr(open + 1, close - open - 1);
}

bool loaded(const std::string& file) {
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

// Which of the two were in the program when it started, before any test: other tests of this program use them, so
// by the time this one runs they may be loaded whatever the order.
const bool sodiumAtStart = loaded(fileIn(missingSignatureLibrary()));
const bool plistAtStart = loaded(fileIn(missingPropertyListLibrary()));

}  // namespace

// This test program links the system's library and neither of these: each is loaded by its first use only, once,
// with every function it is used for.
TEST(StorageLibraries, LoadedOnFirstUseOnly) {
    const std::string sodium = fileIn(missingSignatureLibrary()), plist = fileIn(missingPropertyListLibrary());
    ASSERT_EQ(sodium.rfind("libsodium.so.", 0), 0u) << sodium;
    ASSERT_EQ(plist.rfind("libplist-2.0.so.", 0), 0u) << plist;
    EXPECT_FALSE(sodiumAtStart);
    EXPECT_FALSE(plistAtStart);

    const UUID a = UUID::random(), b = UUID::random();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.text()[14], '4');
    EXPECT_TRUE(loaded(sodium));
    const SodiumFunctions* s = sodiumFunctions();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sodiumFunctions(), s);
#define KESTROVANE_CHECK(prefix, name) EXPECT_NE(s->name, nullptr) << #prefix #name;
    KESTROVANE_SODIUM_FUNCTIONS(KESTROVANE_CHECK)
#undef KESTROVANE_CHECK

    const auto texts = propertyListTexts(
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key><string>Notes</string></dict>"
        "</plist>",
        {"CFBundleName"});
    ASSERT_TRUE(texts);
    EXPECT_EQ(texts->at("CFBundleName"), "Notes");
    EXPECT_TRUE(loaded(plist));
    const PlistFunctions* p = plistFunctions();
    ASSERT_NE(p, nullptr);
#define KESTROVANE_CHECK(prefix, name) EXPECT_NE(p->name, nullptr) << #prefix #name;
    KESTROVANE_PLIST_FUNCTIONS(KESTROVANE_CHECK)
#undef KESTROVANE_CHECK
}

TEST(StorageLibraries, MissingLibrariesAreNamedInTheirSentences) {
    EXPECT_EQ(missingSignatureLibrary(), "The signature library (" + fileIn(missingSignatureLibrary()) +
                                             ") could not be loaded.");
    EXPECT_EQ(missingPropertyListLibrary(), "The property-list library (" + fileIn(missingPropertyListLibrary()) +
                                                ") could not be loaded.");
}

}  // namespace onDemandLibrariesTests
