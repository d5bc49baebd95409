/*
 * Turns one result into advice lines, an overall tone and a headline. Download and upload lines
 * are always added; responsiveness, Wi-Fi, plan, VPN and shared use follow only when the result or
 * the plan speeds call for them. The Wi-Fi step must run before the plan step, because it sets a
 * flag that can suppress the plan line. The tone is taken once all lines are in, while the
 * headline is worked out from download speed and responsiveness alone.
 */
#include "Core/Network/SpeedVerdict.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "Core/Text/Fmt.h"

namespace kestrovane {

namespace {

using Tone = SpeedVerdict::Tone;
using Topic = SpeedVerdict::Topic;
using Line = SpeedVerdict::Line;

std::string headlineOf(const SpeedTestResult& r) {
    const double d = r.downMbps;
    const std::string base = d >= 100 ? "Fast" : d >= 25 ? "Good" : d >= 5 ? "Slow" : "Very slow";
    if (!r.rpm) return base;
    if (*r.rpm < SpeedVerdict::laggyBelow) return base + ", but laggy when busy";
    // The joining word depends on the speed so that the sentence reads naturally: 40 Mbps at 1200
    // RPM gives "Good and responsive", 10 Mbps gives "Slow, but responsive".
    if (*r.rpm >= SpeedVerdict::snappyFrom) return base + (d >= 25 ? " and responsive" : ", but responsive");
    return base;
}

Line downloadLine(double d) {
    const std::string down = Fmt::mbps(d);
    // The tone starts as good, and only the two bands below 25 Mbps lower it.
    Line l{Topic::download, "arrow.down.circle", "", "", Tone::good};
    if (d < 5) {
        l.title = "Too slow for video";
        l.detail = down + " is enough for email and browsing, not for streaming in HD.";
        l.tone = Tone::poor;
    } else if (d < 25) {
        l.title = "Fine for HD, not 4K";
        l.detail = down + " handles one HD stream or a video call. 4K needs about 25 Mbps.";
        l.tone = Tone::fine;
    } else if (d < 100) {
        l.title = "Fine for 4K and calls";
        l.detail = down + " handles a 4K stream and a video call at once.";
    } else if (d < 500) {
        l.title = "Fast";
        l.detail = down + ": several 4K streams at once, and a 5 GB download in about " +
                   SpeedVerdict::duration(5000, d) + ".";
    } else {
        l.title = "Very fast";
        // At exactly 500 Mbps, 5000 MB take 80 s, which is still shown in seconds.
        l.detail = down + ": a 5 GB download in about " + SpeedVerdict::duration(5000, d) + ".";
    }
    return l;
}

// Works like downloadLine with upload bounds of 3 and 10 Mbps. At 10 Mbps, 1 GB takes 800 s, shown
// as "13 min".
Line uploadLine(double u) {
    const std::string up = Fmt::mbps(u);
    Line l{Topic::upload, "arrow.up.circle", "", "", Tone::good};
    if (u < 3) {
        l.title = "Upload too slow for camera-on calls";
        l.detail = up + " up. Others may see your video freeze; uploads to iCloud or Dropbox crawl.";
        l.tone = Tone::poor;
    } else if (u < 10) {
        l.title = "Upload is enough for one call";
        l.detail = up + " up handles a video call, but a backup or big upload at the same time will hurt it.";
        l.tone = Tone::fine;
    } else {
        l.title = "Upload is comfortable";
        l.detail = up + " up: calls, screen sharing and a 1 GB upload in about " + SpeedVerdict::duration(1000, u) + ".";
    }
    return l;
}

// Needs rpm to be present and above 0, since it is dereferenced and divided by here without a
// check; the caller tests both. With 20 ms idle and 600 RPM the text begins "Round trips take 20
// ms when idle, 100 ms while the line is full (600 RPM)."
Line responsivenessLine(const SpeedTestResult& r) {
    const double rpm = *r.rpm;
    std::string measured = "Round trips take ";
    if (r.idleLatency) measured += SpeedVerdict::whole(*r.idleLatency) + " ms when idle, ";
    measured += SpeedVerdict::whole(60000 / rpm) + " ms while the line is full (" + SpeedVerdict::whole(rpm) + " RPM).";
    Line l{Topic::responsiveness, "waveform.path.ecg", "", "", Tone::good};
    if (rpm < SpeedVerdict::laggyBelow) {
        l.title = "Laggy when busy";
        l.detail = measured + " Calls and games will stutter whenever something uploads or downloads. " +
                   "If your router has Smart Queue Management (SQM), Adaptive QoS or a bufferbloat setting, "
                   "turning it on usually fixes this.";
        l.tone = Tone::poor;
    } else if (rpm < SpeedVerdict::snappyFrom) {
        l.title = "Some lag when busy";
        l.detail = measured + " Calls may pause for a moment while a big download or backup runs.";
        l.tone = Tone::fine;
    } else {
        l.title = "Responsive under load";
        l.detail = measured + " Calls and games stay smooth even while something downloads.";
    }
    return l;
}

}  // namespace

// The cases are spelled out, not cast, so that an unknown number gives nullopt instead of a Tone
// with no name. They must match the enumerators' values.
std::optional<SpeedVerdict::Tone> SpeedVerdict::toneFromRawValue(int raw) {
    switch (raw) {
        case 0: return Tone::good;
        case 1: return Tone::fine;
        case 2: return Tone::poor;
        default: return std::nullopt;
    }
}

std::string SpeedVerdict::whole(double x) {
    // Rounding happens before formatting because "{:.0f}" alone rounds exact halves to even: 2.5
    // would print "2" instead of "3".
    const double r = std::round(x);
    return fmt::format("{:.0f}", r == 0 ? 0.0 : r);  // no "-0"
}

std::string SpeedVerdict::duration(double megabytes, double mbps) {
    // Written as a negated comparison so that NaN lands here too, along with zero and negative
    // speeds.
    if (!(mbps > 0)) return "forever";
    // The factor 8 turns megabytes into megabits.
    const double seconds = megabytes * 8 / mbps;
    // The limit applies to the unrounded seconds: 89.7 gives "90 s", while 90 gives 1.5 minutes,
    // shown as "2 min".
    if (seconds < 90) return whole(seconds) + " s";
    return whole(seconds / 60) + " min";
}

SpeedVerdict SpeedVerdict::of(const SpeedTestResult& r, const MachineWords& words, std::optional<double> planDown,
                              std::optional<double> planUp) {
    SpeedVerdict v;
    v.lines.push_back(downloadLine(r.downMbps));
    v.lines.push_back(uploadLine(r.upMbps));
    if (r.rpm && *r.rpm > 0) v.lines.push_back(responsivenessLine(r));

    bool wifiLine = false;
    // Wi-Fi is blamed if the test reached half the link rate or the signal is below -72 dBm. With
    // a 400 Mbps link, 220 Mbps down qualifies at any signal, and 100 Mbps only with a weak one.
    // An absent kind never equals wifi, so it adds no line.
    if (r.kind == Connection::Kind::wifi && r.linkMbps && *r.linkMbps > 0 &&
        (r.downMbps >= 0.5 * *r.linkMbps || (r.rssi && *r.rssi < -72))) {
        std::string detail = "Your " + words.machine + " talks to the router at " + Fmt::mbps(*r.linkMbps) +
                             ", so it can't go much faster than this over Wi-Fi.";
        if (r.rssi) detail += fmt::format(" The signal is {} ({} dBm).", *r.rssi < -72 ? "weak" : "fine", *r.rssi);
        detail += " Moving closer, using the 5 or 6 GHz network, or plugging in a cable would help more than a "
                  "faster plan.";
        v.lines.push_back({Topic::wifi, "wifi.exclamationmark", "Wi-Fi is the bottleneck", detail, Tone::fine});
        wifiLine = true;
    }

    // From 80% of the plan up, the good line appears even beside a Wi-Fi line. Below that, the
    // Wi-Fi line already explains the shortfall, and this one would contradict it by saying Wi-Fi
    // isn't the cause. Getting 220 of 500 Mbps is 44%, so the tone is poor; 300 of 500 is 60% and
    // fine.
    if (planDown && *planDown > 0) {
        const double ratio = r.downMbps / *planDown;
        const std::string percent = whole(ratio * 100);
        if (ratio >= 0.8) {
            v.lines.push_back({Topic::plan, "checkmark.seal", "You're getting what you pay for",
                               percent + "% of your " + Fmt::mbps(*planDown) + " plan.", Tone::good});
        } else if (!wifiLine) {
            std::string upload;
            // The upload share is only mentioned in the shortfall text and doesn't affect whether
            // the line appears or its tone.
            if (planUp && *planUp > 0)
                upload = " Upload: " + whole(r.upMbps / *planUp * 100) + "% of " + Fmt::mbps(*planUp) + ".";
            v.lines.push_back({Topic::plan, "exclamationmark.triangle", percent + "% of your plan",
                               "Your plan is " + Fmt::mbps(*planDown) + " and the Wi-Fi isn't what's holding it back." +
                                   upload + " " +
                                   "Restart the router; if it stays low, test again with a cable and send the result "
                                   "to your provider.",
                               ratio < 0.5 ? Tone::poor : Tone::fine});
        }
    }

    if (r.vpn)
        v.lines.push_back({Topic::vpn, "lock.shield", "Measured through your VPN",
                           "VPNs usually cost some speed and add latency. Turn it off and test again to see the line "
                           "itself.",
                           Tone::fine});
    if (r.competing)
        v.lines.push_back({Topic::shared, "person.2", "Shared with " + *r.competing,
                           *r.competing + " was using the connection when the test started, so the line can do more "
                                          "than this.",
                           Tone::fine});

    // Tones compare by value, so the maximum is the worst. 200 Mbps down with 2 Mbps up gives a
    // poor tone even though the headline starts with "Fast".
    for (const Line& l : v.lines) v.tone = std::max(v.tone, l.tone);
    v.headline = headlineOf(r);
    return v;
}

}  // namespace kestrovane
