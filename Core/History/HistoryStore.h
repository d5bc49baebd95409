#pragma once
// The history file in the data directory: one Bucket per line, the last 30 days. The menu-bar
// application appends and compacts; the command line only loads. Several processes may use one file at once:
// appends and the compacting rewrite take an advisory lock on a side file, so no line is ever lost.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Core/History/Bucket.h"
#include "Core/Support/Date.h"
#include "Core/Support/SerialQueue.h"

namespace kestrovane {

class Platform;

class HistoryStore {
public:
    static constexpr double bucketLength = 600;  // slot length of a load, seconds
    static constexpr int keepDays = 30;           // history a load keeps
    static constexpr double window = 2592000;     // keepDays in seconds
    // Longer than any line a record is written as: a longer line is passed over as damaged, never held whole.
    static constexpr std::size_t longestLine = std::size_t{4} << 20;

    // The history file "history.jsonl" in the given data directory (Storage::directory).
    static std::filesystem::path defaultURL(const std::filesystem::path& dataDirectory);

    // A file is read in stretches of at least `stretchBytes` side by side, on at most 4 threads; a smaller one on
    // one thread. A compacted month of a busy machine (about 14 MB) is read on 4, one of a quieter one (3 MB) on 1. The
    // answers that compare with the usual pick their slots instead, on one thread.
    static constexpr std::uint64_t defaultStretchBytes = std::uint64_t{3} << 20;

    // Starts a thread that runs `work`, or throws std::system_error as std::thread does when the system cannot
    // start one; what a thread that cannot start would have read is read on the calling thread instead.
    using ThreadStart = std::function<std::thread(std::function<void()> work)>;
    static std::thread standardThread(std::function<void()> work);

    explicit HistoryStore(std::filesystem::path url, std::uint64_t stretchBytes = defaultStretchBytes,
                          ThreadStart startThread = standardThread);
    // Waits for the appends still queued, so none is dropped.
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    const std::filesystem::path& url() const { return url_; }

    // The 30 days before `now`, sorted by start and folded into 600-second slots. With `rewrite`, a file that
    // holds more lines than that result is compacted to it (under the lock; lines that cannot be read are set
    // aside in "<file>.unreadable" first). Waits for earlier appends; never call from the store's own queue.
    std::vector<Bucket> load(Date now, bool rewrite);
    // Picks slots by their start.
    using SlotFilter = std::function<bool(Date slotStart)>;
    // The same without a rewrite, keeping only the slots `wanted` picks: each of them exactly as the whole load
    // gives it. Lines of the other slots are passed over, most of them without being read past their start.
    std::vector<Bucket> loadPicked(Date now, const SlotFilter& wanted);

    // What a reading keeps of one slot: nothing, or the slot with the lists named. A list left out is empty
    // (owners) or absent (memory, network); every other field is the whole load's.
    struct Pick {
        bool kept = true;
        bool owners = true;
        bool memory = true;
        bool network = true;

        static Pick none() { return {false, false, false, false}; }
        static Pick all() { return {}; }
        bool operator==(const Pick&) const = default;
    };
    using SlotPicker = std::function<Pick(Date slotStart)>;
    // A load without a rewrite that keeps of each slot what `pick` asks: analyses that read a few fields of a
    // month hold those alone, not every owner, holder and network share of every slot.
    std::vector<Bucket> loadParts(Date now, const SlotPicker& pick);

    // Takes the slots of a reading one at a time, in time order.
    class SlotSink {
    public:
        virtual ~SlotSink() = default;
        virtual void slot(Bucket&& slot) = 0;
        // Forgets the slots given so far: they come again (a file found out of order is read again, sorted), or
        // none does (a file that could not be read to its end gives no history).
        virtual void restart() = 0;
    };
    // The slots loadParts gives, handed to `sink` one by one as each is folded, so that an analysis of a month
    // can read them without a list of the month being held.
    void readParts(Date now, const SlotPicker& pick, SlotSink& sink);
    // Queues the writing of one line and returns at once. A record with a non-finite number is not written.
    void append(const Bucket& bucket);
    // Waits until every append queued before the call has been carried out.
    void flush();

private:
    std::filesystem::path url_;
    std::uint64_t stretchBytes_;
    ThreadStart startThread_;
    SerialQueue queue_;
};

}  // namespace kestrovane
