// The speed-test tool's machine-readable report, and what the verdicts and use ratings make of the result.
#include "Core/Network/SpeedUse.h"
#include "Core/Network/SpeedVerdict.h"
#include "fuzz/support/FuzzTree.h"
#include "fuzz/support/JsonMutation.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto result = SpeedTest::parse(fuzzing::bytes(data, size), Date{1'740'816'900.0});
    if (!result) return 0;
    // Whatever a report holds, its result can be worded.
    (void)SpeedVerdict::of(*result, MachineWords::macOS(), 100.0, 20.0);
    (void)SpeedUse::of(*result, MachineWords::forLinux());
    (void)SpeedTestResult::fromJSON(result->toJSON());
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    return kestrovane::fuzzing::mutateJson(data, size, maxSize, seed);
}
