#include "Core/Storage/PropertyList.h"

#include <algorithm>
#include <memory>

#include "Core/Storage/OnDemandLibraries.h"
#include "Core/Support/Text.h"
#include "Platform/Files.h"

namespace kestrovane {

namespace {

// The property-list library, where it was found loaded.
const PlistFunctions& lib() { return *plistFunctions(); }

std::optional<std::string> textOf(plist_t value) {
    if (!value || lib().get_node_type(value) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* text = lib().get_string_ptr(value, &length);
    if (!text) return std::nullopt;
    return decodeUTF8Lossy(std::string_view(text, length));
}

// The value at a key of the dictionary. A key with a NUL in it could never be matched by the library's C-string
// lookup.
plist_t itemAt(plist_t dict, const std::string& key) {
    if (key.find('\0') != std::string::npos) return nullptr;
    return lib().dict_get_item(dict, key.c_str());
}
}  // namespace

std::optional<PropertyListValues> propertyListValues(std::string_view bytes, const std::vector<std::string>& textKeys,
                                                     const std::vector<std::string>& listKeys) {
    // Without the library nothing can be read: as for a file that is not a property list.
    if (bytes.empty() || bytes.size() > propertyListSizeCap || !plistFunctions()) return std::nullopt;
    plist_t root = nullptr;
    lib().from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    const std::unique_ptr<void, void (*)(plist_t)> owned(root, [](plist_t p) {
        if (p) lib().free(p);
    });
    if (!root || lib().get_node_type(root) != PLIST_DICT) return std::nullopt;

    PropertyListValues values;
    for (const std::string& key : textKeys)
        if (auto text = textOf(itemAt(root, key))) values.texts.emplace(key, std::move(*text));
    for (const std::string& key : listKeys) {
        const plist_t array = itemAt(root, key);
        if (!array || lib().get_node_type(array) != PLIST_ARRAY) continue;
        const uint32_t size = lib().array_get_size(array);
        std::vector<std::string> list;
        bool allTexts = true;
        for (uint32_t i = 0; i < size && allTexts; ++i) {
            auto text = textOf(lib().array_get_item(array, i));
            if (text)
                list.push_back(std::move(*text));
            else
                allTexts = false;
        }
        if (allTexts) values.textLists.emplace(key, std::move(list));
    }
    return values;
}

std::optional<std::map<std::string, std::string>> propertyListTexts(std::string_view bytes,
                                                                    const std::vector<std::string>& keys) {
    auto values = propertyListValues(bytes, keys, {});
    if (!values) return std::nullopt;
    return std::move(values->texts);
}

std::optional<PropertyListValues> readPropertyListValues(const std::filesystem::path& file,
                                                         const std::vector<std::string>& textKeys,
                                                         const std::vector<std::string>& listKeys, size_t maxBytes) {
    // Opened without blocking and checked through the descriptor: a FIFO or device in place of a property
    // list is refused instead of hanging the reader.
    const auto bytes = files::readRegularFile(file.string(), std::min(maxBytes, propertyListSizeCap));
    if (!bytes) return std::nullopt;
    return propertyListValues(*bytes, textKeys, listKeys);
}

std::optional<std::map<std::string, std::string>> readPropertyListTexts(const std::filesystem::path& file,
                                                                        const std::vector<std::string>& keys,
                                                                        size_t maxBytes) {
    auto values = readPropertyListValues(file, keys, {}, maxBytes);
    if (!values) return std::nullopt;
    return std::move(values->texts);
}

}  // namespace kestrovane
