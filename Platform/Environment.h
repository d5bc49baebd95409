#pragma once
// The process's environment and the user's setting: variables, home folder, OS version text.
#include <optional>
#include <string>

namespace kestrovane {

class Environment {
public:
    virtual ~Environment() = default;
    // An environment variable, absent when unset.
    virtual std::optional<std::string> variable(const std::string& name) = 0;
    // The user's home folder (HOME, else the password database), absent when neither knows it.
    virtual std::optional<std::string> homeDirectory() = 0;
    // The operating system's name and version for people, such as "Debian GNU/Linux 12 (bookworm)".
    virtual std::optional<std::string> osVersion() { return std::nullopt; }
    // Where applications keep their data for this user (the folder that holds "Kestrovane").
    virtual std::optional<std::string> applicationDataDirectory() { return std::nullopt; }
};

}  // namespace kestrovane
