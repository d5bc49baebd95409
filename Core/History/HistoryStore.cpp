#include "Core/History/HistoryStore.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <thread>
#include <memory>
#include <system_error>
#include <utility>

#include "Core/History/BucketAccumulator.h"
#include "Core/History/BucketReader.h"
#include "Platform/Files.h"
#include "Platform/Platform.h"

namespace kestrovane {

namespace {

std::string sidePath(const std::filesystem::path& url, const char* suffix) { return url.string() + suffix; }

void createFolderOf(const std::filesystem::path& url) {
    const auto folder = url.parent_path();
    if (folder.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // a failure shows in the write that follows
}

// How many stretches a file is read in, side by side: one per `stretchBytes`, at most 4. Each thread brings its
// own parser, texts and heap, whose fresh pages cost more CPU than the reading it takes over; past a few threads
// they only add CPU time, and a small file is read on one.
std::size_t stretchCount(std::uint64_t size, std::uint64_t stretchBytes) {
    constexpr unsigned mostStretches = 4;
    const std::uint64_t workers = std::max(1u, std::min(mostStretches, std::thread::hardware_concurrency()));
    return static_cast<std::size_t>(
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(workers, size / std::max<std::uint64_t>(stretchBytes, 1))));
}

// Room for the slots of `bytes` of history at once: growing a list of records touches fresh memory several times
// over, and memory reserved but never used costs nothing. No line is shorter than a minimal record, and a window
// holds a bounded number of slots (records dated later than a load's moment may add a few more).
std::size_t slotRoom(std::uint64_t bytes) {
    constexpr std::uint64_t shortestLine = 64;
    const auto slotsInWindow = static_cast<std::uint64_t>(HistoryStore::window / HistoryStore::bucketLength) + 1;
    return static_cast<std::size_t>(std::min(bytes / shortestLine + 1, slotsInWindow));
}

// Joins every thread of a list when it goes, also when an exception leaves the scope: a joinable thread that is
// destroyed ends the process.
struct Joined {
    std::vector<std::thread>& threads;
    ~Joined() {
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
    }
};

// Starts a thread for `work`; an empty thread when the system cannot start one.
std::thread started(const HistoryStore::ThreadStart& start, std::function<void()> work) {
    try {
        return start(std::move(work));
    } catch (const std::system_error&) {
        return std::thread();
    }
}

// The non-empty lines of a stretch of the file, read block by block into one buffer that is reused. Each line is
// followed by the padding the quick reader needs, so it is read where it lies. A line longer than any record is
// not held: it is passed over up to its line feed and given as an empty line marked overlong.
class Lines {
public:
    // `quick`: each line's start is also told from a quick look (BucketReader::startOf), in the pass that finds
    // its end.
    // `room`: the bytes read at once (more when a line is longer).
    Lines(const ReadOnlyFile& file, std::uint64_t begin, std::uint64_t end, bool quick = false,
          std::size_t room = std::size_t{1} << 18)
        : file_(file), next_(begin), end_(std::min(end, file.size())), base_(begin), quick_(quick), room_(room),
          buffer_(room_ + BucketReader::padding, '\0') {}

    // Reads from `begin` instead, keeping the buffer: a reading that seeks goes on elsewhere in the file.
    void reposition(std::uint64_t begin, std::uint64_t end) {
        next_ = begin;
        end_ = std::min(end, file_.size());
        base_ = begin;
        position_ = 0;
        filled_ = 0;
        skipping_ = false;
        overlong_ = false;
        start_.reset();
    }

    // The next line without its line feed, valid until the following call; false at the end or on an error.
    bool next(std::string_view& line) {
        while (true) {
            const char* from = buffer_.data() + position_;
            const void* feed = nullptr;
            start_.reset();
            if (quick_ && !skipping_) {
                const auto quick = BucketReader::quickLine(std::string_view(from, filled_ - position_));
                if (quick.length) feed = from + *quick.length;
                start_ = quick.start;
            } else {
                feed = std::memchr(from, '\n', filled_ - position_);
            }
            if (feed || (next_ >= end_ && position_ < filled_)) {
                const std::size_t length =
                    feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - from) : filled_ - position_;
                if (skipping_) {
                    // The end of a line too long to hold.
                    start_.reset();
                    skipping_ = false;
                    overlong_ = true;
                    lineOffset_ = skipStart_;
                    lineLength_ = base_ + position_ + length - skipStart_;
                    position_ += feed ? length + 1 : length;
                    line = std::string_view();
                    return true;
                }
                overlong_ = false;
                line = std::string_view(from, length);
                lineOffset_ = base_ + position_;
                lineLength_ = length;
                position_ += feed ? length + 1 : length;
                if (length == 0) continue;
                return true;
            }
            if (next_ >= end_ || !fill()) {
                if (skipping_ && !failed_) {
                    // A line too long to hold ends the stretch without a line feed.
                    start_.reset();
                    skipping_ = false;
                    overlong_ = true;
                    lineOffset_ = skipStart_;
                    lineLength_ = base_ + filled_ - skipStart_;
                    position_ = filled_;
                    line = std::string_view();
                    return true;
                }
                return false;
            }
        }
    }
    // The file offset and length of the line last given.
    std::uint64_t offset() const { return lineOffset_; }
    std::uint64_t length() const { return lineLength_; }
    // Whether the line last given was longer than any record, and so given empty.
    bool overlong() const { return overlong_; }
    // The start of the line last given, told from a quick look (in a quick reading only).
    const std::optional<double>& quickStart() const { return start_; }
    bool failed() const { return failed_; }

private:
    // Keeps the unfinished line, growing the buffer when it fills it, and reads more after it.
    bool fill() {
        const std::size_t kept = filled_ - position_;
        std::memmove(buffer_.data(), buffer_.data() + position_, kept);
        base_ += position_;
        position_ = 0;
        filled_ = kept;
        if (filled_ == room_) {
            if (room_ >= HistoryStore::longestLine) {
                // No record is this long: the line is passed over, not held.
                if (!skipping_) {
                    skipping_ = true;
                    skipStart_ = base_;
                }
                base_ += filled_;
                filled_ = 0;
            } else {
                room_ = std::min<std::size_t>(room_ * 2, HistoryStore::longestLine);
                buffer_.resize(room_ + BucketReader::padding);
            }
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room_ - filled_, end_ - next_));
        const std::ptrdiff_t got = file_.readAt(next_, buffer_.data() + filled_, want);
        if (got < 0) {
            failed_ = true;
            return false;
        }
        if (got == 0) {
            next_ = end_;  // shorter than when opened: what is there is all there is
            return filled_ > 0;
        }
        filled_ += static_cast<std::size_t>(got);
        next_ += static_cast<std::uint64_t>(got);
        return true;
    }

