#include "fuzz/support/JsonMutation.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

// Provided by libFuzzer; absent when a harness is linked with the corpus driver, which never mutates.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize) __attribute__((weak));

namespace kestrovane::fuzzing {

namespace {

// The end (one past) of the value starting at `from`: the matching bracket of an array or object, the closing quote
// of a string, or the next separator for a number or a literal.
size_t valueEnd(const uint8_t* data, size_t size, size_t from) {
    const uint8_t first = data[from];
    if (first == '[' || first == '{' || first == '"') {
        size_t depth = 0;
        bool inString = false;
        for (size_t i = from; i < size; ++i) {
            const uint8_t c = data[i];
            if (inString) {
                if (c == '\\') ++i;
                else if (c == '"') {
                    inString = false;
                    if (depth == 0) return i + 1;
                }
            } else if (c == '"') {
                inString = true;
            } else if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                if (depth == 0 || --depth == 0) return i + 1;
            } else if (c == '\n') {
                break;
            }
        }
        return size;
    }
    size_t i = from;
    while (i < size && std::strchr(",]}\n \t\r", data[i]) == nullptr) ++i;
    return i;
}

}  // namespace

size_t nestJsonValue(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    std::minstd_rand random(seed);
    // Where values start: after a colon, a comma or an opening bracket, and at the start of a line.
    std::vector<size_t> starts;
    for (size_t i = 0; i < size; ++i) {
        const bool afterSeparator = i == 0 || std::strchr(":,[{\n", data[i - 1]) != nullptr;
        if (afterSeparator && std::strchr(" \t\r\n,:]}", data[i]) == nullptr) starts.push_back(i);
    }
    if (starts.empty() || maxSize <= size) return size;
    const size_t from = starts[random() % starts.size()];
    const size_t to = valueEnd(data, size, from);
    // Arrays ("[" and "]") or objects ("{\"\":" and "}"), as deep as 2^0 to 2^17, bounded by the room there is.
    const bool objects = random() % 2 == 0;
    const size_t perLevel = objects ? 5 : 2;
    const size_t power = random() % 18;
    size_t levels = (size_t{1} << power) + random() % (size_t{1} << power);
    levels = std::min(levels, (maxSize - size) / perLevel);
    if (levels == 0) return size;
    const std::string_view open = objects ? std::string_view("{\"\":") : std::string_view("[");
    const char close = objects ? '}' : ']';
    std::vector<uint8_t> out;
    out.reserve(size + levels * perLevel);
    out.insert(out.end(), data, data + from);
    for (size_t l = 0; l < levels; ++l) out.insert(out.end(), open.begin(), open.end());
    out.insert(out.end(), data + from, data + to);
    out.insert(out.end(), levels, static_cast<uint8_t>(close));
    out.insert(out.end(), data + to, data + size);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

size_t mutateJson(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    if (LLVMFuzzerMutate == nullptr || seed % 8 == 0) {
        const size_t nested = nestJsonValue(data, size, maxSize, seed / 8);
        if (nested != size || LLVMFuzzerMutate == nullptr) return nested;
    }
    return LLVMFuzzerMutate(data, size, maxSize);
}

}  // namespace kestrovane::fuzzing
