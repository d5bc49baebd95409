/*
 * Reads values from the machine's controller by four-character key and builds the fan speeds from
 * them. SMC::read() first asks for a key's size and then for its bytes; allKeys() gets the key
 * count through read() and walks the indexes. FanReader reads the fan count once when built and
 * queries each fan on every speeds() call. Failed reads give absent or shorter results, not
 * errors.
 */
#include "Core/Measurement/SMC.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Core/Support/Text.h"

namespace kestrovane {

// The first character ends up in the highest byte: "FNum" becomes 0x464E756D.
uint32_t SMC::code(std::string_view key) {
    uint32_t number = 0;
    for (unsigned char byte : key) number = number * 256u + byte;  // keeps the low 32 bits
    return number;
}

SMC::SMC(Platform& platform) : connection_(platform.machine().openController()) {}

// Takes no lock itself; read() and allKeys() hold lock_ around it.
std::optional<SMC::KeyData> SMC::call(const KeyData& request) {
    if (!connection_) return std::nullopt;
    return connection_->call(request);
}

std::optional<std::vector<uint8_t>> SMC::read(std::string_view key) {
    std::lock_guard guard(lock_);
    if (!connection_) return std::nullopt;
    KeyData info{};
    info.key = code(key);
    info.command = KeyData::readKeyInfo;
    const auto infoReply = call(info);
    if (!infoReply || infoReply->result != 0) return std::nullopt;
    const uint32_t size = infoReply->dataSize;

    KeyData value{};
    value.key = code(key);
    value.dataSize = size;
    value.command = KeyData::readBytes;
    const auto reply = call(value);
    if (!reply || reply->result != 0) return std::nullopt;
    // The reported size may exceed the reply's fixed buffer, so the copy is capped at the buffer's
    // length.
    const size_t n = std::min<size_t>(size, sizeof reply->bytes);
    return std::vector<uint8_t>(reply->bytes, reply->bytes + n);
}

std::vector<std::string> SMC::allKeys() {
    std::vector<std::string> keys;
    // Must finish before the guard below, because read() takes lock_ itself.
    const auto count = read("#KEY");
    if (!count || count->size() != 4) return keys;
    // Highest byte first: 0, 0, 1, 2 gives 258.
    const uint32_t total = (uint32_t((*count)[0]) << 24) | (uint32_t((*count)[1]) << 16) |
                           (uint32_t((*count)[2]) << 8) | uint32_t((*count)[3]);
    std::lock_guard guard(lock_);
    if (total == 0) return keys;
    // Bounds the walk however large the reported count is.
    const uint32_t walk = std::min(total, maxKeys);
    for (uint32_t i = 0; i < walk; ++i) {
        KeyData request{};
        request.command = KeyData::readIndex;
        request.index = i;
        const auto reply = call(request);
        if (!reply || reply->result != 0) continue;
        std::string name(4, '\0');
        bool ascii = true;
        for (int b = 0; b < 4; ++b) {
            // Undoes code(), taking the highest byte as the first character.
            const auto c = static_cast<unsigned char>((reply->key >> (24 - 8 * b)) & 0xFF);
            if (c >= 0x80) ascii = false;
            name[static_cast<size_t>(b)] = static_cast<char>(c);
        }
        if (ascii) keys.push_back(std::move(name));
    }
    return keys;
}

// MARK: - Fans

FanReader::FanReader(std::shared_ptr<SMC> smc) : smc_(std::move(smc)) {
    if (!smc_) return;
    // If the read fails, count_ keeps its initial value.
    if (auto n = smc_->read("FNum"); n && !n->empty()) count_ = (*n)[0];
}

FanReader::FanReader(Platform& platform) : FanReader(std::make_shared<SMC>(platform)) {}

std::vector<double> FanReader::speeds() {
    std::vector<double> out;
    if (!smc_) return out;
    for (int64_t i = 0; i < count_; ++i) {
        const auto bytes = smc_->read("F" + std::to_string(i) + "Ac");
        // A skipped fan leaves no gap, so a position in the result need not be the fan's number.
        if (!bytes || bytes->size() != 4) continue;
        // A little-endian IEEE single: assemble the bits explicitly so the host's byte order does not matter.
        const uint32_t bits = uint32_t((*bytes)[0]) | (uint32_t((*bytes)[1]) << 8) | (uint32_t((*bytes)[2]) << 16) |
                              (uint32_t((*bytes)[3]) << 24);
        // Bytes 00 00 FA 44 form 0x44FA0000, which is 2000.0.
        float f = 0;
        std::memcpy(&f, &bits, 4);
        const double speed = f;
        if (std::isfinite(speed) && speed >= 0 && speed < 20'000) out.push_back(speed);
    }
    return out;
}

}  // namespace kestrovane
