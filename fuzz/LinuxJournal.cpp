// The journal reader of the Linux power log on arbitrary text: it must never crash or hang, and nothing a journal
// entry says may read as the power log's own words (a power source or a charge) once it is retold.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Core/Sleep/SleepLog.h"
#include "Platform/Linux/LinuxPowerLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrovane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto events = linuxpower::journalEvents(text);
    for (const auto& e : events) {
        if (!std::isfinite(e.time) || e.time < 0) std::abort();
        for (char c : e.what)
            if (c == '\t' || c == '\n' || c == '\r' || c == '"') std::abort();
    }
    // Without battery histories nothing may tell a charge or a power source.
    const std::string log = linuxpower::logLines(events, {});
    for (const Night& n : SleepLog::nights(log, 0.0)) {
        if (!n.charges.empty() || n.onBattery) std::abort();
        if (!(n.end.secondsSince1970 >= n.start.secondsSince1970)) std::abort();
    }
    return 0;
}