    const ReadOnlyFile& file_;
    std::uint64_t next_;  // file offset of the next read
    std::uint64_t end_;
    std::uint64_t base_;  // file offset of the buffer's first byte
    std::uint64_t lineOffset_ = 0;
    std::uint64_t lineLength_ = 0;
    bool overlong_ = false;
    bool skipping_ = false;      // within a line too long to hold
    std::uint64_t skipStart_ = 0;  // its file offset
    bool quick_;
    std::optional<double> start_;  // of the line last given, in a quick reading
    // Bytes of the buffer that hold text; the padding follows. Reading a file costs the kernel less per byte in
    // blocks of a quarter megabyte than of 64 KB, which outweighs the few more pages the buffer touches.
    std::size_t room_;
    std::string buffer_;
    std::size_t position_ = 0;  // start of the unread text in the buffer
    std::size_t filled_ = 0;
    bool failed_ = false;
};

// The offset of the first line that starts at or after `from`.
std::optional<std::uint64_t> lineStart(const ReadOnlyFile& file, std::uint64_t from) {
    if (from == 0) return 0;
    char block[4096];
    std::uint64_t at = from - 1;  // the byte before: a line feed there means a line starts at `from`
    while (at < file.size()) {
        const std::ptrdiff_t got = file.readAt(at, block, sizeof block);
        if (got <= 0) return got == 0 ? std::optional<std::uint64_t>(file.size()) : std::nullopt;
        if (const void* feed = std::memchr(block, '\n', static_cast<std::size_t>(got))) {
            return at + static_cast<std::uint64_t>(static_cast<const char*>(feed) - block) + 1;
        }
        at += static_cast<std::uint64_t>(got);
    }
    return file.size();
}

// Where a file in time order may be cut so that no slot is split: the first line after `from` whose record lies
// in another slot than the first record kept after `from`. Absent when there is none within a few megabytes.
std::optional<std::uint64_t> slotStart(const ReadOnlyFile& file, std::uint64_t from, double cutoff) {
    const auto begin = lineStart(file, from);
    if (!begin) return std::nullopt;
    constexpr std::uint64_t searched = 8 << 20;
    Lines lines(file, *begin, *begin + searched);
    const BucketAccumulator probe(HistoryStore::bucketLength);
    std::optional<Date> first;
    BucketReader reader(false);
    Bucket scratch;
    for (std::string_view line; lines.next(line);) {
        if (!reader.readPadded(line, scratch) || scratch.start.secondsSince1970 < cutoff) continue;
        const Date slot = probe.slot(scratch.start);
        if (!first) first = slot;
        else if (slot != *first) return lines.offset();
    }
    return std::nullopt;
}

// What a reading keeps: records at or after `cutoff`, of the slots and with the lists `pick` asks for (all when
// empty); unreadable lines only when a rewrite will set them aside.
struct ReadRules {
    double cutoff = 0;
    bool keepUnreadable = false;
    std::uint64_t stretchBytes = HistoryStore::defaultStretchBytes;
    HistoryStore::SlotPicker pick;
    HistoryStore::ThreadStart startThread = HistoryStore::standardThread;
    HistoryStore::SlotSink* sink = nullptr;  // given the slots instead of a list (with a picker only)
    double now = 0;  // the moment of the reading: slots after it are read whatever is picked
};

// Picking slots passes over most lines unread: more threads would only add their own costs.
std::size_t stretchesFor(std::uint64_t size, const ReadRules& rules) {
    return rules.pick ? 1 : stretchCount(size, rules.stretchBytes);
}

