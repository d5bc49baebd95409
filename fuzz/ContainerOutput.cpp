// The container engine client's stats and inspect output, and the size texts inside them.
#include "Core/Attribution/Containers.h"
#include "fuzz/support/FuzzTree.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzzing::bytes(data, size);
    for (const ContainerUsage& usage : Containers::parseStats(text)) (void)Containers::plainName(usage.name);
    (void)Containers::parseInspect(text);
    (void)Containers::bytes(text);
    return 0;
}
