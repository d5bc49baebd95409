#include "Core/Storage/LaunchJobFile.h"

#include <memory>

#include "Core/Storage/OnDemandLibraries.h"
#include "Core/Storage/PropertyList.h"
#include "Core/Support/Text.h"
#include "Platform/Files.h"

namespace kestrovane {

namespace {

// The property-list library, where it was found loaded.
const PlistFunctions& lib() { return *plistFunctions(); }


using PlistPtr = std::unique_ptr<void, void (*)(plist_t)>;

// A property list of any format; nothing beyond the size cap.
PlistPtr parsePlist(std::string_view bytes) {
    PlistPtr none(nullptr, [](plist_t) {});
    if (bytes.empty() || bytes.size() > propertyListSizeCap || !plistFunctions()) return none;
    plist_t root = nullptr;
    lib().from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) return none;
    return PlistPtr(root, [](plist_t p) { lib().free(p); });
}

// Values are looked up by key only: walking a dictionary's own keys can abort the library on malformed ones.
std::optional<bool> boolValue(plist_t dict, const char* key) {
    const plist_t value = lib().dict_get_item(dict, key);
    if (!value || lib().get_node_type(value) != PLIST_BOOLEAN) return std::nullopt;
    uint8_t b = 0;
    lib().get_bool_val(value, &b);
    return b != 0;
}

// A text value, made valid UTF-8 the way process paths are, so the two compare alike.
std::optional<std::string> textValue(plist_t node) {
    if (!node || lib().get_node_type(node) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* text = lib().get_string_ptr(node, &length);
    if (!text) return std::nullopt;
    return decodeUTF8Lossy(std::string_view(text, length));
}

// "Program", else the first of a non-empty "ProgramArguments" that holds texts only.
std::optional<std::string> programOf(plist_t dict) {
    if (auto p = textValue(lib().dict_get_item(dict, "Program"))) return p;
    const plist_t args = lib().dict_get_item(dict, "ProgramArguments");
    if (!args || lib().get_node_type(args) != PLIST_ARRAY) return std::nullopt;
    const uint32_t size = lib().array_get_size(args);
    if (size == 0) return std::nullopt;
    for (uint32_t i = 1; i < size; ++i) {
        const plist_t item = lib().array_get_item(args, i);
        if (!item || lib().get_node_type(item) != PLIST_STRING) return std::nullopt;
    }
    return textValue(lib().array_get_item(args, 0));
}

bool startsOnItsOwnDict(plist_t dict) {
    if (boolValue(dict, "Disabled") == true) return false;
    if (boolValue(dict, "RunAtLoad") == true) return true;
    const plist_t keepAlive = lib().dict_get_item(dict, "KeepAlive");
    if (!keepAlive) return false;
    if (lib().get_node_type(keepAlive) == PLIST_BOOLEAN) return *boolValue(dict, "KeepAlive");
    return true;  // a dictionary of conditions
}

}  // namespace

std::optional<std::string> LaunchJobFile::readBytes(const std::string& file) {
    return files::readRegularFile(file, propertyListSizeCap);
}

std::optional<LaunchJobFile> LaunchJobFile::parse(std::string_view bytes) {
    const PlistPtr root = parsePlist(bytes);
    if (!root || lib().get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
    LaunchJobFile job;
    job.label = textValue(lib().dict_get_item(root.get(), "Label"));
    job.program = programOf(root.get());
    job.bundleProgram = textValue(lib().dict_get_item(root.get(), "BundleProgram"));
    job.startsOnItsOwn = startsOnItsOwnDict(root.get());
    return job;
}

std::optional<LaunchJobFile> LaunchJobFile::read(const std::string& file) {
    const auto bytes = readBytes(file);
    if (!bytes) return std::nullopt;
    return parse(*bytes);
}

}  // namespace kestrovane
