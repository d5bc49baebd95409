#include <gtest/gtest.h>

#include "Core/Attribution/PropertyList.h"
#include "tests/support/Fixtures.h"

using namespace kestrovane;

TEST(PropertyList, ReadsTextValuesOfXMLAndBinaryDictionaries) {
    const auto binary = readPropertyListTexts(kestrovane::testing::fixturesDir() / "attribution/device-binary.plist");
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->at("name"), "Apple Watch Series 10 (46mm)");
    EXPECT_FALSE(binary->contains("state"));  // an integer is left out

    const auto xml = propertyListTexts(
        R"(<?xml version="1.0"?><plist version="1.0"><dict><key>a</key><string>x &amp; y</string>)"
        R"(<key>b</key><true/></dict></plist>)");
    ASSERT_TRUE(xml);
    EXPECT_EQ(xml->size(), 1u);
    EXPECT_EQ(xml->at("a"), "x & y");
}

TEST(PropertyList, TruncatedAndBrokenBytesNeverCrash) {
    const std::string bytes =
        kestrovane::testing::readText(kestrovane::testing::fixturesDir() / "attribution/device-binary.plist");
    for (size_t n = 0; n < bytes.size(); ++n) {
        const auto texts = propertyListTexts(std::string_view(bytes).substr(0, n));
        if (texts) {
            EXPECT_LE(texts->size(), 4u);
        }
    }
    std::string flipped = bytes;
    for (size_t i = 8; i < flipped.size(); ++i) {
        flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
        (void)propertyListTexts(flipped);
        flipped[i] = bytes[i];
    }
    EXPECT_FALSE(propertyListTexts(""));
    EXPECT_FALSE(propertyListTexts("bplist00"));
    EXPECT_FALSE(propertyListTexts("<plist><dict><key>a</key>"));
}

TEST(PropertyList, FilesThatAreNotRegularOrTooLargeAreNotRead) {
    kestrovane::testing::TempDir dir;
    const auto small = dir.write("a.plist", R"(<plist version="1.0"><dict><key>k</key><string>v</string></dict></plist>)");
    EXPECT_TRUE(readPropertyListTexts(small));
    EXPECT_FALSE(readPropertyListTexts(small, 20));  // larger than the cap given
    EXPECT_FALSE(readPropertyListTexts(dir.path()));  // a folder
    EXPECT_FALSE(readPropertyListTexts(dir.path() / "missing.plist"));
}
