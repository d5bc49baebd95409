/*
 * Makes, reads and writes 16-byte identifiers. Random ones are filled by libsodium, opened on
 * demand, and then have their version and variant bits set. Reading and writing walk the bytes in
 * the same order with hyphens at the same four places, and the hash folds the bytes in that order
 * too.
 */
#include "Core/Storage/UUID.h"

#include <stdexcept>

#include "Core/Storage/OnDemandLibraries.h"
#include "Core/Support/Hashing.h"

namespace kestrovane {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

UUID UUID::random() {
    const SodiumFunctions* sodium = sodiumFunctions();
    if (!sodium) throw std::runtime_error(missingSignatureLibrary());
    UUID u;
    sodium->randombytes_buf(u.bytes.data(), u.bytes.size());
    // Only the top four bits change, so 0xAB becomes 0x4B; below, the top two bits change and 0xFF
    // becomes 0xBF.
    u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
    u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // the standard variant
    return u;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    UUID u;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hexValue(text[i]);
        // The hyphens leave groups of even length, so the last pair starts at 34 and i + 1 stays
        // inside the text; the 16 pairs fill the bytes exactly.
        const int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes[byte++] = static_cast<uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return u;
}

std::string UUID::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The text is 8, 13, 18 and 23 characters long at these bytes, the places where parse
        // expects hyphens.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace kestrovane

size_t std::hash<kestrovane::UUID>::operator()(const kestrovane::UUID& u) const noexcept {
    size_t seed = 0;
    for (uint8_t b : u.bytes) kestrovane::hashCombine(seed, b);
    return seed;
}