// What is kept of the slot starting at `slot`; the answer for the last slot asked is remembered, since the lines
// of one slot come together.
class SlotChoice {
public:
    explicit SlotChoice(const HistoryStore::SlotPicker& pick) : pick_(pick) {}
    const HistoryStore::Pick& operator()(Date slot) {
        if (!pick_) return picked_;
        if (!asked_ || last_ != slot) {
            asked_ = true;
            last_ = slot;
            picked_ = pick_(slot);
        }
        return picked_;
    }

private:
    const HistoryStore::SlotPicker& pick_;
    bool asked_ = false;
    Date last_{};
    HistoryStore::Pick picked_;
};

// A record with the lists a pick leaves out taken away for as long as it lives, and given back after: the record
// read into keeps its lists' room for the lines to come.
class Without {
public:
    Without(Bucket& record, const HistoryStore::Pick& pick) : record_(record), pick_(pick) {
        if (!pick_.owners) std::swap(owners_, record_.owners);
        if (!pick_.memory) std::swap(memory_, record_.memory);
        if (!pick_.network) std::swap(network_, record_.network);
    }
    ~Without() {
        if (!pick_.owners) std::swap(owners_, record_.owners);
        if (!pick_.memory) std::swap(memory_, record_.memory);
        if (!pick_.network) std::swap(network_, record_.network);
    }
    Without(const Without&) = delete;
    Without& operator=(const Without&) = delete;

private:
    Bucket& record_;
    HistoryStore::Pick pick_;
    std::vector<OwnerShare> owners_;
    std::optional<std::vector<MemoryShare>> memory_;
    std::optional<std::vector<NetShare>> network_;
};

// A slot's summary without the lists a pick leaves out: folding records whose lists were taken away can still
// give an empty list where the whole load gives none.
Bucket trimmed(Bucket summary, const HistoryStore::Pick& pick) {
    if (!pick.owners) summary.owners.clear();
    if (!pick.memory) summary.memory.reset();
    if (!pick.network) summary.network.reset();
    return summary;
}

// A line of a slot left out, or from before the cut-off, told from its start without reading the rest of it.
bool passedOver(const Lines& lines, const ReadRules& rules, SlotChoice& choose, const BucketAccumulator& slots) {
    if (!rules.pick) return false;
    const auto& start = lines.quickStart();
    return start && (*start < rules.cutoff || !choose(slots.slot(Date::fromSecondsSince1970(*start))).kept);
}

// The lists of a line read in full: those of its slot's pick, when its start is told from a quick look (a full
// reading gives the same); the rest are set aside unseen, so their texts are not worth keeping.
BucketReader::Lists listsRead(const Lines& lines, const ReadRules& rules, SlotChoice& choose,
                              const BucketAccumulator& slots) {
    const auto& start = lines.quickStart();
    if (!rules.pick || !start) return {};
    const HistoryStore::Pick& pick = choose(slots.slot(Date::fromSecondsSince1970(*start)));
    return {pick.owners, pick.memory, pick.network};
}

struct Loaded {
    std::vector<Bucket> folded;  // empty when the slots went to a sink
    std::size_t lines = 0;
    std::vector<std::string> unreadable;  // only kept for a rewrite, which sets them aside
    bool overlong = false;  // a line too long to hold was passed over
};

// A line that is not a record: kept, or its place, when a rewrite will set it aside.
void noteUnreadable(const Lines& lines, std::string_view line, const ReadRules& rules, Loaded& loaded) {
    if (lines.overlong()) loaded.overlong = true;
    else if (rules.keepUnreadable) loaded.unreadable.emplace_back(line);
}

// One stretch of a file in time order, folded as it is read. Records are read into two reused records; a slot
// of one record (the whole of a compacted file) is summarised from that record's own storage.
struct FoldedStretch {
    Loaded loaded;
    std::optional<Date> first;  // starts of the first and last records kept
    std::optional<Date> last;
    bool inOrder = true;
    bool failed = false;
};

// A stretch of time whose lines a reading that seeks reads: from the first line at or after `from` up to the
// first line at or after `to`.
struct Span {
    double from;
    double to;
};

// Finds where lines of a given start begin in a file in time order, by halving: a line is looked at in the middle
// of what is left, its start told from a quick look (or a reading when the quick look cannot tell). Every line
// looked at is noted with its place, and a start that does not fit the order of those noted around it shows the
// file out of order.
class Seeker {
public:
    explicit Seeker(const ReadOnlyFile& file) : file_(file), lines_(file, 0, 0, true, probeRoom) {}

