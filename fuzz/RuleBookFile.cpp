// The rules file as the rule book reads it: whatever decodes must write back to the same book.
#include <cstdlib>

#include "Core/Rules/RuleBook.h"
#include "fuzz/support/FuzzTree.h"
#include "fuzz/support/JsonMutation.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto parsed = json::parseStored(fuzzing::bytes(data, size));
    if (!parsed) return 0;
    const auto file = RuleBook::File::fromJSON(*parsed);
    if (!file) return 0;
    for (const Rule& r : file->rules) (void)r.title(MachineWords::macOS());
    const auto line = json::storedLine(file->toJSON());
    if (!line) return 0;
    const auto again = json::parseStored(*line);
    if (!again || RuleBook::File::fromJSON(*again) != file) std::abort();
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    return kestrovane::fuzzing::mutateJson(data, size, maxSize, seed);
}
