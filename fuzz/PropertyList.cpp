// Property lists (XML and binary) as bundles, simulator devices and launch jobs hold them.
#include "Core/Storage/PropertyList.h"
#include "fuzz/support/FuzzTree.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::string> keys{"CFBundleShortVersionString", "CFBundleVersion", "CFBundleIdentifier",
                                               "name", "runtime", "UDID", "Label", "Program"};
    (void)propertyListTexts(fuzzing::bytes(data, size), keys);
    return 0;
}
