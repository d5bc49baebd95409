/*
 * Turns a night's culprit into English for the reader: one text says what the name stands for,
 * another what it did that night. The first tries ever more general sources until one knows the
 * name. The second builds a sentence from the culprit's kind, wake count, awake time and the
 * purpose read from its detail. Names are matched exactly as SleepLog's parser writes them, so a
 * spelling changed there must change here too. The machine and system words come from the
 * SystemExecutables passed in.
 */
#include "Core/Sleep/SleepGlossary.h"

#include <array>
#include <string_view>
#include <utility>

#include "Core/Attribution/Encyclopedia.h"
#include "Core/Text/Fmt.h"
#include "Core/Support/Text.h"
#include "Core/Support/Unicode.h"

namespace kestrovane {

namespace {

// The first pattern found in the lower-case detail wins, so the order matters.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> purposes{{
    {"nsurlsessiontask", "finishing a download or upload"},
    {"waitingformessages", "waiting for messages from Apple's push service"},
    {"push.apple.com", "staying connected to Apple's push service"},
    {"mobileaccessoryupdater", "checking connected accessories for firmware updates"},
    {"fileproviderd", "tidying iCloud Drive files"},
    {"screentime", "Screen Time housekeeping"},
    {"intelligenceplatform", "Apple Intelligence and Siri housekeeping"},
    {"osanalytics", "preparing diagnostic reports"},
    {"softwareupdate", "checking for software updates"},
    {"backup", "a Time Machine backup"},
    {"metadata", "updating the Spotlight index"},
    {"spotlight", "updating the Spotlight index"},
    {"photo", "analyzing your photo library"},
    {"powernap", "Power Nap: checking mail, calendars and iCloud"},
    {"findmy", "keeping the Mac findable in Find My"},
    {"icloud", "syncing with iCloud"},
    {"cloudkit", "syncing with iCloud"},
    {"maintenance", "routine upkeep"},
    {"smc.sysstate", "a hardware wake event"},
}};

}  // namespace

// Keys are exact and case-sensitive. "Wi-Fi or Bluetooth", "Scheduled maintenance" and
// "Notification" are names SleepLog::Parser::cause makes up; the other keys are process names as
// the log gives them. A row here only describes a name: whether didTonight treats it as part of
// the system is decided by SleepLog::isMacOS, which keeps its own list.
const std::unordered_map<std::string, SleepGlossary::Entry>& SleepGlossary::entries() {
    // Built once, on the first call, and kept until the program exits, so the returned reference
    // stays valid. Keys must be unique, as the map keeps a single row per name.
    static const std::unordered_map<std::string, Entry> table{
        {"Wi-Fi or Bluetooth", {"Wi-Fi or Bluetooth", "Network traffic or a nearby device. With “Wake for network access” on, the Mac wakes for a moment to keep iMessage, Find My, AirPlay and shared folders reachable."}},
        {"Notification", {"Hardware wake", "The Mac's power chip woke it: an incoming notification, a connected device or the lid sensor. macOS doesn't log which."}},
        {"Scheduled maintenance", {"Scheduled maintenance", "macOS woke itself on a timer for routine upkeep."}},
        {"powerd", {"Power management", "The part of macOS in charge of sleep and battery. It wakes the Mac on timers other parts of macOS set."}},
        {"dasd", {"Background task scheduler", "Decides when macOS runs housekeeping (backups, indexing, updates). It saves that work for when the Mac is idle, often at night."}},
        {"cloudd", {"iCloud sync", "Keeps iCloud Drive, Photos, Notes and other app data in sync with iCloud."}},
        {"apsd", {"Push notifications", "Holds the connection to Apple's push service, so messages and notifications arrive."}},
        {"cloudtelemetryd", {"iCloud diagnostics", "Sends Apple anonymous reports on how iCloud is working: small uploads. “Share iCloud Analytics” in Privacy & Security › Analytics turns it off."}},
        {"nsurlsessiond", {"Background downloads", "Runs downloads and uploads for apps and macOS, so they continue while the app isn't open."}},
        {"mDNSResponder", {"Network names", "Finds printers, AirPlay speakers and other devices on your network, and looks up web addresses."}},
        {"mds", {"Spotlight", "Keeps the Spotlight search index up to date with your files."}},
        {"mds_stores", {"Spotlight", "Keeps the Spotlight search index up to date with your files."}},
        {"sharingd", {"AirDrop and Handoff", "Runs AirDrop, Handoff and Universal Clipboard with your other Apple devices."}},
        {"rapportd", {"Nearby devices", "Talks to your other Apple devices nearby (Handoff, unlocking with your Watch)."}},
        {"bluetoothd", {"Bluetooth", "Runs Bluetooth: keyboards, mice, headphones, your Watch."}},
        {"coreaudiod", {"Sound", "Plays all audio. It keeps the Mac awake while something is playing."}},
        {"backupd", {"Time Machine", "Makes Time Machine backups, which macOS likes to run when you aren't using the Mac."}},
        {"softwareupdated", {"Software Update", "Checks for and downloads macOS updates."}},
        {"PowerUIAgent", {"Optimized charging", "Learns your routine so it can hold the battery at 80% and finish charging before you usually unplug."}},
        {"symptomsd", {"Network health", "Watches Wi-Fi and network quality, so macOS can switch networks or report problems."}},
        {"locationd", {"Location Services", "Works out where the Mac is, for Find My, time zone and apps you allowed."}},
        {"searchpartyd", {"Find My", "Keeps the Mac findable in Find My, even while it sleeps."}},
        {"useractivityd", {"Handoff", "Lets you pick up what you were doing on another Apple device."}},
        {"identityservicesd", {"iMessage and FaceTime", "Keeps iMessage and FaceTime signed in and reachable."}},
        {"IDSRemoteURLConnectionAgent", {"iMessage and FaceTime", "Fetches data for iMessage and FaceTime."}},
        {"CommCenter", {"Phone and cellular", "Relays iPhone calls and SMS to the Mac."}},
        {"timed", {"Clock", "Keeps the clock accurate by checking the time online."}},
        {"WindowServer", {"Screen", "Draws everything on screen."}},
        {"UserEventAgent", {"macOS event handler", "Starts parts of macOS when something happens: a device connects, the network changes."}},
        {"kernel_task", {"macOS kernel", "The core of macOS, which manages hardware."}},
        {"airportd", {"Wi-Fi", "Runs Wi-Fi."}},
        {"wifip2pd", {"AirDrop Wi-Fi", "The direct Wi-Fi link AirDrop and AirPlay use."}},
        {"remindd", {"Reminders", "Syncs reminders and sets off reminder alerts."}},
        {"calaccessd", {"Calendar", "Syncs calendars and sets off event alerts."}},
        {"nfcd", {"Apple Pay", "Runs the hardware Apple Pay uses."}},
        {"triald", {"macOS experiments", "Downloads small settings updates Apple uses to tune macOS features."}},
        {"biomed", {"On-device learning", "Records how you use the Mac, on the Mac, for Siri and suggestions."}},
        {"photoanalysisd", {"Photos analysis", "Finds people, places and Memories in your photo library, mostly while you're away."}},
        {"mediaanalysisd", {"Photo and video analysis", "Recognizes text, objects and faces in photos and videos, mostly while you're away."}},
        {"spotlightknowledged", {"Spotlight suggestions", "Builds Spotlight's suggestions from your files and apps."}},
        {"fileproviderd", {"iCloud Drive files", "Keeps files in iCloud Drive and other cloud folders in sync."}},
    };
    return table;
}

