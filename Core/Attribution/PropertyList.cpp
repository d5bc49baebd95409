#include "Core/Attribution/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "Core/Support/Text.h"

namespace kestrovane {

std::optional<std::map<std::string, std::string>> propertyListTexts(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > propertyListSizeCap) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    const std::unique_ptr<void, void (*)(plist_t)> owned(root, [](plist_t p) {
        if (p) plist_free(p);
    });
    if (!root || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;

    std::map<std::string, std::string> texts;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    if (!it) return texts;
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root, it, &key, &value);
        if (!value) {
            free(key);
            break;
        }
        if (key && plist_get_node_type(value) == PLIST_STRING) {
            uint64_t length = 0;
            if (const char* text = plist_get_string_ptr(value, &length))
                texts.emplace(decodeUTF8Lossy(key), decodeUTF8Lossy(std::string_view(text, length)));
        }
        free(key);
    }
    free(it);
    return texts;
}

std::optional<std::map<std::string, std::string>> readPropertyListTexts(const std::filesystem::path& file,
                                                                        size_t maxBytes) {
    // Only regular files: a FIFO or device in place of a property list would block or never end.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const size_t cap = std::min(maxBytes, propertyListSizeCap);
    std::string bytes(cap + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const auto got = static_cast<size_t>(in.gcount());
    if (got > cap) return std::nullopt;
    bytes.resize(got);
    return propertyListTexts(bytes);
}

}  // namespace kestrovane