    enum class Outcome { found, unordered, failed };
    // The place of a line at or after `from` such that every line with a start between `from` and that place
    // starts before `start`; in a file in time order, reading from there misses no line at or after `start`.
    Outcome search(std::uint64_t from, double start, std::uint64_t& at) {
        std::uint64_t lo = from;
        std::uint64_t hi = file_.size();
        while (hi - lo > closeEnough) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            Seen seen;
            const Outcome looked = look(mid, hi, seen);
            if (looked != Outcome::found) return looked;
            if (seen.start && *seen.start < start) {
                lo = seen.next;
            } else {
                hi = mid;
            }
        }
        at = lo;
        return Outcome::found;
    }
    // Looks at the first line of the file that tells its start and at the lines of its last few kilobytes: every
    // line looked at later must fall between them, which a line far out of order (one of 1970 in a file of this
    // month) is likely to break.
    Outcome noteEnds() {
        Seen seen;
        if (const Outcome first = look(0, file_.size(), seen); first != Outcome::found) return first;
        const auto last = lineStart(file_, file_.size() > probeRoom ? file_.size() - probeRoom : 0);
        if (!last) return Outcome::failed;
        lines_.reposition(*last, file_.size());
        for (std::string_view line; lines_.next(line);) {
            std::optional<double> start = lines_.quickStart();
            if (!start && !lines_.overlong() && reader_.readPadded(line, scratch_, BucketReader::Lists{false, false, false}))
                start = scratch_.start.secondsSince1970;
            if (start && !note(lines_.offset(), *start)) return Outcome::unordered;
        }
        return lines_.failed() ? Outcome::failed : Outcome::found;
    }
    // Notes a line's start at its place; false when it breaks the order of those noted.
    bool note(std::uint64_t offset, double start) {
        const auto [it, fresh] = noted_.try_emplace(offset, start);
        if (!fresh) return it->second == start;
        if (it != noted_.begin() && std::prev(it)->second > start) return false;
        const auto after = std::next(it);
        return after == noted_.end() || start <= after->second;
    }

private:
    // Reading less than this by halving costs more than reading it through.
    static constexpr std::uint64_t closeEnough = std::uint64_t{1} << 14;
    static constexpr std::size_t probeRoom = std::size_t{1} << 12;

    struct Seen {
        std::optional<double> start;  // absent when no line before the bound tells one
        std::uint64_t next = 0;       // the place after that line
    };
    // The first line that starts at or after `at` (and before `bound`) and tells its start.
    Outcome look(std::uint64_t at, std::uint64_t bound, Seen& seen) {
        const auto first = lineStart(file_, at);
        if (!first) return Outcome::failed;
        lines_.reposition(*first, file_.size());
        for (std::string_view line; lines_.next(line);) {
            if (lines_.offset() >= bound) break;
            std::optional<double> start = lines_.quickStart();
            if (!start && !lines_.overlong() && reader_.readPadded(line, scratch_, BucketReader::Lists{false, false, false}))
                start = scratch_.start.secondsSince1970;
            if (!start) continue;
            if (!note(lines_.offset(), *start)) return Outcome::unordered;
            seen.start = start;
            seen.next = std::min(lines_.offset() + lines_.length() + 1, file_.size());
            return Outcome::found;
        }
        return lines_.failed() ? Outcome::failed : Outcome::found;
    }

    const ReadOnlyFile& file_;
    Lines lines_;
    BucketReader reader_{false};
    Bucket scratch_;
    std::map<std::uint64_t, double> noted_;
};

