// The power-management log parser on arbitrary text: it must never crash, hang or let a non-finite number into
// a night, whatever the log holds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Core/Sleep/SleepLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrovane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto nights = SleepLog::nights(text, 0.0);
    for (const Night& n : nights) {
        // Every night read from a log can be stored: no value that JSON cannot hold.
        if (!std::isfinite(n.start.secondsSince1970) || !std::isfinite(n.end.secondsSince1970)) std::abort();
        for (const auto& w : n.wakes)
            if (!std::isfinite(w.seconds) || w.seconds < 0) std::abort();
        for (const auto& c : n.culprits)
            if (!std::isfinite(c.awakeSeconds) || c.awakeSeconds < 0) std::abort();
        if (json::hasNonFinite(n.toJSON())) std::abort();
        (void)n.drop();
        (void)n.dropPerHour();
    }
    (void)SleepLog::usualDropPerHour(nights, std::nullopt);
    return 0;
}
