#include "CLI/Session.h"

#include <algorithm>
#include <array>
#include <utility>

#include "Core/Text/Fmt.h"
#include "Core/History/Baselines.h"
#include "Core/History/HistoryStore.h"
#include "Core/History/MemoryGrowth.h"
#include "Core/Storage/DataDirectory.h"
#include "Platform/Platform.h"

namespace kestrovane::cli {

Session::Session(Platform& platform, std::string program)
    : platform_(platform),
      words_(platform.environment().machineWords()),
      dataDirectory_(Storage::directory(platform.environment())),
      program_(std::move(program)) {}

Session::Session(Platform& platform, std::filesystem::path dataDirectory, Calendar calendar, int64_t processors,
                 std::string program)
    : platform_(platform),
      words_(platform.environment().machineWords()),
      dataDirectory_(std::move(dataDirectory)),
      calendar_(std::move(calendar)),
      processors_(std::max<int64_t>(processors, 1)),
      program_(std::move(program)) {
    std::call_once(decided_, [] {});  // given: nothing left to decide
}

const Calendar& Session::calendar() const {
    std::call_once(decided_, [this] { decide(); });
    return *calendar_;
}

int64_t Session::processors() const {
    std::call_once(decided_, [this] { decide(); });
    return processors_;
}

void Session::decide() const {
    calendar_ = Calendar::current();
    processors_ = std::max<int64_t>(Fmt::countCores(platform_), 1);
}

Date Session::now() const { return platform_.clock().now(); }

const std::vector<Bucket>& Session::history() {
    // Loaded once, even if two threads ask at the same moment.
    std::call_once(loaded_, [this] {
        HistoryStore store(HistoryStore::defaultURL(dataDirectory_));
        history_ = store.load(now(), false);
    });
    return history_;
}

const std::vector<Bucket>& Session::comparedHistory(Date now, std::optional<Date> bootDate) {
    return historyFor(now, HistoryUse{.compared = true, .bootDate = bootDate});
}

namespace {

// What an answer at `now` reads of each slot, and whether it compares with the slot.
class Picking {
public:
    Picking(Date now, HistoryUse use, const Calendar& calendar)
        : use_(use), calendar_(calendar), growthFrom_(growthStart(now, use.bootDate)),
          usualFrom_(now.secondsSince1970 - Baselines::window), hour_(use.compared ? calendar.hour(now) : 0),
          today_(use.today ? calendar.startOfDay(now).secondsSince1970 : 0) {}

    HistoryStore::Pick pick(Date slot) const {
        const double start = slot.secondsSince1970;
        auto pick = HistoryStore::Pick::none();
        pick.owners = use_.owners || (use_.today && start >= today_) || usualHour(slot);
        pick.memory = use_.memory || (use_.compared && start >= growthFrom_);
        pick.kept = use_.owners || use_.memory || pick.owners || pick.memory;
        return pick;
    }
    // Whether the slot is one of those a reading is compared with.
    bool compared(Date slot) const {
        return use_.compared && (slot.secondsSince1970 >= growthFrom_ || usualHour(slot));
    }

private:
    // Where memory growth is looked for: the last day, or since boot when that is later (as the detector takes it).
    static double growthStart(Date now, std::optional<Date> bootDate) {
        const double windowStart = now.secondsSince1970 - MemoryGrowthDetector::window;
        return bootDate && bootDate->secondsSince1970 >= windowStart ? bootDate->secondsSince1970 : windowStart;
    }
    // A slot of this hour of the day on the days the usual is pooled from. The calendar is asked only about the
    // slots whose hour can still matter, and the answers for the last two slots asked are kept: a slot is asked
    // about when its first line is read and again when it is handed on, after the first line of the next.
    bool usualHour(Date slot) const {
        if (!use_.compared || slot.secondsSince1970 < usualFrom_) return false;
        for (const auto& [asked, answer] : asked_) {
            if (asked == slot) return answer;
        }
        const bool answer = calendar_.hour(slot) == hour_;
        asked_[1] = asked_[0];
        asked_[0] = {slot, answer};
        return answer;
    }

    HistoryUse use_;
    const Calendar& calendar_;
    double growthFrom_;
    double usualFrom_;
    int hour_;
    double today_;
    mutable std::array<std::pair<Date, bool>, 2> asked_{{{Date{-1}, false}, {Date{-1}, false}}};
};

}  // namespace

const std::vector<Bucket>& Session::historyFor(Date now, HistoryUse use) {
    if (!once_) return history();
    // The rest of the month is passed over, mostly unread, and of the slots read only the lists an answer reads
    // are kept: a month of every owner, holder and network share is most of what loading costs.
    const Picking picking(now, use, calendar());
    HistoryStore store(HistoryStore::defaultURL(dataDirectory_));
    picked_ = store.loadParts(now, [&](Date slot) { return picking.pick(slot); });
    return picked_;
}

const std::vector<Bucket>& Session::walkHistory(Date now, HistoryUse use,
                                                const std::function<void(const Bucket&)>& each,
                                                const std::function<void()>& restart) {
    if (!once_) {
        const auto& whole = history();
        for (const Bucket& b : whole) each(b);
        return whole;
    }
    const Picking picking(now, use, calendar());
    struct Sink : HistoryStore::SlotSink {
        const Picking& picking;
        const std::function<void(const Bucket&)>& each;
        const std::function<void()>& forget;
        std::vector<Bucket>& kept;
        Sink(const Picking& p, const std::function<void(const Bucket&)>& e, const std::function<void()>& r,
             std::vector<Bucket>& k)
            : picking(p), each(e), forget(r), kept(k) {}
        void slot(Bucket&& b) override {
            each(b);
            if (picking.compared(b.start)) kept.push_back(std::move(b));
        }
        void restart() override {
            kept.clear();
            forget();
        }
    };
    picked_.clear();
    Sink sink(picking, each, restart, picked_);
    HistoryStore store(HistoryStore::defaultURL(dataDirectory_));
    store.readParts(now, [&](Date slot) { return picking.pick(slot); }, sink);
    return picked_;
}

}  // namespace kestrovane::cli