namespace {

// What ended a full wake, where the log names it (SleepLog::wakeCauses), in the machine's words.
std::optional<SleepGlossary::Entry> wakeCauseEntry(const std::string& name, const MachineWords& words) {
    // Without this gate the last return, which tests no name, would call every unknown process a
    // hardware wake.
    if (!SleepLog::wakeCauses().count(name)) return std::nullopt;
    const std::string machine = "the " + words.machine;
    // The names compared from here on are those SleepLog::Parser::fullWakeCause assigns: a line
    // with "[cause=lid source=PNP0C0D:00]" gives the culprit "Lid", which ends up in this branch.
    if (name == "Lid") return SleepGlossary::Entry{"Lid", "Opening the lid woke " + machine + "."};
    if (name == "Power button")
        return SleepGlossary::Entry{"Power button", "Pressing the power button woke " + machine + "."};
    if (name == "Sleep button")
        return SleepGlossary::Entry{"Sleep button", "Pressing the sleep key woke " + machine + "."};
    if (name == "Keyboard") return SleepGlossary::Entry{"Keyboard", "A key press woke " + machine + "."};
    if (name == "Timer")
        return SleepGlossary::Entry{"Timer", "A wake-up time set in " + machine + "'s clock: a timer of " +
                                                 words.systemName + " or of an app asked for it."};
    if (name == "USB device")
        return SleepGlossary::Entry{"USB device", "A device on USB woke " + machine +
                                                      ": a mouse, a keyboard, a dock or something just plugged in."};
    if (name == "Network card")
        return SleepGlossary::Entry{"Network card", "The network card woke " + machine +
                                                        " for a wake-up packet from the network (wake on LAN or on "
                                                        "Wi-Fi)."};
    // Among the present names only "Other hardware" (the log's "cause=device") gets this far. A
    // name added to wakeCauses() without a branch above would get this text as well.
    return SleepGlossary::Entry{"Hardware wake", "A device woke " + machine + ". " + words.systemName +
                                                     " logged only its interrupt or its name, not what it is."};
}

}  // namespace

