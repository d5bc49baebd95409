#pragma once
// Unpacking an update archive (zip) with libzip. Every entry is checked before anything is written: no absolute
// paths, no "..", nothing beneath a symbolic link, and every link must resolve inside the target folder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovane {

struct ZipUnpacker {
    // Bounds that keep a hostile archive (a "zip bomb") from filling the disk.
    static constexpr size_t entryLimit = 200'000;
    static constexpr uint64_t unpackedSizeLimit = 8ULL * 1024 * 1024 * 1024;

    // Unpacks `archive` into the existing, empty `folder`. Absent on success; otherwise what went wrong, as a
    // sentence fragment for the user.
    static std::optional<std::string> unpack(std::string_view archive, const std::string& folder);
};

}  // namespace kestrovane
