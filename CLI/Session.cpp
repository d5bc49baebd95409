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

const std::vector<Bucket>& Session::comparedHistory(Date now) { return historyFor(now, HistoryUse{.compared = true}); }

const std::vector<Bucket>& Session::historyFor(Date now, HistoryUse use) {
    if (!once_) return history();
    // The rest of the month is passed over, mostly unread, and of the slots read only the lists an answer reads
    // are kept: a month of every owner, holder and network share is most of what loading costs.
    const double growthFrom = now.secondsSince1970 - MemoryGrowthDetector::window;
    const double usualFrom = now.secondsSince1970 - Baselines::window;
    const int hour = use.compared ? calendar_.hour(now) : 0;
    const double today = use.today ? calendar_.startOfDay(now).secondsSince1970 : 0;
    HistoryStore store(HistoryStore::defaultURL(dataDirectory_));
    picked_ = store.loadParts(now, [&](Date slot) {
        const double start = slot.secondsSince1970;
        auto pick = HistoryStore::Pick::none();
        pick.owners = use.owners || (use.today && start >= today);
        pick.memory = use.memory || (use.compared && start >= growthFrom);
        // The calendar is asked only about the slots whose hour can still matter.
        if (use.compared && !pick.owners && start >= usualFrom) pick.owners = calendar_.hour(slot) == hour;
        pick.kept = use.owners || use.memory || pick.owners || pick.memory;
        return pick;
    });
    return picked_;
}

}  // namespace kestrovane::cli
