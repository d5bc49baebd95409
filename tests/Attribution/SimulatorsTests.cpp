#include <gtest/gtest.h>

#include <filesystem>

#include "Core/Attribution/Simulators.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace simulatorsTests {

using namespace kestrovane;
using kestrovane::testing::FakePlatform;
using kestrovane::testing::TempDir;

namespace {

constexpr const char* udidA = "5A1B2C3D-1111-4222-8333-444455556666";
constexpr const char* udidB = "0F0E0D0C-AAAA-4BBB-8CCC-DDDDEEEEFFFF";

std::string devicePlist(const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + body + "</dict></plist>";
}

}  // namespace

TEST(Simulators, UDIDFromLaunchdSimArguments) {
    const std::string path = std::string("/Users/me/Library/Developer/CoreSimulator/Devices/") + udidA + "/data/var/run/launchd_bootstrap.plist";
    using Args = std::vector<std::string>;
    EXPECT_EQ(Simulators::udidIn(Args{"launchd_sim", path}), udidA);
    // Only a later argument holds the device path: it decides; the first match wins.
    EXPECT_EQ(Simulators::udidIn(Args{"launchd_sim", "-x", "/Devices/short/", path,
                                      std::string("/Devices/") + udidB + "/"}),
              udidA);
    // The program name is searched too.
    EXPECT_EQ(Simulators::udidIn(Args{std::string("/Devices/") + udidB + "/launchd_sim"}), udidB);
    // Lower-case hex does not match, nor a UDID without the closing "/".
    std::string lower = path;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(Simulators::udidIn(Args{"launchd_sim", lower}), std::nullopt);
    EXPECT_EQ(Simulators::udidIn(Args{std::string("/Devices/") + udidA}), std::nullopt);
    // A second "/Devices/" after a false start still matches.
    EXPECT_EQ(Simulators::udidIn(Args{std::string("/Devices/x/Devices/") + udidA + "/"}), udidA);
    EXPECT_EQ(Simulators::udidIn(Args{}), std::nullopt);

    FakePlatform platform;
    Simulators sims("/nonexistent", platform);
    platform.processesFake.argumentLists[42] = {"launchd_sim", path};
    platform.processesFake.argumentLists[43] = {};
    EXPECT_EQ(sims.udidFromLaunchdSim(42), udidA);
    EXPECT_EQ(sims.udidFromLaunchdSim(43), std::nullopt);
    EXPECT_EQ(sims.udidFromLaunchdSim(44), std::nullopt);
}

TEST(Simulators, RuntimeNames) {
    const std::vector<std::pair<std::string, std::string>> table{
        {"com.apple.CoreSimulator.SimRuntime.iOS-18-2", "iOS 18.2"},
        {"com.apple.CoreSimulator.SimRuntime.watchOS-11-0", "watchOS 11.0"},
        {"com.apple.CoreSimulator.SimRuntime.xrOS-2-1-1", "xrOS 2.1.1"},
        {"visionOS", "visionOS"},
        {"", ""},
        {"com.apple.x.iOS-", "iOS-"},
        {"a.b.tvOS--18--0", "tvOS 18.0"},
    };
    for (const auto& [identifier, name] : table) EXPECT_EQ(Simulators::runtimeName(identifier), name) << identifier;
}

TEST(Simulators, DeviceRecordsFromXMLAndBinaryPlistsReadOnce) {
    TempDir dir;
    FakePlatform platform;
    Simulators sims(dir.path(), platform);
    dir.write(std::string(udidA) + "/device.plist",
              devicePlist("<key>name</key><string>iPhone 16 Pro</string>"
                          "<key>runtime</key><string>com.apple.CoreSimulator.SimRuntime.iOS-18-2</string>"));
    const std::string binaryUDID = "5A1B2C3D-0000-4000-8000-00000000BEEF";
    std::filesystem::create_directories(dir.path() / binaryUDID);
    std::filesystem::copy_file(kestrovane::testing::fixturesDir() / "attribution/device-binary.plist",
                               dir.path() / binaryUDID / "device.plist");

    EXPECT_EQ(sims.device(udidA), (SimulatorDevice{udidA, "iPhone 16 Pro", "iOS 18.2"}));
    EXPECT_EQ(sims.device(binaryUDID), (SimulatorDevice{binaryUDID, "Apple Watch Series 10 (46mm)", "watchOS 11.0"}));
    EXPECT_EQ(sims.filesRead(), 2);
    std::filesystem::remove_all(dir.path() / udidA);
    EXPECT_EQ(sims.device(udidA).name, "iPhone 16 Pro");
    EXPECT_EQ(sims.filesRead(), 2);
}

TEST(Simulators, MissingOrOddPlistsGiveTheDefaultRecord) {
    TempDir dir;
    FakePlatform platform;
    Simulators sims(dir.path(), platform);
    EXPECT_EQ(sims.device(udidA), (SimulatorDevice{udidA, "Simulator 5A1B2C3D", ""}));
    // Created later: the cached default stays.
    dir.write(std::string(udidA) + "/device.plist", devicePlist("<key>name</key><string>iPad</string>"));
    EXPECT_EQ(sims.device(udidA).name, "Simulator 5A1B2C3D");

    dir.write(std::string(udidB) + "/device.plist",
              devicePlist("<key>name</key><string>Vision Pro</string><key>runtime</key><integer>2</integer>"));
    EXPECT_EQ(sims.device(udidB), (SimulatorDevice{udidB, "Vision Pro", ""}));

    const std::string arrayUDID = "11111111-2222-3333-4444-555555555555";
    dir.write(arrayUDID + "/device.plist", R"(<plist version="1.0"><array><string>x</string></array></plist>)");
    EXPECT_EQ(sims.device(arrayUDID).name, "Simulator 11111111");
}

TEST(Simulators, TextsThatAreNoUDIDNeverTouchTheDisk) {
    TempDir dir;
    // A device.plist that a traversing text would reach.
    dir.write("x/device.plist", devicePlist("<key>name</key><string>Escaped</string>"));
    FakePlatform platform;
    Simulators sims(dir.path() / "Devices", platform);
    for (const std::string text : {"../x", "", "5a1b2c3d-1111-4222-8333-444455556666",
                                   "5A1B2C3D-1111-4222-8333-44445555666/", "../../../../../../etc/passwd"}) {
        const auto device = sims.device(text);
        EXPECT_EQ(device.udid, text);
        EXPECT_EQ(device.runtime, "");
        EXPECT_NE(device.name, "Escaped");
    }
    EXPECT_EQ(sims.device("../x").name, "Simulator ../x");
    EXPECT_EQ(sims.filesRead(), 0);
}

}  // namespace simulatorsTests
