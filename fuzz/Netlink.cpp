// Netlink messages from the kernel: nl80211 station and interface answers, sock_diag dumps. The first byte
// chooses the reader.
#include "Platform/Linux/LinuxSocketDiag.h"
#include "Platform/Linux/LinuxWiFi.h"
#include "fuzz/support/FuzzTree.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view message = fuzzing::bytes(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: (void)wireless::parseStationMessage(message); break;
        case 1:
            if (const auto mhz = wireless::parseInterfaceFrequency(message)) (void)wireless::bandOfFrequency(*mhz);
            break;
        default: {
            bool done = false, failed = false;
            (void)sockdiag::parseDiagDatagram(message, done, failed);
        }
    }
    return 0;
}
