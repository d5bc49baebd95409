#include "Core/Attribution/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <memory>

#include "Core/Support/Text.h"
#include "Platform/Files.h"

namespace kestrovane {

std::optional<std::map<std::string, std::string>> propertyListTexts(std::string_view bytes,
                                                                    const std::vector<std::string>& keys) {
    if (bytes.empty() || bytes.size() > propertyListSizeCap) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    const std::unique_ptr<void, void (*)(plist_t)> owned(root, [](plist_t p) {
        if (p) plist_free(p);
    });
    if (!root || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;

    std::map<std::string, std::string> texts;
    for (const std::string& key : keys) {
        // A key with a NUL in it could never be matched by the library's C-string lookup.
        if (key.find('\0') != std::string::npos) continue;
        const plist_t value = plist_dict_get_item(root, key.c_str());
        if (!value || plist_get_node_type(value) != PLIST_STRING) continue;
        uint64_t length = 0;
        if (const char* text = plist_get_string_ptr(value, &length))
            texts.emplace(key, decodeUTF8Lossy(std::string_view(text, length)));
    }
    return texts;
}

std::optional<std::map<std::string, std::string>> readPropertyListTexts(const std::filesystem::path& file,
                                                                        const std::vector<std::string>& keys,
                                                                        size_t maxBytes) {
    // Opened without blocking and checked through the descriptor: a FIFO or device in place of a property
    // list is refused instead of hanging the reader.
    const auto bytes = files::readRegularFile(file.string(), std::min(maxBytes, propertyListSizeCap));
    if (!bytes) return std::nullopt;
    return propertyListTexts(*bytes, keys);
}

}  // namespace kestrovane
