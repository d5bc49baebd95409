/*
 * Feeds a DataMeter made-up network samples and checks the sessions it keeps, the limit it reports
 * and the file it writes. The meter tests work on a file in a temporary folder and place their
 * samples at offsets from t0, so no real clock is involved. Calls within a test build on one
 * another: a sample may extend the session that the previous one left, and totals and warnings
 * carry over. Opening a second DataMeter on the same path shows what actually reached the disk, as
 * opposed to what the first one holds in memory. MeteredSession, the stored record, is tested
 * first on its own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "Core/Network/DataMeter.h"
#include "tests/helpers/Fixtures.h"

namespace dataMeterTests {

using namespace kestrovane;
using kestrovane::testing::readText;
using kestrovane::testing::TempDir;

namespace {

const Date t0{1'740'816'900.0};  // 2025-03-01T08:15:00Z

// The defaults describe an expensive connection, so a test that only cares about bytes gets a
// sample that counts. The default of 10 seconds also places the start of a new session 10 seconds
// before the moment passed to add.
NetworkStatus sample(uint64_t down, uint64_t up, double seconds = 10, std::string network = "iPhone",
                     bool expensive = true, bool constrained = false) {
    Connection c;
    c.interface = "en0";
    c.name = std::move(network);
    c.expensive = expensive;
    c.constrained = constrained;
    Throughput t;
    t.downBytes = down;
    t.upBytes = up;
    t.seconds = seconds;
    return NetworkStatus{c, t};
}

}  // namespace

TEST(MeteredSession, StartsEmptyRanksOwnersAndRoundTrips) {
    MeteredSession s(t0, "iPhone");
    EXPECT_EQ(s.end, t0);
    EXPECT_EQ(s.total(), 0);
    EXPECT_TRUE(s.owners.empty());
    s.downBytes = 300;
    s.upBytes = 50;
    s.owners = {{"Mail", 10}, {"Safari", 200}, {"Music", 40}};
    s.warned = {1e9};
    // 350 is 300 + 50. The owners add up to only 250 and play no part in the total.
    EXPECT_EQ(s.total(), 350);
    const auto ranked = s.ranked();
    ASSERT_EQ(ranked.size(), 3u);
    // Ranking goes by bytes, largest first: Safari 200, Music 40, Mail 10. The map itself iterates
    // by name, which would put Mail first.
    EXPECT_EQ(ranked[0].first, "Safari");
    EXPECT_EQ(ranked[2].first, "Mail");

    const auto j = s.toJSON();
    EXPECT_EQ(j.at("start"), "2025-03-01T08:15:00Z");
    // These are the seven keys that the loop below erases in turn. A key added to the JSON fails
    // here until the count and that list follow.
    EXPECT_EQ(j.size(), 7u);
    EXPECT_EQ(MeteredSession::fromJSON(j), s);
    // Every key is required; a wrong type spoils it too.
    for (const char* key : {"start", "end", "network", "downBytes", "upBytes", "owners", "warned"}) {
        auto missing = j;
        missing.erase(key);
        EXPECT_FALSE(MeteredSession::fromJSON(missing)) << key;
    }
    auto wrong = j;
    // One bad value inside the owners map refuses the whole session; the entry is not just
    // dropped.
    wrong["owners"]["Mail"] = "ten";
    EXPECT_FALSE(MeteredSession::fromJSON(wrong));
}

TEST(DataMeter, FirstCountedSampleCreatesASessionAndWritesTheFile) {
    TempDir dir;
    // The "meter" folder does not exist yet, so the first write has to create it as well as the
    // file.
    const auto url = dir.path() / "meter" / "sessions.json";
    DataMeter meter(url);
    EXPECT_TRUE(meter.sessions().empty());
    EXPECT_FALSE(meter.current(t0));
    EXPECT_FALSE(meter.add(sample(1000, 200, 10), {}, std::nullopt, t0));
    ASSERT_EQ(meter.sessions().size(), 1u);
    const auto& s = meter.sessions()[0];
    // A sample describes the interval that ends at its moment, so a session begins at t0 minus the
    // sample's 10 seconds and not at t0.
    EXPECT_EQ(s.start, t0.adding(-10));
    EXPECT_EQ(s.end, t0);
    EXPECT_EQ(s.network, "iPhone");
    EXPECT_EQ(s.downBytes, 1000);
    EXPECT_EQ(s.upBytes, 200);
    ASSERT_TRUE(std::filesystem::exists(url));
    // Compact, and read back by a fresh meter.
    EXPECT_EQ(readText(url).find('\n'), std::string::npos);
    DataMeter again(url);
    EXPECT_EQ(again.sessions(), meter.sessions());
}

TEST(DataMeter, OnlyMeteredSamplesWithThroughputCount) {
    TempDir dir;
    const auto url = dir.path() / "m.json";
    DataMeter meter(url);
    // With a limit of 1 byte, a counted sample of 5 + 5 bytes would cross it at once and return a
    // value. An empty return therefore shows that the sample was refused, not merely that it was
    // small.
    EXPECT_FALSE(meter.add(NetworkStatus{}, {}, 1, t0));
    EXPECT_FALSE(meter.add(sample(5, 5, 10, "Home", false, false), {}, 1, t0));
    auto noThroughput = sample(5, 5);
    noThroughput.throughput.reset();
    EXPECT_FALSE(meter.add(noThroughput, {}, 1, t0));
    // An interval or a moment that is not finite could never be stored.
    EXPECT_FALSE(meter.add(sample(5, 5, std::numeric_limits<double>::quiet_NaN()), {}, 1, t0));
    EXPECT_FALSE(meter.add(sample(5, 5, 10), {}, 1, Date{std::numeric_limits<double>::infinity()}));
    EXPECT_TRUE(meter.sessions().empty());
    EXPECT_FALSE(std::filesystem::exists(url));
    // Constrained alone is metered too.
    meter.add(sample(5, 5, 10, "Hotel", false, true), {}, std::nullopt, t0);
    EXPECT_EQ(meter.sessions().size(), 1u);
}

TEST(DataMeter, ExactlyTheGapContinuesASessionAMomentLaterStartsANewOne) {
    TempDir dir;
    DataMeter meter(dir.path() / "m.json");
    meter.add(sample(100, 0), {}, std::nullopt, t0);
    // The session ends at t0, and a gap of exactly 1800 seconds still belongs to it; one
    // millisecond more does not.
    EXPECT_TRUE(meter.current(t0.adding(1800)));
    EXPECT_TRUE(meter.current(t0.adding(-50)));  // before the end qualifies too
    EXPECT_FALSE(meter.current(t0.adding(1800.001)));
    meter.add(sample(100, 0), {}, std::nullopt, t0.adding(1800));
    ASSERT_EQ(meter.sessions().size(), 1u);
    EXPECT_EQ(meter.sessions()[0].downBytes, 200);
    EXPECT_EQ(meter.sessions()[0].end, t0.adding(1800));
    // The gap runs from the session's latest end, which the previous sample moved to t0 + 1800. A
    // sample at 3600 would still have continued it; 3600.5 is half a second too late.
    meter.add(sample(100, 0), {}, std::nullopt, t0.adding(3600.5));
    ASSERT_EQ(meter.sessions().size(), 2u);
    EXPECT_EQ(meter.sessions()[1].start, t0.adding(3590.5));
    // Another network within the window starts a session and leaves the last one alone.
    meter.add(sample(7, 0, 10, "Café"), {}, std::nullopt, t0.adding(3610));
    // 3610 is only 9.5 seconds after the last end at 3600.5, so the different name alone is what
    // forces a new session.
    ASSERT_EQ(meter.sessions().size(), 3u);
    EXPECT_EQ(meter.sessions()[1].downBytes, 100);
    EXPECT_EQ(meter.sessions()[2].network, "Café");
}

// An owner is credited rate times seconds, cut by measured / asked when the owners together asked
// for more than was measured. An owner with a positive rate gets an entry even when it is credited
// 0, while a zero, negative or non-number rate leaves no entry.
TEST(DataMeter, SpreadsMeasuredBytesOverOwnersByRate) {
    struct Case {
        const char* name;
        std::map<std::string, double> rates;
        uint64_t measured;
        double seconds;
        std::map<std::string, double> owners;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In the first case 4000 bytes per second over 2 seconds ask for 8000 bytes, but 4000 were
    // measured, so the factor is 0.5 and A gets 2000 * 0.5 = 1000. With 2000 measured the factor
    // is 0.25 and A gets 500. In the third case 200 asked is below 4000 measured, and the
    // remaining 3800 go to nobody.
    const Case cases[] = {
        {"asked for what was measured", {{"A", 1000}, {"B", 3000}}, 4000, 2, {{"A", 1000}, {"B", 3000}}},
        {"scaled down to the measured bytes", {{"A", 1000}, {"B", 3000}}, 2000, 2, {{"A", 500}, {"B", 1500}}},
        {"never scaled up", {{"A", 100}}, 4000, 2, {{"A", 200}}},
        {"a zero rate is not added", {{"A", 1000}, {"Z", 0}}, 4000, 2, {{"A", 2000}}},
        {"rates summing to zero credit nothing", {{"A", 1000}, {"N", -1000}}, 4000, 2, {{"A", 0}}},
        {"no time credits nothing", {{"A", 1000}}, 4000, 0, {{"A", 0}}},
        {"a rate that is not a number is left out", {{"A", 1000}, {"X", nan}}, 4000, 2, {{"A", 2000}}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        DataMeter meter(dir.path() / "m.json");
        // Subtracting the half keeps down + up equal to the measured count even for an odd number.
        // The split itself does not matter, as the shares are held against both directions
        // together.
        meter.add(sample(c.measured / 2, c.measured - c.measured / 2, c.seconds), c.rates, std::nullopt, t0);
        ASSERT_EQ(meter.sessions().size(), 1u) << c.name;
        EXPECT_EQ(meter.sessions()[0].owners, c.owners) << c.name;
    }
}

TEST(DataMeter, ReportsTheHighestNewlyCrossedMultipleOnce) {
    TempDir dir;
    DataMeter meter(dir.path() / "m.json");
    const double limit = 1'000'000'000;
    EXPECT_FALSE(meter.add(sample(900'000'000, 0), {}, limit, t0));
    // The total goes from 0.9 to 0.9 + 1.0 + 0.2 = 2.1 GB and passes two multiples in one step.
    // Only the higher one is returned, and only that one is recorded in `warned`.
    EXPECT_EQ(meter.add(sample(1'000'000'000, 200'000'000), {}, limit, t0.adding(10)), 2'000'000'000);
    EXPECT_FALSE(meter.add(sample(800'000'000, 0), {}, limit, t0.adding(20)));  // 2.9 GB
    EXPECT_EQ(meter.sessions().back().warned, std::vector<double>{2'000'000'000});
    EXPECT_EQ(meter.add(sample(100'000'000, 0), {}, limit, t0.adding(30)), 3'000'000'000);  // exactly 3 GB
    EXPECT_EQ(meter.sessions().back().warned, (std::vector<double>{2'000'000'000, 3'000'000'000}));
    // No, a zero or a negative limit never reports and leaves `warned` alone.
    for (std::optional<double> none : {std::optional<double>{}, std::optional<double>{0.0}, std::optional<double>{-5.0}})
        EXPECT_FALSE(meter.add(sample(5'000'000'000, 0), {}, none, t0.adding(40)));
    EXPECT_EQ(meter.sessions().back().warned.size(), 2u);
    // Below the first multiple nothing is reported.
    TempDir other;
    DataMeter small(other.path() / "m.json");
    EXPECT_FALSE(small.add(sample(999, 0), {}, 1000.0, t0));
    // 999 + 1 reaches 1000 exactly, and reaching a multiple counts as crossing it.
    EXPECT_EQ(small.add(sample(1, 0), {}, 1000.0, t0.adding(1)), 1000);
}

TEST(DataMeter, KeepsTheNewestThirtySessions) {
    TempDir dir;
    const auto url = dir.path() / "m.json";
    DataMeter meter(url);
    // Steps of 4000 seconds exceed the 1800-second gap, so each sample opens its own session. The
    // byte counts 1 to 31 label them: after trimming, the one with 1 byte is gone and 2 is the
    // oldest.
    for (int i = 0; i < 31; ++i) meter.add(sample(static_cast<uint64_t>(i) + 1, 0), {}, std::nullopt, t0.adding(i * 4000.0));
    ASSERT_EQ(meter.sessions().size(), 30u);
    EXPECT_EQ(meter.sessions().front().downBytes, 2);
    EXPECT_EQ(meter.sessions().back().downBytes, 31);
    EXPECT_EQ(DataMeter(url).sessions().size(), 30u);
}

TEST(DataMeter, WritesOnANewSessionAWarningOrAfterAMinuteOfSampleTime) {
    TempDir dir;
    const auto url = dir.path() / "m.json";
    DataMeter meter(url);
    meter.add(sample(10, 0), {}, std::nullopt, t0);
    // Comparing file texts is enough to notice a write, because every later sample changes the
    // session's bytes and end.
    const auto first = readText(url);
    meter.add(sample(10, 0), {}, std::nullopt, t0.adding(30));  // same session, 30 s later: not written
    EXPECT_EQ(readText(url), first);
    meter.add(sample(10, 0), {}, std::nullopt, t0.adding(60));  // exactly a minute: still not
    EXPECT_EQ(readText(url), first);
    // The minute counts from the last write at t0, not from the previous sample, which was only
    // half a second ago.
    meter.add(sample(10, 0), {}, std::nullopt, t0.adding(60.5));
    EXPECT_NE(readText(url), first);
    // 40 is all four samples: the two that were not written at the time were held in memory and
    // went out with this write.
    EXPECT_EQ(DataMeter(url).sessions().back().downBytes, 40);
    const auto second = readText(url);
    // The total is now 50, past one multiple of 45. Only 9.5 seconds have gone by since the last
    // write, so it is the warning that causes this one.
    meter.add(sample(10, 0), {}, 45.0, t0.adding(70));  // a warning writes at once
    EXPECT_NE(readText(url), second);
    EXPECT_EQ(DataMeter(url).sessions().back().warned, std::vector<double>{45});
}

TEST(DataMeter, UndecodableFilesLoadEmptyAndAreSetAsideBeforeTheNextWrite) {
    TempDir dir;
    const auto url = dir.path() / "m.json";
    // A session without its "warned" key spoils the whole file.
    MeteredSession s(t0, "iPhone");
    auto j = s.toJSON();
    // Taken before the key is erased, so that the file below can hold one complete session
    // followed by one spoilt one.
    const auto good = json::Stored::array({j});
    j.erase("warned");
    dir.write("m.json", json::Stored::array({good[0], j}).dump());
    const std::string spoilt = readText(url);
    DataMeter meter(url);
    EXPECT_TRUE(meter.sessions().empty());
    meter.add(sample(10, 0), {}, std::nullopt, t0);
    // The old text survives unchanged under the added suffix, and the new sample starts a fresh
    // file at the original path.
    EXPECT_EQ(readText(dir.path() / "m.json.unreadable"), spoilt);
    EXPECT_EQ(DataMeter(url).sessions().size(), 1u);
    dir.write("m.json", "not json");
    EXPECT_TRUE(DataMeter(url).sessions().empty());
}

TEST(DataMeter, HugeCountersSaturateInsteadOfWrapping) {
    TempDir dir;
    DataMeter meter(dir.path() / "m.json");
    const uint64_t most = std::numeric_limits<uint64_t>::max();
    // In 64 bits the largest count plus 2 would wrap to 1, and A would then be credited a single
    // byte. The rate of 1e30 asks for far more than any measured sum, so A's share shows the sum
    // that was used: about 1.8e19, above the 1e19 checked below.
    meter.add(sample(most, 2, 1), {{"A", 1e30}}, std::nullopt, t0);
    ASSERT_EQ(meter.sessions().size(), 1u);
    // The measured sum is taken as the largest count, not a wrapped-around small number.
    EXPECT_GT(meter.sessions()[0].owners.at("A"), 1e19);
}

}  // namespace dataMeterTests
