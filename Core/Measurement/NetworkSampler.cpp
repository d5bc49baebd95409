/*
 * Measures how many bytes per second each process receives and sends, as the difference between
 * successive takes. rawSample() combines the socket statistics with the channel credits, or hands
 * over to nettopSample() when there are no socket statistics. sample() then uses fold() to move
 * the traffic of exited processes to living ancestors, found through the Lineage shared with the
 * statistics. A first take, or one after too long a gap, only starts a new interval and returns
 * nothing.
 */
#include "Core/Measurement/NetworkSampler.h"

#include "Core/Measurement/Shell.h"
#include "Core/Measurement/TrafficText.h"

namespace kestrovane {

// stats_ is created from lineage_, so lineage_ has to be declared before it in the class: members
// are initialized in declaration order.
NetworkSampler::NetworkSampler(Platform& platform)
    : platform_(platform),
      lineage_(std::make_shared<Lineage>(platform)),
      stats_(SocketStats::create(lineage_, platform)),
      channels_(platform) {}

// parseSplit() relies on the two counters requested last here being the last two columns, received
// before sent.
const std::vector<std::string>& NetworkSampler::fallbackArguments() {
    static const std::vector<std::string> args{"-P", "-L", "1", "-x", "-n", "-t", "external", "-J", "bytes_in,bytes_out"};
    return args;
}

std::optional<NetworkSampler::Rates> NetworkSampler::sample(const std::optional<std::set<int32_t>>& living) {
    auto raw = rawSample();
    if (!raw) return std::nullopt;
    if (!living) return raw;
    const Lineage& lineage = *lineage_;
    return fold(*raw, *living, [&lineage](int32_t pid) { return lineage.cachedChain(pid); });
}

std::optional<NetworkSampler::Rates> NetworkSampler::rawSample() {
    const double now = platform_.clock().uptime();
    if (!stats_) return nettopSample(now);

    bool restart = true;
    if (lastTake_) {
        const double dt = now - *lastTake_;
        // A call that comes too soon repeats the previous figures and leaves both sources
        // untouched, so their bytes go into the next take.
        if (dt < minimumTakeGap) return rates_;
        restart = dt >= restartGap;
    }
    // Both sources are consumed even when this take's figures are dropped below.
    auto tally = stats_->take();
    Lineage& lineage = *lineage_;
    auto credits = channels_.take(restart, [&lineage](int32_t pid) { lineage.note(pid); });

    if (restart || !tally) {
        // lastTake_ still moves forward, so the next take is divided by the time since this one
        // and not by the long gap.
        rates_.reset();
        lastTake_ = now;
        return std::nullopt;
    }
    for (const auto& [pid, c] : credits) {
        // Creates a zero entry for a pid that has credits but no socket traffic of its own.
        auto& entry = (*tally)[pid];
        entry.down = traffictext::saturatingAdd(entry.down, c.down);
        entry.up = traffictext::saturatingAdd(entry.up, c.up);
    }
    // lastTake_ is set at this point, because without it restart stays true and the function has
    // already returned. 3000 bytes over 1.5 seconds become 2000 per second.
    const double interval = now - *lastTake_;
    Rates result;
    for (const auto& [pid, bytes] : *tally)
        result[pid] = Traffic{static_cast<double>(bytes.down) / interval, static_cast<double>(bytes.up) / interval};
    rates_ = result;
    lineage_->prune();
    lastTake_ = now;
    return result;
}

std::optional<NetworkSampler::Rates> NetworkSampler::nettopSample(double now) {
    if (last_ && now - last_->at < fallbackGap) return rates_;
    const std::string output = Shell::run(ChannelFlows::toolPath, fallbackArguments(), false, fallbackTimeout, platform_);
    auto [in, out] = parseSplit(output);

    // Rates need a readable listing and a recent enough baseline. Otherwise the listing serves at
    // most as the baseline for the next call.
    if (!in.empty() && last_ && now - last_->at < restartGap) {
        const double dt = now - last_->at;
        const auto down = rates(last_->inBytes, in, dt);
        const auto up = rates(last_->outBytes, out, dt);
        Rates result;
        for (const auto& [pid, d] : down) {
            auto u = up.find(pid);
            result[pid] = Traffic{d, u == up.end() ? 0.0 : u->second};
        }
        rates_ = result;
        last_ = Last{now, std::move(in), std::move(out)};
        return result;
    }
    rates_.reset();
    if (in.empty()) {
        // An empty listing can't serve as a baseline, so the next good one starts afresh.
        last_.reset();
    } else {
        last_ = Last{now, std::move(in), std::move(out)};
    }
    return std::nullopt;
}

std::pair<NetworkSampler::Totals, NetworkSampler::Totals> NetworkSampler::parseSplit(std::string_view text) {
    Totals in, out;
    for (auto line : traffictext::lines(text)) {
        const auto fields = traffictext::fields(line);
        if (fields.size() < 3) continue;
        const size_t n = fields.size();
        const auto received = traffictext::unsignedNumber(fields[n - 2]);
        const auto sent = traffictext::unsignedNumber(fields[n - 1]);
        if (!received || !sent) continue;
        // The fields before the two counters are joined again, since a process name may itself
        // contain the separator. "Tool.321" followed by 500 and 20 adds 500 to in[321] and 20 to
        // out[321].
        const auto pid = traffictext::pidAfterLastFullStop(traffictext::join(fields, 0, n - 2));
        if (!pid) continue;
        in[*pid] = traffictext::saturatingAdd(in[*pid], *received);
        out[*pid] = traffictext::saturatingAdd(out[*pid], *sent);
    }
    return {std::move(in), std::move(out)};
}

std::map<int32_t, double> NetworkSampler::rates(const Totals& from, const Totals& to, double seconds) {
    std::map<int32_t, double> result;
    if (!(seconds > 0)) return result;
    for (const auto& [pid, total] : to) {
        auto it = from.find(pid);
        // Growth from 1000 to 4000 over 2 seconds gives 1500. A pid without an earlier total gets
        // 0, as its count may cover time before the interval; so does one whose total fell.
        if (it != from.end() && total > it->second) {
            result[pid] = static_cast<double>(total - it->second) / seconds;
        } else {
            result[pid] = 0;
        }
    }
    return result;
}

// Ancestors are tried in the order given, and the first living one takes the traffic. With 400
// alive and 500 gone, rates of 5 for 400 and 10 for its child 500 become 15 for 400. Without a
// living ancestor the traffic stays under its own pid, so the sum over all processes is kept.
NetworkSampler::Rates NetworkSampler::fold(const Rates& rates, const std::set<int32_t>& living,
                                           const std::function<std::vector<int32_t>(int32_t)>& ancestors) {
    Rates result;
    for (const auto& [pid, traffic] : rates) {
        int32_t target = pid;
        if (!living.count(pid)) {
            for (int32_t ancestor : ancestors(pid)) {
                if (living.count(ancestor)) {
                    target = ancestor;
                    break;
                }
            }
        }
        auto& entry = result[target];
        entry.down += traffic.down;
        entry.up += traffic.up;
    }
    return result;
}

}  // namespace kestrovane
