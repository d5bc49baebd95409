/*
 * Credits channel traffic to processes by comparing successive snapshots of cumulative counters.
 * take() runs the tool, parse() turns its text into a keyed listing, and credit() subtracts the
 * stored listing from the new one. The listing kept in last_ is the only state carried between
 * calls, so the first readable listing merely sets a baseline.
 */
#include "Core/Measurement/ChannelFlows.h"

#include <charconv>
#include <set>

#include "Core/Measurement/Shell.h"
#include "Core/Measurement/TrafficText.h"

namespace kestrovane {

ChannelFlows::ChannelFlows(Platform& platform) : platform_(platform) {}

const std::vector<std::string>& ChannelFlows::arguments() {
    // parse() finds the byte columns by counting back from the end of a line, so this column order
    // must stay in step with it.
    static const std::vector<std::string> args{"-L", "1", "-x", "-n", "-t", "external", "-J", "bytes_in,bytes_out,arch"};
    return args;
}

std::map<int32_t, ByteCounts> ChannelFlows::take(bool restart, const std::function<void(int32_t)>& note) {
    // Shell never starts a program that is not installed here; its output is then empty, which has no header.
    const std::string output = Shell::run(toolPath, arguments(), false, toolTimeout, platform_);
    auto listing = parse(output);
    if (!listing) {
        // Without a baseline the next readable listing credits nothing, rather than a span across
        // the gap.
        last_.reset();
        return {};
    }
    if (note) {
        std::set<int32_t> seen;
        for (const auto& [key, flow] : *listing) seen.insert(flow.pid);
        for (int32_t pid : seen) note(pid);
    }
    std::map<int32_t, ByteCounts> result;
    if (!restart && last_) result = credit(*last_, *listing);
    // Replaced only after credit() has read the old listing; a restart stores its baseline here
    // too.
    last_ = std::move(*listing);
    return result;
}

std::optional<ChannelFlows::Listing> ChannelFlows::parse(std::string_view output) {
    const auto lines = traffictext::lines(output);
    if (lines.empty() || lines.front().find("bytes_in") == std::string_view::npos) return std::nullopt;

    Listing listing;
    int32_t current = -1;
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto fields = traffictext::fields(lines[i]);
        if (fields.size() < 4) continue;
        const size_t n = fields.size();
        const auto received = traffictext::unsignedNumber(fields[n - 3]);
        const auto sent = traffictext::unsignedNumber(fields[n - 2]);
        if (!received || !sent) continue;
        const std::string label = traffictext::join(fields, 0, n - 3);
        const std::string_view last = fields[n - 1];
        if (last.empty()) {
            // An empty last column marks a process row, whose channel rows follow. Without a pid,
            // current becomes -1 and channel rows are skipped until the next process row.
            current = traffictext::pidAfterLastFullStop(label).value_or(-1);
        } else if (last == "ch" && current > 0 && label.find("<->") != std::string::npos) {
            std::string key = std::to_string(current);
            key += ' ';
            key += label;
            // Rows of one process with the same label share a key and are summed: 100 and 50
            // received make one flow of 150.
            auto [it, inserted] = listing.try_emplace(key, Flow{current, 0, 0});
            // Saturate rather than wrap: a garbage line must not turn a large count into a small one.
            it->second.rx = traffictext::saturatingAdd(it->second.rx, *received);
            it->second.tx = traffictext::saturatingAdd(it->second.tx, *sent);
        }
    }
    return listing;
}

std::map<int32_t, ByteCounts> ChannelFlows::credit(const Listing& from, const Listing& to) {
    std::map<int32_t, ByteCounts> result;
    for (const auto& [key, flow] : to) {
        uint64_t down = flow.rx;
        uint64_t up = flow.tx;
        if (auto it = from.find(key); it != from.end()) {
            const Flow& before = it->second;
            // If either direction fell, both count whole: going from rx 1000, tx 200 to rx 300, tx
            // 260 credits 300 and 260, while rx 1500 would have credited 500 and 60.
            if (flow.rx >= before.rx && flow.tx >= before.tx && flow.pid == before.pid) {
                down = flow.rx - before.rx;
                up = flow.tx - before.tx;
            }
        }
        if (down == 0 && up == 0) continue;
        auto& entry = result[flow.pid];
        entry.down = traffictext::saturatingAdd(entry.down, down);
        entry.up = traffictext::saturatingAdd(entry.up, up);
    }
    return result;
}

}  // namespace kestrovane
