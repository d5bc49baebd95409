// The service manager's job list: the label of one pid's job.
#include "Core/Measurement/Inspector.h"
#include "fuzz/support/FuzzTree.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzzing::bytes(data, size);
    (void)Inspector::launchctlLabel(text, 4242);
    (void)Inspector::launchctlLabel(text, -1);
    return 0;
}
