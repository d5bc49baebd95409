/*
 * Cuts listing text into lines and fields and reads the numbers in them. Lines and fields are
 * views into the caller's text, which must outlive them; join() is the one function that builds a
 * new string.
 */
#include "Core/Measurement/TrafficText.h"
#include "Core/Support/WholeNumber.h"

#include <charconv>
#include <limits>

namespace kestrovane::traffictext {

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        // Skips the empty piece between two line feeds or after the last one: "a\n\nb\n" gives "a"
        // and "b".
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t comma = line.find(',', start);
        if (comma == std::string_view::npos) {
            out.push_back(line.substr(start));
            break;
        }
        out.push_back(line.substr(start, comma - start));
        start = comma + 1;
    }
    // Only one empty field goes: "a,," gives "a" and "". An empty line gives no fields.
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

std::string join(const std::vector<std::string_view>& fields, size_t from, size_t to) {
    std::string out;
    // An end past the last field is cut short: a, b, c from 1 to 9 gives "b,c".
    for (size_t i = from; i < to && i < fields.size(); ++i) {
        if (i > from) out += ',';
        out += fields[i];
    }
    return out;
}

std::optional<uint64_t> unsignedNumber(std::string_view text) { return wholeNumber<uint64_t>(text); }

std::optional<int32_t> pidAfterLastFullStop(std::string_view label) {
    const size_t dot = label.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view tail = label.substr(dot + 1);
    if (tail.empty()) return std::nullopt;
    std::string_view digits = tail;
    // One sign is set aside for the digit check: "x.-12" gives -12 and "x.+12" gives 12, while
    // "x.+-1" is absent.
    if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // A plus sign is allowed here; the number reader takes only a minus.
    return wholeNumber<int32_t>(tail.front() == '+' ? digits : tail);
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    // Compares with the room left above a, because a + b itself would wrap around before it could
    // be tested.
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace kestrovane::traffictext
