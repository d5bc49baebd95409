// `kestrovane projects` and the `projects` tool: today's work per project.
#include <cmath>
#include <algorithm>
#include <fmt/format.h>

#include "CLI/Answers.h"
#include "CLI/Command.h"
#include "Core/Measurement/Battery.h"
#include "Core/Support/Checked.h"
#include "Core/Support/Text.h"

namespace kestrovane::Answers {

// Totals today's recorded work per project and renders it as JSON or as a short list for the
// terminal. projectsAnswer reads the clock once and uses that moment both to ask for the history
// and to find the start of the day. The battery capacity is optional and goes to both forms: where
// no battery minutes can be worked out, the JSON holds null and the text leaves the figure out.
std::vector<ProjectUsage> projects(const std::vector<Bucket>& history, Date now, const Calendar& calendar) {
    return ProjectTotals::since(calendar.startOfDay(now), history);
}

json::Answer projectsJSON(const std::vector<ProjectUsage>& projects, std::optional<double> capacityWh) {
    // Made an array explicitly, so a day without projects gives [] and not null.
    json::Answer list = json::Answer::array();
    for (const ProjectUsage& p : projects) {
        json::Answer sources = json::Answer::array();
        for (const auto& s : p.sources) sources.push_back({{"name", s.name}, {"coreHours", s.coreHours}});
        list.push_back({
            {"project", p.project},
            {"coreHours", p.coreHours},
            {"batteryMinutes", json::orNull(p.batteryMinutes(capacityWh))},
            {"sources", std::move(sources)},
        });
    }
    return list;
}

namespace {
// Core-hours as they can be real: none to every processor busy for the 30 days the history keeps.
double realCoreHours(double coreHours, int64_t processors) {
    // With 8 processors the ceiling is 8 * 30 * 24 = 5760 core-hours. Counting at least one
    // processor keeps it above zero, as std::clamp needs a lower bound no greater than the upper.
    const double most = static_cast<double>(std::max<int64_t>(processors, 1)) * 30 * 24;
    // NaN is caught first because std::clamp would pass it through; an infinite value ends at the
    // ceiling.
    return std::isnan(coreHours) ? 0.0 : std::clamp(coreHours, 0.0, most);
}
}  // namespace

std::string projectsText(const std::vector<ProjectUsage>& projects, std::optional<double> capacityWh,
                         int64_t processors) {
    if (projects.empty())
        return "No work traced to a project today yet. (Recorded every 10 minutes while Kestrovane runs.)";
    std::vector<std::string> lines;
    for (size_t i = 0; i < projects.size() && i < 10; ++i) {
        const ProjectUsage& p = projects[i];
        std::string battery;
        // Two things can leave the battery part empty: no minutes at all, or minutes that
        // roundedInt cannot turn into a whole number.
        if (const auto minutes = p.batteryMinutes(capacityWh)) {
            if (const auto whole = roundedInt<int64_t>(*minutes))
                battery = " \u00b7 " + std::to_string(*whole) + " min of battery";
        }
        std::string sources;
        // Names the first three sources at most, with a comma before each but the first.
        for (size_t s = 0; s < p.sources.size() && s < 3; ++s) sources += (s > 0 ? ", " : "") + p.sources[s].name;
        // The finished line goes through terminalSafe as a whole, which covers both the project
        // and the source names. The figure is padded to five characters, so 2.5 lines up under
        // 12.5, while 1000.0 and above widen the row.
        lines.push_back(terminalSafe(fmt::format("{:5.1f} core-h  {}{}  ({})", realCoreHours(p.coreHours, processors), p.project, battery, sources)));
    }
    return joinedLines(lines);
}

}  // namespace kestrovane::Answers

namespace kestrovane::cli {

namespace {

std::string projectsAnswer(Session& session, bool json) {
    const Date now = session.now();
    const auto projects = Answers::projects(session.historyFor(now, HistoryUse{.today = true}), now, session.calendar());
    const auto capacity = BatteryInfo::readCapacityWh(session.platform());
    return json ? Answers::json(Answers::projectsJSON(projects, capacity))
                : Answers::projectsText(projects, capacity, session.processors());
}

}  // namespace

Command projectsCommand() {
    Command c;
    c.names = {"projects"};
    c.usage = "projects";
    c.summary = "today's work per project (git repository)";
    c.json = true;
    c.tool = "projects";
    c.description = "Today's CPU work and battery cost per project (git repository).";
    answeredBy(c, projectsAnswer);
    return c;
}

}  // namespace kestrovane::cli
