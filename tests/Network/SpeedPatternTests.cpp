/*
 * Tests the search for a part of the day with slower speed tests, and the store that keeps the
 * results on disk. SpeedPattern::find pools the results that share the connection kind of the last
 * one, drops those with a VPN or competing use, and compares the median of one part of the day
 * with that of the rest. A finding needs three results on each side and a ratio below 0.7. The
 * tests start from the same ten results and change just enough to fall on one side of a rule. The
 * store tests cover its cap, its reload and how it treats a file it can't decode.
 */
#include <gtest/gtest.h>

#include "Core/Network/SpeedPattern.h"
#include "Core/Network/SpeedTestStore.h"
#include "tests/helpers/Fixtures.h"

namespace speedPatternTests {

using namespace kestrovane;
using kestrovane::testing::readText;
using kestrovane::testing::TempDir;

namespace {

const Calendar utc = *Calendar::zone("UTC", "en_US");
const double midnight = 1'740'787'200.0;  // 2025-03-01T00:00:00Z

// The hour is an offset from midnight and may go past 24, which the store test uses to spread
// results over weeks. Kind is the only connection detail that varies; the network name is the same
// throughout.
SpeedTestResult at(double hour, double down, Connection::Kind kind = Connection::Kind::wifi) {
    SpeedTestResult r;
    r.date = Date{midnight + hour * 3600};
    r.downMbps = down;
    r.upMbps = 10;
    r.kind = kind;
    r.network = "Home";
    return r;
}

// Four evening tests around `evening` and six daytime tests with a median of 100.
std::vector<SpeedTestResult> tenTests(double evening) {
    // The order matters, since tests below pick results by index: 0 to 5 are daytime, 6 to 9
    // evening. Daytime sorted is 90, 95, 100, 100, 110, 120, so its median is 100; the evening
    // median is the argument itself.
    return {at(9, 90),  at(10, 100), at(13, 100), at(14, 110), at(15, 95),  at(16, 120),
            at(19, evening - 5), at(20, evening), at(21, evening), at(22, evening + 5)};
}

}  // namespace

TEST(SpeedPattern, Median) {
    EXPECT_EQ(SpeedPattern::median({3, 1, 2}), 2);
    // An even count averages the two middle values: (2 + 3) / 2.
    EXPECT_EQ(SpeedPattern::median({4, 1, 3, 2}), 2.5);
    EXPECT_EQ(SpeedPattern::median({}), 0);
}

TEST(SpeedPattern, PartsOfTheDayChangeOnTheHour) {
    // 05:59 is still night and 06:00 already morning, so the boundary belongs to the later part.
    EXPECT_EQ(SpeedPattern::partOfDay(Date{midnight + 5 * 3600 + 59 * 60}, utc), "nights");
    EXPECT_EQ(SpeedPattern::partOfDay(Date{midnight + 6 * 3600}, utc), "mornings");
    EXPECT_EQ(SpeedPattern::partOfDay(Date{midnight + 17 * 3600 + 59 * 60}, utc), "afternoons");
    EXPECT_EQ(SpeedPattern::partOfDay(Date{midnight + 18 * 3600}, utc), "evenings");
    // The calendar's zone decides: 18:00 UTC is 19:00 in Berlin.
    EXPECT_EQ(SpeedPattern::partOfDay(Date{midnight + 17 * 3600}, *Calendar::zone("Europe/Berlin")), "evenings");
}

TEST(SpeedPattern, FindsAClearlySlowerPartOfTheDay) {
    const auto finding = SpeedPattern::find(tenTests(40), utc, MachineWords::macOS());
    ASSERT_TRUE(finding);
    EXPECT_EQ(finding->slowPart, "evenings");
    EXPECT_EQ(finding->text,
              "Evenings are slower: 40 Mbps against 100 Mbps the rest of the day, on the same Wi-Fi. That's usually "
              "your provider's network getting crowded when everyone's online, not your Mac or your router.");
    // A ratio of exactly 0.7 is not below it.
    EXPECT_FALSE(SpeedPattern::find(tenTests(70), utc, MachineWords::macOS()));
    // 69.9 / 100 = 0.699 is just under the threshold.
    EXPECT_TRUE(SpeedPattern::find(tenTests(69.9), utc, MachineWords::macOS()));
}

TEST(SpeedPattern, NeedsThreeInTheGroupAndThreeInTheRest) {
    auto tests = tenTests(40);
    // This removes 19:00 and 20:00. The two left, 40 and 45, are still far below 100, so it is
    // their number that prevents a finding.
    tests.erase(tests.begin() + 6, tests.begin() + 8);  // two evenings left
    EXPECT_FALSE(SpeedPattern::find(tests, utc, MachineWords::macOS()));
    // Three slow evenings, but only two other results.
    EXPECT_FALSE(SpeedPattern::find({at(9, 100), at(13, 100), at(19, 10), at(20, 10), at(21, 10)}, utc, MachineWords::macOS()));
    EXPECT_FALSE(SpeedPattern::find({}, utc, MachineWords::macOS()));
    auto noKind = tenTests(40);
    // The other nine results, six daytime and three slow evenings, would be enough for a finding.
    // It fails because the last result has no kind to pool by.
    noKind.back().kind.reset();
    EXPECT_FALSE(SpeedPattern::find(noKind, utc, MachineWords::macOS()));
}

TEST(SpeedPattern, PoolsOnlyTheLastKindWithoutVpnOrCompetingUse) {
    auto tests = tenTests(40);
    // The last result on Ethernet: the Wi-Fi results are ignored, and the text names the connection.
    std::vector<SpeedTestResult> cable = {at(8, 100, Connection::Kind::ethernet), at(9, 100, Connection::Kind::ethernet),
                                          at(10, 100, Connection::Kind::ethernet), at(1, 20, Connection::Kind::ethernet),
                                          at(2, 20, Connection::Kind::ethernet), at(3, 20, Connection::Kind::ethernet)};
    // "Last" means last in the list, not latest by date: the list now ends with the 03:00 cable
    // result, although the Wi-Fi result at 22:00 has a later date.
    tests.insert(tests.end(), cable.begin(), cable.end());
    auto finding = SpeedPattern::find(tests, utc, MachineWords::macOS());
    ASSERT_TRUE(finding);
    // Only the six cable results are compared: 01:00 to 03:00 at 20 Mbps against 08:00 to 10:00 at
    // 100.
    EXPECT_EQ(finding->slowPart, "nights");
    EXPECT_EQ(finding->text,
              "Nights are slower: 20 Mbps against 100 Mbps the rest of the day, on the same connection. That's "
              "usually your provider's network getting crowded when everyone's online, not your Mac or your router.");

    // Through a VPN or with competing use, results leave both group and rest.
    tests = tenTests(40);
    for (size_t i = 6; i < 8; ++i) tests[i].vpn = true;
    EXPECT_FALSE(SpeedPattern::find(tests, utc, MachineWords::macOS()));
    tests = tenTests(40);
    tests[0].competing = "Backup";
    // An empty name still counts as competing use. If it did not, three daytime results would
    // remain and the slow evenings would be found.
    tests[1].competing = "";
    tests[2].competing = "Sync";
    tests[3].competing = "Sync";
    EXPECT_FALSE(SpeedPattern::find(tests, utc, MachineWords::macOS()));  // two daytime results remain
}

TEST(SpeedTestStore, SavesTheLast500AndLoadsThemBack) {
    TempDir dir;
    SpeedTestStore store(dir.path() / "speed" / "tests.json");
    EXPECT_TRUE(store.load().empty());
    std::vector<SpeedTestResult> results;
    // Hour and speed both equal the index, so every result is distinct. Saving 501 of them must
    // drop results[0], which makes results[1] the first one loaded.
    for (int i = 0; i < 501; ++i) results.push_back(at(i, i));
    results.back().rpm = 800;
    results.back().competing = "Backup";
    results.back().rssi = -60;
    results.back().bytesUsed = 1.2e8;
    store.save(results);
    const auto loaded = store.load();
    ASSERT_EQ(loaded.size(), 500u);
    EXPECT_EQ(loaded.front(), results[1]);
    EXPECT_EQ(loaded.back(), results.back());
    EXPECT_EQ(readText(store.url()).find('\n'), std::string::npos);
}

TEST(SpeedTestStore, OneMalformedResultLoadsAsNothingAndIsSetAsideOnSave) {
    TempDir dir;
    SpeedTestStore store(dir.path() / "tests.json");
    auto good = at(1, 50).toJSON();
    auto bad = good;
    // The kind has to be one the reader knows. This single unknown value costs the good result
    // beside it too, as the file is read whole or not at all.
    bad["kind"] = "satellite";
    dir.write("tests.json", json::Stored::array({good, bad}).dump());
    const std::string spoilt = readText(store.url());
    EXPECT_TRUE(store.load().empty());
    store.save({at(2, 60)});
    // The undecodable text is kept under a second name before the new list takes its place, so
    // saving does not destroy it.
    EXPECT_EQ(readText(dir.path() / "tests.json.unreadable"), spoilt);
    ASSERT_EQ(store.load().size(), 1u);
    // A result whose date has no text form would spoil the file: the file stays as it was.
    auto broken = at(3, 70);
    broken.date = Date{std::numeric_limits<double>::infinity()};
    store.save({at(2, 60), broken});
    EXPECT_EQ(store.load().size(), 1u);
}

}  // namespace speedPatternTests
