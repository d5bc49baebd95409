// The reader of UPower's charge histories on arbitrary text: it must never crash or hang, and every record it
// keeps is a real percentage at a real time, in time order, so every charge retold from it is one too.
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
    const auto records = linuxpower::chargeHistory(text);
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        if (!std::isfinite(r.time) || r.time < 0 || !(r.percent >= 0 && r.percent <= 100)) std::abort();
        if (i > 0 && records[i - 1].time > r.time) std::abort();
    }
    // A sleep and wake around each record's time, told with the history.
    std::vector<linuxpower::JournalEvent> events;
    for (size_t i = 0; i < records.size() && i < 64; ++i) {
        events.push_back({linuxpower::JournalEvent::Kind::sleep, records[i].time + 1, "suspend entry (deep)"});
        events.push_back({linuxpower::JournalEvent::Kind::wake, records[i].time + 2, "suspend exit"});
    }
    for (const Night& n : SleepLog::nights(linuxpower::logLines(events, {records}), 0.0))
        for (const auto& c : n.charges)
            if (c.percent < 0 || c.percent > 100) std::abort();
    return 0;
}
