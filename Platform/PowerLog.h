#pragma once
// The power-management log: the machine's sleeps, wakes, wake causes and battery readings over the last days.
#include <optional>
#include <string>

namespace kestrovane {

class PowerLogSource {
public:
    virtual ~PowerLogSource() = default;

    // The log in the power manager's own line form ("2026-03-10 01:00:00 +0000 Sleep  <TAB>message", the form
    // "pmset -g log" prints), made by this OS from its own records. A full wake may name what ended the sleep as
    // "[cause=<kind> source=<what the system called it>]", the kind one of lid, power-button, sleep-button,
    // keyboard, timer, usb, network or device. Absent when this OS keeps no such records of its own: the power
    // manager's program is then asked for its log.
    virtual std::optional<std::string> log() { return std::nullopt; }
};

}  // namespace kestrovane
