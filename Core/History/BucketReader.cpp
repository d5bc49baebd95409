#include "Core/History/BucketReader.h"

#include <simdjson.h>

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
    void assign(SharedText& target, std::string_view text) { texts.assign(target, text); }
};

// The general JSON library reads the few lines simdjson refuses that are still JSON: integers beyond 64 bits (read
// as floating-point numbers), and nesting near the cap, which the library's reading tells exactly (simdjson is
// held to no more than that cap, so both readings agree on every line).
bool worthAskingTheLibrary(simdjson::error_code error) {
    return error == simdjson::NUMBER_ERROR || error == simdjson::DEPTH_ERROR;
}

// Whether `text` holds an escape or the key `"start"`. The lines passed over make up most of a long file, so this
// is one pass, 64 bytes at a time, for a backslash or the pair `"s` (a record holds that pair only a few times),
// each pair then checked whole: memchr and memmem one after the other cost about twice as much on these lines.
bool holdsEscapeOrStartKey(std::string_view text) {
    constexpr std::string_view key = "\"start\"";
    using Bytes = unsigned char __attribute__((vector_size(16)));
    using Words = std::uint64_t __attribute__((vector_size(16)));
    const char* p = text.data();
    const char* const end = p + text.size();
    const auto suspect = [&](const char* at) {
        return *at == '\\' || (*at == '"' && end - at >= static_cast<std::ptrdiff_t>(key.size()) &&
                                std::memcmp(at, key.data(), key.size()) == 0);
    };
    const auto marks = [](const char* at) {
        Bytes here, next;
        std::memcpy(&here, at, sizeof here);
        std::memcpy(&next, at + 1, sizeof next);
        return ((here == '"') & (next == 's')) | (here == '\\');
    };
    // Each round reads the 64 bytes at p and the 64 after p + 1.
    constexpr std::ptrdiff_t block = 64;
    while (end - p > block) {
        const auto found = marks(p) | marks(p + 16) | marks(p + 32) | marks(p + 48);
        Words words;
        std::memcpy(&words, &found, sizeof words);
        if (words[0] | words[1]) {
            for (std::ptrdiff_t i = 0; i < block; ++i) {
                if (suspect(p + i)) return true;
            }
        }
        p += block;
    }
    for (; p < end; ++p) {
        if (suspect(p)) return true;
    }
    return false;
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

bool BucketReader::readPadded(std::string_view line, Bucket& into) {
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
    constexpr std::string_view opening = "{\"start\":";
    if (!line.starts_with(opening)) return std::nullopt;
    // An escape could spell a key "start" that a full reading would take as well.
    if (holdsEscapeOrStartKey(line.substr(opening.size()))) return std::nullopt;
    const char* const first = line.data() + opening.size();
    const char* const end = line.data() + line.size();
    // JSON's own number form only: from_chars would also take "inf", "nan" or a leading "+".
    if (first == end || !(*first == '-' || (*first >= '0' && *first <= '9'))) return std::nullopt;
    double value = 0;
    const auto [after, error] = std::from_chars(first, end, value);
    if (error != std::errc() || after == end || (*after != ',' && *after != '}')) return std::nullopt;
    return value;
}

bool BucketReader::read(std::string_view line, Bucket& into) {
    std::string& copy = state_->copy;
    copy.resize(line.size() + padding);
    if (!line.empty()) std::memcpy(copy.data(), line.data(), line.size());
    return readPadded(std::string_view(copy.data(), line.size()), into);
}

}  // namespace kestrovane