// With `spans`, only the lines of those stretches of time are read, each found by halving the file (which must
// be in time order); every line read then has its start looked at, also those passed over, and one out of order
// ends the reading as out of order.
void foldStretch(const ReadOnlyFile& file, std::uint64_t begin, std::uint64_t end, const ReadRules& rules,
                 FoldedStretch& out, const std::vector<Span>* spans = nullptr) {
    // A reading that seeks reads little after each place it seeks to: a smaller block, read more often if need be.
    Lines lines(file, begin, end, static_cast<bool>(rules.pick) || spans,
                spans ? std::size_t{1} << 15 : std::size_t{1} << 18);
    BucketReader reader;
    std::optional<Seeker> seeker;
    std::size_t span = 0;
    double latest = -std::numeric_limits<double>::infinity();  // the latest start met in a reading that seeks
    // Moves the reading to the first line of the span, searching from `from`; false when it cannot go on.
    const auto toSpan = [&](std::uint64_t from) {
        std::uint64_t at = 0;
        switch (seeker->search(from, (*spans)[span].from, at)) {
            case Seeker::Outcome::found: lines.reposition(at, end); return true;
            case Seeker::Outcome::unordered: out.inOrder = false; return false;
            case Seeker::Outcome::failed: out.failed = true; return false;
        }
        return false;
    };
    if (spans) {
        if (spans->empty()) return;
        seeker.emplace(file);
        switch (seeker->noteEnds()) {
            case Seeker::Outcome::found: break;
            case Seeker::Outcome::unordered: out.inOrder = false; return;
            case Seeker::Outcome::failed: out.failed = true; return;
        }
        if (!toSpan(begin)) return;
    }
    if (!rules.sink) out.loaded.folded.reserve(slotRoom(end - begin));
    // A sink may take the slot or leave it: what it leaves is kept for its storage.
    const auto keep = [&](Bucket& summary) {
        if (rules.sink) {
            rules.sink->slot(std::move(summary));
        } else {
            out.loaded.folded.push_back(std::move(summary));
        }
    };
    BucketAccumulator accumulator(HistoryStore::bucketLength);
    SlotChoice choose(rules.pick);
    // Records are read into `read` and handed on from `held`; the two trade places rather than copy, so the
    // lists and texts of a slot the reading does not keep serve the next line read.
    Bucket read;
    Bucket held;  // the first record of the open slot, until a second one comes
    bool holding = false;
    bool accumulating = false;
    Date slot;
    HistoryStore::Pick slotPick;  // what is kept of the open slot
    auto close = [&] {
        if (holding) {
            if (auto summary = BucketAccumulator::single(std::move(held), HistoryStore::bucketLength)) {
                Bucket given = trimmed(std::move(*summary), slotPick);
                keep(given);
                held = std::move(given);
            }
            holding = false;
        }
        if (accumulating) {
            if (auto summary = accumulator.finish()) {
                Bucket given = trimmed(std::move(*summary), slotPick);
                keep(given);
            }
            accumulating = false;
        }
    };
    for (std::string_view line; lines.next(line);) {
        ++out.loaded.lines;
        std::optional<bool> readable;  // the line's reading, when taken before its turn
        if (spans) {
            std::optional<double> start = lines.quickStart();
            if (!start && !lines.overlong()) {
                readable = reader.readPadded(line, read, listsRead(lines, rules, choose, accumulator));
                if (*readable) start = read.start.secondsSince1970;
            }
            if (start) {
                if (*start < latest) {
                    out.inOrder = false;
                    return;
                }
                latest = *start;
                if (*start >= (*spans)[span].to) {
                    // The span is read: this line, past it, tells where the halving for the next one may start.
                    if (!seeker->note(lines.offset(), *start)) {
                        out.inOrder = false;
                        return;
                    }
                    while (++span < spans->size() && *start >= (*spans)[span].to) {
                    }
                    if (span == spans->size()) break;
                    // A line within the next span is read on; before it, the span is sought.
                    if (*start < (*spans)[span].from) {
                        if (!toSpan(lines.offset())) return;
                        continue;
                    }
                }
            }
        }
        if (!readable && passedOver(lines, rules, choose, accumulator)) continue;
        if (lines.overlong() ||
            !(readable ? *readable : reader.readPadded(line, read, listsRead(lines, rules, choose, accumulator)))) {
            noteUnreadable(lines, line, rules, out.loaded);
            continue;
        }
        if (read.start.secondsSince1970 < rules.cutoff) continue;
        const HistoryStore::Pick& pick = choose(accumulator.slot(read.start));
        if (!pick.kept) continue;
        if (out.last && read.start < *out.last) {
            out.inOrder = false;
            return;
        }
        if (!out.first) out.first = read.start;
        out.last = read.start;
        const Date s = accumulator.slot(read.start);
        const Without kept(read, pick);
        if ((holding || accumulating) && s == slot) {
            if (holding) {
                accumulator.add(held);
                holding = false;
                accumulating = true;
            }
            accumulator.add(read);
            continue;
        }
        close();
        std::swap(held, read);
        holding = true;
        slot = s;
        slotPick = pick;
    }
    close();
    out.failed = out.failed || lines.failed();
}

