// A whole history file loaded as the program loads it (read only, no rewrite).
#include <fstream>

#include "Core/History/HistoryStore.h"
#include "fuzz/support/FuzzTree.h"
#include "fuzz/support/JsonMutation.h"

using namespace kestrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzing::FuzzTree folder;
    const std::filesystem::path file = std::filesystem::path(folder.root()) / "history.jsonl";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    HistoryStore store(file);
    // A fixed "now" inside the seeds' days, so their records are within the 30 days kept.
    (void)store.load(Date::fromSecondsSince1970(1'800'000'000), false);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    return kestrovane::fuzzing::mutateJson(data, size, maxSize, seed);
}
