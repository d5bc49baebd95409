// The open-file listing: lines below the header, the listening ports and remote endpoints in them.
#include "Core/Measurement/Inspector.h"
#include "Core/Support/Text.h"
#include "fuzz/support/FuzzTree.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = decodeUTF8Lossy(fuzzing::bytes(data, size));
    auto lines = splitNonEmpty(text, '\n');
    if (!lines.empty()) lines.erase(lines.begin());
    (void)Inspector::network(lines);
    return 0;
}