// A file not in time order, folded as one stable sort by start and one roll-up would fold it, with memory in
// proportion to the slots kept rather than to the file. A first reading folds each slot whose records come in
// time order as they come, and marks the others; the places of the marked slots' lines (start and offset, told
// from a quick look where it can tell) are noted by that reading while they fit in memory, otherwise gathered by
// further readings a bounded number at a time in the sort's order (start, then place in the file), and their lines
// are read again where they lie and folded in that order. A file wholly out of order so costs about two readings,
// not one per share of the file that fits in memory.
std::optional<Loaded> readSorted(const ReadOnlyFile& file, const ReadRules& rules) {
    // A sink may have been given slots of a first reading in time order: it forgets them and takes these instead.
    if (rules.sink) rules.sink->restart();
    struct Slot {
        double last = 0;  // start of the latest record folded in
        bool disordered = false;
        HistoryStore::Pick pick;
        std::unique_ptr<BucketAccumulator> folding = std::make_unique<BucketAccumulator>(HistoryStore::bucketLength);
    };
    std::map<double, Slot> slots;
    Loaded loaded;
    const BucketAccumulator probe(HistoryStore::bucketLength);
    bool anyDisordered = false;
    // The slot of a marked line told from its start alone; null when it is in no marked slot.
    const auto marked = [&](double start) -> Slot* {
        if (start < rules.cutoff) return nullptr;
        const auto it = slots.find(probe.slot(Date::fromSecondsSince1970(start)).secondsSince1970);
        return it != slots.end() && it->second.disordered ? &it->second : nullptr;
    };

    // Where a line lies, and its start; places are taken in the sort's order (start, then place in the file). A
    // round gathers at most `roundPlaces` of them: a few stretches' worth, never less than a megabyte.
    struct Place {
        double start;
        std::uint64_t offset;
        std::uint64_t length;
        bool operator<(const Place& other) const {
            return start < other.start || (start == other.start && offset < other.offset);
        }
    };
    const std::uint64_t roundBytes =
        std::clamp<std::uint64_t>(rules.stretchBytes / 64 * 256, std::uint64_t{1} << 20, std::uint64_t{16} << 20);
    const std::size_t roundPlaces = static_cast<std::size_t>(roundBytes / sizeof(Place));
    // The first reading notes the place of every record it keeps while they fit in a quarter of a round (3 MB for
    // the usual stretches: a few hundred megabytes of a busy machine's lines); then the slots found out of order
    // need no second reading to find their lines.
    const std::size_t mostNoted = roundPlaces / 4;
    std::vector<Place> noted;
    noted.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(mostNoted, file.size() / 64 + 1)));
    bool notedAll = true;
    const auto note = [&](const Lines& lines, double start) {
        if (!notedAll) return;
        if (noted.size() == mostNoted) {
            notedAll = false;
            std::vector<Place>().swap(noted);
            return;
        }
        noted.push_back({start, lines.offset(), lines.length()});
    };
    {
        Lines lines(file, 0, file.size(), true);
        BucketReader reader;
        Bucket read;
        SlotChoice choose(rules.pick);
        for (std::string_view line; lines.next(line);) {
            ++loaded.lines;
            if (passedOver(lines, rules, choose, probe)) continue;
            // A line of a marked slot is read in the next step; it is read here only when it may have to be set
            // aside unreadable, which its start alone cannot tell.
            if (!rules.keepUnreadable && lines.quickStart() && marked(*lines.quickStart())) {
                note(lines, *lines.quickStart());
                continue;
            }
            if (lines.overlong() || !reader.readPadded(line, read, listsRead(lines, rules, choose, probe))) {
                noteUnreadable(lines, line, rules, loaded);
                continue;
            }
            if (read.start.secondsSince1970 < rules.cutoff) continue;
            const Date slotStart = probe.slot(read.start);
            const HistoryStore::Pick& pick = choose(slotStart);
            if (!pick.kept) continue;
            note(lines, read.start.secondsSince1970);
            auto [it, fresh] = slots.try_emplace(slotStart.secondsSince1970);
            Slot& slot = it->second;
            if (slot.disordered) continue;
            if (!fresh && read.start.secondsSince1970 < slot.last) {
                slot.disordered = true;
                anyDisordered = true;
                slot.folding = std::make_unique<BucketAccumulator>(HistoryStore::bucketLength);
                continue;
            }
            slot.last = read.start.secondsSince1970;
            slot.pick = pick;
            const Without kept(read, pick);
            slot.folding->add(read);
        }
        if (lines.failed()) return std::nullopt;
    }

    // Reads the lines at `places` (in the sort's order) again where they lie and folds them into their slots.
    std::string text;  // a line read again, with the padding the reader needs
    BucketReader again;
    Bucket read;
    const auto fold = [&](const std::vector<Place>& places) {
        for (const Place& place : places) {
            Slot* slot = marked(place.start);
            if (!slot) continue;
            const std::uint64_t length = place.length;
            text.resize(length + BucketReader::padding);
            std::uint64_t got = 0;
            while (got < length) {
                const std::ptrdiff_t n = file.readAt(place.offset + got, text.data() + got, length - got);
                if (n < 0) return false;
                if (n == 0) break;
                got += static_cast<std::uint64_t>(n);
            }
            if (got < length) continue;  // cut short since it was found: not a line any more
            const HistoryStore::Pick& pick = slot->pick;
            if (!again.readPadded(std::string_view(text.data(), length), read,
                                  BucketReader::Lists{pick.owners, pick.memory, pick.network}) ||
                read.start.secondsSince1970 < rules.cutoff) {
                continue;
            }
            const Without kept(read, pick);
            slot->folding->add(read);
        }
        return true;
    };
    if (anyDisordered && notedAll) {
        std::erase_if(noted, [&](const Place& place) { return !marked(place.start); });
        std::sort(noted.begin(), noted.end());
        if (!fold(noted)) return std::nullopt;
        anyDisordered = false;
    }
    std::vector<Place>().swap(noted);

    // Otherwise each round reads the file again for the places of the first `roundPlaces` lines of marked slots
    // after those already folded, then folds those lines.
    std::optional<Place> done;
    while (anyDisordered) {
        std::vector<Place> held;  // a heap, the latest first
        {
            Lines lines(file, 0, file.size(), true);
            BucketReader reader(false);
            SlotChoice choose(rules.pick);
            for (std::string_view line; lines.next(line);) {
                if (lines.overlong() || passedOver(lines, rules, choose, probe)) continue;
                double start = 0;
                if (lines.quickStart()) {
                    start = *lines.quickStart();
                } else if (reader.readPadded(line, read, BucketReader::Lists{false, false, false})) {
                    start = read.start.secondsSince1970;
                } else {
                    continue;
                }
                if (!marked(start)) continue;
                const Place place{start, lines.offset(), lines.length()};
                if (done && !(*done < place)) continue;
                if (held.size() >= roundPlaces && !(place < held.front())) continue;
                held.push_back(place);
                std::push_heap(held.begin(), held.end());
                if (held.size() > roundPlaces) {
                    std::pop_heap(held.begin(), held.end());
                    held.pop_back();
                }
            }
            if (lines.failed()) return std::nullopt;
        }
        if (held.empty()) break;
        std::sort_heap(held.begin(), held.end());
        if (!fold(held)) return std::nullopt;
        done = held.back();
        if (held.size() < roundPlaces) break;  // every place was gathered
    }

    for (auto& [start, slot] : slots) {
        if (auto summary = slot.folding->finish()) {
            if (rules.sink) {
                rules.sink->slot(trimmed(std::move(*summary), slot.pick));
            } else {
                loaded.folded.push_back(trimmed(std::move(*summary), slot.pick));
            }
        }
        slot.folding.reset();
    }
    return loaded;
}

