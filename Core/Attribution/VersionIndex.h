#pragma once
// Version labels: of application bundles (from their Info.plist, kept for two minutes), of install paths
// (a version-looking folder such as ".../node/v20.11.1/bin"), and of the operating system.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Core/Support/Date.h"

namespace kestrovane {

class Platform;

class VersionIndex {
public:
    VersionIndex() = default;

    // How long a bundle's answer (a missing version too) is kept.
    static constexpr double keepSeconds = 120;

    // The version label of the bundle at `bundlePath` ("2.4.1 (2041)"), or nothing.
    std::optional<std::string> app(const std::string& bundlePath, Date now);

    // Short version and build joined: "1.2 (345)", or one of them when the other is missing or equal.
    static std::optional<std::string> label(std::optional<std::string_view> shortVersion,
                                            std::optional<std::string_view> build);
    // Whether the text looks like a version number: "1.2", "v20.11.1", "1.2beta"; not "1", "1..2", "V1.2".
    static bool isVersion(std::string_view text);
    // The innermost version-looking folder of a path, else its file name when that looks like a version.
    static std::optional<std::string> fromPath(std::string_view path);

    // The operating system's version line of a given platform, read now; empty when the platform does not say.
    // Nothing keeps it for the process: a caller holds it with what it read (a report carries its own).
    static std::string os(Platform& platform);
    // The form a platform that reports numbers gives: "15.1 (24B83)", "15.0" without patch and build.
    static std::string osLabel(int major, int minor, int patch, std::optional<std::string_view> build);

private:
    struct Checked {
        std::optional<std::string> version;
        Date checked;
    };
    std::unordered_map<std::string, Checked> apps_;
    // Held while a bundle's Info.plist is read, so one bundle is read once however many ask.
    std::mutex lock_;
};

}  // namespace kestrovane
