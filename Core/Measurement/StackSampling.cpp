#include "Core/Measurement/StackSampling.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>

#include "Core/Measurement/Inspector.h"
#include "Core/Measurement/Shell.h"
#include "Core/Support/OrderedMap.h"
#include "Core/Support/Text.h"
#include "Core/Support/Unicode.h"
#include "Platform/Platform.h"

namespace kestrovane {

namespace {

// Character classes as the sampler's line grammar uses them: white space is tab, line feed, form feed,
// carriage return and every Unicode separator; digits are every decimal digit; word characters are letters,
// marks, decimal digits, connector punctuation and the two joiners.
bool isSpace(UChar32 c) {
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r') return true;
    const int8_t type = characterType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}
bool isDigit(UChar32 c) { return characterType(c) == U_DECIMAL_DIGIT_NUMBER; }
bool isWord(UChar32 c) {
    if (c == 0x200C || c == 0x200D) return true;
    if (isAlphabetic(c)) return true;
    switch (characterType(c)) {
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_CONNECTOR_PUNCTUATION:
            return true;
        default:
            return false;
    }
}
// Characters "any character" stops at.
bool isLineTerminator(UChar32 c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}
// Horizontal white space, as trimmed around a line: tab and the space separators.
bool isHorizontalSpace(UChar32 c) { return c == '\t' || characterType(c) == U_SPACE_SEPARATOR; }

// Text as code points, with the byte offset of each (and of the end) for cutting the original text.
struct CodePoints {
    std::vector<UChar32> c;
    std::vector<size_t> at;
    explicit CodePoints(std::string_view text) {
        c.reserve(text.size());
        at.reserve(text.size() + 1);
        const auto* s = reinterpret_cast<const uint8_t*>(text.data());
        const auto length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
        int32_t i = 0;
        while (i < length) {
            at.push_back(static_cast<size_t>(i));
            UChar32 cp = 0;
            U8_NEXT(s, i, length, cp);
            c.push_back(cp < 0 ? 0xFFFD : cp);
        }
        at.push_back(static_cast<size_t>(length));
    }
    size_t size() const { return c.size(); }
};

bool literalAt(const CodePoints& t, size_t p, std::string_view ascii) {
    if (p + ascii.size() > t.size()) return false;
    for (size_t i = 0; i < ascii.size(); ++i)
        if (t.c[p + i] != static_cast<unsigned char>(ascii[i])) return false;
    return true;
}

// The end of the run of characters of one class that starts at each position (the position itself when the
// character there is not of the class), for every position and the end.
template <class Pred>
std::vector<size_t> runEnds(const CodePoints& t, Pred inClass) {
    std::vector<size_t> end(t.size() + 1);
    end[t.size()] = t.size();
    for (size_t p = t.size(); p-- > 0;) end[p] = inClass(t.c[p]) ? end[p + 1] : p;
    return end;
}

bool isHexClass(UChar32 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == 'x' || c == ',' || c == '.'; }
bool isNumberClass(UChar32 c) { return isDigit(c) || c == ',' || c == '.'; }

}  // namespace

namespace stackSampling {

// The grammar: count, white space, then the symbol (shortest possible), then in this order the optional
// parts A " (in <image>)", B " + <offset>", C " [0x<address>]", D " <file>:<line>", then white space to the
// end. Each optional part has at most one way to match from a given position, so whether the rest of a line
// can follow a symbol ending at position p is worked out for every p in one pass from the right, and the
// shortest symbol is the first p that allows it. Where a part can be taken or left, it is taken.
std::optional<FrameLine> matchFrame(std::string_view rest) {
    const CodePoints t(rest);
    const size_t n = t.size();
    if (n == 0 || !isDigit(t.c[0])) return std::nullopt;

    const auto wsEnd = runEnds(t, isSpace);
    const auto digitEnd = runEnds(t, isDigit);
    const auto nonSpaceEnd = runEnds(t, [](UChar32 c) { return !isSpace(c); });
    const auto numberEnd = runEnds(t, isNumberClass);
    const auto hexEnd = runEnds(t, isHexClass);
    const auto notCloseEnd = runEnds(t, [](UChar32 c) { return c != ')'; });

    const size_t countEnd = digitEnd[0];
    const size_t symbolStart = wsEnd[countEnd];
    if (symbolStart == countEnd) return std::nullopt;  // the count must be followed by white space

    // The end of the text matches at the very end, and before a final line terminator.
    std::vector<char> endOK(n + 1), dOK(n + 1), cOK(n + 1), bOK(n + 1), aOK(n + 1);
    for (size_t p = 0; p <= n; ++p)
        endOK[p] = p == n || wsEnd[p] == n || (wsEnd[p] == n - 1 && isLineTerminator(t.c[n - 1]));

    // Each part: where it ends when it matches at p (after its leading white space), else p itself.
    const auto partD = [&](size_t p) -> size_t {
        const size_t q = wsEnd[p];
        if (q == p || q >= n) return p;
        // The token runs to the end of the non-space run, or stops before a final line terminator.
        for (size_t tokenEnd : {nonSpaceEnd[q], nonSpaceEnd[q] - 1}) {
            if (tokenEnd <= q || !endOK[tokenEnd]) continue;
            // "<something>:<digits>": find where the digits that end the token begin.
            size_t d = tokenEnd;
            while (d > q && isDigit(t.c[d - 1])) --d;
            if (d < tokenEnd && d >= q + 2 && t.c[d - 1] == ':') return tokenEnd;
        }
        return p;
    };
    const auto partC = [&](size_t p) -> size_t {
        const size_t q = wsEnd[p];
        if (q == p || !literalAt(t, q, "[0x")) return p;
        const size_t r = hexEnd[q + 3];
        if (r == q + 3 || r >= n || t.c[r] != ']') return p;
        return r + 1;
    };
    const auto partB = [&](size_t p) -> size_t {
        const size_t q = wsEnd[p];
        if (q == p || q >= n || t.c[q] != '+') return p;
        const size_t r = wsEnd[q + 1];
        const size_t s = numberEnd[r];
        return s == r ? p : s;
    };
    const auto partA = [&](size_t p) -> size_t {
        const size_t q = wsEnd[p];
        if (q == p || !literalAt(t, q, "(in ")) return p;
        const size_t r = notCloseEnd[q + 4];
        if (r == q + 4 || r >= n) return p;  // at least one character, then ")"
        return r + 1;
    };

    for (size_t p = n + 1; p-- > 0;) {
        const size_t d = partD(p);
        dOK[p] = endOK[p] || (d != p && endOK[d]);
        const size_t c = partC(p);
        cOK[p] = dOK[p] || (c != p && dOK[c]);
        const size_t b = partB(p);
        bOK[p] = cOK[p] || (b != p && cOK[b]);
        const size_t a = partA(p);
        aOK[p] = bOK[p] || (a != p && bOK[a]);
    }

    // The shortest symbol that the rest of the line can follow; the symbol never spans a line terminator.
    size_t e = symbolStart;
    for (;; ++e) {
        if (aOK[e]) break;
        if (e == n || isLineTerminator(t.c[e])) return std::nullopt;
    }

    const auto cut = [&](size_t from, size_t to) { return std::string(rest.substr(t.at[from], t.at[to] - t.at[from])); };
    FrameLine line;
    line.count = cut(0, countEnd);
    line.symbol = cut(symbolStart, e);
    size_t p = e;
    if (const size_t a = partA(p); a != p && bOK[a]) {
        line.image = cut(wsEnd[p] + 4, a - 1);
        p = a;
    }
    if (const size_t b = partB(p); b != p && cOK[b]) p = b;
    if (const size_t c = partC(p); c != p && dOK[c]) p = c;
    if (const size_t d = partD(p); d != p && endOK[d]) line.source = cut(wsEnd[p], d);
    return line;
}

bool isIdle(std::string_view symbol) {
    static constexpr std::string_view names[] = {
        "mach_msg",  "__psynch_cvwait", "__psynch_mutexwait", "kevent",         "__select",     "__workq_kernreturn",
        "__semwait", "__ulock_wait",    "__sigsuspend",       "__wait4",        "nanosleep",    "__accept",
        "__recvfrom", "__pselect",      "start_wqthread",     "__sleep",
    };
    for (std::string_view name : names)
        if (symbol.find(name) != std::string_view::npos) return true;

    const auto* s = reinterpret_cast<const uint8_t*>(symbol.data());
    const auto length = static_cast<int32_t>(std::min<size_t>(symbol.size(), INT32_MAX));
    // Whether a word character ends just before byte i, or begins at byte i.
    const auto wordBefore = [&](size_t i) {
        if (i == 0) return false;
        const UChar32 c = codePointBefore(symbol, 0, i).c;
        return c >= 0 && isWord(c);
    };
    const auto wordAt = [&](size_t i) {
        if (i >= symbol.size()) return false;
        auto j = static_cast<int32_t>(i);
        UChar32 c = 0;
        U8_NEXT(s, j, length, c);
        return c >= 0 && isWord(c);
    };

    // "poll" as a word of its own.
    for (size_t i = symbol.find("poll"); i != std::string_view::npos; i = symbol.find("poll", i + 1))
        if (!wordBefore(i) && !wordAt(i + 4)) return true;
    // "read" as the whole first word.
    if (symbol.substr(0, 4) == "read" && !wordAt(4)) return true;
    // "semaphore_", word characters, then "wait". Later starts inside the same run of word characters can
    // only find less, so each run is searched once.
    constexpr std::string_view semaphore = "semaphore_";
    size_t searchedTo = 0;
    for (size_t i = symbol.find(semaphore); i != std::string_view::npos; i = symbol.find(semaphore, i + 1)) {
        const size_t from = i + semaphore.size();
        if (from < searchedTo) continue;
        size_t runEnd = from;
        while (wordAt(runEnd)) {
            auto j = static_cast<int32_t>(runEnd);
            U8_FWD_1(s, j, length);
            runEnd = static_cast<size_t>(j);
        }
        searchedTo = runEnd;
        const size_t wait = symbol.find("wait", from);
        if (wait != std::string_view::npos && wait + 4 <= runEnd) return true;
    }
    return false;
}

}  // namespace stackSampling

namespace {

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

struct Frame {
    int64_t depth = 0;
    int64_t count = 0;
    int64_t childSum = 0;
    std::string symbol;
    std::optional<std::string> lib;
    std::optional<std::string> src;
};

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The text with horizontal white space cut from both ends.
std::string_view trimHorizontal(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !isHorizontalSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        const auto [c, prev] = codePointBefore(text, static_cast<size_t>(begin), static_cast<size_t>(end));
        if (c < 0 || !isHorizontalSpace(c)) break;
        end = static_cast<int32_t>(prev);
    }
    return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

class SampleReader {
public:
    explicit SampleReader(std::string_view binary) : binary_(binary) {}

