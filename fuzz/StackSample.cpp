// The stack sampler's report: its call graph reduced to busy cores, own code and leaves; and the line matchers
// on their own, whole input as one line.
#include "Core/Measurement/Inspector.h"
#include "fuzz/support/FuzzTree.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzzing::bytes(data, size);
    (void)Inspector::parseSample(text, "Demo");
    (void)stackSampling::matchFrame(text);
    (void)stackSampling::isIdle(text);
    return 0;
}
