/*
 * Checks the property list readers on bytes in memory and on files on disk, using fixtures and
 * short XML texts written inline. A result has two levels: the whole answer is absent when the
 * input is refused, while a single key is just left out when it is missing or holds another kind
 * of value. The first tests pin what is picked out, and the later ones cover damaged bytes and
 * paths that must not be read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "Core/Storage/PropertyList.h"
#include "tests/helpers/Fixtures.h"

namespace propertyListTests {

using namespace kestrovane;

TEST(PropertyList, ReadsTextValuesOfXMLAndBinaryDictionaries) {
    const auto binary = readPropertyListTexts(kestrovane::testing::fixturesDir() / "attribution/device-binary.plist",
                                              {"name", "state", "missing"});
    // ASSERT leaves the test here when there is no result, so the dereferences below never touch
    // an empty one.
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->at("name"), "Apple Watch Series 10 (46mm)");
    EXPECT_FALSE(binary->contains("state"));  // an integer is left out
    EXPECT_FALSE(binary->contains("missing"));

    const auto xml = propertyListTexts(
        R"(<?xml version="1.0"?><plist version="1.0"><dict><key>a</key><string>x &amp; y</string>)"
        R"(<key>b</key><true/><key>c</key><string>not asked for</string></dict></plist>)",
        {"a", "b"});
    ASSERT_TRUE(xml);
    // Only "a" remains: "b" was asked for but holds a boolean, and "c" holds a text nobody asked
    // for.
    EXPECT_EQ(xml->size(), 1u);
    EXPECT_EQ(xml->at("a"), "x & y");
}

TEST(PropertyList, ListsOfTexts) {
    const auto values = propertyListValues(
        R"(<?xml version="1.0"?><plist version="1.0"><dict><key>Label</key><string>job</string>)"
        R"(<key>ProgramArguments</key><array><string>/opt/a</string><string>-v</string></array>)"
        R"(<key>Empty</key><array/><key>Mixed</key><array><string>x</string><integer>1</integer></array>)"
        R"(<key>Text</key><string>not a list</string></dict></plist>)",
        {"Label", "ProgramArguments"}, {"ProgramArguments", "Empty", "Mixed", "Text", "Missing"});
    ASSERT_TRUE(values);
    EXPECT_EQ(values->texts, (std::map<std::string, std::string>{{"Label", "job"}}));
    // Only arrays of texts, an empty one included.
    EXPECT_EQ(values->textLists, (std::map<std::string, std::vector<std::string>>{
                                     {"Empty", {}}, {"ProgramArguments", {"/opt/a", "-v"}}}));
    // The root is an array, not a dictionary, so the whole answer is absent instead of present
    // with nothing in it.
    EXPECT_FALSE(propertyListValues("<plist><array/></plist>", {"a"}, {"b"}));
}

TEST(PropertyList, TruncatedAndBrokenBytesNeverCrash) {
    const std::string bytes =
        kestrovane::testing::readText(kestrovane::testing::fixturesDir() / "attribution/device-binary.plist");
    const std::vector<std::string> keys{"name", "runtime", "UDID", "state"};
    // Tries each proper prefix, from no bytes to one short of the full file. A prefix may be read
    // or refused, but a result can hold at most the four keys asked for.
    for (size_t n = 0; n < bytes.size(); ++n) {
        const auto texts = propertyListTexts(std::string_view(bytes).substr(0, n), keys);
        if (texts) {
            EXPECT_LE(texts->size(), 4u);
        }
    }
    std::string flipped = bytes;
    // Starts after the eight bytes of "bplist00", so the damaged text still announces itself as a
    // binary list.
    for (size_t i = 8; i < flipped.size(); ++i) {
        flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
        (void)propertyListTexts(flipped, keys);
        // Puts the byte back, so each round has exactly one changed byte.
        flipped[i] = bytes[i];
    }
    EXPECT_FALSE(propertyListTexts("", keys));
    EXPECT_FALSE(propertyListTexts("bplist00", keys));
    EXPECT_FALSE(propertyListTexts("<plist><dict><key>a</key>", keys));
}

TEST(PropertyList, FilesThatAreNotRegularOrTooLargeAreNotRead) {
    kestrovane::testing::TempDir dir;
    const auto small = dir.write("a.plist", R"(<plist version="1.0"><dict><key>k</key><string>v</string></dict></plist>)");
    EXPECT_TRUE(readPropertyListTexts(small, {"k"}));
    // The opening tag alone takes 21 bytes, one more than this cap.
    EXPECT_FALSE(readPropertyListTexts(small, {"k"}, 20));  // larger than the cap given
    EXPECT_FALSE(readPropertyListTexts(dir.path(), {"k"}));  // a folder
    EXPECT_FALSE(readPropertyListTexts(dir.path() / "missing.plist", {"k"}));
}

TEST(PropertyList, AKeyHoldingANulDoesNotAbort) {
    // A binary list whose one key is UTF-16 "\u00e9\0": the library aborts when such a key is read out.
    const auto path = kestrovane::testing::fixturesDir() / "attribution/Info-nul-key.plist";
    const auto texts = readPropertyListTexts(path, {"CFBundleShortVersionString", "CFBundleVersion"});
    ASSERT_TRUE(texts);
    // Present but empty: the list was read, and it has neither key.
    EXPECT_TRUE(texts->empty());
    EXPECT_TRUE(propertyListTexts(kestrovane::testing::readText(path), {std::string("\xC3\xA9\0", 3), "x"}));
}

TEST(PropertyList, ANamedPipeInPlaceOfTheFileIsRefusedWithoutWaiting) {
    kestrovane::testing::TempDir dir;
    const auto pipe = dir.path() / "Info.plist";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // An ordinary open of a pipe for reading waits for a writer, and none comes here. The explicit
    // async policy starts the call on its own thread at once; a deferred call would never report
    // itself ready.
    auto reading = std::async(std::launch::async, [&] { return readPropertyListTexts(pipe, {"k"}); });
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(reading.get());
}

}  // namespace propertyListTests
