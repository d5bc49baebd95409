#pragma once
// The process's environment and the user's setting: variables, home folder, OS version text.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrovane {

class Environment {
public:
    virtual ~Environment() = default;
    // An environment variable, absent when unset.
    virtual std::optional<std::string> variable(const std::string& name) = 0;
    // The user's home folder (HOME, else the password database), absent when neither knows it.
    virtual std::optional<std::string> homeDirectory() = 0;
    // The user's login name (the account the program runs as), absent when the system does not know it.
    virtual std::optional<std::string> loginName() { return std::nullopt; }
    // The operating system's name and version for people, such as "Debian GNU/Linux 12 (bookworm)".
    virtual std::optional<std::string> osVersion() { return std::nullopt; }
    // Where applications keep their data for this user (the folder that holds "Kestrovane").
    virtual std::optional<std::string> applicationDataDirectory() { return std::nullopt; }
    // A folder for this user's temporary files that other users cannot enter or write into.
    virtual std::optional<std::string> userTemporaryDirectory() { return std::nullopt; }
    // The running version of the operating system the application is built for (major, minor, patch), for
    // comparing with a release's minimum; absent where that system is not the one running.
    virtual std::optional<std::array<int64_t, 3>> applicationSystemVersion() { return std::nullopt; }
    // The running application's own bundle, absent when the program does not run from one.
    virtual std::optional<std::string> mainBundlePath() { return std::nullopt; }
    // The folders that hold the property lists of the jobs the OS's service manager starts, in the order they
    // are searched; a leading "~" stands for the home folder. None where the OS keeps no such job files (Linux:
    // its service units are no property lists). On macOS: "~/Library/LaunchAgents", "/Library/LaunchAgents",
    // "/Library/LaunchDaemons", "/System/Library/LaunchAgents", "/System/Library/LaunchDaemons".
    virtual std::vector<std::string> launchJobFolders() { return {}; }
};

}  // namespace kestrovane
