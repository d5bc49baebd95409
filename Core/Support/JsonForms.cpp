#include "Core/Support/JsonForms.h"

#include <cmath>

namespace kestrovane::json {

namespace {
template <class J>
bool anyNonFinite(const J& v) {
    if (v.is_number_float()) return !std::isfinite(v.template get<double>());
    if (v.is_structured()) {
        for (const auto& e : v) {
            if (anyNonFinite(e)) return true;
        }
    }
    return false;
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

std::optional<Stored> parseStored(std::string_view text) {
    auto v = Stored::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

std::optional<Answer> parseAnswer(std::string_view text) {
    auto v = Answer::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

}  // namespace kestrovane::json
