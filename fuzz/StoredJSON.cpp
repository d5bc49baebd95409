// The stored JSON form of the one-document stores and the history's records.
#include "Core/History/Bucket.h"
#include "Core/Support/JsonForms.h"
#include "fuzz/support/FuzzTree.h"
#include "fuzz/support/JsonMutation.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto parsed = json::parseStored(fuzzing::bytes(data, size));
    // Text that does not parse ends the run normally, since the calls below dereference the
    // document.
    if (!parsed) return 0;
    (void)json::hasNonFinite(*parsed);
    (void)json::storedLine(*parsed);
    // Any document that parsed may come this far, but only one that Bucket::fromJSON accepts is
    // written out as a line.
    if (const auto bucket = Bucket::fromJSON(*parsed)) (void)bucket->line();
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    return kestrovane::fuzzing::mutateJson(data, size, maxSize, seed);
}
