/*
 * Checks how SpeedVerdict::of turns a speed test result, and optionally the plan's speeds, into a
 * headline, an overall tone and a list of explained lines. The download line comes first and the
 * upload line second, so those are read by index; the others appear only when their conditions
 * hold and are looked up by topic. The last test covers the Fmt functions for speeds, whose
 * rounding the sentences' figures follow.
 */
#include <gtest/gtest.h>

#include "Core/Text/Fmt.h"
#include "Core/Network/SpeedVerdict.h"

namespace speedVerdictTests {

using namespace kestrovane;
using Tone = SpeedVerdict::Tone;
using Topic = SpeedVerdict::Topic;

namespace {

// The fixed date keeps results the same from run to run. Connection kind, link speed, VPN and
// competing program keep their defaults until a test sets them.
SpeedTestResult result(double down, double up, std::optional<double> rpm = std::nullopt,
                       std::optional<double> idle = std::nullopt) {
    SpeedTestResult r;
    r.date = Date{1'740'816'900.0};
    r.downMbps = down;
    r.upMbps = up;
    r.rpm = rpm;
    r.idleLatency = idle;
    return r;
}

// Returns a pointer into the verdict's own lines, or null when the topic is absent. It is valid
// only while that verdict lives and is not reassigned; with a temporary verdict, use it within the
// same statement.
const SpeedVerdict::Line* line(const SpeedVerdict& v, Topic topic) {
    for (const auto& l : v.lines)
        if (l.topic == topic) return &l;
    return nullptr;
}

std::vector<Topic> topics(const SpeedVerdict& v) {
    std::vector<Topic> out;
    for (const auto& l : v.lines) out.push_back(l.topic);
    return out;
}

}  // namespace

// The order matters because the overall tone is the worst line's tone, and worse compares as
// greater. Raw values outside 0 to 2 give no tone.
TEST(SpeedVerdict, ToneOrderAndRawValues) {
    EXPECT_LT(Tone::good, Tone::fine);
    EXPECT_LT(Tone::fine, Tone::poor);
    EXPECT_EQ(SpeedVerdict::toneFromRawValue(2), Tone::poor);
    EXPECT_FALSE(SpeedVerdict::toneFromRawValue(3));
    EXPECT_FALSE(SpeedVerdict::toneFromRawValue(-1));
}

TEST(SpeedVerdict, DownloadAndUploadBandsIncludeTheirLowerBound) {
    struct Case {
        double down;
        const char* title;
        Tone tone;
    };
    // Values just under a limit and exactly on it show which side it belongs to: 24.99 is still
    // "HD, not 4K" and 25 is already 4K. The upload stays at 50 so that only the download varies.
    for (const Case& c : {Case{4.99, "Too slow for video", Tone::poor}, Case{5, "Fine for HD, not 4K", Tone::fine},
                          Case{24.99, "Fine for HD, not 4K", Tone::fine}, Case{25, "Fine for 4K and calls", Tone::good},
                          Case{100, "Fast", Tone::good}, Case{499.9, "Fast", Tone::good}, Case{500, "Very fast", Tone::good}}) {
        const auto v = SpeedVerdict::of(result(c.down, 50), MachineWords::macOS());
        EXPECT_EQ(v.lines[0].title, c.title) << c.down;
        EXPECT_EQ(v.lines[0].tone, c.tone) << c.down;
    }
    struct UpCase {
        double up;
        const char* title;
        Tone tone;
    };
    for (const UpCase& c : {UpCase{2.99, "Upload too slow for camera-on calls", Tone::poor},
                            UpCase{3, "Upload is enough for one call", Tone::fine},
                            UpCase{10, "Upload is comfortable", Tone::good}}) {
        const auto v = SpeedVerdict::of(result(300, c.up), MachineWords::macOS());
        EXPECT_EQ(v.lines[1].title, c.title) << c.up;
        EXPECT_EQ(v.lines[1].tone, c.tone) << c.up;
    }
}

// Times are megabytes times 8 divided by Mbps. 5 GB at 400 Mbps is 100 s, shown as 2 min; at 600
// Mbps it is 66.7 s, shown as 67 s; 1 GB at 50 Mbps is 160 s, shown as 3 min.
TEST(SpeedVerdict, DetailsCarryTheTransferTimes) {
    EXPECT_EQ(SpeedVerdict::of(result(400, 50), MachineWords::macOS()).lines[0].detail,
              "400 Mbps: several 4K streams at once, and a 5 GB download in about 2 min.");
    EXPECT_EQ(SpeedVerdict::of(result(600, 50), MachineWords::macOS()).lines[0].detail, "600 Mbps: a 5 GB download in about 67 s.");
    EXPECT_EQ(SpeedVerdict::of(result(600, 50), MachineWords::macOS()).lines[1].detail,
              "50 Mbps up: calls, screen sharing and a 1 GB upload in about 3 min.");
    EXPECT_EQ(SpeedVerdict::of(result(4, 2), MachineWords::macOS()).lines[0].detail,
              "4.0 Mbps is enough for email and browsing, not for streaming in HD.");
    // A speed of zero or below must not reach the division.
    EXPECT_EQ(SpeedVerdict::duration(5000, 0), "forever");
    EXPECT_EQ(SpeedVerdict::duration(5000, -3), "forever");
    EXPECT_EQ(SpeedVerdict::duration(179, 16), "90 s");  // 89.5 s rounds half away
    // The choice between seconds and minutes looks at the unrounded time: 89.5 s still prints as
    // "90 s", while exactly 90 s is 1.5 min and prints as "2 min".
    EXPECT_EQ(SpeedVerdict::duration(180, 16), "2 min");  // 90 s
}

TEST(SpeedVerdict, ToneIsTheWorstLineAndTheHeadlineReadsRpm) {
    // The slow upload makes the overall tone poor, yet the headline follows the download and stays
    // "Fast".
    auto v = SpeedVerdict::of(result(300, 2), MachineWords::macOS());
    EXPECT_EQ(v.tone, Tone::poor);
    EXPECT_EQ(v.headline, "Fast");

    v = SpeedVerdict::of(result(50, 20, 250, 18.4), MachineWords::macOS());
    EXPECT_EQ(v.headline, "Good, but laggy when busy");
    const auto* resp = line(v, Topic::responsiveness);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->title, "Laggy when busy");
    // rfind from position 0 returning 0 means the detail starts with this text; the rest of the
    // sentence is left open. 240 ms is 60,000 divided by 250 rpm, and 18.4 ms is rounded to 18.
    EXPECT_EQ(resp->detail.rfind("Round trips take 18 ms when idle, 240 ms while the line is full (250 RPM). Calls "
                                 "and games will stutter",
                                 0),
              0u);

