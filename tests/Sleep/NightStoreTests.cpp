/*
 * Checks that NightStore keeps a file of nights correct through damage, ageing and use by several
 * processes. merge() takes the stored nights, puts in the fresh ones by start time, drops what
 * ended too long ago, sorts, tries to save and returns the result; the tests compare that with
 * load() and with the raw file. The clock is a fixed date passed to merge(), so the 30-day limit
 * can be tested to the second.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include "Core/Sleep/NightStore.h"
#include "tests/helpers/Fixtures.h"

namespace nightStoreTests {

using namespace kestrovane;
using kestrovane::testing::readText;
using kestrovane::testing::TempDir;

namespace {

const Date now{1'717'156'800.0};  // 2024-05-31 12:00 UTC
constexpr double dayLength = 86400;

// The marker tells apart nights with similar times by changing several fields: 3 gives on battery,
// a charge of 53 and 3 wakes.
Night night(double start, double end, int64_t marker = 0) {
    Night n;
    n.start = Date{start};
    n.end = Date{end};
    n.onBattery = marker % 2 == 1;
    n.charges = {Night::Charge(Date{start + 1}, 50 + marker, std::nullopt)};
    n.culprits = {SleepCulprit{"powerd", SleepCulprit::Kind::scheduled, std::nullopt, marker, 1.5}};
    return n;
}

std::vector<double> starts(const std::vector<Night>& nights) {
    std::vector<double> out;
    for (const auto& n : nights) out.push_back(n.start.secondsSince1970);
    return out;
}

}  // namespace

TEST(NightStore, MissingEmptyOrMalformedFilesLoadAsNoNights) {
    TempDir dir;
    NightStore store(NightStore::defaultURL(dir.path()));
    EXPECT_EQ(store.url(), dir.path() / "nights.json");
    EXPECT_TRUE(store.load().empty());
    dir.write("nights.json", "");
    EXPECT_TRUE(store.load().empty());
    // One wake whose kind is no case name spoils the whole document.
    json::Stored doc = NightStore::encode({night(1e9, 1e9 + 3600)});
    doc[0]["wakes"] = json::Stored::array({json::Stored{{"at", 1e9}, {"seconds", 1}, {"culprit", "x"}, {"kind", "timer"}}});
    dir.write("nights.json", doc.dump());
    EXPECT_TRUE(store.load().empty());
    dir.write("nights.json", "{}");
    EXPECT_TRUE(store.load().empty());
}

TEST(NightStore, MergeReplacesByStartKeepsThirtyDaysAndSorts) {
    TempDir dir;
    NightStore store(dir.path() / "sub" / "nights.json");
    const double edge = now.secondsSince1970 - 30 * dayLength;  // 2024-05-01 12:00 UTC
    // Stored: the edge night, one a second too old, and one to be replaced.
    auto stored = store.merge({night(edge - 9 * 3600, edge, 1), night(edge - 20 * 3600, edge - 1, 2),
                               night(edge + dayLength, edge + dayLength + 3600, 3)},
                              now);
    // The end of a night decides its age: the first one starts nine hours before the edge and
    // stays because it ends exactly on it.
    EXPECT_EQ(starts(stored), (std::vector<double>{edge - 9 * 3600, edge + dayLength}));
    EXPECT_EQ(store.load(), stored);

    // A fresh night with a stored start replaces it wholly; the last of equal fresh starts wins; a night ending
    // in the future stays; a fresh night too old is dropped as well.
    const Night replacement = night(edge + dayLength, edge + dayLength + 7200, 8);
    const Night future = night(now.secondsSince1970 + 10, now.secondsSince1970 + dayLength, 5);
    auto merged = store.merge({future, night(edge + dayLength, edge + dayLength + 60, 7), replacement,
                               night(edge - 2 * dayLength, edge - 1, 4)},
                              now);
    // The night marked 7 loses to the replacement because it comes earlier in the same call. The
    // future night was given first and comes out last.
    EXPECT_EQ(starts(merged), (std::vector<double>{edge - 9 * 3600, edge + dayLength, now.secondsSince1970 + 10}));
    EXPECT_EQ(merged[1], replacement);
    EXPECT_EQ(store.load(), merged);

    // Merging nothing drops what has aged out since.
    merged = store.merge({}, now.adding(1));
    EXPECT_EQ(starts(merged), (std::vector<double>{edge + dayLength, now.secondsSince1970 + 10}));
    EXPECT_EQ(store.load(), merged);
    // Compact JSON, one array.
    const std::string text = readText(store.url());
    EXPECT_EQ(text.front(), '[');
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(NightStore, TheFirstOfTwoStoredNightsWithOneStartStays) {
    TempDir dir;
    NightStore store(dir.path() / "nights.json");
    const double s = now.secondsSince1970 - dayLength;
    // The file is written directly, since merge() would not leave two nights with one start. Among
    // stored duplicates the first wins, unlike among fresh ones.
    dir.write("nights.json", NightStore::encode({night(s, s + 3600, 1), night(s, s + 7200, 2)}).dump());
    const auto merged = store.merge({}, now);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].end.secondsSince1970, s + 3600);
}

TEST(NightStore, AnUndecodableFileIsSetAsideNotOverwritten) {
    TempDir dir;
    NightStore store(dir.path() / "nights.json");
    // The text is valid JSON, but onBattery must be a boolean, so it does not decode. merge() then
    // starts from no nights and writes a new file, which leaves the set-aside one as the last
    // trace of the old text.
    const std::string damaged = R"([{"start":1,"end":2,"onBattery":"yes"}])";
    dir.write("nights.json", damaged);
    const double s = now.secondsSince1970 - dayLength;
    const auto merged = store.merge({night(s, s + 3600)}, now);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(readText(dir.path() / "nights.json.unreadable"), damaged);
    EXPECT_EQ(store.load(), merged);
}

TEST(NightStore, ANightThatCannotBeWrittenLeavesTheFileAsItWas) {
    TempDir dir;
    NightStore store(dir.path() / "nights.json");
    const double s = now.secondsSince1970 - dayLength;
    store.merge({night(s, s + 3600)}, now);
    const std::string before = readText(store.url());
    Night bad = night(s + 10, s + 3600);
    // Infinity has no JSON form, so the save fails. merge() still returns both nights, so its
    // result is no proof that the file was updated.
    bad.culprits[0].awakeSeconds = std::numeric_limits<double>::infinity();
    const auto merged = store.merge({bad}, now);
    EXPECT_EQ(merged.size(), 2u);
    EXPECT_EQ(readText(store.url()), before);
}

TEST(NightStore, WhenTheFolderCannotBeCreatedMergeStillReturnsTheNights) {
    TempDir dir;
    dir.write("blocker", "a file where a folder should be");
    NightStore store(dir.path() / "blocker" / "nights.json");
    const double s = now.secondsSince1970 - dayLength;
    const auto merged = store.merge({night(s, s + 3600)}, now);
    EXPECT_EQ(merged.size(), 1u);
    EXPECT_EQ(readText(dir.path() / "blocker"), "a file where a folder should be");
}

TEST(NightStore, ProcessesMergingAtOnceLoseNoNight) {
    TempDir dir;
    const auto url = dir.path() / "nights.json";
    constexpr int processes = 5;
    constexpr int each = 8;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // A child opens its own store after the fork. It leaves through _exit, so that it neither
        // goes on with the parent's loop nor runs the exit handlers it inherited.
        if (pid == 0) {
            NightStore store(url);
            for (int i = 0; i < each; ++i) {
                // The starts are distinct because i stays below 1000: child 2 at i = 3 adds 2003
                // s. The nights overlap in time yet remain separate, since the start alone
                // identifies a night.
                const double s = now.secondsSince1970 - dayLength + p * 1000 + i;
                store.merge({night(s, s + 3600)}, now);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    // Reading, merging and writing have to be one step across processes. If two read the same
    // state, the later write would lose the other's night and the count would fall below 5 x 8 =
    // 40.
    EXPECT_EQ(NightStore(url).load().size(), static_cast<size_t>(processes * each));
}

// Lengths of time in a stored night that cannot be real (longer than the 30 days the store keeps, negative, or
// not finite) once reached the answers ("Slept inf h"): such a night does not decode, like any damaged part.
TEST(NightStore, NightsWhoseTimesCannotBeRealDoNotDecode) {
    const double s = now.secondsSince1970 - dayLength;
    // The night under test is encoded beside a good one, so a single bad night makes the whole
    // list fail to decode.
    const auto decodes = [](const Night& n) {
        return NightStore::decode(NightStore::encode({night(now.secondsSince1970 - 3 * dayLength,
                                                           now.secondsSince1970 - 3 * dayLength + 3600), n}))
            .has_value();
    };
    EXPECT_TRUE(decodes(night(s, s + 8 * 3600)));
    EXPECT_TRUE(decodes(night(s, s + 30 * dayLength)));
    const double huge = std::numeric_limits<double>::max();
    EXPECT_FALSE(decodes(night(-huge, huge)));  // spans 3.6e308 s: infinite hours
    EXPECT_FALSE(decodes(night(s, s + 30 * dayLength + 1)));
    EXPECT_FALSE(decodes(night(s, s - 60)));
    // A wake's length is checked apart from the night's. The same wake with 5 s decodes, so the
    // length is what was refused.
    Night wake = night(s, s + 3600);
    wake.wakes = {Night::Wake{Date{s + 60}, 1e300, "powerd", SleepCulprit::Kind::scheduled, std::nullopt}};
    EXPECT_FALSE(decodes(wake));
    wake.wakes[0].seconds = -5;
    EXPECT_FALSE(decodes(wake));
    wake.wakes[0].seconds = 5;
    EXPECT_TRUE(decodes(wake));
    Night culprit = night(s, s + 3600);
    culprit.culprits[0].awakeSeconds = 1e12;
    EXPECT_FALSE(decodes(culprit));

    // Read from the file, the night is not shown.
    TempDir dir;
    const auto path = dir.path() / "nights.json";
    // The span of 3.4e308 s exceeds the largest double, about 1.8e308, and becomes infinite. The
    // unnamed stream closes at the end of the statement, so load() finds the text complete.
    std::ofstream(path) << R"([{"start":-1.7e308,"end":1.7e308,"onBattery":true,"charges":[],"wakes":[],"culprits":[]}])";
    EXPECT_TRUE(NightStore(path).load().empty());
}

}  // namespace nightStoreTests
