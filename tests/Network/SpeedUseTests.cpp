/*
 * Pins down the labels, tones and detail sentences that SpeedUse::of derives from a speed test
 * result. Each case builds a result from a few figures, rates it with the macOS wording and looks
 * at one kind of use. Picking a kind depends on the list order that the first test checks, so a
 * failure there can make the others fail too. Most inputs sit on or just beside a threshold, so
 * moving a limit shows up here.
 */
#include <gtest/gtest.h>

#include "Core/Network/SpeedUse.h"

namespace speedUseTests {

using namespace kestrovane;
using Tone = SpeedVerdict::Tone;
using Kind = SpeedUse::Kind;

namespace {

// An rpm or idle latency left out stays empty, which stands for "not measured" and differs from a
// measured 0.
SpeedTestResult result(double down, double up, std::optional<double> rpm = std::nullopt,
                       std::optional<double> idle = std::nullopt) {
    SpeedTestResult r;
    r.downMbps = down;
    r.upMbps = up;
    r.rpm = rpm;
    r.idleLatency = idle;
    return r;
}

// The kind's numeric value is its index in the list. With at(), a list that is too short throws
// instead of being read past its end.
SpeedUse use(const SpeedTestResult& r, Kind kind) { return SpeedUse::of(r, MachineWords::macOS()).at(static_cast<size_t>(kind)); }

}  // namespace

TEST(SpeedUse, SixRatingsInKindOrder) {
    const auto uses = SpeedUse::of(result(50, 20, 600, 20), MachineWords::macOS());
    ASSERT_EQ(uses.size(), 6u);
    const char* titles[] = {"Streaming", "Video calls", "Gaming", "Downloads", "Uploads and backups", "Browsing"};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(uses[i].kind, static_cast<Kind>(i));
        EXPECT_EQ(uses[i].title, titles[i]);
    }
}

// Each limit belongs to the band above it. Label and tone change at different speeds: downloads
// read "Slow" at both 4.9 and 24.9 Mbps, but the tone goes from poor to fine.
TEST(SpeedUse, StreamingDownloadAndUploadBands) {
    struct Case {
        Kind kind;
        double down, up;
        const char* label;
        Tone tone;
    };
    const Case cases[] = {
        {Kind::streaming, 4.99, 20, "Too slow", Tone::poor}, {Kind::streaming, 5, 20, "HD only", Tone::fine},
        {Kind::streaming, 25, 20, "Good", Tone::good},       {Kind::streaming, 75, 20, "Great", Tone::good},
        {Kind::downloads, 4.9, 20, "Slow", Tone::poor},      {Kind::downloads, 24.9, 20, "Slow", Tone::fine},
        {Kind::downloads, 25, 20, "Good", Tone::good},       {Kind::downloads, 100, 20, "Great", Tone::good},
        {Kind::uploads, 50, 2.9, "Slow", Tone::poor},        {Kind::uploads, 50, 3, "Slow", Tone::fine},
        {Kind::uploads, 50, 10, "Good", Tone::good},         {Kind::uploads, 50, 50, "Great", Tone::good},
    };
    for (const Case& c : cases) {
        const auto u = use(result(c.down, c.up), c.kind);
        EXPECT_EQ(u.label, c.label) << static_cast<int>(c.kind) << " " << c.down << " " << c.up;
        EXPECT_EQ(u.tone, c.tone) << static_cast<int>(c.kind) << " " << c.down << " " << c.up;
    }
    // 5 GB is 40,000 megabits; at 400 Mbps that takes 100 s, shown as 2 min. With no upload speed
    // there is no finite time, so the text says "forever".
    EXPECT_EQ(use(result(400, 20), Kind::downloads).detail, "A 5 GB game or macOS update in about 2 min");
    EXPECT_EQ(use(result(400, 0), Kind::uploads).detail, "1 GB to iCloud or Dropbox in about forever");
}

TEST(SpeedUse, VideoCalls) {
    auto u = use(result(2, 20), Kind::calls);
    EXPECT_EQ(u.label, "Unreliable");
    EXPECT_EQ(u.detail, "20 Mbps up: others may see your video freeze");
    // Poor responsiveness outranks bandwidth: 20 Mbps up would rate "Great" without the 250 rpm.
    // The upload limit for "Great" is 10 Mbps, inclusive.
    EXPECT_EQ(use(result(50, 20, 250), Kind::calls).label, "Stutters when busy");
    EXPECT_EQ(use(result(50, 9.9), Kind::calls).label, "OK");
    EXPECT_EQ(use(result(50, 10), Kind::calls).label, "Great");
}

// The ping under load is 60,000 ms divided by rpm, so 250 rpm gives 240 ms and 1200 rpm gives 50
// ms. An rpm of 0 has no such time and reads "much more". The idle limits are inclusive: 50 ms can
// still be "Great" and 100 ms is still "Playable".
TEST(SpeedUse, Gaming) {
    auto u = use(result(50, 20, std::nullopt, 30), Kind::gaming);
    EXPECT_EQ(u.label, "Playable");
    EXPECT_EQ(u.detail, "30 ms ping: fine for most games");
    u = use(result(50, 20, 250, 25), Kind::gaming);
    EXPECT_EQ(u.label, "Laggy");
    EXPECT_EQ(u.detail, "25 ms ping, spiking to 240 ms when the line is busy");
    EXPECT_EQ(use(result(50, 20, 0, 25), Kind::gaming).detail, "25 ms ping, spiking to much more when the line is busy");
    EXPECT_EQ(use(result(50, 20, std::nullopt, 100), Kind::gaming).label, "Playable");
    EXPECT_EQ(use(result(50, 20, std::nullopt, 101), Kind::gaming).label, "Slow ping");
    EXPECT_EQ(use(result(50, 20, 1200, 50), Kind::gaming).label, "Great");
    u = use(result(50, 20, 1200, 51), Kind::gaming);
    EXPECT_EQ(u.label, "Playable");
    EXPECT_EQ(u.detail, "51 ms ping, 50 ms when busy: fine for most games");
    u = use(result(50, 20, 1500), Kind::gaming);
    EXPECT_EQ(u.label, "Great");
    EXPECT_EQ(u.detail, "Ping unknown, steady even while the line is busy");
}

TEST(SpeedUse, Browsing) {
    // Without an idle latency the text says 0.1 s; it does not use the 40 ms that 1500 rpm would
    // give.
    EXPECT_EQ(use(result(50, 20, 1500), Kind::browsing).detail, "Pages start loading after about 0.1 s");
    auto u = use(result(50, 20, 250, 25), Kind::browsing);
    EXPECT_EQ(u.label, "Good");
    EXPECT_EQ(u.detail, "Pages start loading after about 0.03 s; slower while busy");
    // A long wait decides even on a fast line: 250 ms is "Slow" at 500 Mbps, while 200 ms below is
    // still "Good".
    u = use(result(500, 20, std::nullopt, 250), Kind::browsing);
    EXPECT_EQ(u.label, "Slow");
    EXPECT_EQ(u.tone, Tone::fine);
    EXPECT_EQ(u.detail, "Pages feel sluggish: each request waits 0.25 s");
    EXPECT_EQ(use(result(4, 20), Kind::browsing).detail, "Pages feel sluggish");
    EXPECT_EQ(use(result(50, 20, std::nullopt, 200), Kind::browsing).label, "Good");
}

}  // namespace speedUseTests
