#pragma once
// The power-management log turned into nights: reading the log, the line parser and culprit ranking, the battery
// statistics over many nights, and the test that tells a part of macOS from an installed app.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Core/Sleep/Night.h"
#include "Core/Support/Date.h"
#include "Platform/Environment.h"

namespace kestrovane {

class Platform;
class Tools;

struct SleepLog {
    // --- The log --------------------------------------------------------------------------------------------

    // The whole log as "/usr/bin/pmset" "-g" "log" prints it (standard output, stopped after 30 seconds); run
    // afresh at every call. "" when the program is not there or cannot be started. Where the platform keeps the
    // log in records of its own (the journal on Linux), the platform's retelling of them instead.
    static std::string read(Platform& platform);

    // The nights of a log that last at least `minHours`, in the order they closed.
    static std::vector<Night> nights(std::string_view log, double minHours);

    // The nights of the log `read` gives that last at least `minHours`, parsed line by line as the log program
    // prints it: only the nights and what they need are kept, never the log's text.
    static std::vector<Night> readNights(Platform& platform, double minHours);

    // The state while reading one log, one line at a time.
    struct Parser {
        struct Request {
            std::string name;
            std::optional<std::string> detail;
            bool operator==(const Request&) const = default;
        };
        struct Held {
            Date start;
            Date end;
            std::string name;
            std::string detail;
            bool operator==(const Held&) const = default;
        };

        std::vector<Night> nights;       // closed by a full wake, in closing order
        std::optional<Night> current;    // asleep or in a dark wake
        std::optional<Request> nextWake; // the wake request macOS chose for its next timed wake
        std::vector<Held> held;          // released or timed-out assertions that keep the Mac awake, in log order
        // What ended each full wake, where the log names it (a log retold from the platform's own records says
        // "[cause=lid source=PNP0C0D:00]" on the wake): one list beside each closed night, and the night's in
        // progress. Each counts as a wake of its culprit, though not as a dark wake of the night.
        std::vector<std::vector<Night::Wake>> woken;
        std::vector<Night::Wake> currentWoken;

        // One line without its line break.
        void feed(std::string_view line);
        // The closed nights with their culprits ranked; the night still open is left out. Changes nothing.
        std::vector<Night> finish() const&;
        // The same, taking the closed nights out of a parser that is done with.
        std::vector<Night> finish() &&;

    private:
        static std::optional<Date> date(std::string_view bytes);
        void sleep(Date time, std::string_view message);
        void darkWake(Date time, std::string_view message);
        void fullWake(Date time, std::string_view message);
        void assertion(Date time, std::string_view message);
        void closeWake(Date time);
        void note(Date time, std::string_view message);
        struct Cause {
            std::string name;
            SleepCulprit::Kind kind;
            std::optional<std::string> detail;
        };
        Cause cause(std::string_view message) const;
        static std::optional<bool> onAC(std::string_view message);
        static std::optional<double> seconds(std::string_view message);
        static std::optional<Request> chosenRequest(std::string_view message);
        static std::optional<Night::Wake> fullWakeCause(Date time, std::string_view message);
        static std::optional<double> clock(std::string_view word);
        static double unionLength(std::vector<std::pair<Date, Date>> spans);
        void rank(std::vector<Night>& closed, const std::vector<std::vector<Night::Wake>>& woken) const;
        friend struct SleepLog;
    };

    // Cuts a log into lines and feeds them to a parser, the text arriving in pieces cut anywhere (inside a line,
    // a line break or a character). Lines end at LF, CR, CR LF, NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
    // Only the line in progress is kept between pieces.
    class Lines {
    public:
        explicit Lines(Parser& parser) : parser_(parser) {}
        void add(std::string_view text);
        // The end of the log: its last line, when no line break ends it.
        void finish();

    private:
        void cut(std::string_view text);
        void line(const char* from, const char* to);
        Parser& parser_;
        std::string partial_;  // the line in progress
        std::string held_;     // the first bytes of a line break the last piece ended with
        bool afterCR_ = false; // the last piece ended with CR: a LF starting the next one belongs to it
    };

    // Exposed for tests and the other readers of time spans: the covered length of possibly overlapping spans.
    static double unionLength(std::vector<std::pair<Date, Date>> spans) { return Parser::unionLength(std::move(spans)); }

    // --- Battery over many nights ---------------------------------------------------------------------------

    // The median loss per hour on battery over the nights with at least 3 hours on battery, leaving out the night
    // that starts when `excluding` starts; absent with fewer than two such rates.
    static std::optional<double> usualDropPerHour(const std::vector<Night>& nights,
                                                  const std::optional<Night>& excluding);
    // Whether the night lost at least 4 points clearly faster than usual.
    static bool isUnusual(const Night& night, std::optional<double> usualPerHour);

    // --- Part of macOS ----------------------------------------------------------------------------------------

    // The names of the programs in the operating system's own folders (the platform's system folders), read
    // once, on first need, and kept by whoever made it; an ".app" bundle counts by its name without ".app".
    // It also carries the system's words (the platform's), in which texts about the system's parts name it.
    // Safe to share between threads.
    class SystemExecutables {
    public:
        SystemExecutables(Tools& tools, MachineWords words) : tools_(&tools), words_(std::move(words)) {}
        // Already known names (tests, a caller that listed them itself).
        SystemExecutables(std::unordered_set<std::string> names, MachineWords words);
        SystemExecutables(const SystemExecutables&) = delete;
        SystemExecutables& operator=(const SystemExecutables&) = delete;

        bool contains(const std::string& name) const;
        const std::unordered_set<std::string>& names() const;
        const MachineWords& words() const { return words_; }

    private:
        Tools* tools_ = nullptr;
        MachineWords words_;
        mutable std::once_flag once_;
        mutable std::unordered_set<std::string> names_;
    };

    // The names treated as parts of macOS without looking at the disk, the generic culprit names among them.
    static const std::unordered_set<std::string>& macOS();
    // Lists the folders the platform names (directly, not recursively); a folder that cannot be listed adds
    // nothing.
    static std::unordered_set<std::string> systemExecutables(Tools& tools);
    // The names given to what ended a full wake, where the log names it: the lid, the buttons, the keyboard, a
    // timer, a USB device, the network card, other hardware. Parts of the machine, as the generic names above.
    static const std::unordered_set<std::string>& wakeCauses();
    // The assertion types that count as keeping the Mac awake at night.
    static const std::unordered_set<std::string>& keepsAwake();

    // Whether a process or culprit name belongs to macOS: a known name, an encyclopedia entry of the "System"
    // category, or a program in the system's folders. Exact, letter case included.
    static bool isMacOS(const std::string& name, const SystemExecutables& system);
};

}  // namespace kestrovane
