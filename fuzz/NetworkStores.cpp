// The data-meter and speed-test files: decoding a document, and writing back what decoded.
#include "Core/Network/DataMeter.h"
#include "Core/Network/SpeedTestStore.h"
#include "fuzz/support/FuzzTree.h"
#include "fuzz/support/JsonMutation.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto parsed = json::parseStored(fuzzing::bytes(data, size));
    if (!parsed) return 0;
    // Both decoders get the same parsed document, and an empty result only skips that decoder's
    // own write-back, never the other's turn.
    if (const auto sessions = DataMeter::decode(*parsed)) {
        for (const auto& s : *sessions) (void)s.ranked();
        (void)DataMeter::encode(*sessions);
    }
    if (const auto results = SpeedTestStore::decode(*parsed)) (void)SpeedTestStore::encode(*results);
    return 0;
}

// libFuzzer expects the buffer changed in place and the new length returned, at most maxSize; the
// same seed should give the same change.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    return kestrovane::fuzzing::mutateJson(data, size, maxSize, seed);
}
