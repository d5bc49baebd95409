#include <gtest/gtest.h>

#include "Core/Attribution/Origin.h"
#include "tests/support/FakePlatform.h"

using namespace kestrovane;

TEST(Origin, AbbreviatesPathsInTheHomeFolder) {
    struct Case {
        const char* path;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/Users/me/Code/x", "/Users/me", "~/Code/x"},
        {"/Users/me", "/Users/me", "~"},
        {"/Users/me", "/Users/me/", "~"},            // one trailing "/" of the home is ignored
        {"/Users/me/", "/Users/me", "~/"},
        {"/Users/meg/x", "/Users/me", "/Users/meg/x"},
        {"/etc", "/", "~/etc"},
        {"/Users/me/x", "/Users/me//", "/Users/me/x"},  // only one "/" is trimmed
        {"/Users/Me/x", "/Users/me", "/Users/Me/x"},    // case-sensitive
        {"Users/me/x", "/Users/me", "Users/me/x"},
        {"/Users/me/x", "", "/Users/me/x"},             // an unknown home abbreviates nothing
    };
    for (const auto& c : cases) EXPECT_EQ(Origin::abbreviate(c.path, c.home), c.expected) << c.path << " " << c.home;
}

TEST(Origin, HomeComesFromThePlatform) {
    kestrovane::testing::FakePlatform platform;
    platform.environmentFake.home = "/home/tester";
    EXPECT_EQ(Origin::home(platform), "/home/tester");
    platform.environmentFake.home.reset();
    EXPECT_EQ(Origin::home(platform), "");
    // The process-wide value is the one the program set at its start; nothing reads it from the machine.
    EXPECT_EQ(Origin::home(), "");
    Origin::setHome("/home/tester");
    EXPECT_EQ(Origin::home(), "/home/tester");
    EXPECT_EQ(&Origin::home(), &Origin::home());
}
