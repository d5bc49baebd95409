#include "Core/History/HistoryStore.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <memory>
#include <system_error>

#include "Core/History/BucketAccumulator.h"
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

bool startsBefore(const Bucket& a, const Bucket& b) { return a.start < b.start; }

std::size_t workerCount() { return std::max(1u, std::min(16u, std::thread::hardware_concurrency())); }

// Runs job(i) for i in [0, count) side by side, the first on this thread.
template <class Job>
void inParallel(std::size_t count, const Job& job) {
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < count; ++i) workers.emplace_back([&job, i] { job(i); });
    if (count > 0) job(0);
    for (std::thread& worker : workers) worker.join();
}

// The records of some whole lines: the lines counted, the records at or after the cut-off in file order, and
// the lines that are not records.
struct Decoded {
    std::size_t lines = 0;
    std::vector<Bucket> kept;
    std::vector<std::string> unreadable;
};

void decode(std::string_view text, double cutoff, Decoded& out) {
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(position, end - position);
        position = end + 1;
        if (piece.empty()) continue;
        ++out.lines;
        auto bucket = Bucket::parseLine(piece);
        if (!bucket) {
            out.unreadable.emplace_back(piece);
        } else if (!(bucket->start.secondsSince1970 < cutoff)) {
            out.kept.push_back(std::move(*bucket));
        }
    }
}

// Decoding dominates a load, so a large text is cut at line feeds into parts decoded side by side, which are
// then joined in file order.
void decodeParallel(std::string_view text, double cutoff, Decoded& out) {
    constexpr std::size_t minPart = 1 << 18;
    const std::size_t count = std::max<std::size_t>(1, std::min(workerCount(), text.size() / minPart));
    std::vector<std::string_view> pieces;
    std::size_t begin = 0;
    for (std::size_t i = 1; i <= count && begin < text.size(); ++i) {
        std::size_t end = i == count ? text.size() : std::max(begin, text.size() * i / count);
        if (end < text.size()) {
            const std::size_t feed = text.find('\n', end);
            end = feed == std::string_view::npos ? text.size() : feed + 1;
        }
        pieces.push_back(text.substr(begin, end - begin));
        begin = end;
    }
    std::vector<Decoded> parts(pieces.size());
    inParallel(pieces.size(), [&](std::size_t i) { decode(pieces[i], cutoff, parts[i]); });
    for (Decoded& part : parts) {
        out.lines += part.lines;
        std::move(part.kept.begin(), part.kept.end(), std::back_inserter(out.kept));
        std::move(part.unreadable.begin(), part.unreadable.end(), std::back_inserter(out.unreadable));
    }
}

// Folds records sorted by start into slots. Slots are independent, so the list is cut at slot boundaries and
// the pieces are folded side by side; the result is the same as one roll-up of the whole list.
void foldSorted(std::vector<Bucket>::const_iterator first, std::vector<Bucket>::const_iterator last,
                std::vector<Bucket>& out) {
    const BucketAccumulator probe(HistoryStore::bucketLength);
    const std::size_t n = static_cast<std::size_t>(last - first);
    const std::size_t count = std::max<std::size_t>(1, std::min(workerCount(), n / 512));
    std::vector<std::size_t> bounds{0};
    for (std::size_t i = 1; i < count; ++i) {
        std::size_t cut = std::max(bounds.back(), n * i / count);
        while (cut > 0 && cut < n && probe.slot(first[cut].start) == probe.slot(first[cut - 1].start)) ++cut;
        if (cut > bounds.back() && cut < n) bounds.push_back(cut);
    }
    bounds.push_back(n);
    std::vector<std::vector<Bucket>> parts(bounds.size() - 1);
    inParallel(parts.size(), [&](std::size_t i) {
        BucketAccumulator accumulator(HistoryStore::bucketLength);
        for (auto it = first + bounds[i]; it != first + bounds[i + 1]; ++it) {
            if (auto finished = accumulator.add(*it)) parts[i].push_back(std::move(*finished));
        }
        if (auto finished = accumulator.current()) parts[i].push_back(std::move(*finished));
    });
    for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(out));
}

struct Loaded {
    std::vector<Bucket> folded;
    std::size_t lines = 0;
    std::vector<std::string> unreadable;
};

