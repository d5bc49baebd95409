// Durations of the process-status tool ("2-03:04:05", "12:34.56").
#include <cmath>
#include <cstdlib>

#include "Core/Measurement/ProcessSampler.h"
#include "fuzz/support/FuzzTree.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const double seconds = ProcessSampler::parseDuration(fuzzing::bytes(data, size));
    // Whatever the text, even malformed, the parsed seconds must be neither NaN nor infinite;
    // aborting makes the fuzzer report that input as a crash.
    if (!std::isfinite(seconds)) std::abort();
    return 0;
}
