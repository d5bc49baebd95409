#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include <future>
#include <cmath>
#include <limits>

#include "Core/Support/Checked.h"
#include "Core/Support/Date.h"
#include "Core/Support/JsonForms.h"
#include "Core/Support/SerialQueue.h"
#include "Core/Support/Text.h"

namespace supportTests {

using namespace kestrovane;

TEST(Text, LossyDecodingReplacesEachInvalidSequence) {
    EXPECT_EQ(decodeUTF8Lossy("ok"), "ok");
    EXPECT_EQ(decodeUTF8Lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(decodeUTF8Lossy("\xC3"), "\xEF\xBF\xBD");               // truncated sequence at the end
    EXPECT_EQ(decodeUTF8Lossy("caf\xC3\xA9"), "caf\xC3\xA9");         // valid multi-byte kept
    EXPECT_EQ(decodeUTF8Lossy(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Text, ValidityIsJudgedAtEveryPositionOfLongText) {
    // ASCII is passed over 32 and then eight bytes at a time: a sequence at each offset from such a run, whole,
    // cut short by the end, or broken, must be judged as on its own.
    const std::string run = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (size_t at = 0; at <= 70; ++at) {
        const std::string before = run.substr(0, at);
        EXPECT_TRUE(isValidUTF8(before + "\xE2\x80\xA8" + run)) << at;
        EXPECT_TRUE(isValidUTF8(before + "\xF0\x9F\x98\x80")) << at;
        EXPECT_FALSE(isValidUTF8(before + "\xF0\x9F\x98")) << at;
        EXPECT_FALSE(isValidUTF8(before + "\xFF" + run)) << at;
        EXPECT_FALSE(isValidUTF8(before + "\xED\xA0\x80" + run)) << at;  // a surrogate is not UTF-8
        EXPECT_EQ(decodeUTF8Lossy(before + "\xC3" + run), before + "\xEF\xBF\xBD" + run) << at;
    }
}

TEST(Text, ValidityStopsAtTheEndOfTheViewAfterWholeRuns) {
    // ASCII that ends on a 32-byte run at the view's end: nothing past the view is read (a buffer of exactly the
    // text's size, which the sanitizers watch), and what follows the view in memory does not change the answer.
    for (const size_t n : {32u, 64u, 96u}) {
        const auto exact = std::make_unique<char[]>(n);
        std::fill_n(exact.get(), n, 'a');
        EXPECT_TRUE(isValidUTF8(std::string_view(exact.get(), n))) << n;
        for (const std::string after : {"\xFF", "\x80", "\xC3(", "\xF0\x9F"}) {
            const std::string text = std::string(n, 'a') + after;
            EXPECT_TRUE(isValidUTF8(std::string_view(text).substr(0, n))) << n << " " << after.size();
        }
    }
}

TEST(Text, TerminalSafeReplacesControls) {
    EXPECT_EQ(terminalSafe("evil\x1b[2Jname"), "evil\xEF\xBF\xBD[2Jname");
    EXPECT_EQ(terminalSafe("c1\xC2\x9B" "x"), "c1\xEF\xBF\xBD" "x");  // U+009B, the C1 control sequence introducer
    EXPECT_EQ(terminalSafe("a\nb"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(terminalSafe("a\nb", true), "a\nb");
    // Bidirectional embeddings, overrides and isolates would let a name display as another text.
    EXPECT_EQ(terminalSafe("bidi\u202Eexe.txt"), "bidi\uFFFDexe.txt");
    // So would the invisible direction marks; the line and paragraph separators break a line, also where line
    // feeds are kept.
    for (const char* control : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2067", "\u2068",
                                "\u2069", "\u200E", "\u200F", "\u061C", "\u2028", "\u2029"}) {
        EXPECT_EQ(terminalSafe(std::string("a") + control + "b", true), "a\uFFFDb") << control;
        EXPECT_EQ(terminalSafe(std::string("a") + control + "b"), "a\uFFFDb") << control;
    }
    // Neighbours are left alone (the joiner U+200D holds emoji together).
    EXPECT_EQ(terminalSafe("\u200D\u2027\u202F\u2065\u2070\u061B\u061D"), "\u200D\u2027\u202F\u2065\u2070\u061B\u061D");
}

TEST(Text, CutTextKeepsWholeCharacters) {
    EXPECT_EQ(cutText("short", 60), "short");
    EXPECT_EQ(cutText("abcdef", 6), "abcdef");
    EXPECT_EQ(cutText("abcdefg", 6), "abcde\u2026");
    // "e" + combining acute is one character; the cut never splits it.
    EXPECT_EQ(cutText("e\u0301e\u0301e\u0301e\u0301", 3), "e\u0301e\u0301\u2026");
    EXPECT_EQ(cutText("e\u0301e\u0301e\u0301", 3), "e\u0301e\u0301e\u0301");
    EXPECT_EQ(cutText(std::string(100000, 'x'), 60), std::string(59, 'x') + "\u2026");
    EXPECT_EQ(cutText("bad\xFF", 60), "bad\uFFFD");
}

TEST(Text, PathsAndSplitting) {
    EXPECT_EQ(lastPathComponent("/usr/bin/node"), "node");
    EXPECT_EQ(lastPathComponent("/Applications/Foo.app/"), "Foo.app");
    EXPECT_EQ(lastPathComponent("launchd"), "launchd");
    EXPECT_EQ(splitNonEmpty("a::b:", ':').size(), 2u);
    EXPECT_EQ(trimWhitespace("  x y \n"), "x y");
    EXPECT_EQ(graphemeCount("e\xCC\x81"), 1u);  // e + combining acute
    // Plain ASCII is counted without the break rules: it must agree with them. A precomposed "é" after it sends
    // the whole text through the rules and adds exactly one.
    for (const std::string ascii : {"", "abc", "a\r\nb", "\r\r\n\n", "\n\r", "\r", "x\x01\x7F\t y", "\r\n\r\n"}) {
        EXPECT_EQ(graphemeCount(ascii) + 1, graphemeCount(ascii + "\u00E9")) << ascii;
    }
    EXPECT_EQ(graphemeCount("a\r\nb"), 3u);
}

// Equal texts of every length the comparison treats apart (byte by byte, in halves, in words, through memcmp)
// compare equal, and a change of any one byte is seen, at the start, inside or in the last byte.
TEST(Text, SameTextSeesEveryByte) {
    for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 63u, 64u, 65u, 200u}) {
        std::string a;
        for (std::size_t i = 0; i < n; ++i) a.push_back(static_cast<char>('a' + i % 26));
        const std::string same = a;  // another copy: equal bytes at other addresses
        EXPECT_TRUE(sameText(a, same)) << n;
        for (std::size_t at = 0; at < n; ++at) {
            std::string other = a;
            other[at] = '#';
            EXPECT_FALSE(sameText(a, other)) << n << " at " << at;
        }
        EXPECT_FALSE(sameText(a, a + "x")) << n;
    }
}

TEST(Checked, NeverCastsNonFiniteOrOutOfRange) {
    EXPECT_EQ(checkedInt<int32_t>(std::nan("")), std::nullopt);
    EXPECT_EQ(checkedInt<int32_t>(INFINITY), std::nullopt);
    EXPECT_EQ(checkedInt<int32_t>(2147483648.0), std::nullopt);
    EXPECT_EQ(checkedInt<int32_t>(-2147483648.0), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(checkedInt<uint64_t>(-1.0), std::nullopt);
    EXPECT_EQ(checkedInt<int64_t>(9.3e18), std::nullopt);
    EXPECT_EQ(checkedInt<int>(-2.7), -2);
    EXPECT_EQ(saturatingInt<int>(1e300), std::numeric_limits<int>::max());
    EXPECT_EQ(roundedInt<int>(2.5), 3);
    EXPECT_EQ(roundedInt<int>(-2.5), -3);
}

TEST(Date, ISO8601RoundTripAndOffsets) {
    const Date d{1'797'480'549.0};
    EXPECT_EQ(d.iso8601(), "2026-12-17T04:09:09Z");
    EXPECT_EQ(Date::parseISO8601("2026-12-17T04:09:09Z"), d);
    EXPECT_EQ(Date::parseISO8601("2026-12-17T05:09:09+01:00"), d);
    EXPECT_DOUBLE_EQ(Date::parseISO8601("2026-12-17T04:09:09.5Z")->secondsSince1970, d.secondsSince1970 + 0.5);
    EXPECT_EQ(Date::parseISO8601("2026-12-17T04:09:09"), std::nullopt);
    EXPECT_EQ(Date::parseISO8601("garbage"), std::nullopt);
    EXPECT_EQ(Date{NAN}.iso8601(), "");
    EXPECT_DOUBLE_EQ(Date::fromReferenceDate(0).secondsSince1970, 978307200.0);
}

TEST(JsonForms, AnswerSortsEscapesAndNulls) {
    json::Answer a;
    a["zeta"] = 1;
    a["alpha"] = {{"path", "/usr/bin"}, {"b", nullptr}};
    a["bad"] = std::nan("");
    a["name"] = std::string("x\xFFy");
    const std::string text = json::answerText(a);
    EXPECT_LT(text.find("\"alpha\""), text.find("\"zeta\""));
    EXPECT_NE(text.find("\\/usr\\/bin"), std::string::npos);
    EXPECT_NE(text.find("\"bad\": null"), std::string::npos);
    EXPECT_NE(text.find("x\xEF\xBF\xBDy"), std::string::npos);
    EXPECT_EQ(json::mcpLine(json::Answer{{"u", "a/b"}}), "{\"u\":\"a\\/b\"}");
}

TEST(JsonForms, StoredLinesKeepOrderAndRefuseNonFinite) {
    json::Stored s;
    s["z"] = 1;
    s["a"] = 2.5;
    EXPECT_EQ(json::storedLine(s), "{\"z\":1,\"a\":2.5}");
    s["n"] = INFINITY;
    EXPECT_EQ(json::storedLine(s), std::nullopt);
    EXPECT_FALSE(json::parseStored("{bad").has_value());
}

// The general library takes a NUL byte for the end of the text: "{...}\0 anything" was read as the document before
// it, by every reader that goes through it. No JSON text holds one.
TEST(JsonForms, ATextHoldingANulByteIsNotJSON) {
    using namespace std::string_literals;
    for (const std::string& text : {"{\"a\":1}\0 this is not JSON {{{"s, "{\"a\":1}\0"s, "\0{\"a\":1}"s, "[1,\0 2]"s}) {
        EXPECT_FALSE(json::parseStored(text)) << text.size();
        EXPECT_FALSE(json::parseAnswer(text)) << text.size();
    }
    // Escaped, it is text like any other.
    EXPECT_EQ(json::parseStored("[\"\\u0000\"]")->at(0).get<std::string>(), std::string(1, '\0'));
}

// Each value held costs tens of bytes whatever its text: a reader may cap how many a document holds.
TEST(JsonForms, ValuesCanBeCapped) {
    EXPECT_TRUE(json::parseStored("[{},[],1,\"a,b\"]", 6));
    EXPECT_FALSE(json::parseStored("[{},[],1,\"a\",2,3]", 6));
    EXPECT_TRUE(json::parseStored("[{},[],1,\"a\",2,3]"));
    EXPECT_FALSE(json::parseAnswer("{\"a\":[1,2,3]}", 3));
}

TEST(JsonForms, NestingIsCappedAndNeverExhaustsTheStack) {
    const auto nested = [](size_t depth, const std::string& open, const std::string& close) {
        std::string text;
        for (size_t i = 0; i < depth; ++i) text += open;
        text += "1";
        for (size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    EXPECT_TRUE(json::parseStored(nested(json::maxNesting, "[", "]")));
    EXPECT_FALSE(json::parseStored(nested(json::maxNesting + 1, "[", "]")));
    EXPECT_FALSE(json::parseStored(nested(100000, "[", "]")));
    EXPECT_FALSE(json::parseStored(nested(100000, "{\"a\":", "}")));
    EXPECT_FALSE(json::parseAnswer(nested(100000, "[", "]")));
    // Brackets inside strings are text, not nesting.
    EXPECT_TRUE(json::parseStored("[\"" + std::string(100000, '[') + "\\\"\"]"));

    // A deep value built in memory is checked without recursion.
    json::Stored deep = 1.5;
    for (int i = 0; i < 100000; ++i) {
        json::Stored wrapper = json::Stored::array();
        wrapper.push_back(std::move(deep));
        deep = std::move(wrapper);
    }
    EXPECT_FALSE(json::hasNonFinite(deep));
    json::Stored* innermost = &deep;
    while (innermost->is_array()) innermost = &(*innermost)[0];
    *innermost = NAN;
    EXPECT_TRUE(json::hasNonFinite(deep));
}

TEST(SerialQueue, RunsInOrderAndHonoursDelays) {
    SerialQueue q("kestrovane.test");
    std::vector<int> order;
    q.asyncAfter(0.05, [&] { order.push_back(3); });
    q.async([&] { order.push_back(1); });
    q.async([&] { order.push_back(2); });
    q.sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    q.sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueue, DestructionDropsPendingDelayedTasks) {
    std::atomic<bool> ran{false};
    {
        SerialQueue q("kestrovane.test");
        q.asyncAfter(30, [&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

TEST(SerialQueue, CanBeDestroyedFromItsOwnTask) {
    auto* q = new SerialQueue("kestrovane.test");
    std::promise<void> done;
    auto finished = done.get_future();
    q->async([&] {
        delete q;
        done.set_value();
    });
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the detached worker end (ASan checks it)
}

TEST(SerialQueue, AnIdleQueueRunsAWaitedTaskOnTheCallerAndHoldsBackTheRest) {
    SerialQueue q("kestrovane.test");
    std::vector<std::string> order;
    std::thread::id ranOn;
    q.sync([&] {
        ranOn = std::this_thread::get_id();
        EXPECT_TRUE(q.isCurrent());
        q.sync([&] { order.push_back("nested"); });  // from its own task: at once, not a deadlock
        q.async([&] { order.push_back("queued"); });
        // The worker has the queued task now, but must not start it while this one runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        order.push_back("first done");
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_FALSE(q.isCurrent());
    q.sync([&] { order.push_back("last"); });
    EXPECT_EQ(order, (std::vector<std::string>{"nested", "first done", "queued", "last"}));
}

}  // namespace supportTests
