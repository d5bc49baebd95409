/*
 * Gathers one scripted source for each platform area into an object that can be passed wherever a
 * Platform is expected. A test writes to the fake members, and the code under test reads those
 * same objects through the virtual accessors, so a change made halfway through a test shows in the
 * next answer. Time stands still until the test sets it or something sleeps, so code that waits
 * finishes at once.
 */
#pragma once
// A platform whose every answer the test sets. Areas left alone answer "absent", like an OS without them.
#include <map>
#include <string>

#include "Platform/Platform.h"
#include "tests/helpers/FakeMachine.h"
#include "tests/helpers/FakeNetwork.h"
#include "tests/helpers/FakeProcesses.h"
#include "tests/helpers/FakeSensors.h"
#include "tests/helpers/FakeTools.h"

namespace kestrovane::testing {

// Wall time and uptime are separate fields, so a test can move one without the other, as when the
// user changes the date. From the starting values, sleep(2.5) gives an uptime of 1002.5 and moves
// the date by the same 2.5 seconds; the boot time stays as set.
class FakeClock : public Clock {
public:
    Date nowValue{1'800'000'000.0};
    double uptimeValue = 1000.0;
    std::optional<Date> bootTimeValue;
    // Sleeping advances both clocks instead of blocking.
    Date now() override { return nowValue; }
    double uptime() override { return uptimeValue; }
    std::optional<Date> bootTime() override { return bootTimeValue; }
    void sleep(double seconds) override {
        // A zero, negative or NaN duration fails this check and leaves both clocks alone, so
        // sleeping cannot turn time back.
        if (seconds > 0) {
            uptimeValue += seconds;
            nowValue = nowValue.adding(seconds);
        }
    }
};

class FakeEnvironment : public Environment {
public:
    std::map<std::string, std::string> variables;
    // The home folder and login name start out set, unlike the optional values below them; reset
    // them to test a user without either.
    std::optional<std::string> home = std::string("/Users/tester");
    std::optional<std::string> login = std::string("tester");
    std::optional<std::string> os;
    std::optional<std::string> appData;
    std::optional<std::string> userTemp;
    std::optional<std::array<int64_t, 3>> systemVersion;
    std::optional<std::string> mainBundle;
    std::vector<std::string> jobFolders;
    // The macOS words unless a test sets MachineWords::forLinux().
    MachineWords words = MachineWords::macOS();
    // A variable set to an empty string answers that string, which differs from one that is not
    // set.
    std::optional<std::string> variable(const std::string& name) override {
        auto it = variables.find(name);
        if (it == variables.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> homeDirectory() override { return home; }
    std::optional<std::string> loginName() override { return login; }
    std::optional<std::string> osVersion() override { return os; }
    std::optional<std::string> applicationDataDirectory() override { return appData; }
    std::optional<std::string> userTemporaryDirectory() override { return userTemp; }
    std::optional<std::array<int64_t, 3>> applicationSystemVersion() override { return systemVersion; }
    std::optional<std::string> mainBundlePath() override { return mainBundle; }
    std::vector<std::string> launchJobFolders() override { return jobFolders; }
    MachineWords machineWords() override { return words; }
};

// Signatures by path; a path without one reads as a file no code object can be made for.
class FakeCodeSigning : public CodeSigning {
public:
    // Paths are compared as plain text, so another spelling of the same file finds no reading.
    std::map<std::string, StaticCodeReading> readings;
    std::optional<StaticCodeReading> read(const std::string& path) override {
        auto it = readings.find(path);
        if (it == readings.end()) return std::nullopt;
        return it->second;
    }
};

class FakePlatform : public Platform {
public:
    // Held as the concrete fakes so that tests can reach fields the Platform interface does not
    // offer. The accessors below return references to these members, which must not be used after
    // this object is gone.
    FakeClock clockFake;
    FakeEnvironment environmentFake;
    FakeProcesses processesFake;
    FakeTools toolsFake;
    FakeMachine machineFake;
    FakeSensors sensorsFake;
    FakeNetwork networkFake;
    FakeCodeSigning codeSigningFake;

    Clock& clock() override { return clockFake; }
    Environment& environment() override { return environmentFake; }
    ProcessSource& processes() override { return processesFake; }
    Tools& tools() override { return toolsFake; }
    MachineSource& machine() override { return machineFake; }
    SensorSource& sensors() override { return sensorsFake; }
    NetworkSource& network() override { return networkFake; }
    CodeSigning& codeSigning() override { return codeSigningFake; }
};

}  // namespace kestrovane::testing
