#pragma once
// One reader of launch property lists, shared by the badges and the process inspector.
#include <optional>
#include <string>
#include <string_view>

namespace kestrovane {

// What a launch property list says about its job. Both the badges and the process inspector read these files
// through this one reader, so a file names the same program for both.
struct LaunchJobFile {
    std::optional<std::string> label;          // "Label"
    // "Program", else the first of "ProgramArguments" when that is a non-empty list of texts only (a list
    // holding anything else is no argument vector, so such a file names no program).
    std::optional<std::string> program;
    std::optional<std::string> bundleProgram;  // "BundleProgram", a path inside the bundle of a bundle's agent
    bool startsOnItsOwn = false;               // not "Disabled", and "RunAtLoad" or "KeepAlive" says so

    // Nothing when the bytes are not a property list whose top level is a dictionary.
    static std::optional<LaunchJobFile> parse(std::string_view bytes);
    // The same for a file: nothing when it is missing, not a regular file, unreadable or too large.
    static std::optional<LaunchJobFile> read(const std::string& file);
    // A launch property list's bytes, read with the size cap and regular-file check attribution uses.
    static std::optional<std::string> readBytes(const std::string& file);

    bool operator==(const LaunchJobFile&) const = default;
};

}  // namespace kestrovane
