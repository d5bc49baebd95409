#include "Core/Support/JsonForms.h"

#include <cmath>
#include <vector>

namespace kestrovane::json {

namespace {
// With a list of values still to visit rather than recursion, so no depth of nesting can exhaust the stack.
template <class J>
bool anyNonFinite(const J& root) {
    std::vector<const J*> pending{&root};
    while (!pending.empty()) {
        const J& v = *pending.back();
        pending.pop_back();
        if (v.is_number_float()) {
            if (!std::isfinite(v.template get<double>())) return true;
        } else if (v.is_structured()) {
            for (const auto& e : v) pending.push_back(&e);
        }
    }
    return false;
}

// Whether the text may be handed to the general library: no NUL byte (which it takes for the end of the text, so
// "{...}\0anything" would read as the document before it), arrays and objects nested no deeper than `depthLimit`,
// and at most `valueLimit` values. A linear scan before parsing: a document nested without bound would otherwise
// be built, and later written or walked, recursively, and a dense one costs far more memory than its text.
bool fitForParsing(std::string_view text, size_t depthLimit, size_t valueLimit) {
    if (text.find('\0') != std::string_view::npos) return false;
    size_t depth = 0;
    // Openings and separators: the values less one, plus one for each empty array or object, so never less than
    // the values held but one, nor more than twice them.
    size_t values = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > depthLimit) return false;
            if (++values > valueLimit) return false;
        } else if (c == ',') {
            if (++values > valueLimit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// "/" occurs in JSON text only inside strings, so escaping every one of them is exact.
std::string escapeSlashes(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}
}  // namespace

bool hasNonFinite(const Stored& value) { return anyNonFinite(value); }
bool hasNonFinite(const Answer& value) { return anyNonFinite(value); }

std::optional<std::string> storedLine(const Stored& value) {
    if (anyNonFinite(value)) return std::nullopt;
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string answerText(const Answer& value) {
    // nlohmann writes NaN and infinity as null already.
    return escapeSlashes(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string mcpLine(const Answer& value) {
    return escapeSlashes(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<Stored> parseStored(std::string_view text, size_t maxValues) {
    if (!fitForParsing(text, maxNesting, maxValues)) return std::nullopt;
    auto v = Stored::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

std::optional<Answer> parseAnswer(std::string_view text, size_t maxValues) {
    if (!fitForParsing(text, maxNesting, maxValues)) return std::nullopt;
    auto v = Answer::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

}  // namespace kestrovane::json
