#include "Core/Measurement/Shell.h"

#include <cmath>

#include "Core/Support/Text.h"

namespace kestrovane {

namespace {

bool isTrail(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// The bytes a character that starts with `lead` takes; 1 for a byte that starts none.
size_t sequenceLength(char lead) {
    const auto b = static_cast<uint8_t>(lead);
    return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
}

// How many bytes at the end of `bytes` begin a character that the next piece may finish. Every byte that is
// not a continuation byte starts a character of its own, and a character is at most four bytes, so only the
// last three bytes can belong to an unfinished one.
size_t unfinishedTail(std::string_view bytes) {
    for (size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
        const char c = bytes[bytes.size() - k];
        if (!isTrail(c)) return sequenceLength(c) > k ? k : 0;
    }
    return 0;
}

// Turns bytes that arrive in pieces cut anywhere into pieces of valid text cut between characters, replacing
// invalid sequences exactly as decoding the whole would: a piece is only ever cut where a character starts.
class PieceDecoder {
public:
    explicit PieceDecoder(const std::function<void(std::string_view)>& onText) : onText_(onText) {}

    void add(std::string_view bytes) {
        if (!held_.empty()) {
            // Finish the character the last piece began with the continuation bytes this one starts with.
            const size_t want = sequenceLength(held_.front());
            size_t take = 0;
            while (held_.size() + take < want && take < bytes.size() && isTrail(bytes[take])) ++take;
            held_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (bytes.empty() && held_.size() < want) return;  // still unfinished
            hand(held_);
            held_.clear();
        }
        const size_t tail = unfinishedTail(bytes);
        hand(bytes.substr(0, bytes.size() - tail));
        held_.assign(bytes.substr(bytes.size() - tail));
    }

    // The end of the bytes: a character left unfinished is invalid.
    void finish() {
        if (!held_.empty()) hand(held_);
        held_.clear();
    }

private:
    void hand(std::string_view piece) {
        if (piece.empty()) return;
        if (isValidUTF8(piece)) {
            onText_(piece);
        } else {
            onText_(decodeUTF8Lossy(piece));
        }
    }

    const std::function<void(std::string_view)>& onText_;
    std::string held_;
};

}  // namespace

std::string Shell::run(const std::string& path, const std::vector<std::string>& arguments, bool captureStderr,
                       double timeout, Platform& platform) {
    // A time-out that is not a number stops the program at once rather than never.
    const double limit = std::isnan(timeout) ? 0.0 : timeout;
    auto outcome = platform.tools().run(
        path, arguments, captureStderr ? ToolRun::Capture::standardError : ToolRun::Capture::standardOutput, limit);
    if (!outcome.started) return "";
    // Valid text is handed on as it is: a long log is not copied.
    if (isValidUTF8(outcome.output)) return std::move(outcome.output);
    return decodeUTF8Lossy(outcome.output);
}

bool Shell::stream(const std::string& path, const std::vector<std::string>& arguments, bool captureStderr,
                   double timeout, Platform& platform, const std::function<void(std::string_view text)>& onText) {
    const double limit = std::isnan(timeout) ? 0.0 : timeout;
    PieceDecoder decoder(onText);
    const auto outcome = platform.tools().stream(
        path, arguments, captureStderr ? ToolRun::Capture::standardError : ToolRun::Capture::standardOutput, limit,
        [&](std::string_view bytes) { decoder.add(bytes); });
    if (!outcome.started) return false;
    decoder.finish();
    return true;
}

Shell::Status Shell::status(const std::string& path, const std::vector<std::string>& arguments, Platform& platform) {
    const auto outcome = platform.tools().run(path, arguments, ToolRun::Capture::both, std::nullopt);
    if (!outcome.started) return Status{-1, outcome.error};
    return Status{outcome.status, std::string(trimWhitespace(decodeUTF8Lossy(outcome.output)))};
}

}  // namespace kestrovane
