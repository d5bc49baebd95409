/*
 * Checks the update manifest as JSON text and the notes chosen from it. Release::decode gives no
 * value for a manifest it refuses, and Release::encode writes text that decode reads back to an
 * equal release. The later tests skip JSON: they build releases in memory and ask notesSince which
 * notes are newer than a given build.
 */
#include <gtest/gtest.h>

#include "Core/Update/Release.h"

namespace kestrovane {
namespace releaseTests {

// Holds just the five required keys; other tests add one key to it, so a refusal can only come
// from that key.
constexpr const char* minimal =
    R"({"version":"1.2","build":12,"url":"Kestrovane-1.2.zip","size":1024,"signature":"c2ln"})";

TEST(Release, MinimalManifestDecodesAndEncodesOnlyTheRequiredKeys) {
    const auto r = Release::decode(minimal);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "1.2");
    EXPECT_EQ(r->build, 12);
    EXPECT_EQ(r->size, 1024);
    EXPECT_FALSE(r->notes || r->minimumSystemVersion || r->publishedAt || r->history);
    const auto json = nlohmann::json::parse(Release::encode(*r));
    // Absent optional fields are left out altogether, not written as null.
    EXPECT_EQ(json.size(), 5u);
    EXPECT_EQ(Release::decode(Release::encode(*r)), r);
}

TEST(Release, FullManifestRoundTrips) {
    // The last history entry has no date, so the round trip also covers a missing optional inside
    // the list. 1'800'000'000 seconds is 2027-01-15 08:00:00 UTC, the text looked for below.
    Release r{"2.0", 20, "https://example.invalid/a/b.zip", 77, "c2ln", "## New\n- thing", "15.1",
              Date{1'800'000'000}, std::vector<ReleaseNote>{{"1.9", 19, "old", Date{1'700'000'000}}, {"1.8", 18, "older", {}}}};
    const std::string text = Release::encode(r);
    EXPECT_EQ(Release::decode(text), r);
    // Keys sorted (build first, version last), slashes written plain, dates in UTC without a fraction.
    EXPECT_LT(text.find("\"build\""), text.find("\"history\""));
    // History entries have version keys too, so the search includes the value 2.0 to hit the
    // release's own.
    EXPECT_LT(text.find("\"url\""), text.rfind("\"version\": \"2.0\""));
    EXPECT_NE(text.find("https://example.invalid/a/b.zip"), std::string::npos);
    EXPECT_EQ(text.find("\\/"), std::string::npos);
    EXPECT_NE(text.find("\"2027-01-15T08:00:00Z\""), std::string::npos);
    EXPECT_NE(text.find('\n'), std::string::npos);  // pretty-printed
}

TEST(Release, DatesAcceptAnyOffsetButNoFraction) {
    // Puts one date into an otherwise valid manifest; a bad date refuses the whole manifest and is
    // not dropped as if absent.
    auto with = [](const std::string& date) {
        nlohmann::json j = nlohmann::json::parse(minimal);
        j["publishedAt"] = date;
        return Release::decode(j.dump());
    };
    const auto utc = with("2026-03-01T10:00:00Z");
    // 12:00 at two hours ahead of UTC is 10:00 UTC, the same instant as above.
    const auto plusTwo = with("2026-03-01T12:00:00+02:00");
    ASSERT_TRUE(utc && plusTwo);
    EXPECT_EQ(utc->publishedAt, plusTwo->publishedAt);
    EXPECT_FALSE(with("2026-03-01T10:00:00.5Z"));
    EXPECT_FALSE(with("2026-03-01"));
    // A time without Z or an offset is refused, as no zone is assumed for it.
    EXPECT_FALSE(with("2026-03-01T10:00:00"));
}