    void line(std::string_view raw) {
        size_t indent = 0;
        while (indent < raw.size() && std::string_view(" +!:|").find(raw[indent]) != std::string_view::npos) ++indent;
        const auto match = stackSampling::matchFrame(trimHorizontal(raw.substr(indent)));
        if (!match || match->count.empty()) return;
        int64_t count = 0;
        const char* first = match->count.data();
        const char* last = first + match->count.size();
        if (auto [end, ec] = std::from_chars(first, last, count); ec != std::errc() || end != last) return;

        const auto depth = static_cast<int64_t>(indent);
        while (!stack_.empty()) {
            if (stack_.back().depth < depth) {
                stack_.back().childSum = saturatingAdd(stack_.back().childSum, count);
                break;
            }
            settleInnermost();
        }
        if (stack_.empty() && startsWith(match->symbol, "Thread_")) threadMax_ = std::max(threadMax_, count);
        stack_.push_back(Frame{depth, count, 0, match->symbol, match->image, match->source});
    }

    StackSample finish() {
        while (!stack_.empty()) settleInnermost();
        StackSample sample;
        sample.busyCores = static_cast<double>(total_) / static_cast<double>(threadMax_ >= 2 ? threadMax_ : 1);
        const double divisor = static_cast<double>(total_ >= 2 ? total_ : 1);
        sample.ownCode = largest(ownCode_, divisor);
        sample.leaves = largest(leaves_, divisor);
        return sample;
    }

private:
    // Takes the innermost open frame off the stack and counts its own samples, the frames below it being its
    // callers.
    void settleInnermost() {
        const Frame f = std::move(stack_.back());
        stack_.pop_back();
        const int64_t own = f.count - f.childSum;
        if (own <= 0) return;
        if (startsWith(f.symbol, "Thread_")) return;  // a thread's own samples are not work
        if (stackSampling::isIdle(f.symbol)) return;  // blocked, not busy
        total_ = saturatingAdd(total_, own);

        std::string leaf = f.symbol;
        if (f.lib) leaf += "  \u2014 " + *f.lib;
        auto& leafCount = leaves_[leaf];
        leafCount = saturatingAdd(leafCount, own);

        // The innermost frame of the chain that lies in the inspected executable.
        const Frame* g = f.lib && *f.lib == binary_ ? &f : nullptr;
        for (auto it = stack_.rbegin(); !g && it != stack_.rend(); ++it)
            if (it->lib && *it->lib == binary_) g = &*it;
        if (!g) return;
        std::string key = g->symbol;
        if (g->src && !endsWith(*g->src, ":0")) key += "  (" + *g->src + ")";
        auto& ownCount = ownCode_[key];
        ownCount = saturatingAdd(ownCount, own);
    }

