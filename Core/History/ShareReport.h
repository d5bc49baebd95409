#pragma once
// The shareable report: a short text about this Mac to paste into a forum post, a chat or an issue (what the Mac
// is doing now, one night of sleep, or one app that got heavier after an update), in Markdown, as one short
// paragraph, or as fuller Markdown. The home folder, paths under it and the login name are hidden before the
// text is handed out. Also the short number texts it shares with the command-line answers.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Core/Attribution/Owner.h"
#include "Core/Diagnosis/Report.h"
#include "Core/History/Calendar.h"
#include "Core/History/Changes.h"
#include "Core/Support/Usual.h"
#include "Core/Sleep/Night.h"
#include "Core/Sleep/SleepLog.h"
#include "Core/Text/Numbers.h"

namespace kestrovane {
class Platform;
}

namespace kestrovane::ShareReport {

enum class Format { markdown, short_, full };

// The raw values, in the order the forms are listed.
inline constexpr std::array<std::pair<Format, std::string_view>, 3> formatNames{{
    {Format::markdown, "markdown"},
    {Format::short_, "short"},
    {Format::full, "full"},
}};
// The raw value, which is also the form's id.
std::string rawValue(Format format);
// The form with exactly that raw value; absent for any other text.
std::optional<Format> formatFromRawValue(std::string_view raw);

struct Options {
    Format format = Format::markdown;
    bool hideUser = true;       // the login name becomes "me"
    bool shortenPaths = true;   // a path under the home folder is cut to its last component

    bool operator==(const Options&) const = default;
};

// What the caller knows that the report shows.
struct Inputs {
    std::optional<Report> report;       // the current reading
    std::optional<SystemUsual> usual;   // what is usual at this hour
    std::vector<OwnerChange> changes;   // recent clear changes after updates, most important first
    std::string appVersion;             // shown in the signature lines
};

// What the report is about.
struct Topic {
    struct NightTopic {
        Night night;
        std::optional<double> usualPerHour;  // usual battery loss per hour on battery, in percentage points
    };
    struct ChangeTopic {
        OwnerChange change;
    };
    struct NowTopic {};

    std::variant<NowTopic, NightTopic, ChangeTopic> value;

    static Topic night(Night night, std::optional<double> usualPerHour) {
        return {NightTopic{std::move(night), usualPerHour}};
    }
    static Topic change(OwnerChange change) { return {ChangeTopic{std::move(change)}}; }
    static Topic now() { return {NowTopic{}}; }
};

// What the report needs to know about the user and this Mac beyond its inputs. The caller reads it (see
// `context`), so the texts depend only on what is passed in.
struct Context {
    std::string home;                   // the user's home folder; empty when unknown
    std::string user;                   // the login name; empty when unknown
    const Calendar& calendar;           // zone and locale of the dates and times
    std::optional<double> capacityWh;   // the battery's design capacity; absent on a Mac without a battery
    std::string os;                     // the operating system's version line, as VersionIndex::os gives it
    double processors = 1;              // active processors of this Mac, for a change topic without a reading
    const SleepLog::SystemExecutables& system;  // the system's own programs, for "part of macOS"
};

// The context of the user running this program on this machine, read from the platform now.
Context context(Platform& platform, const Calendar& calendar, const SleepLog::SystemExecutables& system);

// The finished text: the topic in the chosen form, then redacted with the context's home folder and login name.
std::string text(const Topic& topic, const Inputs& inputs, const Options& options, const Context& context);

// The text with the home folder replaced by "~" (only where the folder's last component ends: a longer folder
// that merely starts with it is left alone; an empty or "/" home replaces nothing), then, when `shortenPaths`,
// every "~/.../last" cut to "…/last", then, when `hideUser` and the login name has at least 3 characters, the
// login name as a whole word replaced by "me". Every step that cannot be done leaves the text as it was.
std::string redact(std::string_view text, bool hideUser, bool shortenPaths, std::string_view home,
                   std::string_view user);

// Where a text from outside stands in the report: inside a line, in a table cell, or at the start of a line or of a
// list item.
enum class Place { inLine, cell, lineStart };

// A text from outside (a process name, a path, a reason) written so that it cannot change the report's structure
// where it stands, and otherwise as it is (so it still reads well where Markdown is not rendered): "&", "<" and
// ">" as character references everywhere, so it injects no HTML; "|" behind a backslash in a table cell, so it
// adds no cell; at a line start, the mark that would begin a heading, a list item, a rule or a code fence behind a
// backslash (and leading spaces, which would indent it into code, left out). A backslash right before a character
// so escaped is doubled, so that it does not undo the escape.
std::string escaped(std::string_view text, Place place);

// A Markdown table: the header row, the rule line, then one line per row. Widths are counted in characters as
// people see them; the first column is left-aligned, the others right-aligned. Rows shorter than the header
// get empty cells, longer ones are cut to it.
std::vector<std::string> table(const std::vector<std::string>& header,
                               const std::vector<std::vector<std::string>>& rows);

// The report's number texts (Core/Text/Numbers.h), named here as its callers know them.
using kestrovane::duration;
using kestrovane::percent;
// Percentage points of battery as a whole number ("12%"), between 0 % and 100 %.
std::string batteryPercent(double points);
// Hours with one decimal ("7.5"), for a night's length: between none and the 30 days a store keeps.
std::string hours(double seconds);

// "Safari 18.2 since Mon, Jul 15: 5% → 13% CPU while running (2.5×)"; the date in the calendar's locale, the
// system (for its own updates) named in `words`.
std::string changeLine(const OwnerChange& change, double cores, const Calendar& calendar, const MachineWords& words);

// Minutes of battery per hour at `watts` ("12 min/h", "<1 min/h"); absent without a battery capacity.
std::optional<std::string> minutes(double watts, std::optional<double> capacityWh);

// How the report names an owner: its name, and for a command or agent with a project, " · " and the project
// with the home folder written as "~".
std::string label(const Owner& owner, std::string_view home);

// "**Mac:** <chip>, <memory> GB, macOS <os>", in the report's words.
std::string machine(const Report& report, std::string_view os);

// The topics before redaction.
std::string now(const Inputs& inputs, const Options& options, const Context& context);
std::string night(const Night& night, std::optional<double> usualPerHour, const Inputs& inputs,
                  const Options& options, const Context& context);
std::string change(const OwnerChange& change, const Inputs& inputs, const Options& options, const Context& context);

}  // namespace kestrovane::ShareReport
