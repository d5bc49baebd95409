// The process-status tool's table text.
#include <cmath>
#include <cstdlib>

#include "Core/Measurement/ProcessSampler.h"
#include "fuzz/support/FuzzTree.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const auto& [pid, row] : ProcessSampler::parsePS(fuzzing::bytes(data, size))) {
        // Each row must carry the pid it is keyed by, and both times must be finite: NaN or
        // infinity aborts, while a negative number passes.
        if (row.pid != pid || !std::isfinite(row.cpuSeconds) || !std::isfinite(row.ageSeconds)) std::abort();
        (void)row.name();
    }
    return 0;
}
