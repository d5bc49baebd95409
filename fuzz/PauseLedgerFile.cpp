// The pause file as the pause ledger reads it: whatever decodes must write back to the same entries, and a
// ledger's save merges its change into whatever the file holds.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Core/Rules/PauseLedger.h"
#include "Core/Storage/DocumentFile.h"
#include "fuzz/support/FuzzTree.h"
#include "fuzz/support/JsonMutation.h"

using namespace kestrovane;

namespace {

// A ledger on the file as it stands: pausing one more process keeps every entry the file held for another pid,
// in its order, and lists the new one once; resuming everything leaves no file.
void mergeWith(std::string_view text) {
    static fuzzing::FuzzTree tree;
    tree.build("");
    const std::filesystem::path url = tree.root() + "/paused.json";
    std::ofstream(url, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    PauseLedger ledger(
        url, [](int32_t, ProcessSignal) { return 0; }, [](int32_t) { return std::optional<uint64_t>(7); },
        [](int32_t) { return std::optional<uint32_t>(501); }, 4242, 501u);
    std::vector<PausedProcess> others = ledger.entries();
    std::erase_if(others, [](const PausedProcess& p) { return p.pid == 77; });
    if (ledger.pause({{77, "x"}}, "o", 60, Date{0}).paused.empty()) return;  // the file could not take it
    auto stored = DocumentFile(url).load<std::vector<PausedProcess>>(PauseLedger::decode);
    if (!stored) std::abort();
    if (std::count_if(stored->begin(), stored->end(), [](const PausedProcess& p) { return p.pid == 77; }) != 1)
        std::abort();
    std::erase_if(*stored, [](const PausedProcess& p) { return p.pid == 77; });
    if (*stored != others) std::abort();
    ledger.resume(std::nullopt);
    if (std::filesystem::exists(url)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto parsed = json::parseStored(fuzzing::bytes(data, size));
    if (!parsed) return 0;
    const auto entries = PauseLedger::decode(*parsed);
    if (!entries) return 0;
    // Only files that decode go through a ledger (each such run writes and removes files): one that does not
    // decode is set aside whole, as the tests show.
    mergeWith(fuzzing::bytes(data, size));
    const auto line = json::storedLine(PauseLedger::encode(*entries));
    if (!line) return 0;
    const auto again = json::parseStored(*line);
    if (!again || PauseLedger::decode(*again) != entries) std::abort();
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    return kestrovane::fuzzing::mutateJson(data, size, maxSize, seed);
}
