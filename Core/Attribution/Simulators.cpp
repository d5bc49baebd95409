/*
 * Finds which simulator device a process serves and what that device is called. The UDID is cut
 * out of the process's arguments, and device() turns it into a record by reading the device's
 * property list under the root folder. isUDID() guards both steps: it picks the right match in the
 * arguments and decides which texts may become part of a disk path. Records are cached under the
 * mutex, which also covers the read counter.
 */
#include "Core/Attribution/Simulators.h"

#include "Core/Attribution/Origin.h"
#include "Core/Storage/PropertyList.h"
#include "Core/Measurement/DarwinProc.h"
#include "Core/Support/Text.h"
#include "Platform/Platform.h"

namespace kestrovane {

namespace {

// Device property lists are a few hundred bytes; anything far larger is not one.
constexpr size_t devicePlistCap = 256 * 1024;

bool isUDIDCharacter(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-'; }

}  // namespace

Simulators::Simulators(std::filesystem::path root, Platform& platform) : root_(std::move(root)), platform_(platform) {}

std::filesystem::path Simulators::devicesFolder(Platform& platform) {
    return std::filesystem::path(Origin::home(platform)) / "Library/Developer/CoreSimulator/Devices";
}

// Dash positions are not checked. What matters for device() is that the accepted characters
// include neither '/' nor '.', so an accepted text is a single folder name. Lower-case digits are
// refused.
bool Simulators::isUDID(std::string_view text) {
    if (text.size() != 36) return false;
    for (const char c : text)
        if (!isUDIDCharacter(c)) return false;
    return true;
}

std::optional<std::string> Simulators::udidIn(const std::vector<std::string>& arguments) {
    static constexpr std::string_view marker = "/Devices/";
    for (const auto& argument : arguments) {
        // The pattern "/Devices/([0-9A-F-]{36})/": every occurrence of the marker is a candidate start.
        for (size_t at = argument.find(marker); at != std::string::npos; at = argument.find(marker, at + 1)) {
            const size_t start = at + marker.size();
            // 37 is the 36 characters plus the closing slash read below. Later markers lie even
            // nearer the end, so the search in this argument can stop.
            if (argument.size() < start + 37) break;
            const std::string_view candidate(argument.data() + start, 36);
            if (isUDID(candidate) && argument[start + 36] == '/') return std::string(candidate);
        }
    }
    return std::nullopt;
}

std::optional<std::string> Simulators::udidFromLaunchdSim(int32_t pid) {
    const auto args = DarwinProc::arguments(pid, platform_);
    if (!args || args->empty()) return std::nullopt;
    return udidIn(*args);
}

std::string Simulators::runtimeName(std::string_view identifier) {
    const auto dotted = splitNonEmpty(identifier, '.');
    const std::string_view last = dotted.empty() ? identifier : dotted.back();
    const auto pieces = splitNonEmpty(last, '-');
    // Returns the whole last part, not the first piece, so a text that does not split in two keeps
    // its dashes.
    if (pieces.size() < 2) return std::string(last);
    std::string name(pieces[0]);
    name += ' ';
    // The first number follows the space directly and later ones get a dot: "watchOS", "11", "0"
    // become "watchOS 11.0".
    for (size_t i = 1; i < pieces.size(); ++i) {
        if (i > 1) name += '.';
        name += pieces[i];
    }
    return name;
}

SimulatorDevice Simulators::device(const std::string& udid) {
    std::lock_guard guard(lock_);
    if (const auto it = cache_.find(udid); it != cache_.end()) return it->second;

    // These defaults survive field by field: a property list with a runtime but no name keeps the
    // "Simulator ..." name.
    SimulatorDevice device{udid, "Simulator " + decodeUTF8Lossy(std::string_view(udid).substr(0, 8)), ""};
    // The UDID names a folder: any other text (such as "../x") must not reach the disk.
    if (!isUDID(udid)) return device;

    // Counted before the read, so a missing or oversized file counts too.
    ++filesRead_;
    if (const auto texts = readPropertyListTexts(root_ / udid / "device.plist", {"name", "runtime"}, devicePlistCap)) {
        if (const auto it = texts->find("name"); it != texts->end()) device.name = it->second;
        if (const auto it = texts->find("runtime"); it != texts->end()) device.runtime = runtimeName(it->second);
    }
    // A failed read is cached as well and not tried again. Texts that are not UDIDs returned
    // earlier, so they do not fill the map.
    cache_.emplace(udid, device);
    return device;
}

int Simulators::filesRead() {
    std::lock_guard guard(lock_);
    return filesRead_;
}

}  // namespace kestrovane
