#pragma once
// Reading the few property lists attribution needs (bundles' Info.plist, simulator devices' device.plist):
// XML or binary, never more than a fixed number of bytes.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane {

// Larger files are not property lists we want: refusing them keeps a hostile or broken file from costing memory.
inline constexpr size_t propertyListSizeCap = 4 * 1024 * 1024;

// The text values of the given keys of the top-level dictionary (keys that are missing or hold another type are
// left out). Nothing when the bytes are not a property list or its top level is not a dictionary. Only the keys
// asked for are looked up: the dictionary's own keys are never walked, since the property-list library aborts
// on some malformed keys (a NUL inside one) when they are read out.
std::optional<std::map<std::string, std::string>> propertyListTexts(std::string_view bytes,
                                                                    const std::vector<std::string>& keys);

// The same for a file: nothing when it is missing, not a regular file, unreadable or larger than `maxBytes`.
std::optional<std::map<std::string, std::string>> readPropertyListTexts(const std::filesystem::path& file,
                                                                        const std::vector<std::string>& keys,
                                                                        size_t maxBytes = propertyListSizeCap);

// Text values and lists of texts of the top-level dictionary, looked up as above.
struct PropertyListValues {
    std::map<std::string, std::string> texts;
    // Keys whose value is an array holding texts only (an empty array included).
    std::map<std::string, std::vector<std::string>> textLists;
    bool operator==(const PropertyListValues&) const = default;
};
std::optional<PropertyListValues> propertyListValues(std::string_view bytes, const std::vector<std::string>& textKeys,
                                                     const std::vector<std::string>& listKeys);
std::optional<PropertyListValues> readPropertyListValues(const std::filesystem::path& file,
                                                         const std::vector<std::string>& textKeys,
                                                         const std::vector<std::string>& listKeys,
                                                         size_t maxBytes = propertyListSizeCap);

}  // namespace kestrovane
