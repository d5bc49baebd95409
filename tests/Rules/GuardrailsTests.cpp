/*
 * Checks the sentence that explains why a process may not be quit, or the absence of one when it
 * may. Each table row pairs a process with its exact expected text, and block() supplies the same
 * user, own pid and system folders to every row. Several rows fit more than one rule at once, so
 * the tables also fix which rule wins. The macOS and Linux tables share ids and paths on purpose:
 * the MachineWords passed in change the wording, the protected names and the uid where people's
 * accounts begin.
 */
#include <gtest/gtest.h>

#include "Core/Rules/Guardrails.h"

namespace guardrailsTests {

using namespace kestrovane;

const MachineWords mac = MachineWords::macOS();

namespace {

// Equal to the first uid that counts as a person under the Linux words, so 999 and 1001 in that
// table fall on either side of it.
constexpr uint32_t me = 1000;
constexpr int32_t myPid = 4242;
// The folders a Linux platform names as the system's own; /usr/bin holds the user's tools too.
const std::vector<std::string> systemFolders{"/usr/libexec/", "/usr/sbin/", "/sbin/", "/usr/lib/systemd/",
                                             "/lib/systemd/"};

// Sets just the three fields these tests vary and leaves the others as ProcRecord makes them.
ProcRecord process(int32_t pid, uint32_t uid, std::string path) {
    ProcRecord r;
    r.pid = pid;
    r.uid = uid;
    r.path = std::move(path);
    return r;
}

// The words default to macOS, so the Linux table has to pass its own or it would be judged by the
// wrong names and limits.
std::optional<std::string> block(const ProcRecord& r, bool isApp = false,
                                 const MachineWords& words = MachineWords::macOS()) {
    return Guardrails::block(r, isApp, me, myPid, systemFolders, words);
}

}  // namespace

TEST(Guardrails, Reasons) {
    struct Case {
        ProcRecord record;
        bool isApp;
        // No value means that the process may be quit.
        std::optional<std::string> reason;
    };
    // Starts with a space because the process name goes in front: "init" + restart reads "init is
    // part of macOS. Quitting it would restart your Mac."
    const std::string restart = " is part of macOS. Quitting it would restart your Mac.";
    const std::string again = " is part of macOS. Quitting it would just make macOS start it again.";
    // Rows that fit two rules show the order. A known name comes before the general pid rule, so
    // kernel_task at pid 0 gets its own sentence, while an unknown name at pid 1, 0 or -5 gets the
    // restart one. A known name also comes before the owner: Dock under /opt with uid 0 isn't
    // reported as another account's process. For the user's own processes, being an app lifts the
    // folder rule, as helperd shows. Folders match with their closing slash, so
    // /usr/libexecutioner/x isn't under /usr/libexec/. An empty path leaves an empty name, and the
    // sentence begins with its space.
    const Case cases[] = {
        // Ourselves first, whatever else is true of the process.
        {process(myPid, 0, "/System/Library/CoreServices/Finder"), true, "This is Kestrovane."},
        {process(myPid, 0, "/opt/k/kestrovane"), false, "This is Kestrovane."},
        {process(300, me, "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder"), true,
         "Finder is part of macOS. macOS would just start it again."},
        {process(0, 0, "kernel_task"), false,
         "kernel_task is part of macOS. It's the core of macOS. Quitting it would restart your Mac."},
        {process(1, 0, "/sbin/launchd"), false,
         "launchd is part of macOS. It starts everything else. Quitting it would restart your Mac."},
        {process(1, 0, "/sbin/init"), false, "init" + restart},
        {process(0, me, "/opt/thing"), true, "thing" + restart},
        {process(-5, me, "/opt/thing"), true, "thing" + restart},
        // The user's own processes: a bare background process in a system folder only comes back.
        {process(500, me, "/usr/libexec/helperd"), false, "helperd" + again},
        {process(500, me, "/usr/libexec/helperd"), true, std::nullopt},
        {process(500, me, "/usr/lib/systemd/systemd"), false, "systemd" + again},
        {process(500, me, "/usr/bin/python3"), false, std::nullopt},
        {process(500, me, "/home/u/bin/tool"), false, std::nullopt},
        {process(500, me, "/home/u/bin/tool"), true, std::nullopt},
        {process(500, me, "/usr/libexecutioner/x"), false, std::nullopt},
        // Other accounts.
        {process(600, 501, "/home/other/app"), true, "app belongs to another user on this Mac."},
        {process(600, 499, "/usr/bin/daemon"), true, "daemon runs as part of macOS, so it isn't yours to quit."},
        {process(600, 0, "/usr/sbin/cron"), true, "cron runs as part of macOS, so it isn't yours to quit."},
        // The name is the last non-empty component.
        {process(600, 0, "/opt/Dock/"), false,
         "Dock is part of macOS. It runs the Dock, Mission Control and Launchpad. macOS would just start it again."},
        {process(0, 0, ""), false, restart},
    };
    // The path is printed on failure to tell which row broke, and the loop still goes on to the
    // remaining rows.
    for (const Case& c : cases) EXPECT_EQ(block(c.record, c.isApp), c.reason) << c.record.path;
    // Calls Guardrails directly because block() fixes the user's uid. With 502 asking, 501 is
    // still a person: the line between people and system accounts doesn't move with the uid of the
    // one who asks.
    EXPECT_EQ(Guardrails::block(process(600, 501, "/x/a"), false, 502, myPid, systemFolders, MachineWords::macOS()),
              "a belongs to another user on this Mac.");
}

// Takes a name alone, without pid, owner or folder. The ending depends on the name: some processes
// would log the user out, others would just be started again.
TEST(Guardrails, ProtectedReason) {
    EXPECT_EQ(Guardrails::protectedReason("WindowServer", mac),
              "WindowServer is part of macOS. It draws everything on screen. Quitting it would log you out.");
    EXPECT_EQ(Guardrails::protectedReason("loginwindow", mac),
              "loginwindow is part of macOS. It holds your login session. Quitting it would log you out.");
    EXPECT_EQ(Guardrails::protectedReason("SystemUIServer", mac),
              "SystemUIServer is part of macOS. It runs the right side of the menu bar. macOS would just start it "
              "again.");
    EXPECT_EQ(Guardrails::protectedReason("ControlCenter", mac),
              "ControlCenter is part of macOS. It runs Control Center and menu-bar icons. macOS would just start it "
              "again.");
    // Names are matched by exact case. "finder" misses the entry for "Finder" and gets the general
    // sentence, which any unlisted name falls back to.
    EXPECT_EQ(Guardrails::protectedReason("finder", mac),
              "finder is part of macOS. Quitting it would just make macOS start it again.");
}

// Linux's own vital processes, wherever their program lives, in the computer's words.
TEST(Guardrails, LinuxTable) {
    // Beyond the system's name, these words turn "your Mac" into "your computer" in the sentences
    // below.
    const MachineWords words = MachineWords::forLinux();
    const std::string screen = " is part of Linux. It draws everything on screen. Quitting it would log you out.";
    const std::string session = " is part of Linux. It holds your login session. Quitting it would log you out.";
    const std::string restart = " is part of Linux. Quitting it would restart your computer.";
    const std::string again = " is part of Linux. Quitting it would just make Linux start it again.";
    struct Case {
        ProcRecord record;
        bool isApp;
        std::optional<std::string> reason;
    };
    // The name decides before owner, folder and app flag. systemd run by the user at pid 900 is
    // protected as the starter of everything else, though the same path under the macOS words gets
    // only the "start it again" sentence. Xorg, owned by uid 0, gets the screen sentence instead
    // of the one for system accounts. Names not in the table fall through to the general rules:
    // helperd is caught by its folder, python3 in /usr/bin is free. Uid 501 is a system account
    // here but a person in the macOS table, and 999 and 1001 lie on either side of the limit.
    const Case cases[] = {
        {process(1, 0, "/usr/lib/systemd/systemd"), false,
         "systemd is part of Linux. It starts everything else. Quitting it would restart your computer."},
        {process(900, me, "/usr/lib/systemd/systemd"), false,
         "systemd is part of Linux. It starts everything else. Quitting it would restart your computer."},
        {process(2, 0, "kthreadd"), false,
         "kthreadd is part of Linux. It's the core of Linux. Quitting it would restart your computer."},
        // The desktop's shell is the user's own process in /usr/bin, and still not to be quit.
        {process(1500, me, "/usr/bin/gnome-shell"), true, "gnome-shell" + screen},
        {process(1500, me, "/usr/bin/gnome-shell"), false, "gnome-shell" + screen},
        {process(1600, me, "/usr/bin/Xwayland"), true, "Xwayland" + screen},
        {process(1601, 0, "/usr/lib/xorg/Xorg"), false, "Xorg" + screen},
        {process(1602, me, "/usr/bin/kwin_wayland"), true, "kwin_wayland" + screen},
        {process(1603, me, "/usr/bin/sway"), true, "sway" + screen},
        {process(1700, me, "/usr/libexec/gnome-session-binary"), true, "gnome-session-binary" + session},
        {process(1701, 0, "/usr/lib/systemd/systemd-logind"), false, "systemd-logind" + session},
        {process(1702, 0, "/usr/sbin/gdm3"), false, "gdm3" + session},
        {process(1703, 0, "/usr/sbin/lightdm"), false, "lightdm" + session},
        {process(1704, me, "/usr/bin/dbus-daemon"), false,
         "dbus-daemon is part of Linux. It carries the messages between the parts of the system. Quitting it would "
         "log you out."},
        {process(1705, 0, "/usr/bin/dbus-broker"), false,
         "dbus-broker is part of Linux. It carries the messages between the parts of the system. Quitting it would "
         "log you out."},
        {process(0, me, "/opt/thing"), true, "thing" + restart},
        {process(500, me, "/usr/libexec/helperd"), false, "helperd" + again},
        {process(500, me, "/usr/bin/python3"), false, std::nullopt},
        {process(500, me, "/usr/bin/firefox-esr"), true, std::nullopt},
        // People's accounts start at 1000 here; below, and "nobody" above, are the system's own.
        {process(600, 1001, "/home/other/app"), true, "app belongs to another user on this computer."},
        {process(600, 999, "/usr/bin/daemon"), true, "daemon runs as part of Linux, so it isn't yours to quit."},
        {process(600, 501, "/usr/sbin/exim4"), true, "exim4 runs as part of Linux, so it isn't yours to quit."},
        {process(600, 65534, "/usr/sbin/dnsmasq"), true, "dnsmasq runs as part of Linux, so it isn't yours to quit."},
        // macOS's own names mean nothing special here.
        {process(600, me, "/opt/Dock"), false, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(block(c.record, c.isApp, words), c.reason) << c.record.path;
    EXPECT_EQ(Guardrails::protectedReason("mutter", words), "mutter" + screen);
    // protectedReason gives a sentence even for a name Linux doesn't list, whereas block() lets
    // the equally unlisted Dock above be quit. Whether a process is protected at all must
    // therefore be asked of block().
    EXPECT_EQ(Guardrails::protectedReason("Finder", words), "Finder" + again);
}

}  // namespace guardrailsTests