// The stretches of time a reading that picks few slots seeks to: the slots picked from the cut-off to `now`,
// each stretch widened by a slot on both sides so that a line a little out of order around it is seen, and
// everything after `now`. Absent when the slots picked are most of the window: reading it through is then as
// quick.
std::optional<std::vector<Span>> seekingSpans(const ReadRules& rules) {
    if (!rules.pick || rules.keepUnreadable) return std::nullopt;
    const double length = HistoryStore::bucketLength;
    const BucketAccumulator probe(length);
    const double first = probe.slot(Date::fromSecondsSince1970(rules.cutoff)).secondsSince1970;
    const double last = probe.slot(Date::fromSecondsSince1970(rules.now)).secondsSince1970;
    const double slots = (last - first) / length + 1;
    if (!(slots >= 1 && slots <= HistoryStore::window / length + 2)) return std::nullopt;
    std::vector<Span> spans;
    double picked = 0;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(slots); ++i) {
        const double slot = first + static_cast<double>(i) * length;
        if (!rules.pick(Date::fromSecondsSince1970(slot)).kept) continue;
        picked += 1;
        if (!spans.empty() && spans.back().to >= slot - 2 * length) {
            spans.back().to = slot + 2 * length;
        } else {
            spans.push_back({slot - length, slot + 2 * length});
        }
    }
    if (picked > slots / 2) return std::nullopt;
    const double after = last + length;
    if (!spans.empty() && spans.back().to >= after - length) {
        spans.back().to = std::numeric_limits<double>::infinity();
    } else {
        spans.push_back({after - length, std::numeric_limits<double>::infinity()});
    }
    return spans;
}

// Reads and folds the file. A file in time order (the usual case) is cut where slots change and the stretches
// are read and folded side by side, never holding more than a block of text each; when a record turns out to be
// out of order, the file is read again whole and sorted first. Absent when the file cannot be read.
std::optional<Loaded> readHistory(const std::filesystem::path& url, const ReadRules& rules) {
    const auto file = ReadOnlyFile::open(url.string());
    if (!file) return std::nullopt;
    const std::uint64_t size = file->size();
    // A reading of few slots seeks to them; a file found out of order there is read through instead.
    if (const auto spans = seekingSpans(rules)) {
        FoldedStretch sought;
        foldStretch(*file, 0, size, rules, sought, &*spans);
        if (sought.failed) return std::nullopt;
        if (sought.inOrder) return std::move(sought.loaded);
        if (rules.sink) rules.sink->restart();
    }
    const std::size_t count = stretchesFor(size, rules);
    const auto onOneThread = [&]() -> std::optional<Loaded> {
        FoldedStretch whole;
        foldStretch(*file, 0, size, rules, whole);
        if (whole.failed) return std::nullopt;
        if (!whole.inOrder) return readSorted(*file, rules);
        return std::move(whole.loaded);
    };
    if (count == 1) return onOneThread();

    // Stretch i starts at the first slot change after i/count of the file, which its own worker looks for; where
    // none is found, or a later stretch's start comes first, it starts where that later one does.
    std::vector<std::promise<std::uint64_t>> found(count);
    std::vector<std::shared_future<std::uint64_t>> starts;
    for (auto& promise : found) starts.push_back(promise.get_future().share());
    std::vector<FoldedStretch> stretches(count);
    std::vector<std::thread> workers;
    workers.reserve(count);
    const Joined joined{workers};
    for (std::size_t i = 0; i < count; ++i) {
        std::thread worker = started(rules.startThread, [&, i] {
            found[i].set_value(i == 0 ? 0 : slotStart(*file, size * i / count, rules.cutoff).value_or(size));
            std::uint64_t end = size;
            for (std::size_t j = count - 1; j > i; --j) end = std::min(end, starts[j].get());
            foldStretch(*file, std::min(starts[i].get(), end), end, rules, stretches[i]);
        });
        if (worker.joinable()) {
            workers.push_back(std::move(worker));
            continue;
        }
        // A thread that cannot start: the stretches without a thread start nowhere, so the ones that run end at
        // the file's end and finish; then the whole file is read on this thread.
        for (std::size_t j = i; j < count; ++j) found[j].set_value(size);
        for (std::thread& running : workers) running.join();
        return onOneThread();
    }

    // The stretches are joined in order as they finish, while later ones are still being read.
    Loaded loaded;
    loaded.folded.reserve(slotRoom(size));
    enum class Outcome { joined, unordered, failed } outcome = Outcome::joined;
    std::optional<Date> last;
    const BucketAccumulator probe(HistoryStore::bucketLength);
    for (std::size_t i = 0; i < count; ++i) {
        workers[i].join();
        FoldedStretch& stretch = stretches[i];
        if (outcome != Outcome::joined) continue;
        if (stretch.failed) {
            outcome = Outcome::failed;
            continue;
        }
        // Stretches join only when each is in order and ends in an earlier slot than the next one starts.
        if (!stretch.inOrder ||
            (last && stretch.first && (*stretch.first < *last || probe.slot(*stretch.first) == probe.slot(*last)))) {
            outcome = Outcome::unordered;
            continue;
        }
        if (stretch.last) last = stretch.last;
        loaded.lines += stretch.loaded.lines;
        std::move(stretch.loaded.folded.begin(), stretch.loaded.folded.end(), std::back_inserter(loaded.folded));
        std::move(stretch.loaded.unreadable.begin(), stretch.loaded.unreadable.end(),
                  std::back_inserter(loaded.unreadable));
        loaded.overlong = loaded.overlong || stretch.loaded.overlong;
        stretch.loaded = Loaded();
    }
    switch (outcome) {
        case Outcome::joined: return loaded;
        case Outcome::unordered: return readSorted(*file, rules);
        case Outcome::failed: return std::nullopt;
    }
    return std::nullopt;
}

