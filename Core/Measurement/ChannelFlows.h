#pragma once
// Bytes moved by the channel flows that the platform's flow-listing tool (nettop) prints, credited per process
// between two listings. Where the tool is not installed nothing is run and nothing is credited.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Measurement/NetworkRecords.h"
#include "Platform/Platform.h"

namespace kestrovane {

class ChannelFlows {
public:
    // One channel flow of one listing.
    struct Flow {
        int32_t pid = 0;
        uint64_t rx = 0;   // cumulative bytes received
        uint64_t tx = 0;   // cumulative bytes sent
        bool operator==(const Flow&) const = default;
    };
    // Flow key ("<pid> <label>") to flow.
    using Listing = std::map<std::string, Flow>;

    static constexpr const char* toolPath = "/usr/bin/nettop";
    static constexpr double toolTimeout = 3.0;

    explicit ChannelFlows(Platform& platform);

    // Runs the tool once, records the new listing, calls `note` for every process of it, and returns the bytes
    // moved since the previous listing (nothing when `restart`, without a previous listing, or when the new
    // listing is unreadable).
    std::map<int32_t, ByteCounts> take(bool restart, const std::function<void(int32_t)>& note);

    // The tool's output as a listing; absent without a header line naming "bytes_in".
    static std::optional<Listing> parse(std::string_view output);
    // Bytes per process between two listings; a new flow, a changed owner or a counter that went backwards
    // counts the flow's whole bytes.
    static std::map<int32_t, ByteCounts> credit(const Listing& from, const Listing& to);

    // The tool's arguments for one listing.
    static const std::vector<std::string>& arguments();

    const std::optional<Listing>& last() const { return last_; }

private:
    Platform& platform_;
    std::optional<Listing> last_;
};

}  // namespace kestrovane