TEST(Release, RefusesMissingOrMistypedKeysButIgnoresUnknownOnes) {
    struct Case {
        const char* json;
        bool decodes;
    };
    // An unknown key is ignored, and null counts as absent for an optional key. Numbers go by
    // value: 1.0 is a whole number and passes, 1.5 is not, and 1e30 doesn't fit in 64 bits. One
    // incomplete history entry refuses the whole manifest.
    const Case cases[] = {
        {R"({"version":"1","build":1,"url":"u","size":1,"signature":"s","extra":[1,2]})", true},
        {R"({"version":"1","build":1,"url":"u","size":1,"signature":"s","notes":null,"history":null})", true},
        {R"({"version":"1","build":1.0,"url":"u","size":1,"signature":"s"})", true},
        {R"({"build":1,"url":"u","size":1,"signature":"s"})", false},
        {R"({"version":1,"build":1,"url":"u","size":1,"signature":"s"})", false},
        {R"({"version":"1","build":"1","url":"u","size":1,"signature":"s"})", false},
        {R"({"version":"1","build":1.5,"url":"u","size":1,"signature":"s"})", false},
        {R"({"version":"1","build":1,"url":"u","size":1e30,"signature":"s"})", false},
        {R"({"version":"1","build":1,"url":"u","size":1,"signature":"s","notes":3})", false},
        {R"({"version":"1","build":1,"url":"u","size":1,"signature":"s","history":{}})", false},
        {R"({"version":"1","build":1,"url":"u","size":1,"signature":"s","history":[{"version":"0","build":0}]})", false},
        {R"([1,2])", false},
        {R"({"version":"1")", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Release::decode(c.json).has_value(), c.decodes) << c.json;
}

TEST(Release, ManifestLargerThanTheLimitIsRefused) {
    nlohmann::json j = nlohmann::json::parse(minimal);
    // The notes alone fill the limit, so the keys and quotes around them push the text over it.
    j["notes"] = std::string(manifestSizeLimit, 'x');
    EXPECT_FALSE(Release::decode(j.dump()));
}

// Sets only what the notes tests need; url, size and signature keep their defaults, so the result
// is no usable manifest.
Release withHistory(std::optional<std::string> notes, std::vector<ReleaseNote> history) {
    Release r;
    r.version = "1.2";
    r.build = 12;
    r.notes = std::move(notes);
    r.history = std::move(history);
    return r;
}

std::vector<int64_t> builds(const std::vector<ReleaseNote>& notes) {
    std::vector<int64_t> b;
    for (const auto& n : notes) b.push_back(n.build);
    return b;
}

TEST(Release, NotesSinceABuildNewestFirst) {
    // The history is out of order on purpose: the result has to be sorted by build. Since build 10
    // means strictly newer, so 12 and 11 remain while 10 and 9 drop out.
    const auto r = withHistory("own", {{"1.0", 10, "ten", {}}, {"1.1", 11, "eleven", {}}, {"0.9", 9, "nine", {}}});
    EXPECT_EQ(builds(r.notesSince(10)), (std::vector<int64_t>{12, 11}));
    EXPECT_EQ(r.notesSince(10).front().notes, "own");
    // The release's own build is not newer than itself, so its own note drops out too.
    EXPECT_TRUE(r.notesSince(12).empty());
    EXPECT_TRUE(r.notesSince(99).empty());
}

TEST(Release, OwnNoteWinsOverAHistoryEntryOfTheSameVersion) {
    // Build 12 appears twice, as the release's own note and in the history; only the own one may
    // be listed.
    const auto r = withHistory("own", {{"1.2", 12, "duplicate", {}}, {"1.1", 11, "eleven", {}}});
    const auto notes = r.notesSince(0);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].notes, "own");
    EXPECT_EQ(notes[1].version, "1.1");
}

TEST(Release, WithoutOwnNotesOnlyHistoryAndEqualBuildsKeepTheirOrder) {
    // Two entries share build 11. Sorting has to keep them in the order given, not order them by
    // version, where a would come before b.
    const auto r = withHistory(std::nullopt, {{"b", 11, "first", {}}, {"a", 11, "second", {}}, {"c", 5, "old", {}}});
    const auto notes = r.notesSince(4);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].notes, "first");
    EXPECT_EQ(notes[1].notes, "second");
    EXPECT_EQ(notes[2].notes, "old");
}

TEST(UpdateError, DescriptionIsTheMessage) {
    const UpdateError e("Something went wrong.");
    EXPECT_EQ(e.errorDescription(), "Something went wrong.");
    EXPECT_STREQ(e.what(), "Something went wrong.");
}

}  // namespace
}  // namespace kestrovane
