#pragma once
// How many bytes per second each process receives and sends since the previous measurement. The socket
// statistics and the channel flows are the sources; without socket statistics the flow-listing tool's
// per-process totals are used instead. Traffic of an exited process is credited to its nearest living
// ancestor. No lock of its own: its owner calls it from one thread at a time.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/Measurement/ChannelFlows.h"
#include "Core/Measurement/Lineage.h"
#include "Core/Measurement/SocketStats.h"
#include "Platform/Platform.h"

namespace kestrovane {

class NetworkSampler {
public:
    // The rates of one process.
    struct Traffic {
        double down = 0;   // received bytes per second
        double up = 0;     // sent bytes per second
        double total() const { return down + up; }
        bool operator==(const Traffic&) const = default;
    };
    using Rates = std::map<int32_t, Traffic>;
    using Totals = std::map<int32_t, uint64_t>;

    // Takes closer together than this return the previous take's rates again.
    static constexpr double minimumTakeGap = 2.0;
    // A take after a pause this long only restarts the measurement.
    static constexpr double restartGap = 20.0;
    // The fallback path's minimum gap between two runs of the tool.
    static constexpr double fallbackGap = 4.0;
    static constexpr double fallbackTimeout = 3.0;

    explicit NetworkSampler(Platform& platform);
    NetworkSampler(const NetworkSampler&) = delete;
    NetworkSampler& operator=(const NetworkSampler&) = delete;

    // Rates by the process they are credited to; absent when no rates can be given this time. Without a living
    // set every process counts as living (nothing is folded).
    std::optional<Rates> sample(const std::optional<std::set<int32_t>>& living);

    // The tool's per-process listing as received and sent byte totals by process id.
    static std::pair<Totals, Totals> parseSplit(std::string_view text);
    // Bytes per second between two totals; new ids and totals that did not grow give 0; empty when
    // `seconds` is not positive.
    static std::map<int32_t, double> rates(const Totals& from, const Totals& to, double seconds);
    // Moves the rates of processes that are not living to their first living ancestor.
    static Rates fold(const Rates& rates, const std::set<int32_t>& living,
                      const std::function<std::vector<int32_t>(int32_t)>& ancestors);

    // The fallback tool's arguments.
    static const std::vector<std::string>& fallbackArguments();

    Lineage& lineage() { return *lineage_; }
    bool hasSocketStats() const { return stats_ != nullptr; }

private:
    std::optional<Rates> rawSample();
    std::optional<Rates> nettopSample(double now);

    struct Last {
        double at = 0;
        Totals inBytes;
        Totals outBytes;
    };

    Platform& platform_;
    std::shared_ptr<Lineage> lineage_;
    std::unique_ptr<SocketStats> stats_;
    ChannelFlows channels_;
    std::optional<double> lastTake_;
    std::optional<Last> last_;
    std::optional<Rates> rates_;
};

}  // namespace kestrovane
