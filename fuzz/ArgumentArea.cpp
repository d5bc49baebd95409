// A process's argument area as the kernel hands it over (argument count, executable path, arguments).
#include "Core/Measurement/DarwinProc.h"
#include "fuzz/support/FuzzTree.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)DarwinProc::parseArgumentArea(fuzzing::bytes(data, size));
    return 0;
}
