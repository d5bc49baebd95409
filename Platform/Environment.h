#pragma once
// The process's environment and the user's setting: variables, home folder, OS version text.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane {

// The words texts use for the machine and its operating system. Stored keys and JSON keys never take them.
struct MachineWords {
    // Which operating system the words are for, so tables of its own processes can be chosen by it.
    enum class System { macOS, Linux };
    System system = System::macOS;
    // The machine as it reads mid-sentence: "your Mac", "this computer".
    std::string machine = "Mac";
    // The operating system's name: "macOS", "Linux".
    std::string systemName = "macOS";
    // The processor as it reads mid-sentence: "Apple silicon", "the processor".
    std::string processor = "Apple silicon";
    // Whom a fault in the system is reported to: "Apple", "your distribution".
    std::string maker = "Apple";
    // The system's version text already names the system (Linux's PRETTY_NAME), so it is shown alone.
    bool versionNamesSystem = false;
    // What starts the system's services, as it reads mid-sentence: "launchd", "the service manager".
    std::string serviceManager = "launchd";
    // Where the system keeps crash reports, as it reads after "Check ": "Console.app", "the system journal".
    std::string crashReports = "Console.app";
    // The program that shows each process's CPU: "Activity Monitor", "top".
    std::string processViewer = "Activity Monitor";
    // Where the system records its sleeps and wakes: "macOS's power log", "the system journal".
    std::string sleepRecord = "macOS's power log";

    static MachineWords macOS() { return {}; }
    static MachineWords forLinux() {
        MachineWords w;
        w.system = System::Linux;
        w.machine = "computer";
        w.systemName = "Linux";
        w.processor = "the processor";
        w.maker = "your distribution";
        w.versionNamesSystem = true;
        w.serviceManager = "the service manager";
        w.crashReports = "the system journal (journalctl)";
        w.processViewer = "top";
        w.sleepRecord = "the system journal";
        return w;
    }

    // The machine where a sentence names it alone: "Mac" reads as a name, "the computer" needs its article.
    std::string machineNamed() const { return system == System::macOS ? machine : "the " + machine; }
    // The machine at the start of a sentence or a heading: "Mac", "Computer".
    std::string machineAtStart() const { return capitalised(machine); }
    std::string processorAtStart() const { return capitalised(processor); }
    // The system with its version: "macOS 15.1", "Debian GNU/Linux 12 (bookworm)"; the name alone without one.
    std::string systemWithVersion(std::string_view version) const {
        if (version.empty()) return systemName;
        if (versionNamesSystem) return std::string(version);
        return systemName + " " + std::string(version);
    }
    // A text written for a Mac in these words: the whole words "Mac" and "macOS" become the machine and the
    // system ("The Mac's power chip" reads "The computer's power chip" on Linux); unchanged for macOS's words.
    std::string said(std::string_view text) const {
        std::string out;
        out.reserve(text.size());
        const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        for (size_t at = 0; at < text.size();) {
            const bool wordStart = at == 0 || !letter(text[at - 1]);
            const auto wordIs = [&](std::string_view word) {
                return wordStart && text.substr(at).starts_with(word) &&
                       (at + word.size() == text.size() || !letter(text[at + word.size()]));
            };
            if (wordIs("macOS")) {
                out += systemName;
                at += 5;
            } else if (wordIs("Mac")) {
                // A sentence's first word keeps its capital.
                size_t before = out.size();
                while (before > 0 && out[before - 1] == ' ') --before;
                out += before == 0 || out[before - 1] == '.' ? machineAtStart() : machine;
                at += 3;
            } else {
                out += text[at++];
            }
        }
        return out;
    }
    static std::string capitalised(std::string text) {
        if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
        return text;
    }
    bool operator==(const MachineWords&) const = default;
};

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
    // The words for this machine and its system. The default is the words of the system the texts were first
    // written for, macOS.
    virtual MachineWords machineWords() { return MachineWords::macOS(); }
};

}  // namespace kestrovane
