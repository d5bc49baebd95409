#include <gtest/gtest.h>

#include <filesystem>

#include "Core/Attribution/VersionIndex.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace versionIndexTests {

using namespace kestrovane;
using kestrovane::testing::TempDir;

namespace {

std::string infoPlist(const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)" +
           body + "</dict></plist>\n";
}

}  // namespace

TEST(VersionIndex, Labels) {
    using V = VersionIndex;
    EXPECT_EQ(V::label(" 1.2 ", "345"), "1.2 (345)");
    EXPECT_EQ(V::label("\t1.2", "1.2\t"), "1.2");
    EXPECT_EQ(V::label(std::nullopt, "345"), "345");
    EXPECT_EQ(V::label("", "345"), "345");
    EXPECT_EQ(V::label("2.4.1", std::nullopt), "2.4.1");
    EXPECT_EQ(V::label("2.4.1", "  "), "2.4.1");
    EXPECT_EQ(V::label("", ""), std::nullopt);
    EXPECT_EQ(V::label(std::nullopt, std::nullopt), std::nullopt);
}

TEST(VersionIndex, WhatLooksLikeAVersion) {
    for (const char* yes : {"1.2", "v20.11.1", "2.0.14", "1.2beta", "1.2.3.4", "١.٢", "10.0.0.123456789012"})
        EXPECT_TRUE(VersionIndex::isVersion(yes)) << yes;
    for (const char* no : {"1", "1.2.3.4.5", "1..2", "1.x", "V1.2", "latest", "", "v", "1.", ".5", "a1.2",
                           "1.1234567890123", "vv1.2"})
        EXPECT_FALSE(VersionIndex::isVersion(no)) << no;
}

TEST(VersionIndex, VersionsFromInstallPaths) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> table{
        {"/Users/me/.nvm/versions/node/v20.11.1/bin/node", "v20.11.1"},
        {"/Users/me/.local/share/claude/versions/2.0.14", "2.0.14"},
        {"/opt/homebrew/Cellar/python@3.12/3.12.4/bin/python3.12", "3.12.4"},  // innermost folder first
        {"/a/1.0/b/2.0/c/tool", "2.0"},
        {"/usr/bin/node", std::nullopt},
        {"", std::nullopt},
        {"relative/1.5/x", "1.5"},
    };
    for (const auto& [path, expected] : table) EXPECT_EQ(VersionIndex::fromPath(path), expected) << path;
}

TEST(VersionIndex, AppVersionsFromXMLAndBinaryInfoPlistsAreKeptForTwoMinutes) {
    TempDir dir;
    const std::string xmlApp = dir.str() + "/Foo.app";
    dir.write("Foo.app/Contents/Info.plist",
              infoPlist("<key>CFBundleShortVersionString</key><string>2.4.1</string>"
                        "<key>CFBundleVersion</key><string>2041</string>"));
    const std::string binaryApp = dir.str() + "/Bin.app";
    std::filesystem::create_directories(binaryApp + "/Contents");
    std::filesystem::copy_file(kestrovane::testing::fixturesDir() / "attribution/Info-binary.plist", binaryApp + "/Contents/Info.plist");
    const std::string missing = dir.str() + "/Missing.app";

    VersionIndex index;
    const Date t0{1'800'000'000.0};
    EXPECT_EQ(index.app(xmlApp, t0), "2.4.1 (2041)");
    EXPECT_EQ(index.app(binaryApp, t0), "4.2.0 (4200)");
    EXPECT_EQ(index.app(missing, t0), std::nullopt);

    // Changes within 120 seconds are not seen; a missing version is cached like a found one.
    dir.write("Foo.app/Contents/Info.plist", infoPlist("<key>CFBundleShortVersionString</key><string>3.0</string>"));
    dir.write("Missing.app/Contents/Info.plist", infoPlist("<key>CFBundleVersion</key><string>77</string>"));
    EXPECT_EQ(index.app(xmlApp, t0.adding(119.9)), "2.4.1 (2041)");
    EXPECT_EQ(index.app(missing, t0.adding(119.9)), std::nullopt);
    EXPECT_EQ(index.app(xmlApp, t0.adding(120)), "3.0");
    EXPECT_EQ(index.app(missing, t0.adding(120)), "77");
}

TEST(VersionIndex, UnusableInfoPlistsGiveNoVersion) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> files{
        {"NotText.app", infoPlist("<key>CFBundleShortVersionString</key><integer>3</integer>")},
        {"Array.app", R"(<?xml version="1.0"?><plist version="1.0"><array><string>1.0</string></array></plist>)"},
        {"Garbage.app", "this is not a property list"},
        {"Empty.app", ""},
        // A binary list whose key holds a NUL: the property-list library aborts if it is read out.
        {"NulKey.app", kestrovane::testing::readText(kestrovane::testing::fixturesDir() / "attribution/Info-nul-key.plist")},
    };
    VersionIndex index;
    for (const auto& [bundle, text] : files) {
        dir.write(bundle + "/Contents/Info.plist", text);
        EXPECT_EQ(index.app(dir.str() + "/" + bundle, Date{0}), std::nullopt) << bundle;
    }
    // A file beyond the size cap is not read at all.
    std::string huge = infoPlist("<key>CFBundleShortVersionString</key><string>9.9</string><key>Pad</key><string>" +
                                 std::string(5 * 1024 * 1024, 'x') + "</string>");
    dir.write("Huge.app/Contents/Info.plist", huge);
    EXPECT_EQ(index.app(dir.str() + "/Huge.app", Date{0}), std::nullopt);
}

TEST(VersionIndex, OperatingSystemLine) {
    EXPECT_EQ(VersionIndex::osLabel(15, 0, 0, std::nullopt), "15.0");
    EXPECT_EQ(VersionIndex::osLabel(15, 1, 0, "24B83"), "15.1 (24B83)");
    EXPECT_EQ(VersionIndex::osLabel(15, 0, 1, "24A348"), "15.0.1 (24A348)");
    kestrovane::testing::FakePlatform platform;
    platform.environmentFake.os = "Debian GNU/Linux 12 (bookworm)";
    EXPECT_EQ(VersionIndex::os(platform), "Debian GNU/Linux 12 (bookworm)");
    platform.environmentFake.os.reset();
    EXPECT_EQ(VersionIndex::os(platform), "");
}

}  // namespace versionIndexTests
