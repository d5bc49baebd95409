/*
 * Rates one result for six uses in a single pass, adding exactly one rating per use. Rounded
 * latencies and two responsiveness flags are worked out first and shared by the blocks below. Each
 * block is an if-chain where the first match wins, so a branch relies on the ones above it having
 * failed. A missing measurement changes the wording or the branch taken but never drops a rating.
 * The responsiveness bounds and the duration texts come from SpeedVerdict, which keeps both
 * screens of advice in step.
 */
#include "Core/Network/SpeedUse.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "Core/Text/Fmt.h"

namespace kestrovane {

namespace {
using Tone = SpeedVerdict::Tone;
using Kind = SpeedUse::Kind;
}  // namespace

std::vector<SpeedUse> SpeedUse::of(const SpeedTestResult& r, const MachineWords& words) {
    const double d = r.downMbps, u = r.upMbps;
    // Both flags are false when rpm is absent, and also from 300 up to but not including 1000, so
    // "not laggy" doesn't imply "snappy".
    const bool laggy = r.rpm && *r.rpm < SpeedVerdict::laggyBelow;
    const bool snappy = r.rpm && *r.rpm >= SpeedVerdict::snappyFrom;
    // Milliseconds rounded to whole numbers, halves away from zero.
    std::optional<double> ping;
    if (r.idleLatency) ping = std::round(*r.idleLatency);
    std::optional<double> loaded;
    // At 1200 RPM this is 60000 / 1200 = 50 ms. The check above 0 keeps the division valid.
    if (r.rpm && *r.rpm > 0) loaded = std::round(60000 / *r.rpm);
    const auto w = SpeedVerdict::whole;

    std::vector<SpeedUse> uses;
    // Nothing sorts the list afterwards, so the blocks must stay in the order of Kind.
    uses.reserve(6);

    // Streaming.
    if (d < 5) uses.push_back({Kind::streaming, "Streaming", "Too slow for HD video; expect buffering", "Too slow", Tone::poor});
    else if (d < 25) uses.push_back({Kind::streaming, "Streaming", "HD on one screen; 4K needs about 25 Mbps", "HD only", Tone::fine});
    else if (d < 75) uses.push_back({Kind::streaming, "Streaming", "Netflix and YouTube in 4K on one screen", "Good", Tone::good});
    else uses.push_back({Kind::streaming, "Streaming", "Netflix and YouTube in 4K on several screens at once", "Great", Tone::good});

    // Video calls.
    if (d < 3 || u < 3)
        uses.push_back({Kind::calls, "Video calls", Fmt::mbps(u) + " up: others may see your video freeze", "Unreliable", Tone::poor});
    else if (laggy)
        uses.push_back({Kind::calls, "Video calls", "Smooth on their own; break up while anything else downloads", "Stutters when busy", Tone::fine});
    else if (u < 10)
        uses.push_back({Kind::calls, "Video calls", "One call at a time; a big upload alongside will hurt it", "OK", Tone::fine});
    else
        uses.push_back({Kind::calls, "Video calls", "Camera on, screen sharing, several at once", "Great", Tone::good});

    // Gaming.
    const std::string pingPart = ping ? w(*ping) + " ms ping" : "Ping unknown";
    // Lag under load is tested before ping: 20 ms idle at 250 RPM still reads "Laggy", spiking to
    // 240 ms. The ping bounds use the rounded value, so 100.4 ms counts as 100 and isn't "Slow
    // ping". An unknown ping can still earn "Great" if the line is snappy, while 60 ms at 1200 RPM
    // ends up "Playable".
    if (laggy)
        uses.push_back({Kind::gaming, "Gaming",
                        pingPart + ", spiking to " + (loaded ? w(*loaded) + " ms" : std::string("much more")) +
                            " when the line is busy",
                        "Laggy", Tone::poor});
    else if (ping && *ping > 100)
        uses.push_back({Kind::gaming, "Gaming", pingPart + ": noticeable in fast-paced games", "Slow ping", Tone::poor});
    else if (snappy && (!ping || *ping <= 50))
        uses.push_back({Kind::gaming, "Gaming", pingPart + ", steady even while the line is busy", "Great", Tone::good});
    else
        uses.push_back({Kind::gaming, "Gaming",
                        pingPart + (loaded ? ", " + w(*loaded) + " ms when busy" : std::string()) + ": fine for most games",
                        "Playable", Tone::fine});

    // Downloads.
    {
        // At 50 Mbps, 5000 MB take 800 s, shown as "13 min".
        const std::string detail =
            "A 5 GB game or " + words.systemName + " update in about " + SpeedVerdict::duration(5000, d);
        // The two lowest bands share the label "Slow"; only the tone tells them apart.
        if (d < 5) uses.push_back({Kind::downloads, "Downloads", detail, "Slow", Tone::poor});
        else if (d < 25) uses.push_back({Kind::downloads, "Downloads", detail, "Slow", Tone::fine});
        else if (d < 100) uses.push_back({Kind::downloads, "Downloads", detail, "Good", Tone::good});
        else uses.push_back({Kind::downloads, "Downloads", detail, "Great", Tone::good});
    }

    // Uploads and backups.
    {
        const std::string detail = "1 GB to iCloud or Dropbox in about " + SpeedVerdict::duration(1000, u);
        const char* title = "Uploads and backups";
        if (u < 3) uses.push_back({Kind::uploads, title, detail, "Slow", Tone::poor});
        else if (u < 10) uses.push_back({Kind::uploads, title, detail, "Slow", Tone::fine});
        else if (u < 50) uses.push_back({Kind::uploads, title, detail, "Good", Tone::good});
        else uses.push_back({Kind::uploads, title, detail, "Great", Tone::good});
    }

    // Browsing.
    {
        std::optional<std::string> wait;
        // Milliseconds become seconds with two decimals: 130 gives "0.13". Without a latency, the
        // sluggish text leaves the wait out and the other one falls back to "0.1".
        if (r.idleLatency) wait = fmt::format("{:.2f}", *r.idleLatency / 1000);
        // This compares the unrounded latency, unlike gaming. Either cause is enough: 20 ms idle
        // with 4 Mbps down is still "Slow".
        if ((r.idleLatency && *r.idleLatency > 200) || d < 5)
            uses.push_back({Kind::browsing, "Browsing",
                            "Pages feel sluggish" + (wait ? ": each request waits " + *wait + " s" : std::string()), "Slow",
                            Tone::fine});
        else
            uses.push_back({Kind::browsing, "Browsing",
                            "Pages start loading after about " + wait.value_or("0.1") + " s" +
                                (laggy ? "; slower while busy" : ""),
                            "Good", Tone::good});
    }
    return uses;
}

}  // namespace kestrovane