// Reads the file block by block. A file in time order (the usual case) is folded as it is read, so a large one
// never sits in memory whole; when a record turns out to be out of order, the file is read again whole and
// sorted first. Absent when the file cannot be read.
std::optional<Loaded> readHistory(const std::filesystem::path& url, double cutoff, bool inOrder) {
    std::ifstream in(url, std::ios::binary);
    if (!in) return std::nullopt;
    constexpr std::size_t blockSize = 4 << 20;  // small enough to stay in memory already touched
    Loaded loaded;
    std::vector<Bucket> pending;  // records not folded yet: all of them, or those of a slot still open
    std::string buffer;
    std::size_t carried = 0;  // bytes of an unfinished line at the front of the buffer
    const BucketAccumulator probe(HistoryStore::bucketLength);
    bool atEnd = false;
    while (!atEnd) {
        buffer.resize(carried + blockSize);
        in.read(buffer.data() + carried, static_cast<std::streamsize>(blockSize));
        if (in.bad()) return std::nullopt;
        const std::size_t filled = carried + static_cast<std::size_t>(in.gcount());
        atEnd = in.eof() || in.gcount() == 0;
        const std::string_view text(buffer.data(), filled);
        const std::size_t lastFeed = text.rfind('\n');
        const std::size_t whole = atEnd ? filled : (lastFeed == std::string_view::npos ? 0 : lastFeed + 1);

        Decoded decoded;
        decodeParallel(text.substr(0, whole), cutoff, decoded);
        loaded.lines += decoded.lines;
        std::move(decoded.unreadable.begin(), decoded.unreadable.end(), std::back_inserter(loaded.unreadable));
        const std::size_t before = pending.size();
        std::move(decoded.kept.begin(), decoded.kept.end(), std::back_inserter(pending));
        decoded.kept.clear();

        if (inOrder) {
            // Out of order: start over, sorting the whole file.
            if (!std::is_sorted(pending.begin() + static_cast<std::ptrdiff_t>(before ? before - 1 : 0), pending.end(),
                                startsBefore)) {
                return readHistory(url, cutoff, false);
            }
            // Fold every slot but the last, which the next block may continue.
            auto open = pending.end();
            if (!atEnd && !pending.empty()) {
                const Date lastSlot = probe.slot(pending.back().start);
                while (open != pending.begin() && probe.slot(std::prev(open)->start) == lastSlot) --open;
            }
            foldSorted(pending.begin(), open, loaded.folded);
            pending.erase(pending.begin(), open);
        }

        carried = filled - whole;
        std::memmove(buffer.data(), buffer.data() + whole, carried);
    }
    if (!inOrder) {
        std::stable_sort(pending.begin(), pending.end(), startsBefore);
        foldSorted(pending.begin(), pending.end(), loaded.folded);
    }
    return loaded;
}

std::vector<Bucket> loadFile(const std::filesystem::path& url, Date now, bool rewrite) {
    // Compacting takes the lock before reading, so no line appended meanwhile can be dropped by the rewrite.
    std::unique_ptr<FileLock> lock;
    std::error_code ec;
    if (rewrite && std::filesystem::exists(url, ec)) lock = FileLock::acquire(sidePath(url, ".lock"));

    auto loaded = readHistory(url, now.secondsSince1970 - HistoryStore::window, true);
    if (!loaded) return {};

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
        // Lines that cannot be read are kept aside rather than dropped, in case a later version reads them.
        bool setAside = encodable;
        if (encodable && !loaded->unreadable.empty()) {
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

std::filesystem::path Storage::directory(Environment& environment) {
    if (auto chosen = environment.variable("KESTROVANE_DATA_DIR")) return std::filesystem::path(*chosen);
    if (auto base = environment.applicationDataDirectory()) return std::filesystem::path(*base) / "Kestrovane";
    // No application-data folder known at all: the working directory's "Kestrovane".
    return std::filesystem::path("Kestrovane");
}

const std::filesystem::path& Storage::directory() {
    static const std::filesystem::path decided = directory(Platform::current().environment());
    return decided;
}

std::filesystem::path HistoryStore::defaultURL() { return Storage::directory() / "history.jsonl"; }

HistoryStore::HistoryStore(std::filesystem::path url) : url_(std::move(url)), queue_("kestrovane.history") {}

HistoryStore::~HistoryStore() { queue_.sync([] {}); }

std::vector<Bucket> HistoryStore::load(Date now, bool rewrite) {
    std::vector<Bucket> result;
    queue_.sync([&] { result = loadFile(url_, now, rewrite); });
    return result;
}

void HistoryStore::append(const Bucket& bucket) {
    queue_.async([url = url_, bucket] {
        auto line = bucket.line();
        if (!line) return;  // a non-finite number could not be read back
        line->push_back('\n');
        createFolderOf(url);
        // Without the lock (a folder we may not write to) the append is still tried: losing it is certain.
        auto lock = FileLock::acquire(sidePath(url, ".lock"));
        files::appendLine(url.string(), *line);
    });
}

void HistoryStore::flush() { queue_.sync([] {}); }

}  // namespace kestrovane