std::vector<Bucket> loadFile(const std::filesystem::path& url, Date now, bool rewrite, std::uint64_t stretchBytes,
                             const HistoryStore::ThreadStart& startThread, const HistoryStore::SlotPicker& pick = {},
                             HistoryStore::SlotSink* sink = nullptr) {
    // Compacting takes the lock before reading, so no line appended meanwhile can be dropped by the rewrite; when
    // the lock cannot be had within its wait, the file is read but not rewritten.
    std::unique_ptr<FileLock> lock;
    std::error_code ec;
    if (rewrite && std::filesystem::exists(url, ec)) lock = FileLock::acquire(sidePath(url, ".lock"));

    // Unreadable lines are only worth holding when a rewrite will set them aside.
    auto loaded = readHistory(url, ReadRules{now.secondsSince1970 - HistoryStore::window, rewrite && lock, stretchBytes,
                                             rewrite ? HistoryStore::SlotPicker() : pick, startThread,
                                             rewrite ? nullptr : sink, now.secondsSince1970});
    if (!loaded) {
        if (sink) sink->restart();
        return {};
    }

    if (rewrite && lock && loaded->lines != loaded->folded.size()) {
        std::string buffer;
        bool encodable = true;
        for (const Bucket& b : loaded->folded) {
            auto line = b.line();
            if (!line) {
                // A slot whose sums overflowed could not be read back: keep the file as it is.
                encodable = false;
                break;
            }
            buffer.append(*line);
            buffer.push_back('\n');
        }
        // Lines that cannot be read are kept aside rather than dropped, in case a later version reads them. A line
        // too long to hold cannot be copied whole: the file is then kept as it is, every line in it.
        bool setAside = encodable && !loaded->overlong;
        if (setAside && !loaded->unreadable.empty()) {
            std::string aside;
            for (const std::string& line : loaded->unreadable) {
                aside.append(line);
                aside.push_back('\n');
            }
            setAside = files::appendLine(sidePath(url, ".unreadable"), aside);
        }

        if (setAside) {
            createFolderOf(url);
            files::replaceAtomically(url.string(), buffer);
        }
    }
    return std::move(loaded->folded);
}

}  // namespace

std::filesystem::path HistoryStore::defaultURL(const std::filesystem::path& dataDirectory) {
    return dataDirectory / "history.jsonl";
}

std::thread HistoryStore::standardThread(std::function<void()> work) { return std::thread(std::move(work)); }

HistoryStore::HistoryStore(std::filesystem::path url, std::uint64_t stretchBytes, ThreadStart startThread)
    : url_(std::move(url)), stretchBytes_(stretchBytes),
      startThread_(startThread ? std::move(startThread) : ThreadStart(standardThread)), queue_("kestrovane.history") {}

HistoryStore::~HistoryStore() { queue_.sync([] {}); }

std::vector<Bucket> HistoryStore::load(Date now, bool rewrite) {
    std::vector<Bucket> result;
    queue_.sync([&] { result = loadFile(url_, now, rewrite, stretchBytes_, startThread_); });
    return result;
}

std::vector<Bucket> HistoryStore::loadPicked(Date now, const SlotFilter& wanted) {
    if (!wanted) return loadParts(now, {});
    return loadParts(now, [&](Date slot) { return wanted(slot) ? Pick::all() : Pick::none(); });
}

void HistoryStore::readParts(Date now, const SlotPicker& pick, SlotSink& sink) {
    // The slots go to the sink from one reading in time order: a picker makes the reading one.
    const SlotPicker picker = pick ? pick : SlotPicker([](Date) { return Pick::all(); });
    queue_.sync([&] { loadFile(url_, now, false, stretchBytes_, startThread_, picker, &sink); });
}

std::vector<Bucket> HistoryStore::loadParts(Date now, const SlotPicker& pick) {
    std::vector<Bucket> result;
    queue_.sync([&] { result = loadFile(url_, now, false, stretchBytes_, startThread_, pick); });
    return result;
}

void HistoryStore::append(const Bucket& bucket) {
    queue_.async([url = url_, bucket] {
        auto line = bucket.line();
        if (!line) return;  // a non-finite number could not be read back
        line->push_back('\n');
        createFolderOf(url);
        // Without the lock (a folder we may not write to, or a holder that keeps it past the wait) the append is
        // still tried: one write call adds the whole line, and not trying would lose it for certain.
        auto lock = FileLock::acquire(sidePath(url, ".lock"));
        files::appendLine(url.string(), *line);
    });
}

void HistoryStore::flush() { queue_.sync([] {}); }

}  // namespace kestrovane
