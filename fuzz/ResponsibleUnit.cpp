// The systemd unit that names who is responsible for a process, from the text of its /proc/<pid>/cgroup, the app
// its path stands for and its name without a desktop file, and the name a desktop file gives (the same bytes read
// as one).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Core/Support/Text.h"
#include "Platform/Linux/LinuxResponsibility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto unit = kestrovane::responsibleUnit(text)) {
        if (const auto app = kestrovane::unitApp(unit->path)) {
            // A desktop file's name never leads out of its folder.
            const std::string_view file = app->desktopFile;
            if (file.find('/') != std::string_view::npos || file.starts_with('.')) __builtin_trap();
        }
    }
    if (const auto app = kestrovane::unitApp(text)) {
        const std::string_view file = app->desktopFile;
        if (file.find('/') != std::string_view::npos || file.starts_with('.')) __builtin_trap();
        if (kestrovane::nameOfId(app->id).empty()) __builtin_trap();
    }
    (void)kestrovane::nameOfId(std::string(text));
    (void)kestrovane::decodeUnitName(text);
    if (const auto name = kestrovane::desktopEntryName(text)) {
        if (name->empty() || !kestrovane::isValidUTF8(*name)) __builtin_trap();
        for (const char c : *name)
            if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();
    }
    return 0;
}
