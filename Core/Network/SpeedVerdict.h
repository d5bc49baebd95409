#pragma once
// What the user reads after a speed test: a headline, an overall tone and one line per topic (download, upload,
// responsiveness, Wi-Fi, plan, VPN, shared use), each saying what the measured speed means in practice.
#include <optional>
#include <string>
#include <vector>

#include "Platform/Environment.h"
#include "Core/Network/SpeedTest.h"

namespace kestrovane {

struct SpeedVerdict {
    // Ordered by raw value (as scoped enumerations compare): the higher, the worse.
    enum class Tone { good = 0, fine = 1, poor = 2 };
    static std::optional<Tone> toneFromRawValue(int raw);

    enum class Topic { download, upload, responsiveness, wifi, plan, vpn, shared };

    struct Line {
        Topic topic = Topic::download;
        std::string symbol;  // the platform's symbol-image name shown beside the line
        std::string title;
        std::string detail;
        Tone tone = Tone::good;
        bool operator==(const Line&) const = default;
    };

    std::string headline;
    Tone tone = Tone::good;  // the worst tone of the lines
    std::vector<Line> lines;

    bool operator==(const SpeedVerdict&) const = default;

    // Responsiveness bounds, round trips per minute: below the first the line is laggy, from the second snappy.
    static constexpr double laggyBelow = 300;
    static constexpr double snappyFrom = 1000;

    // The verdict of one test; the plan speeds (megabits per second) come from the caller.
    static SpeedVerdict of(const SpeedTestResult& result, const MachineWords& words,
                           std::optional<double> planDown = std::nullopt,
                           std::optional<double> planUp = std::nullopt);

    // How long `megabytes` (1 GB = 1000 MB) take at `mbps`: "forever", "N s" under 90 seconds, else "N min".
    static std::string duration(double megabytes, double mbps);

    // x rounded to a whole number, halves away from zero, in decimal without grouping.
    static std::string whole(double x);
};

}  // namespace kestrovane
