#pragma once
// The Linux clock and environment.
#include <chrono>
#include <mutex>
#include <optional>

#include "Platform/Clock.h"
#include "Platform/Environment.h"
#include "Platform/Linux/LinuxRoots.h"

namespace kestrovane {

class LinuxClock : public Clock {
public:
    explicit LinuxClock(LinuxRoots roots) : roots_(std::move(roots)) {}
    Date now() override;
    double uptime() override;  // CLOCK_MONOTONIC stops while the machine is suspended
    std::optional<Date> bootTime() override;  // "btime" of /proc/stat
    void sleep(double seconds) override;

private:
    LinuxRoots roots_;
    // The boot time several figures of one reading ask for, read once within sameReading (it moves only when
    // the wall clock is set). A copy starts with nothing remembered.
    static constexpr std::chrono::milliseconds sameReading{50};
    struct Memo {
        std::mutex lock;
        bool read = false;
        std::chrono::steady_clock::time_point at;
        std::optional<Date> boot;
        Memo() = default;
        Memo(const Memo&) {}
        Memo& operator=(const Memo&) { return *this; }
    };
    Memo memo_;
    std::optional<Date> readBootTime() const;
};

class LinuxEnvironment : public Environment {
public:
    explicit LinuxEnvironment(LinuxRoots roots) : roots_(std::move(roots)) {}
    std::optional<std::string> variable(const std::string& name) override;
    std::optional<std::string> homeDirectory() override;
    std::optional<std::string> loginName() override;  // the password database's name of the real user id
    std::optional<std::string> osVersion() override;  // PRETTY_NAME of /etc/os-release
    // A plain "computer" running "Linux"; texts that show the version show PRETTY_NAME, which names the system.
    MachineWords machineWords() override { return MachineWords::forLinux(); }
    std::optional<std::string> applicationDataDirectory() override;  // $XDG_DATA_HOME, else ~/.local/share
    std::optional<std::string> userTemporaryDirectory() override;    // $XDG_CACHE_HOME, else ~/.cache

private:
    LinuxRoots roots_;
};

}  // namespace kestrovane
