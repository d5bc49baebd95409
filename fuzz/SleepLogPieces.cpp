// The power-management log read as a program prints it, in pieces cut anywhere: the first bytes of the input
// choose where the pieces end, the rest is the log. The nights must be those of the whole log read at once, the
// pieces handed on must be valid UTF-8, and the journal reader must give the events of its whole input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Measurement/Shell.h"
#include "Core/Sleep/SleepLog.h"
#include "Core/Support/Text.h"
#include "Platform/Linux/LinuxPowerLog.h"
#include "tests/helpers/FakePlatform.h"

namespace {

using namespace kestrovane;

// Hands the log on in the pieces chosen.
class PiecesTools : public testing::FakeTools {
public:
    std::vector<std::string_view> pieces;
    ToolRun::Outcome stream(const std::string&, const std::vector<std::string>&, ToolRun::Capture,
                            std::optional<double>, const ToolRun::Sink& sink) override {
        ToolRun::Outcome o;
        o.started = true;
        for (auto p : pieces) sink(p);
        return o;
    }
};

class PiecesPlatform : public testing::FakePlatform {
public:
    PiecesTools piecesTools;
    Tools& tools() override { return piecesTools; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // Four bytes of piece lengths (1 to 256 each, used in turn), then the log.
    const uint8_t lengths[4] = {data[0], data[1], data[2], data[3]};
    const std::string_view text(reinterpret_cast<const char*>(data) + 4, size - 4);
    std::vector<std::string_view> pieces;
    for (size_t at = 0, i = 0; at < text.size(); ++i) {
        const size_t n = static_cast<size_t>(lengths[i % 4]) + 1;
        pieces.push_back(text.substr(at, n));
        at += n;
    }

    PiecesPlatform platform;
    platform.piecesTools.pieces = pieces;
    SleepLog::Parser parser;
    SleepLog::Lines lines(parser);
    std::string decoded;
    Shell::stream("/usr/bin/pmset", {}, false, 30, platform, [&](std::string_view piece) {
        if (piece.empty() || !isValidUTF8(piece)) std::abort();
        decoded += piece;
        lines.add(piece);
    });
    lines.finish();
    if (decoded != decodeUTF8Lossy(text)) std::abort();
    if (std::move(parser).finish() != SleepLog::nights(text, 0.0)) std::abort();

    linuxpower::JournalReader reader;
    for (auto p : pieces) reader.add(p);
    if (reader.finish() != linuxpower::journalEvents(text)) std::abort();
    return 0;
}
