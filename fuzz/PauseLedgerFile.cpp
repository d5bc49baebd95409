// The pause file as the pause ledger reads it: whatever decodes must write back to the same entries.
#include <cstdlib>

#include "Core/Rules/PauseLedger.h"
#include "fuzz/support/FuzzTree.h"
#include "fuzz/support/JsonMutation.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto parsed = json::parseStored(fuzzing::bytes(data, size));
    if (!parsed) return 0;
    const auto entries = PauseLedger::decode(*parsed);
    if (!entries) return 0;
    const auto line = json::storedLine(PauseLedger::encode(*entries));
    if (!line) return 0;
    const auto again = json::parseStored(*line);
    if (!again || PauseLedger::decode(*again) != entries) std::abort();
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    return kestrovane::fuzzing::mutateJson(data, size, maxSize, seed);
}
