#include "CLI/Session.h"

#include <algorithm>

#include "Core/Text/Fmt.h"
#include "Core/History/Baselines.h"
#include "Core/History/HistoryStore.h"
#include "Core/History/MemoryGrowth.h"
#include "Core/Storage/DataDirectory.h"
#include "Platform/Platform.h"

namespace kestrovane::cli {

Session::Session(Platform& platform, std::string program)
    : Session(platform, Storage::directory(platform.environment()), Calendar::current(), Fmt::countCores(platform),
              std::move(program)) {}

Session::Session(Platform& platform, std::filesystem::path dataDirectory, Calendar calendar, int64_t processors,
                 std::string program)
    : platform_(platform),
      dataDirectory_(std::move(dataDirectory)),
      calendar_(std::move(calendar)),
      processors_(std::max<int64_t>(processors, 1)),
      program_(std::move(program)) {}

Date Session::now() const { return platform_.clock().now(); }

const std::vector<Bucket>& Session::history() {
    // Loaded once, even if two threads ask at the same moment.
    std::call_once(loaded_, [this] {
        HistoryStore store(HistoryStore::defaultURL(dataDirectory_));
        history_ = store.load(now(), false);
    });
    return history_;
}

const std::vector<Bucket>& Session::comparedHistory(Date now) {
    if (!once_) return history();
    // Only the slots the comparison reads: the memory-growth window and this hour of the day on the days the
    // usual is pooled from. The rest of the month is passed over, mostly unread.
    const int hour = calendar_.hour(now);
    const double growthFrom = now.secondsSince1970 - MemoryGrowthDetector::window;
    const double usualFrom = now.secondsSince1970 - Baselines::window;
    HistoryStore store(HistoryStore::defaultURL(dataDirectory_));
    picked_ = store.loadPicked(now, [&](Date slot) {
        return slot.secondsSince1970 >= growthFrom ||
               (slot.secondsSince1970 >= usualFrom && calendar_.hour(slot) == hour);
    });
    return picked_;
}

}  // namespace kestrovane::cli