// The order runs from the most specific text to the most general, and the first source that knows
// the name ends the search. An encyclopedia entry is taken only if its group is unset or true and
// its title is not the generic one. When nothing describes the name, the name itself becomes the
// title.
SleepGlossary::Entry SleepGlossary::entry(const std::string& name, const SleepLog::SystemExecutables& system) {
    // The rows are written for a Mac; they speak in the machine's own words.
    if (auto it = entries().find(name); it != entries().end())
        return Entry{system.words().said(it->second.title), system.words().said(it->second.what)};
    // Has to come before the isMacOS test below, which also accepts the wake causes: "Lid" could
    // otherwise be described as a built-in part of the system.
    if (auto cause = wakeCauseEntry(name, system.words())) return *cause;
    // A family entry that only says "background service" tells less than the two sentences below.
    if (const EncyclopediaEntry* known = Encyclopedia::shared(system.words()).entry(name);
        known && known->group.value_or(true) && known->title != "macOS background service")
        return Entry{known->title, known->what};
    const MachineWords& words = system.words();
    // An encyclopedia entry passed over above can still count here, since isMacOS looks at its
    // category. For a name found in neither the fixed lists nor the encyclopedia, isMacOS asks for
    // the system's executables, and the first such request may read the system folders.
    if (SleepLog::isMacOS(name, system)) {
        if (words.system == MachineWords::System::macOS)
            return Entry{name, "A built-in part of " + words.systemName + ". " + words.maker +
                                   " doesn't document it, but it ships with every " + words.machine + "."};
        return Entry{name, "A built-in part of " + words.systemName + ": it came with the system, not with an app."};
    }
    // Reached by elimination: the name is in no fixed list, has no "System" entry in the
    // encyclopedia and is not among the system's executables.
    return Entry{name, "Not part of " + words.systemName + ": an app you installed, or one of its helpers."};
}

// Looks for known fragments anywhere in the detail, in any letter case. The phrases carry no full
// stop because didTonight sets them inside its own sentences.
std::optional<std::string> SleepGlossary::purpose(const std::optional<std::string>& detail) {
    if (!detail) return std::nullopt;
    const std::string lower = lowercased(*detail);
    // A request logged with info="" has a detail that is present but empty; it is treated like a
    // missing one.
    if (lower.empty()) return std::nullopt;
    // Table order decides, not the position in the text: "com.apple.icloud.findmy" holds both
    // "icloud" and "findmy", and gives the Find My phrase because that row comes first.
    for (const auto& [pattern, phrase] : purposes)
        if (lower.find(pattern) != std::string::npos) return std::string(phrase);
    // An unknown detail gives nothing, so the caller leaves the clause out instead of showing the
    // raw text.
    return std::nullopt;
}

// The kind picks the sentence. SleepLog's ranking sets it when a name first appears in the night,
// dark wakes before assertions, so a process that both woke the machine and held it awake is
// described by its wakes.
std::string SleepGlossary::didTonight(const SleepCulprit& culprit, const SleepLog::SystemExecutables& system) {
    const std::string times = culprit.wakes == 1 ? "once" : std::to_string(culprit.wakes) + " times";
    const MachineWords& words = system.words();
    const std::string machine = "the " + words.machine;
    // The detail is that of the culprit's first wake or assertion, so the purpose speaks for that
    // one even when the count is higher.
    const auto why = purpose(culprit.detail);
    switch (culprit.kind) {
        case SleepCulprit::Kind::scheduled:
            // With "Mac" and "macOS" as the words, backupd with 2 wakes and the detail
            // "com.apple.backupd-auto" reads "Woke the Mac 2 times on a timer macOS set: a Time
            // Machine backup."
            if (SleepLog::isMacOS(culprit.name, system))
                return "Woke " + machine + " " + times + " on a timer " + words.systemName + " set" +
                       (why ? ": " + *why + "." : ".");
            return "Asked " + words.systemName + " to wake " + machine + " " + times + (why ? ": " + *why + "." : ".");
        case SleepCulprit::Kind::network:
            // The network card that ended a full wake did not send the machine back to sleep.
            if (SleepLog::wakeCauses().count(culprit.name)) break;
            return "Woke " + machine + " " + times +
                   ". Each was a few seconds to answer the network, then back to sleep.";
        // The wake count is left out, as a holder normally has none. The time is the union of its
        // spans, clipped to the night's dark wakes: holds from 0 to 120 s and from 60 to 180 s
        // within one wake make 180 s, not 240.
        case SleepCulprit::Kind::assertion:
            return "Didn't wake " + machine + ". Once it was awake, it kept it from going back to sleep" +
                   (why ? " while " + *why : std::string()) + ", for " + Fmt::duration(culprit.awakeSeconds) +
                   " in all.";
        case SleepCulprit::Kind::other:
            break;
    }
    // Shared by the "other" kind and the network card that broke out above: one wake reads "once",
    // three read "3 times". No purpose is added here.
    return "Woke " + machine + " " + times + ".";
}

}  // namespace kestrovane
