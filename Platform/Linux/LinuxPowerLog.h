#pragma once
// The power-management log of a Linux machine. Linux keeps the story of its sleeps in the system journal (the
// kernel's "PM: suspend entry"/"exit" and hibernation lines, systemd-sleep's own lines, the kernel's wake-cause
// lines where it logs them, logind's lid and power key) and UPower keeps each battery's charge history in /var/lib/upower. Both are read and
// retold as the power manager's log lines, so that the sleep analysis reads one form on every system.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/Linux/LinuxRoots.h"
#include "Platform/PowerLog.h"
#include "Platform/Tools.h"

namespace kestrovane {

namespace linuxpower {

// One thing the journal tells about sleep.
struct JournalEvent {
    enum class Kind {
        sleep,      // the machine went to sleep
        wake,       // it came back
        wakeCause,  // the kernel named what woke it (an interrupt or a wakeup source)
        boot,       // the first entry of a new boot: a sleep still open ended without a wake being logged
        userWake,   // logind saw the lid open or a button pressed: moments after a wake, what ended it
    };
    Kind kind = Kind::sleep;
    double time = 0;   // seconds since 1970, UTC
    // For a sleep, how it slept ("suspend entry (deep)", "hibernation entry", "sleep operation 'suspend'"); for a
    // wake, what ended it; for a wake cause, the source as the kernel names it ("IRQ 9", "PNP0C0D:00", "rtc0");
    // for logind's, "lid", "power-button" or "sleep-button".
    // Only letters, digits and a few marks the log form cannot mistake for its own words.
    std::string what;
    bool operator==(const JournalEvent&) const = default;
};

// The entries journalctl prints with --output=json (one JSON object per line) turned into events, in the
// journal's order. Lines that are no JSON object, entries without a time, and entries anyone could have written
// are left out: only the kernel's own lines and those of systemd-sleep and systemd-logind running as root count.
std::vector<JournalEvent> journalEvents(std::string_view jsonLines);

// The same, read as journalctl prints it: the bytes come in pieces cut anywhere, and only the line in progress
// and the events are kept. A line longer than any entry journalctl prints is passed over, never held whole.
class JournalReader {
public:
    // Far longer than an entry of the fields asked for: journalctl prints a field of more than 4096 bytes as null.
    static constexpr size_t longestLine = size_t{256} << 10;
    // The events kept at most; past it the oldest go. A month of sleeps of a machine that sleeps every few minutes
    // stays well under it.
    static constexpr size_t mostEvents = 100'000;

    // Keeps only the events from `since` to `until` (both included): what the nights of the last days need,
    // nothing dated in the future.
    void keepBetween(double since, double until) {
        since_ = since;
        until_ = until;
    }
    void add(std::string_view bytes);
    // The events, once the last piece has come.
    std::vector<JournalEvent> finish();

private:
    void entry(std::string_view line);
    void keep(JournalEvent event);
    std::string partial_;
    bool skipping_ = false;  // within a line too long to hold
    std::optional<std::string> boot_;
    std::vector<JournalEvent> events_;
    double since_ = -1e300, until_ = 1e300;
};

// One line of a UPower charge history ("time<TAB>percent<TAB>state").
struct ChargeRecord {
    double time = 0;       // seconds since 1970
    double percent = 0;    // 0 to 100
    // true for charging, fully-charged and pending-charge; false for discharging; absent for the other states.
    std::optional<bool> onAC;
    bool operator==(const ChargeRecord&) const = default;
};

// The records of one history file in time order; lines that do not read as a record are skipped.
std::vector<ChargeRecord> chargeHistory(std::string_view text);

// The end of a history file, at most `maxBytes` of it from its first whole line on: UPower appends, so the newest
// rows are last. Absent when it cannot be read or is not a regular file.
std::optional<std::string> historyTail(const std::string& path, size_t maxBytes);

// What woke the machine, as a person would name it, from the source the kernel gave: "lid", "power-button",
// "sleep-button", "keyboard", "timer", "usb", "network" or, when the source tells no more, "device". Devices the
// name alone does not tell (a PCI address, an interrupt number) are looked up under `sys` when it is not empty.
std::string wakeCauseKind(std::string_view source, const std::string& sys);

// The power manager's log lines for the events, each sleep and wake with the batteries' charge at that moment
// and whether the machine was on AC. A sleep or wake that repeats the one before (the kernel and systemd-sleep
// both tell it) is told once. What woke the machine (the kernel's wake causes during the sleep, else logind's
// lid or button moments after the wake) is told on the wake that ends the sleep, as "[cause=<kind>
// source=<source>]" with the kind of `wakeCauseKind`. `batteries` holds one history per battery of the machine;
// devices are looked up under `sys` (none when empty).
std::string logLines(const std::vector<JournalEvent>& events, const std::vector<std::vector<ChargeRecord>>& batteries,
                     const std::string& sys = {});

}  // namespace linuxpower

class LinuxPowerLog : public PowerLogSource {
public:
    // The journal is read through `tools` ("/usr/bin/journalctl"), the histories under roots.var, the machine's
    // batteries under roots.sys.
    LinuxPowerLog(Tools& tools, Clock& clock, LinuxRoots roots)
        : tools_(tools), clock_(clock), roots_(std::move(roots)) {}

    // The last 30 days. Without a journal there is no sleep to tell; without UPower's histories (or without a
    // battery) the sleeps come without charges. Absent when a power manager's program is installed at its
    // customary path: that program is then run for the log.
    std::optional<std::string> log() override;

    // The most of a charge-history file read: its newest rows.
    static constexpr size_t historyBytes = size_t{32} << 20;

    // The charge-history files of the machine's own batteries, matched by the batteries' model and serial as
    // UPower names its files (a mouse's or a headset's history is left out).
    std::vector<std::string> batteryHistoryFiles();

private:
    Tools& tools_;
    Clock& clock_;
    LinuxRoots roots_;
};

}  // namespace kestrovane
