// Property lists (XML and binary) as bundles, simulator devices and launch jobs hold them.
#include "Core/Attribution/PropertyList.h"
#include "fuzz/support/FuzzTree.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)propertyListTexts(fuzzing::bytes(data, size));
    return 0;
}
