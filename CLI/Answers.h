#pragma once
// The answers of the command line and what they share: one measurement of the Mac with the usual for this hour,
// the JSON writer and a few text helpers. Each answer's JSON and text are defined in its command's file under
// CLI/Commands; the facts they are gathered from come from the session.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Diagnosis/Report.h"
#include "Core/History/Bucket.h"
#include "Core/History/Calendar.h"
#include "Core/History/Changes.h"
#include "Core/History/ProjectTotals.h"
#include "Core/History/ShareReport.h"
#include "Core/Support/Usual.h"
#include "Core/Sleep/Night.h"
#include "Core/Sleep/SleepLog.h"
#include "Core/Support/JsonForms.h"

namespace kestrovane {
class Clock;
class Platform;
namespace cli {
class Session;
}
}  // namespace kestrovane

namespace kestrovane::Answers {

// The input of the why, explain and memory answers.
struct Why {
    Report report;                    // a 2-second reading, with the memory-growth diagnoses appended
    std::optional<SystemUsual> usual; // absent while the history is too thin
};

// One fresh 2-second measurement with the memory-growth diagnoses from history and the usual for this hour, in
// the session's calendar. The first compares with the session's compared history (Session::comparedHistory);
// the second with the history given.
Why measure(cli::Session& session);
Why measure(cli::Session& session, const std::vector<Bucket>& history);
// The same for a reading taken already.
Why judged(Report report, const std::vector<Bucket>& history, Date now, const Calendar& calendar);

// The answer as text: pretty, keys sorted at every depth, absent values null, "/" escaped. A value that cannot
// be written (a non-finite number, invalid UTF-8) is replaced instead of losing the answer; empty on failure.
std::string json(const json::Answer& value);

// What's using the Mac now. `processors` is the count shares are taken of.
json::Answer whyJSON(const Why& why, int64_t processors);
std::string whyText(const Why& why, int64_t processors);

// The busy number split into parts.
json::Answer explainJSON(const Why& why, int64_t processors);
std::string explainText(const Why& why, int64_t processors);

// Memory now, what keeps growing, and whether the Mac needs more, judged over `history` up to `now`.
json::Answer memoryJSON(const Why& why, const std::vector<Bucket>& history, Date now, const Calendar& calendar);
std::string memoryText(const Why& why, const std::vector<Bucket>& history, Date now, const Calendar& calendar);

// The nights of the power-management log read now, merged over the nights stored in the data directory (a
// fresh reading of a night wins), sorted by start. The file is only read.
std::vector<Night> nights(Platform& platform, const std::filesystem::path& dataDirectory);
// Stored nights, then fresh ones, by start: the first stored night of a start stays, a fresh one replaces it.
std::vector<Night> mergedNights(const std::vector<Night>& stored, const std::vector<Night>& fresh);
// The night the answer is about: the latest of at least 3 hours, else the latest; none for no nights.
std::optional<Night> chosenNight(const std::vector<Night>& nights);
// The last sleep: how long, what it cost, and who woke the Mac or kept it awake.
json::Answer nightJSON(const std::vector<Night>& nights, const SleepLog::SystemExecutables& system);
std::string nightText(const std::vector<Night>& nights, const Calendar& calendar,
                      const SleepLog::SystemExecutables& system);

// The changes after updates in `history` whose switch is at most `days` before `now`, in the detector's order.
std::vector<OwnerChange> changes(const std::vector<Bucket>& history, double days, Date now, const Calendar& calendar);
json::Answer changedJSON(const std::vector<OwnerChange>& changes, int64_t processors);
std::string changedText(const std::vector<OwnerChange>& changes, int64_t processors, const Calendar& calendar,
                        const MachineWords& words);

// The coding-agent sessions of a reading, busiest first; projects written with "~" for `home`.
json::Answer agentsJSON(const Report& report, int64_t processors, std::string_view home);
std::string agentsText(const Report& report, int64_t processors, std::string_view home);

// Today's work per project: the history since the start of the day of `now`.
std::vector<ProjectUsage> projects(const std::vector<Bucket>& history, Date now, const Calendar& calendar);
// `capacityWh` is the battery's design capacity, for the minutes of battery.
json::Answer projectsJSON(const std::vector<ProjectUsage>& projects, std::optional<double> capacityWh);
// Core-hours are shown within what `processors` could do in the 30 days the history keeps.
std::string projectsText(const std::vector<ProjectUsage>& projects, std::optional<double> capacityWh,
                         int64_t processors);

// How a wait for calm ended: calm or not, and the seconds from its start to its end.
struct WaitResult {
    bool calm = false;
    double waited = 0;
};
// Takes readings until two in a row are calm (below `below` percent of the Mac, or with a calm verdict when
// `below` is absent) or `timeout` seconds have passed; a time-out of 0 or less takes no reading. `read` takes
// one 2-second reading; `progress` hears one line per busy reading. Once `stop` is requested no further reading
// is taken and the wait ends, not calm.
WaitResult waitCalm(double timeout, std::optional<double> below, const std::function<void(const std::string&)>& progress,
                    const std::function<Report()>& read, Clock& clock, int64_t processors, std::stop_token stop = {});
// The same with readings of one Monitor over the session's platform for the whole wait.
WaitResult waitCalm(double timeout, std::optional<double> below, const std::function<void(const std::string&)>& progress,
                    cli::Session& session, std::stop_token stop = {});

// The shareable report about the Mac now: the reading, its usual and every change after updates in `history`,
// with the login name hidden and paths under the home folder shortened.
std::string report(ShareReport::Format format, const Why& why, const std::vector<Bucket>& history, Date now,
                   const ShareReport::Context& context, const std::string& version);

// The short version of the application bundle that holds the session's program, or "dev".
std::string version(cli::Session& session);
// The same for a program at `program`: symbolic links resolved, then "../Info.plist" next to its folder
// (Kestrovane.app/Contents/MacOS/kestrovane reads Kestrovane.app/Contents/Info.plist).
std::string version(const std::filesystem::path& program);

// --- Shared by the answers ---------------------------------------------------------------------------------

// The percent of the whole Mac of `processors` that `cores` is.
double share(double cores, int64_t processors);
// The band as two percents of the whole Mac, or null when absent.
json::Answer percentPair(const std::optional<Usual>& band, int64_t processors);
// The text cut to, or padded with spaces on the right to, exactly `width` characters.
std::string fitted(const std::string& text, size_t width);
// The lines joined by line feeds, without one at the end.
std::string joinedLines(const std::vector<std::string>& lines);

}  // namespace kestrovane::Answers
