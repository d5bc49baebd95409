// `kestrovane night` and the `night` tool: what woke the {Mac} or kept it awake while it slept.
#include <fmt/format.h>

#include <map>

#include "CLI/Answers.h"
#include "Core/Text/Fmt.h"
#include "CLI/Command.h"
#include "Core/History/ShareReport.h"
#include "Core/Sleep/NightStore.h"
#include "Core/Support/Text.h"
#include "Platform/Platform.h"

namespace kestrovane::Answers {

// Merges the stored nights with the ones just read from the sleep log, picks one night to talk
// about and renders it as JSON or as terminal text. nightAnswer loads the list once and passes it
// to nightJSON or nightText; both pick with chosenNight, so the two forms describe the same night,
// and both use the whole list for the usual drop. The merge is keyed by start time, and the map's
// order leaves the result sorted by start, which chosenNight relies on to find the latest night.
std::vector<Night> mergedNights(const std::vector<Night>& stored, const std::vector<Night>& fresh) {
    std::map<Date, Night> byStart;
    for (const Night& n : stored) byStart.emplace(n.start, n);
    // Unlike emplace above, this overwrites: where a stored and a fresh night share a start, the
    // fresh one wins.
    for (const Night& n : fresh) byStart.insert_or_assign(n.start, n);
    std::vector<Night> out;
    out.reserve(byStart.size());
    for (auto& [start, night] : byStart) out.push_back(std::move(night));
    return out;
}

std::vector<Night> nights(Platform& platform, const std::filesystem::path& dataDirectory) {
    const auto fresh = SleepLog::readNights(platform, 1.0);
    const auto stored = NightStore(NightStore::defaultURL(dataDirectory)).load();
    return mergedNights(stored, fresh);
}

std::optional<Night> chosenNight(const std::vector<Night>& nights) {
    // Walks back from the latest night, so a short nap does not hide the real one: with nights of
    // 7.5 h and then 0.5 h, the 7.5 h night is chosen. If none reaches 3 h, the latest is taken
    // whatever its length.
    for (auto it = nights.rbegin(); it != nights.rend(); ++it) {
        if (it->hours() >= 3) return *it;
    }
    if (nights.empty()) return std::nullopt;
    return nights.back();
}

json::Answer nightJSON(const std::vector<Night>& nights, const SleepLog::SystemExecutables& system) {
    const auto night = chosenNight(nights);
    // With no night the answer has the single key "night", set to null, and none of the keys
    // below.
    if (!night) return {{"night", nullptr}};
    json::Answer culprits = json::Answer::array();
    for (const SleepCulprit& c : night->culprits) {
        culprits.push_back({
            {"name", c.name},
            {"kind", rawValue(c.kind)},
            {"wakes", c.wakes},
            {"awakeSeconds", c.awakeSeconds},
            {"macOS", SleepLog::isMacOS(c.name, system)},
            {"detail", json::orNull(c.detail)},
        });
    }
    json::Answer answer = json::Answer::object();
    answer["start"] = night->start.iso8601();
    answer["end"] = night->end.iso8601();
    answer["hours"] = night->hours();
    answer["onBattery"] = night->onBattery;
    answer["batteryHours"] = night->batteryHours();
    answer["drop"] = json::orNull(night->drop());
    answer["usualDropPerHour"] = json::orNull(SleepLog::usualDropPerHour(nights, night));
    answer["awakeSeconds"] = night->awakeSeconds();
    answer["wakes"] = night->wakes.size();
    answer["culprits"] = std::move(culprits);
    return answer;
}

std::string nightText(const std::vector<Night>& nights, const Calendar& calendar,
                      const SleepLog::SystemExecutables& system) {
    const auto night = chosenNight(nights);
    if (!night) return "No sleep in the power log yet.";
    const std::string when = calendar.dateShortTime(night->start) + "\u2013" + calendar.shortTime(night->end);
    std::vector<std::string> lines;
    // The branches run from the most to the least that is known: the ones below see only nights
    // without a measured drop.
    if (const auto drop = night->drop()) {
        std::string line = "Lost " + std::to_string(*drop) + "% asleep " + when;
        // The usual is a rate per hour, scaled by this night's hours on battery rather than its
        // whole span: 1.5 an hour over 8 battery hours gives 12.
        if (const auto usual = SleepLog::usualDropPerHour(nights, night))
            line += " (usual " + ShareReport::batteryPercent(night->batteryHours() * *usual) + ")";
        lines.push_back(line + ".");
    } else if (night->onPowerKnown()) {
        lines.push_back("Asleep " + when + " (on power, so no battery cost).");
    } else if (night->onBattery) {
        // On battery, but the readings do not tell how much it lost.
        lines.push_back("Asleep " + when + " (on battery, charge not logged).");
    } else {
        lines.push_back("Asleep " + when + " (power source not logged).");
    }
    // The hours slept are the whole span from start to end, so the time awake is included in them.
    lines.push_back(fmt::format("Slept {} h, awake in the dark for {} over {} wakes.",
                                ShareReport::hours(night->end.since(night->start)),
                                ShareReport::duration(night->awakeSeconds()), night->wakes.size()));
    // The text stops after six culprits, in the order the night holds them; nightJSON lists them
    // all.
    for (size_t i = 0; i < night->culprits.size() && i < 6; ++i) {
        const SleepCulprit& c = night->culprits[i];
        // No wakes means the culprit only kept the machine up: 0 gives "held awake", 1 gives "1
        // wake", 3 gives "3 wakes".
        const std::string wakes = c.wakes <= 0 ? "held awake"
                                               : std::to_string(c.wakes) + " wake" + (c.wakes == 1 ? "" : "s");
        // "held awake" fills the ten-character column exactly. The name comes last, so its length
        // cannot shift the columns.
        std::string line = "  " + fitted(wakes, 10) + " " + fitted(ShareReport::duration(c.awakeSeconds), 9) + " " +
                           terminalSafe(c.name);
        if (SleepLog::isMacOS(c.name, system)) line += "  (" + system.words().systemName + ", normal)";
        lines.push_back(line);
    }
    return joinedLines(lines);
}

}  // namespace kestrovane::Answers

namespace kestrovane::cli {

namespace {

std::string nightAnswer(Session& session, bool json) {
    const auto nights = Answers::nights(session.platform(), session.dataDirectory());
    const SleepLog::SystemExecutables system(session.platform().tools(), session.words());
    return json ? Answers::json(Answers::nightJSON(nights, system))
                : Answers::nightText(nights, session.calendar(), system);
}

}  // namespace

Command nightCommand() {
    Command c;
    c.names = {"night"};
    c.usage = "night";
    c.summary = "what woke the {Mac} or kept it awake while it slept";
    c.json = true;
    // MCPServer offers only commands with a tool name and a serve function, and fills in the {Mac}
    // and {sleepRecord} placeholders through inWords.
    c.tool = "night";
    c.description =
        "The last sleep: battery lost, what woke the {Mac} and what kept it awake, from {sleepRecord}.";
    answeredBy(c, nightAnswer);
    return c;
}

}  // namespace kestrovane::cli
