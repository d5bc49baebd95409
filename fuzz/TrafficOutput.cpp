// The flow-listing tool's output: channel flows, and the per-process split listing.
#include "Core/Measurement/ChannelFlows.h"
#include "Core/Measurement/NetworkSampler.h"
#include "Core/Measurement/TrafficText.h"
#include "fuzz/support/FuzzTree.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzzing::bytes(data, size);
    // One listing stands as both arguments, so the crediting runs on two equal readings.
    if (const auto listing = ChannelFlows::parse(text)) (void)ChannelFlows::credit(*listing, *listing);
    // The split reader takes the same text whether or not it parsed as channel flows.
    const auto [in, out] = NetworkSampler::parseSplit(text);
    (void)NetworkSampler::rates(in, out, 1.0);
    // Lines are tried one by one here, independent of what the two parsers above accepted.
    for (std::string_view line : traffictext::lines(text)) (void)traffictext::pidAfterLastFullStop(line);
    return 0;
}
