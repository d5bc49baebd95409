#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "Core/History/Calendar.h"
#include "Core/History/ShareReport.h"
#include "Core/Support/IcuLibrary.h"
#include "Core/Support/Text.h"
#include "Core/Support/Unicode.h"
#include "tests/helpers/InZone.h"

using namespace kestrovane;

// Everything that uses ICU, in a process where its libraries cannot be opened (this test program runs each test
// in a process of its own, and makes ICU unavailable before anything can open it): each answer falls back to
// code points and plain English, soundly, and nothing opens ICU.
class WithoutIcu : public ::testing::Test {
protected:
    void SetUp() override {
        withoutIcu();
        ASSERT_EQ(icuFunctions(), nullptr);
    }
    void TearDown() override { EXPECT_FALSE(icuOpened()); }
};

TEST_F(WithoutIcu, CharactersAreCodePointsWithCrLfOne) {
    EXPECT_EQ(graphemeCount("abc"), 3u);
    EXPECT_EQ(graphemeCount("a\r\nb"), 3u);
    EXPECT_EQ(graphemeCount("e\u0301"), 2u);  // the combining accent counts on its own
    EXPECT_EQ(graphemeCount("\u00e9\U0001F44D\r\n"), 3u);
    EXPECT_EQ(graphemeCount("\xff\xfe\u00e9"), 3u);
    EXPECT_EQ(graphemePrefixBytes("\u00e9\u00e9x", 2), 4u);
    EXPECT_EQ(graphemePrefixBytes("\r\n\u00e9", 1), 2u);
    EXPECT_EQ(graphemePrefixBytes("\u00e9", 5), 2u);
    // Cut between code points, never inside one.
    EXPECT_EQ(cutText("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u2026");
    EXPECT_EQ(cutText("\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9");
    EXPECT_EQ(cutText("\u00e9\r\n\u00e9", 3), "\u00e9\r\n\u00e9");
    EXPECT_EQ(cutText("\U0001F44D\U0001F44D\U0001F44D", 1), "\u2026");
    EXPECT_EQ(cutText("bad\xff", 60), "bad\uFFFD");
}

TEST_F(WithoutIcu, OnlyAsciiChangesCase) {
    EXPECT_EQ(lowercased("ABC"), "abc");
    EXPECT_EQ(lowercased("\u00C4BC\xff"), "\u00C4bc\uFFFD");
    EXPECT_TRUE(containsFoldingCase("Display Is On \u00c4", "display is on"));
    EXPECT_FALSE(containsFoldingCase("Stra\u00dfe", "STRASSE"));
    EXPECT_FALSE(containsFoldingCase("abc", ""));
}

TEST_F(WithoutIcu, PropertiesOfAsciiAndFixedSeparatorsOnly) {
    EXPECT_EQ(characterType(' '), static_cast<int8_t>(U_SPACE_SEPARATOR));
    EXPECT_EQ(characterType('7'), static_cast<int8_t>(U_DECIMAL_DIGIT_NUMBER));
    EXPECT_EQ(characterType(0x00A0), static_cast<int8_t>(U_SPACE_SEPARATOR));
    EXPECT_EQ(characterType(0x3000), static_cast<int8_t>(U_SPACE_SEPARATOR));
    EXPECT_EQ(characterType(0x2028), static_cast<int8_t>(U_LINE_SEPARATOR));
    EXPECT_EQ(characterType(0x0085), static_cast<int8_t>(U_CONTROL_CHAR));
    EXPECT_EQ(characterType(0x00E9), static_cast<int8_t>(U_OTHER_LETTER));
    EXPECT_TRUE(isAlphabetic(0x00E9));
    EXPECT_FALSE(isAlphabetic(0x00A0));
    EXPECT_TRUE(hasNumericValue('3'));
    EXPECT_FALSE(hasNumericValue(0x0661));
}

using kestrovane::testing::InZone;

TEST_F(WithoutIcu, TheUsersCalendarAnswersFromTheCLibraryInPlainEnglish) {
    InZone zone("Europe/Berlin");
    EXPECT_FALSE(Calendar::zone("Europe/Berlin"));
    const Calendar c = Calendar::current();
    const Date moment = Date::fromSecondsSince1970(1'721'027'640);  // 2024-07-15 07:14 UTC, 09:14 in Berlin
    EXPECT_EQ(c.hour(moment), 9);
    EXPECT_EQ(c.startOfDay(moment).secondsSince1970, 1'720'994'400);
    EXPECT_EQ(c.startOfHour(moment)->secondsSince1970, 1'721'026'800);
    EXPECT_EQ(c.shortTime(moment), "09:14");
    EXPECT_EQ(c.monthDayTime(moment), "Jul 15, 09:14");
    EXPECT_EQ(c.weekdayDayMonth(moment), "Mon, Jul 15");
    EXPECT_EQ(c.monthDay(moment), "Jul 15");
    EXPECT_EQ(c.dateShortTime(moment), "Jul 15, 2024, 09:14");
    EXPECT_EQ(c.identifier(), "");
    // Far moments, which ICU answered, come from the C library too: 2200-01-01 00:30 UTC.
    const Date far = Date::fromSecondsSince1970(7'258'120'200);
    EXPECT_EQ(c.hour(far), 1);
    EXPECT_EQ(c.startOfDay(far).secondsSince1970, 7'258'114'800);
    EXPECT_EQ(c.shortTime(Date::fromSecondsSince1970(1e300)), "");
    EXPECT_FALSE(c.startOfHour(Date::fromSecondsSince1970(1e300)));
}

// Redaction cannot use patterns without ICU: the home folder and the login name are replaced wherever they
// appear, so nothing to hide is left; paths keep their length.
TEST_F(WithoutIcu, RedactionHidesEveryAppearance) {
    EXPECT_EQ(ShareReport::redact("/Users/bob/Projects/app and /Users/bobby", false, true, "/Users/bob/", "bob"),
              "~/Projects/app and ~by");
    EXPECT_EQ(ShareReport::redact("bob ran bobcat at /opt", true, false, "/Users/bob", "bob"), "me ran mecat at /opt");
    EXPECT_EQ(ShareReport::redact("al is here", true, false, "/", "al"), "al is here");
    EXPECT_EQ(ShareReport::redact("bad\xff bob", true, false, "", "bob"), "bad\uFFFD me");
}

TEST(WithoutIcuLibraries, TheirAbsenceIsNamed) {
    const std::string sentence = missingUnicodeLibrary();
    EXPECT_EQ(sentence.rfind("The Unicode libraries (libicuuc.so.", 0), 0u) << sentence;
    EXPECT_NE(sentence.find(", libicui18n.so."), std::string::npos) << sentence;
}
