// Single kernel texts read without a tree: routes, interface counters, wireless levels, pressure, CPU lists.
// The first byte chooses the reader.
#include "Platform/Linux/LinuxFiles.h"
#include "Platform/Linux/LinuxMachine.h"
#include "Platform/Linux/LinuxNetwork.h"
#include "Platform/Linux/LinuxNetworkPath.h"
#include "Platform/Linux/LinuxSensors.h"
#include "Platform/Linux/LinuxWiFi.h"
#include "fuzz/support/FuzzTree.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte is the selector, so empty input stops here; without this, data[0] would read
    // past the end and size - 1 would wrap round to a huge length.
    if (size == 0) return 0;
    const std::string_view text = fuzzing::bytes(data + 1, size - 1);
    // The remainder is 0 to 7, so the ASCII digits '0' (48) to '7' (55) choose the readers in
    // order; renumbering the cases changes which reader a saved input reaches.
    switch (data[0] % 8) {
        case 0: (void)netpath::parseRoutes(text); break;
        case 1: (void)netpath::parseRoutes6(text); break;
        case 2: (void)LinuxNetwork::parseNetDev(text); break;
        case 3: (void)wireless::parseWireless(text); break;
        case 4: (void)LinuxMachine::pressureLevel(text); break;
        case 5: (void)linuxfs::parseCPUList(text); break;
        case 6: (void)LinuxSensors::hintFor(text); break;
        // Only remainder 7 lands here, and all three readers get the same text.
        default:
            (void)linuxfs::keyValueLines(text, '=');
            (void)linuxfs::parseSigned(text);
            (void)linuxfs::parseUnsigned(text);
    }
    return 0;
}
