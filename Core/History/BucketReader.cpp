#include "Core/History/BucketReader.h"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/History/BucketFields.h"
#include "Core/Support/JsonForms.h"
#include "Core/Support/Text.h"

namespace kestrovane {

namespace {

namespace dom = simdjson::dom;

// The texts of one reader, each held once.
class TextPool {
public:
    explicit TextPool(bool share) : share_(share) {}

    // Lines of one file repeat their texts in the same places: the text read in the same place of the line before
    // is tried first, then the pool.
    void startLine() { place_ = 0; }
    // A text read but not kept still takes its place.
    void pass() { ++place_; }

    void assign(SharedText& target, std::string_view text) {
        const std::size_t place = place_++;
        if (sameText(target.view(), text)) return;  // a record read before already holds it
        if (!share_) {
            target = SharedText(text);
            return;
        }
        if (place < recent_.size() && sameText(recent_[place].view(), text)) {
            target = recent_[place];
            return;
        }
        auto it = pool_.find(text);
        if (it == pool_.end()) {
            SharedText made(text);
            it = pool_.emplace(made.view(), made).first;  // the key views the text's own storage
        }
        target = it->second;
        if (place >= recent_.size()) recent_.resize(place + 1);
        recent_[place] = it->second;
    }

private:
    bool share_;
    std::size_t place_ = 0;
    std::vector<SharedText> recent_;
    std::unordered_map<std::string_view, SharedText> pool_;
};

// simdjson's parsed lines, as a source for the table reader.
struct QuickSource {
    using Value = dom::element;

    TextPool& texts;
    bool keep = true;

    template <class F>
    static bool members(const dom::element& v, F&& f) {
        dom::object object;
        if (v.get_object().get(object)) return false;
        for (dom::key_value_pair member : object) {
            if (!f(member.key, member.value)) return false;
        }
        return true;
    }
    template <class F>
    static bool elements(const dom::element& v, F&& f) {
        dom::array array;
        if (v.get_array().get(array)) return false;
        for (dom::element element : array) {
            if (!f(element)) return false;
        }
        return true;
    }
    static bool isNull(const dom::element& v) { return v.is_null(); }
    // Integers are read as the general library reads them: "-0" is 0.
    static bool number(const dom::element& v, double& out) { return !v.get_double().get(out); }
    static bool text(const dom::element& v, std::string_view& out) { return !v.get_string().get(out); }
    void assign(SharedText& target, std::string_view text) {
        if (keep) texts.assign(target, text);
        else texts.pass();
    }
    void keepTexts(bool k) { keep = k; }
};

// The general JSON library reads the few lines simdjson refuses that are still JSON: integers beyond 64 bits (read
// as floating-point numbers), and nesting near the cap, which the library's reading tells exactly (simdjson is
// held to no more than that cap, so both readings agree on every line).
bool worthAskingTheLibrary(simdjson::error_code error) {
    return error == simdjson::NUMBER_ERROR || error == simdjson::DEPTH_ERROR;
}

// Where a line ends and whether it holds an escape or the key `"start"`: one pass from `p` up to the first line
// feed before `end` (or `end`). The lines passed over make up most of a long file, so their line feed is found by
// the same pass, 64 bytes at a time, that looks for a backslash or the pair `"s` (a record holds that pair only a
// few times), each pair then checked whole: a separate search for the line feed reads every line twice.
struct Scan {
    const char* stop;  // the line feed, or `end`
    bool suspect;      // an escape or a "start" key before it
};

// The marks of the 64 bytes at `at`, one bit each in order: a line feed, a backslash, or `"` before `s`. Reads
// the 65 bytes from `at`.
std::uint64_t marks(const char* at) {
    std::uint64_t found = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), s = _mm_set1_epi8('s'), backslash = _mm_set1_epi8('\\'),
                  feed = _mm_set1_epi8('\n');
    for (int k = 0; k < 4; ++k) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * k));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * k + 1));
        const __m128i hit = _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(here, quote), _mm_cmpeq_epi8(next, s)),
                                         _mm_or_si128(_mm_cmpeq_epi8(here, backslash), _mm_cmpeq_epi8(here, feed)));
        found |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(hit))} << (16 * k);
    }
#else
    for (int i = 0; i < 64; ++i) {
        const char c = at[i];
        if (c == '\n' || c == '\\' || (c == '"' && at[i + 1] == 's')) found |= std::uint64_t{1} << i;
    }
#endif
    return found;
}

#if defined(__x86_64__)
// The same marks from two 32-byte compares a half, on processors that have them (most of the time goes here).
__attribute__((target("avx2"))) std::uint64_t wideMarks(const char* at) {
    const __m256i quote = _mm256_set1_epi8('"'), s = _mm256_set1_epi8('s'), backslash = _mm256_set1_epi8('\\'),
                  feed = _mm256_set1_epi8('\n');
    std::uint64_t found = 0;
    for (int k = 0; k < 2; ++k) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32 * k));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32 * k + 1));
        const __m256i hit =
            _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi8(here, quote), _mm256_cmpeq_epi8(next, s)),
                            _mm256_or_si256(_mm256_cmpeq_epi8(here, backslash), _mm256_cmpeq_epi8(here, feed)));
        found |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(hit))} << (32 * k);
    }
    return found;
}
#endif

