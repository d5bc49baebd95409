// History lines and loading: every line read by the quick reader gives exactly what the general JSON library
// gives, a start and a line's end told from a quick look agree with a full reading, a record read back writes a
// line that reads back equal, and loading a file of such lines folds them without writing anything, picked slots
// (also few of them, sought) and lists as the whole.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "Core/History/Bucket.h"
#include "Core/History/BucketReader.h"
#include "Core/History/HistoryStore.h"
#include "fuzz/support/JsonMutation.h"

using namespace kestrovane;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

const std::filesystem::path& scratchFile() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("kestrovane-fuzz-history-" + std::to_string(::getpid()) + ".jsonl");
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::size_t records = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        const auto quick = Bucket::parseLine(line);
        const auto library = Bucket::parseLineWithLibrary(line);
        check(quick == library);
        // A start told from a quick look at the line is the one a full reading gives.
        if (const auto start = BucketReader::startOf(line); start && quick)
            check(quick->start.secondsSince1970 == *start);
        // The same look over the rest of the text finds where the line ends and tells the same start.
        const auto scanned = BucketReader::quickLine(text.substr(start));
        check(scanned.length == (end < text.size() ? std::optional<std::size_t>(end - start) : std::nullopt));
        check(scanned.start == BucketReader::startOf(line));
        if (quick) {
            ++records;
            check(std::hash<Bucket>{}(*quick) == std::hash<Bucket>{}(*library));
            const auto written = quick->line();
            check(written.has_value());
            check(Bucket::parseLine(*written) == quick);
        }
        start = end + 1;
    }

    {
        std::ofstream out(scratchFile(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    HistoryStore store(scratchFile());
    const Date now = Date::fromSecondsSince1970(1'800'000'000.0);
    const auto loaded = store.load(now, false);
    check(loaded.size() <= records);
    // Picking slots gives each picked slot as the whole load gives it.
    // Counted in floating point: a start far in the future has no 64-bit slot number.
    const auto odd = [](Date slot) { return std::fmod(std::floor(slot.secondsSince1970 / 600), 2.0) != 0; };
    std::vector<Bucket> picked;
    for (const Bucket& b : loaded)
        if (odd(b.start)) picked.push_back(b);
    check(store.loadPicked(now, odd) == picked);
    // Picking few slots seeks to them, in a file in time order or not: each picked slot as the whole load gives it.
    const auto few = [](Date slot) { return std::fmod(std::floor(slot.secondsSince1970 / 600), 12.0) == 5; };
    std::vector<Bucket> fewPicked;
    for (const Bucket& b : loaded)
        if (few(b.start)) fewPicked.push_back(b);
    check(store.loadPicked(now, few) == fewPicked);
    // Picking lists as well: a list set aside is still checked, so the same slots come, without it.
    const auto lists = [&](Date slot) {
        const bool owners = odd(slot);
        return HistoryStore::Pick{true, owners, !owners, false};
    };
    std::vector<Bucket> trimmed = loaded;
    for (Bucket& b : trimmed) {
        if (!odd(b.start)) b.owners.clear();
        if (odd(b.start)) b.memory.reset();
        b.network.reset();
    }
    check(store.loadParts(now, lists) == trimmed);
    std::ifstream in(scratchFile(), std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    check(after == text);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    return kestrovane::fuzzing::mutateJson(data, size, maxSize, seed);
}
