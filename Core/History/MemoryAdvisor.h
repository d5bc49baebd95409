#pragma once
// Whether this Mac would benefit from more memory, from the last 30 days of history: the days on which memory
// was tight, how much of the recorded time it was, the busiest moment, and who held the memory meanwhile.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/Environment.h"
#include "Core/History/Bucket.h"
#include "Core/History/Calendar.h"
#include "Core/Support/OrderedMap.h"

namespace kestrovane {

struct MemoryAdvice {
    enum class Answer { learning, no, sometimes, yes };  // text forms: memoryAnswerName (below)

    // An owner that held much memory while memory was tight.
    struct Holder {
        std::string name;   // display name stored in history
        double bytes = 0;   // mean held while memory was tight

        bool operator==(const Holder&) const = default;
    };

    Answer answer = Answer::learning;
    std::int64_t days = 0;             // calendar days with at least an hour recorded
    double recordedSeconds = 0;
    double tightSeconds = 0;           // time under memory pressure
    std::int64_t tightDays = 0;        // calendar days with at least 10 minutes of pressure
    double swappedOut = 0;             // bytes
    std::optional<Date> peakStart;     // start of the busiest record
    std::optional<double> peakInMemory;  // its memory in use, bytes
    std::optional<double> peakOnDisk;    // its swap in use, bytes
    std::vector<Holder> holders;       // at most three, largest first

    // tightSeconds / recordedSeconds; 0 without recorded time.
    double tightShare() const { return recordedSeconds > 0 ? tightSeconds / recordedSeconds : 0; }
    // Memory plus swap at the busiest moment.
    std::optional<double> peakNeed() const {
        if (!peakInMemory) return std::nullopt;
        return *peakInMemory + peakOnDisk.value_or(0);
    }

    bool operator==(const MemoryAdvice&) const = default;
};

// The text form of an answer ("learning", "no", "sometimes", "yes") and back; any other text gives nothing.
std::string_view memoryAnswerName(MemoryAdvice::Answer answer);
std::optional<MemoryAdvice::Answer> memoryAnswerFromName(std::string_view name);

struct MemoryAdvisor {
    static constexpr double window = 2592000;  // 30 days
    static constexpr std::int64_t minDays = 7;  // days of use needed for an answer

    // The advice from the records of the 30 days up to `now` that know their memory pressure; days are counted
    // in `calendar`.
    static MemoryAdvice advise(const std::vector<Bucket>& buckets, Date now, const Calendar& calendar);

    // The same advice from records given one at a time, in the order the list would hold them; the records need
    // not outlive the call that gives them.
    class Tally {
    public:
        Tally(Date now, const Calendar& calendar);
        void add(const Bucket& bucket);
        MemoryAdvice advice() const;

    private:
        struct Day {
            double recorded = 0;
            double tight = 0;
        };
        struct Total {
            std::string name;
            double bytes = 0;
        };
        Date from_;
        Date now_;
        Calendar::Days days_;
        MemoryAdvice advice_;
        std::unordered_map<double, Day> perDay_;
        bool busiest_ = false;
        double busiestNeed_ = 0;
        std::optional<std::vector<MemoryShare>> busiestMemory_;  // the busiest record's holders
        bool anyTight_ = false;
        double weights_ = 0;  // of the records memory was tight in
        OrderedMap<Total> totals_;  // their holders' weighted bytes
    };
    // The headline and the detail sentence for a Mac with `ram` bytes installed. The busiest moment is written in
    // the calendar's zone and locale.
    // The machine is named in `words` (its platform's).
    static std::pair<std::string, std::string> sentences(const MemoryAdvice& advice, std::uint64_t ram,
                                                         const Calendar& calendar, const MachineWords& words);
    // "1 min" up to 59 minutes (never less), "2 h", "1 h 30 min", and whole hours alone from 10 hours on.
    static std::string duration(double seconds);
};

}  // namespace kestrovane

template <>
struct std::hash<kestrovane::MemoryAdvice::Holder> {
    std::size_t operator()(const kestrovane::MemoryAdvice::Holder& h) const noexcept;
};
template <>
struct std::hash<kestrovane::MemoryAdvice> {
    std::size_t operator()(const kestrovane::MemoryAdvice& a) const noexcept;
};
