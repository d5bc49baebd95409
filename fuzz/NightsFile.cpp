// The nights file as the night answer reads it: every night it gives has times that can be real, and the texts
// made of them stay within what can be real.
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "Core/History/ShareReport.h"
#include "Core/Sleep/NightStore.h"
#include "fuzz/support/FuzzTree.h"
#include "fuzz/support/JsonMutation.h"

using namespace kestrovane;

namespace {
void check(bool condition) {
    if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzing::FuzzTree folder;
    const std::filesystem::path file = std::filesystem::path(folder.root()) / "nights.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    constexpr double month = 30 * 86400.0;
    for (const Night& night : NightStore(file).load()) {
        const double span = night.end.since(night.start);
        check(span >= 0 && span <= month);
        check(std::isfinite(night.awakeSeconds()));
        check(ShareReport::hours(span).size() <= 5);  // "720.0" at most
        check(ShareReport::duration(night.awakeSeconds()).size() <= 12);
        (void)night.batteryHours();
        (void)night.drop();
    }
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    return kestrovane::fuzzing::mutateJson(data, size, maxSize, seed);
}
