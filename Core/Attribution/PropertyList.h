#pragma once
// Reading the few property lists attribution needs (bundles' Info.plist, simulator devices' device.plist):
// XML or binary, never more than a fixed number of bytes.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovane {

// Larger files are not property lists we want: refusing them keeps a hostile or broken file from costing memory.
inline constexpr size_t propertyListSizeCap = 4 * 1024 * 1024;

// The text values of the top-level dictionary by key (values of other types are left out). Nothing when the
// bytes are not a property list or its top level is not a dictionary.
std::optional<std::map<std::string, std::string>> propertyListTexts(std::string_view bytes);

// The same for a file: nothing when it is missing, unreadable or larger than `maxBytes`.
std::optional<std::map<std::string, std::string>> readPropertyListTexts(const std::filesystem::path& file,
                                                                        size_t maxBytes = propertyListSizeCap);

}  // namespace kestrovane