template <std::uint64_t (*Marks)(const char*)>
Scan scanWith(const char* p, const char* const end) {
    constexpr std::string_view key = "\"start\"";
    const auto startKey = [&](const char* at) {
        return end - at >= static_cast<std::ptrdiff_t>(key.size()) && std::memcmp(at, key.data(), key.size()) == 0;
    };
    // Past the first suspect byte only the line feed is still wanted.
    const auto suspectFrom = [&](const char* at) {
        const void* feed = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
        return Scan{feed ? static_cast<const char*>(feed) : end, true};
    };
    // The marks of each 64 bytes are taken in order; a `"s` that does not begin the key is passed over.
    constexpr std::ptrdiff_t block = 64;
    while (end - p > block) {
        for (std::uint64_t found = Marks(p); found != 0; found &= found - 1) {
            const char* at = p + std::countr_zero(found);
            if (*at == '\n') return {at, false};
            if (*at == '\\' || startKey(at)) return suspectFrom(at);
        }
        p += block;
    }
    for (; p < end; ++p) {
        if (*p == '\n') return {p, false};
        if (*p == '\\' || (*p == '"' && startKey(p))) return suspectFrom(p);
    }
    return {end, false};
}

Scan scanToFeed(const char* p, const char* end) {
#if defined(__x86_64__)
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) return scanWith<wideMarks>(p, end);
#endif
    return scanWith<marks>(p, end);
}

constexpr std::string_view opening = "{\"start\":";

// The number right after the opening, in JSON's own form and ended as a member is: from_chars alone would also
// take "inf", "nan" or a leading "+".
std::optional<double> openingNumber(const char* first, const char* end) {
    if (first == end || !(*first == '-' || (*first >= '0' && *first <= '9'))) return std::nullopt;
    double value = 0;
    const auto [after, error] = std::from_chars(first, end, value);
    if (error != std::errc() || after == end || (*after != ',' && *after != '}')) return std::nullopt;
    return value;
}

}  // namespace

const std::size_t BucketReader::padding = simdjson::SIMDJSON_PADDING;

struct BucketReader::State {
    explicit State(bool share) : texts(share) {
        // The same depth cap as every other reading of JSON; the parser keeps it as it grows for longer lines.
        if (parser.allocate(initialCapacity, json::maxNesting)) throw std::bad_alloc();
    }
    static constexpr std::size_t initialCapacity = 1 << 12;

    TextPool texts;
    dom::parser parser;
    std::string copy;  // a line with room for the padding, when it came without
};

BucketReader::BucketReader(bool share) : state_(std::make_unique<State>(share)) {}

BucketReader::~BucketReader() = default;

bool BucketReader::readPadded(std::string_view line, Bucket& into) { return readPadded(line, into, Lists()); }

bool BucketReader::readPadded(std::string_view line, Bucket& into, Lists texts) {
    State& s = *state_;
    s.texts.startLine();
    // A byte-order mark before the record is skipped, as JSON readers commonly do.
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    if (line.starts_with(byteOrderMark)) line.remove_prefix(byteOrderMark.size());
    // No JSON text holds a NUL byte, wherever it stands: the line is not a record for any reader.
    if (!line.empty() && std::memchr(line.data(), '\0', line.size())) return false;
    dom::element root;
    const auto error = s.parser.parse(line.data(), line.size(), false).get(root);
    if (!error) {
        QuickSource source{s.texts};
        bucketFields::Reader<QuickSource> reader(source);
        static constexpr std::uint32_t owners = bucketFields::fieldBit<Bucket>("owners"),
                                       memory = bucketFields::fieldBit<Bucket>("memory"),
                                       network = bucketFields::fieldBit<Bucket>("network");
        reader.textless((texts.owners ? 0 : owners) | (texts.memory ? 0 : memory) | (texts.network ? 0 : network));
        return reader.record(root, into) && into.foldable();
    }
    // Through the one reading of the general library that refuses what it cannot read safely: a NUL byte, which
    // it would take for the end of the line, and nesting deeper than its copies and walks can follow.
    if (!worthAskingTheLibrary(error)) return false;
    const auto document = json::parseStored(line);
    if (!document) return false;
    s.texts.startLine();
    bucketFields::LibrarySource<TextPool> source{s.texts};
    bucketFields::Reader<bucketFields::LibrarySource<TextPool>> reader(source);
    return reader.record(*document, into) && into.foldable();
}

std::optional<double> BucketReader::startOf(std::string_view line) {
    if (!line.starts_with(opening)) return std::nullopt;
    const char* const first = line.data() + opening.size();
    const char* const end = line.data() + line.size();
    // An escape could spell a key "start" that a full reading would take as well. A line feed within the text
    // given ends nothing here: the whole of it is looked at.
    for (const char* p = first;;) {
        const Scan scan = scanToFeed(p, end);
        if (scan.suspect) return std::nullopt;
        if (scan.stop == end) break;
        p = scan.stop + 1;
    }
    return openingNumber(first, end);
}

BucketReader::Quick BucketReader::quickLine(std::string_view text) {
    const char* const end = text.data() + text.size();
    if (!text.starts_with(opening)) {
        const void* feed = std::memchr(text.data(), '\n', text.size());
        if (!feed) return {};
        return {static_cast<std::size_t>(static_cast<const char*>(feed) - text.data()), std::nullopt};
    }
    const char* const first = text.data() + opening.size();
    const Scan scan = scanToFeed(first, end);
    Quick quick;
    if (scan.stop != end) quick.length = static_cast<std::size_t>(scan.stop - text.data());
    if (!scan.suspect) quick.start = openingNumber(first, scan.stop);
    return quick;
}

bool BucketReader::read(std::string_view line, Bucket& into) {
    std::string& copy = state_->copy;
    copy.resize(line.size() + padding);
    if (!line.empty()) std::memcpy(copy.data(), line.data(), line.size());
    return readPadded(std::string_view(copy.data(), line.size()), into);
}

}  // namespace kestrovane