    // The headline joins a word for the download with one for rpm. From 1000 rpm up it adds
    // "responsive", below 300 it adds "laggy when busy", and from 300 to just under 1000 it adds
    // nothing.
    EXPECT_EQ(SpeedVerdict::of(result(20, 20, 1000), MachineWords::macOS()).headline, "Slow, but responsive");
    EXPECT_EQ(SpeedVerdict::of(result(80, 20, 1000), MachineWords::macOS()).headline, "Good and responsive");
    EXPECT_EQ(SpeedVerdict::of(result(80, 20, 999), MachineWords::macOS()).headline, "Good");
    EXPECT_EQ(SpeedVerdict::of(result(80, 20, 300), MachineWords::macOS()).headline, "Good");
    EXPECT_EQ(SpeedVerdict::of(result(80, 20, 299.9), MachineWords::macOS()).headline, "Good, but laggy when busy");
    EXPECT_EQ(SpeedVerdict::of(result(4, 20), MachineWords::macOS()).headline, "Very slow");
    // The headline reads rpm even when it is not positive; the line needs it above 0.
    v = SpeedVerdict::of(result(80, 20, 0), MachineWords::macOS());
    EXPECT_EQ(v.headline, "Good, but laggy when busy");
    EXPECT_FALSE(line(v, Topic::responsiveness));
    v = SpeedVerdict::of(result(80, 20, 700), MachineWords::macOS());
    ASSERT_TRUE(line(v, Topic::responsiveness));
    // 60,000 divided by 700 is 85.7, shown as 86 ms. With no idle latency measured, the "when
    // idle" part is dropped.
    EXPECT_EQ(line(v, Topic::responsiveness)->detail,
              "Round trips take 86 ms while the line is full (700 RPM). Calls may pause for a moment while a big "
              "download or backup runs.");
}

TEST(SpeedVerdict, WiFiAndPlanLines) {
    auto wifi = result(55, 20);
    wifi.kind = Connection::Kind::wifi;
    // 55 Mbps is more than half of the 100 Mbps link, which is enough to name Wi-Fi as the limit.
    wifi.linkMbps = 100;
    auto v = SpeedVerdict::of(wifi, MachineWords::macOS());
    ASSERT_TRUE(line(v, Topic::wifi));
    EXPECT_EQ(line(v, Topic::wifi)->detail,
              "Your Mac talks to the router at 100 Mbps, so it can't go much faster than this over Wi-Fi. Moving "
              "closer, using the 5 or 6 GHz network, or plugging in a cable would help more than a faster plan.");
    v = SpeedVerdict::of(wifi, MachineWords::macOS(), 200.0);  // ratio 0.275: no plan line with a Wi-Fi line
    EXPECT_EQ(topics(v), (std::vector<Topic>{Topic::download, Topic::upload, Topic::wifi}));
    // 55 of 60 Mbps is 91.7%, shown as 92%. A plan that is being met gets its line even beside a
    // Wi-Fi line; an unmet one does not, since Wi-Fi already explains the shortfall.
    v = SpeedVerdict::of(wifi, MachineWords::macOS(), 60.0);  // ratio 0.92
    EXPECT_EQ(topics(v), (std::vector<Topic>{Topic::download, Topic::upload, Topic::wifi, Topic::plan}));
    EXPECT_EQ(v.lines[3].title, "You're getting what you pay for");
    EXPECT_EQ(v.lines[3].detail, "92% of your 60 Mbps plan.");

    // A weak signal alone makes Wi-Fi the bottleneck; the signal sentence follows.
    wifi.downMbps = 20;
    wifi.rssi = -73;
    v = SpeedVerdict::of(wifi, MachineWords::macOS());
    ASSERT_TRUE(line(v, Topic::wifi));
    EXPECT_NE(line(v, Topic::wifi)->detail.find(" The signal is weak (-73 dBm). "), std::string::npos);
    // At 20 of 100 Mbps the link is not the limit, so only the signal counts: -73 dBm is weak and
    // -72 dBm is not, and the line disappears.
    wifi.rssi = -72;
    EXPECT_FALSE(line(SpeedVerdict::of(wifi, MachineWords::macOS()), Topic::wifi));
    wifi.downMbps = 50;  // exactly half the link
    EXPECT_NE(line(SpeedVerdict::of(wifi, MachineWords::macOS()), Topic::wifi)->detail.find("The signal is fine (-72 dBm)."), std::string::npos);

    auto cable = result(45, 8);
    cable.kind = Connection::Kind::ethernet;
    // The last two arguments are the plan's download and upload speeds. 45 of 100 Mbps sets the
    // title and tone, and 8 of 20 Mbps gives the 40% in the detail.
    v = SpeedVerdict::of(cable, MachineWords::macOS(), 100.0, 20.0);
    const auto* plan = line(v, Topic::plan);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->title, "45% of your plan");
    EXPECT_EQ(plan->tone, Tone::poor);
    EXPECT_EQ(plan->symbol, "exclamationmark.triangle");
    EXPECT_EQ(plan->detail,
              "Your plan is 100 Mbps and the Wi-Fi isn't what's holding it back. Upload: 40% of 20 Mbps. Restart the "
              "router; if it stays low, test again with a cable and send the result to your provider.");
    cable.downMbps = 50;  // ratio 0.5: fine
    EXPECT_EQ(line(SpeedVerdict::of(cable, MachineWords::macOS(), 100.0), Topic::plan)->tone, Tone::fine);
    cable.downMbps = 80;  // ratio 0.8: getting what you pay for
    EXPECT_EQ(line(SpeedVerdict::of(cable, MachineWords::macOS(), 100.0), Topic::plan)->tone, Tone::good);
    // A plan of 0 Mbps gives no line, as there is no ratio to work out.
    EXPECT_FALSE(line(SpeedVerdict::of(cable, MachineWords::macOS(), 0.0), Topic::plan));
}

