#pragma once
// The power-management log of a Linux machine. Linux keeps the story of its sleeps in the system journal (the
// kernel's "PM: suspend entry"/"exit" and hibernation lines, systemd-sleep's own lines, the kernel's wake-cause
// lines where it logs them) and UPower keeps each battery's charge history in /var/lib/upower. Both are read and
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
    };
    Kind kind = Kind::sleep;
    double time = 0;   // seconds since 1970, UTC
    // For a sleep, how it slept ("suspend entry (deep)", "hibernation entry", "sleep operation 'suspend'"); for a
    // wake, what ended it; for a wake cause, the cause ("IRQ 9", "wakeup source PNP0C0D:00", "RTC/Alarm rtc0").
    // Only letters, digits and a few marks the log form cannot mistake for its own words.
    std::string what;
    bool operator==(const JournalEvent&) const = default;
};

// The entries journalctl prints with --output=json (one JSON object per line) turned into events, in the
// journal's order. Lines that are no JSON object, entries without a time, and entries anyone could have written
// are left out: only the kernel's own lines and those of systemd-sleep running as root count.
std::vector<JournalEvent> journalEvents(std::string_view jsonLines);

// The same, read as journalctl prints it: the bytes come in pieces cut anywhere, and only the line in progress
// and the events are kept.
class JournalReader {
public:
    void add(std::string_view bytes);
    // The events, once the last piece has come.
    std::vector<JournalEvent> finish();

private:
    void entry(std::string_view line);
    std::string partial_;
    std::optional<std::string> boot_;
    std::vector<JournalEvent> events_;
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

// The power manager's log lines for the events, each sleep and wake with the batteries' charge at that moment
// and whether the machine was on AC, each wake cause as a dark wake with its reason. A sleep or wake that
// repeats the one before (the kernel and systemd-sleep both tell it) is told once. `batteries` holds one
// history per battery of the machine.
std::string logLines(const std::vector<JournalEvent>& events, const std::vector<std::vector<ChargeRecord>>& batteries);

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

    // The charge-history files of the machine's own batteries, matched by the batteries' model and serial as
    // UPower names its files (a mouse's or a headset's history is left out).
    std::vector<std::string> batteryHistoryFiles();

private:
    Tools& tools_;
    Clock& clock_;
    LinuxRoots roots_;
};

}  // namespace kestrovane
