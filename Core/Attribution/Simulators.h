#pragma once
// Simulator devices: the UDID a launchd_sim process serves, and the device record (name, runtime) read from
// the device's property list in the user's simulator folder.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Core/Attribution/Owner.h"

namespace kestrovane {

class Platform;

class Simulators {
public:
    // Devices under `root` (normally ~/Library/Developer/CoreSimulator/Devices); arguments through `platform`.
    Simulators(std::filesystem::path root, Platform& platform);
    // The simulator devices folder in the platform's home folder.
    static std::filesystem::path devicesFolder(Platform& platform);

    // The device UDID in a launchd_sim process's arguments, or nothing.
    std::optional<std::string> udidFromLaunchdSim(int32_t pid);
    // The device record of a UDID, read once and kept. Only a well-formed UDID is looked up on disk; any other
    // text gets the default record ("Simulator " and its first 8 characters, empty runtime).
    SimulatorDevice device(const std::string& udid);

    // The first "/Devices/<UDID>/" in the arguments, in order (the program name included).
    static std::optional<std::string> udidIn(const std::vector<std::string>& arguments);
    // Whether the text is 36 upper-case hexadecimal digits and dashes.
    static bool isUDID(std::string_view text);
    // "com.apple.CoreSimulator.SimRuntime.iOS-18-2" -> "iOS 18.2"; a text without dashes stays as it is.
    static std::string runtimeName(std::string_view identifier);

    // How many device property lists were read (tests).
    int filesRead();

private:
    std::filesystem::path root_;
    Platform& platform_;
    std::unordered_map<std::string, SimulatorDevice> cache_;
    int filesRead_ = 0;
    // Held for the whole look-up, file read included, so each device is read once.
    std::mutex lock_;
};

}  // namespace kestrovane