TEST(SpeedVerdict, VpnThenSharedLinesComeLast) {
    auto r = result(300, 50);
    r.vpn = true;
    r.competing = "Backup";
    const auto v = SpeedVerdict::of(r, MachineWords::macOS());
    ASSERT_EQ(v.lines.size(), 4u);
    EXPECT_EQ(v.lines[2].topic, Topic::vpn);
    EXPECT_EQ(v.lines[3].title, "Shared with Backup");
    EXPECT_EQ(v.lines[3].detail, "Backup was using the connection when the test started, so the line can do more than this.");
    // Download and upload are both good at these speeds, so the fine tone comes from the added
    // lines.
    EXPECT_EQ(v.tone, Tone::fine);
    r.competing = "";
    EXPECT_EQ(SpeedVerdict::of(r, MachineWords::macOS()).lines.back().title, "Shared with ");
}

TEST(FmtSpeed, MbpsAndSpeedBands) {
    // The number of decimals is chosen before rounding: 9.96 is below 10, keeps one decimal and
    // prints as "10.0", while 10 prints without one. In the same way 999.6 stays in Mbps and
    // prints as 1000.
    EXPECT_EQ(Fmt::mbps(9.96), "10.0 Mbps");
    EXPECT_EQ(Fmt::mbps(9.94), "9.9 Mbps");
    EXPECT_EQ(Fmt::mbps(10), "10 Mbps");
    EXPECT_EQ(Fmt::mbps(12.5), "13 Mbps");
    EXPECT_EQ(Fmt::mbps(999.6), "1000 Mbps");
    EXPECT_EQ(Fmt::mbps(1000), "1.0 Gbps");
    // Fmt::speed takes bytes per second, and true asks for bits: 125,000 bytes are 1,000,000 bits.
    // One byte less is 999,992 bits, still in the kbps band, and rounds to 1000 kbps.
    EXPECT_EQ(Fmt::speed(125'000, true), "1.0 Mbps");
    EXPECT_EQ(Fmt::speed(124'999, true), "1000 kbps");
    EXPECT_EQ(Fmt::speed(1'250'000, true), "10 Mbps");
    EXPECT_EQ(Fmt::speed(125'000'000, true), "1.00 Gbps");
    // Negative and NaN speeds print as zero.
    EXPECT_EQ(Fmt::speed(-5, false), "0 KB/s");
    EXPECT_EQ(Fmt::speed(std::numeric_limits<double>::quiet_NaN(), false), "0 KB/s");
    EXPECT_EQ(Fmt::speed(2'500'000, false), "2.5 MB/s");
    EXPECT_EQ(Fmt::speed(12'000'000, false), "12 MB/s");
    EXPECT_EQ(Fmt::speed(1'500'000'000, false), "1.50 GB/s");
}

}  // namespace speedVerdictTests