    static std::vector<std::pair<std::string, double>> largest(const OrderedMap<int64_t>& counts, double divisor) {
        std::vector<std::pair<std::string, int64_t>> entries(counts.begin(), counts.end());
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        if (entries.size() > 10) entries.resize(10);
        std::vector<std::pair<std::string, double>> out;
        out.reserve(entries.size());
        for (auto& [key, count] : entries) out.emplace_back(std::move(key), static_cast<double>(count) / divisor);
        return out;
    }

    std::string_view binary_;
    std::vector<Frame> stack_;
    int64_t total_ = 0;
    int64_t threadMax_ = 0;
    OrderedMap<int64_t> leaves_;
    OrderedMap<int64_t> ownCode_;
};

}  // namespace

std::optional<StackSample> Inspector::parseSample(std::string_view text, std::string_view binary) {
    const std::string valid = decodeUTF8Lossy(text);
    std::string_view body = valid;
    const size_t graph = body.find("Call graph:");
    if (graph == std::string_view::npos) return std::nullopt;
    body.remove_prefix(graph + std::string_view("Call graph:").size());
    if (const size_t summary = body.find("\nTotal number in stack"); summary != std::string_view::npos)
        body = body.substr(0, summary);

    SampleReader reader(binary);
    for (std::string_view line : splitNonEmpty(body, '\n')) reader.line(line);
    return reader.finish();
}

std::optional<StackSample> Inspector::sampleStacks(int32_t pid, const std::string& binary, int64_t seconds,
                                                   Platform& platform) {
    // The sampler suspends its target while it reads the stacks: never the first process (or a process group,
    // which a pid below 1 would name), and never this program, which would then wait on itself.
    if (pid <= 1) return std::nullopt;
    if (const auto own = platform.processes().currentPid(); own && *own == pid) return std::nullopt;
    // A duration below one second samples nothing, and a negative one would read as an option.
    if (seconds < 1) return std::nullopt;
    // Worked out in floating point, so that no number of seconds can overflow the time limit.
    const double limit = static_cast<double>(seconds) + sampleGrace;
    const std::string output =
        Shell::run(samplePath, {std::to_string(pid), std::to_string(seconds), "-mayDie"}, false, limit, platform);
    return parseSample(output, binary);
}

}  // namespace kestrovane
