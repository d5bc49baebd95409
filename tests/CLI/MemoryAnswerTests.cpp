/*
 * Checks the memory answer in both its forms, terminal text and JSON, against a made-up reading. A
 * test takes a fresh reading from mac(), changes the vitals, owners or diagnoses it is about, and
 * passes it to text() and answer(), which give both formatters the same moment and Berlin
 * calendar. Line positions matter: the memory line comes first, the swap line second and the
 * advice question near the end. Expected strings are exact, so a change of wording or rounding
 * shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CLI/Answers.h"
#include "Core/Support/Text.h"
#include "tests/helpers/Fixtures.h"

namespace memoryAnswerTests {

using namespace kestrovane;
using Json = nlohmann::json;

namespace {

constexpr uint64_t MiB = 1048576;
const Date now{1'784'000'000.0};

// Built once and handed out by reference. A fixed zone and locale keep the expected text
// independent of the machine that runs the tests.
const Calendar& berlin() {
    static const Calendar c = *Calendar::zone("Europe/Berlin", "en_US");
    return c;
}

OwnerActivity holder(const std::string& name, uint64_t bytes, OwnerKind kind = OwnerKind::app) {
    OwnerActivity a;
    a.owner.id = "app:" + name;
    a.owner.name = name;
    a.owner.kind = kind;
    ProcActivity p;
    p.record.pid = 10;
    p.record.path = "/Applications/" + name;
    p.footprintBytes = bytes;
    a.processes = {p};
    return a;
}

// Used memory is app, wired and compressed together: 6 GiB + 2 GiB + 100 MiB is about 8.1 GiB, the
// figure in the memory line; cached memory stays out of it. Swap and disk figures are left for the
// tests to fill in.
Answers::Why mac() {
    Answers::Why why;
    Vitals& v = why.report.vitals;
    v.memoryTotal = 16ull << 30;
    v.memoryPressure = MemoryPressure::normal;
    MemoryBreakdown m;
    m.app = 6ull << 30;
    m.wired = 2ull << 30;
    m.compressed = 100 * MiB;
    m.stored = 300 * MiB;
    m.cached = 3ull << 30;
    v.memory = m;
    v.memoryAvailablePercent = 40;
    return why;
}


bool hasLine(const std::string& text, const std::string& line) {
    for (const auto& l : kestrovane::testing::splitLines(text))
        if (l == line) return true;
    return false;
}

std::string text(const Answers::Why& why) { return Answers::memoryText(why, {}, now, berlin()); }
Json answer(const Answers::Why& why) { return Answers::memoryJSON(why, {}, now, berlin()); }

}  // namespace

TEST(MemoryAnswer, MemoryLineAndPressureWords) {
    auto why = mac();
    EXPECT_EQ(kestrovane::testing::splitLines(text(why)).front(), "Memory: 8.1 GB of 16.0 GB used, pressure normal, 40% available");
    why.report.vitals.memoryPressure = MemoryPressure::warning;
    EXPECT_TRUE(kestrovane::testing::splitLines(text(why)).front().ends_with("pressure high, 40% available"));
    EXPECT_EQ(answer(why)["pressure"], "warning");
    why.report.vitals.memoryPressure = MemoryPressure::critical;
    EXPECT_EQ(answer(why)["pressure"], "critical");
    // An unknown pressure is told as normal in both forms, while a warning reads "high" in the
    // text and "warning" in the JSON.
    why.report.vitals.memoryPressure = MemoryPressure::unknown;
    EXPECT_TRUE(kestrovane::testing::splitLines(text(why)).front().ends_with("pressure normal, 40% available"));
    EXPECT_EQ(answer(why)["pressure"], "normal");
    // Without a breakdown: "?" and nulls, no compression or swap-written line.
    why.report.vitals.memory.reset();
    // The available percentage is held apart from the breakdown, so it must be cleared too before
    // the line loses its ending.
    why.report.vitals.memoryAvailablePercent.reset();
    EXPECT_EQ(kestrovane::testing::splitLines(text(why)).front(), "Memory: ? of 16.0 GB used, pressure normal");
    EXPECT_EQ(text(why).find("Compression"), std::string::npos);
    const Json j = answer(why);
    for (const char* key : {"usedBytes", "appBytes", "wiredBytes", "compressedBytes", "compressedHoldsBytes",
                            "cachedBytes", "swapWrittenSinceBootBytes", "availablePercent", "diskFreeBytes"})
        EXPECT_TRUE(j[key].is_null()) << key;
}

TEST(MemoryAnswer, SwapLines) {
    struct Case {
        uint64_t used;
        std::optional<double> out, in;
        const char* line;
        bool moving;
    };
    // Both directions add up: 6 + 4 MiB a second is told as 10 and counts as moving, while 5 alone
    // does not. Movement also counts with nothing stored, so 0 bytes used at 20 MiB a second still
    // gives a full line.
    const Case cases[] = {
        {1ull << 30, 6.0 * MiB, 4.0 * MiB, "Swap: 1.0 GB on disk, moving 10 MB a second now", true},
        {1ull << 30, 5.0 * MiB, std::nullopt, "Swap: 1.0 GB on disk, nothing moving now", false},
        {0, std::nullopt, std::nullopt, "Swap: nothing on disk", false},
        {0, 20.0 * MiB, std::nullopt, "Swap: 0 KB on disk, moving 20 MB a second now", true},
    };
    for (const auto& c : cases) {
        auto why = mac();
        why.report.vitals.swapUsed = c.used;
        why.report.vitals.swapOutRate = c.out;
        why.report.vitals.swapInRate = c.in;
        EXPECT_EQ(kestrovane::testing::splitLines(text(why)).at(1), c.line);
        EXPECT_EQ(answer(why)["swappingNow"], c.moving) << c.line;
    }
}

TEST(MemoryAnswer, CompressionAndSwapWrittenLines) {
    auto why = mac();
    EXPECT_TRUE(hasLine(text(why), "Compression fits 300 MB into 100 MB."));
    why.report.vitals.memory->compressed = 63 * MiB;  // below 64 MiB: no line even though it holds more
    EXPECT_EQ(text(why).find("Compression"), std::string::npos);
    why.report.vitals.memory->compressed = 400 * MiB;  // holds less than it takes
    EXPECT_EQ(text(why).find("Compression"), std::string::npos);
    EXPECT_EQ(text(why).find("Swap has written"), std::string::npos);
    why.report.vitals.memory->swapOuts = 2ull << 30;
    EXPECT_TRUE(hasLine(text(why), "Swap has written 2.0 GB to the disk since the Mac started."));
    EXPECT_EQ(answer(why)["swapWrittenSinceBootBytes"], 2ull << 30);
}

TEST(MemoryAnswer, BiggestUsersKeepTheReadingsOrderOnTies) {
    auto why = mac();
    // Sizes cycle through 200, 300 and 100 MiB from App1 on: App2, App5, App8 and App11 get 300,
    // and App1 leads the 200s. With the owner added below there are 13, more than the ten the JSON
    // takes or the five in the text.
    for (int i = 0; i < 12; ++i) why.report.owners.push_back(holder("App" + std::to_string(i), (i % 3 + 1) * 100 * MiB));
    why.report.owners.push_back(holder("Odd\x1b[31m\nname", 50 * MiB));
    const auto t = kestrovane::testing::splitLines(text(why));
    const auto heading = std::find(t.begin(), t.end(), "Biggest users:");
    // The checks below step from this iterator, so the test must stop when the heading is missing.
    ASSERT_NE(heading, t.end());
    EXPECT_EQ(*(heading - 1), "");
    EXPECT_EQ(*(heading + 1), "  300 MB     App2");
    EXPECT_EQ(*(heading + 2), "  300 MB     App5");
    EXPECT_EQ(*(heading + 5), "  200 MB     App1");  // after App8 and App11
    EXPECT_EQ(*(heading + 6), "");  // five users, then the question
    const Json j = answer(why);
    ASSERT_EQ(j["top"].size(), 10u);
    EXPECT_EQ(j["top"][0], (Json{{"name", "App2"}, {"kind", "app"}, {"bytes", 300 * MiB}}));
    EXPECT_EQ(j["top"][3]["name"], "App11");
    EXPECT_EQ(j["top"][4]["name"], "App1");
    // No owners: the heading stays.
    why.report.owners.clear();
    EXPECT_TRUE(hasLine(text(why), "Biggest users:"));
}

TEST(MemoryAnswer, DiagnosesAndTheAdviceAtTheEnd) {
    auto why = mac();
    const auto diagnosis = [](std::string id, std::string title, std::string explanation) {
        Diagnosis d;
        d.id = std::move(id);
        d.title = std::move(title);
        d.explanation = std::move(explanation);
        return d;
    };
    const Diagnosis other = diagnosis("cpu", "Busy", "");
    const Diagnosis memory = diagnosis("memory", "Memory is tight", "Close something.");
    const Diagnosis growth = diagnosis("memory-growth:app:Foo", "Foo keeps growing", "It doubled.");
    // Diagnoses are picked by id: "memory" and the "memory-growth:" one get a line, "cpu" does
    // not. Only the growth one also goes into the JSON's growing list.
    why.report.diagnoses = {other, memory, growth};
    const auto t = kestrovane::testing::splitLines(text(why));
    EXPECT_TRUE(hasLine(text(why), "! Memory is tight. Close something."));
    EXPECT_TRUE(hasLine(text(why), "! Foo keeps growing. It doubled."));
    EXPECT_FALSE(hasLine(text(why), "! Busy. "));
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[t.size() - 3], "");
    EXPECT_EQ(t[t.size() - 2], "Do you need more memory? Learning how you use memory.");
    const Json j = answer(why);
    EXPECT_EQ(j["growing"], (Json::array({{{"title", "Foo keeps growing"}, {"detail", "It doubled."}}})));
    // Exact key counts: adding or dropping a JSON field fails here until the number changes with
    // it.
    EXPECT_EQ(j.size(), 18u);
    EXPECT_EQ(j["advice"].size(), 8u);
    EXPECT_EQ(j["advice"]["answer"], "learning");
    EXPECT_TRUE(j["advice"]["peakNeedBytes"].is_null());
    EXPECT_EQ(j["advice"]["headline"], "Learning how you use memory");
}

TEST(MemoryAnswer, HostileNamesStayOutOfTheTerminalAndKeepTheJsonValid) {
    auto why = mac();
    why.report.owners = {holder("bad\x1b]0;x\x07\"quote\"\n\xff\xfe", 500 * MiB)};
    const std::string t = text(why);
    // The cast matters where char is signed: bytes from 0x80 up would turn negative and look like
    // control characters.
    for (char ch : t) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 && ch != '\n') << int(ch);
    const std::string written = Answers::json(answer(why));
    // With exceptions off, bad JSON comes back as a discarded value, so the assertion can print
    // the text that failed.
    const Json parsed = Json::parse(written, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << written;
    EXPECT_EQ(parsed["top"].size(), 1u);
}

}  // namespace memoryAnswerTests
