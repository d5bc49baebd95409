#include "CLI/Answers.h"

#include <stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>

#include "Core/Attribution/Origin.h"
#include "Core/Attribution/PropertyList.h"
#include "Core/Diagnosis/Explainer.h"
#include "Core/Diagnosis/Fmt.h"
#include "Core/Diagnosis/Monitor.h"
#include "Core/History/Baselines.h"
#include "Core/History/Calendar.h"
#include "Core/History/HistoryStore.h"
#include "Core/History/MemoryAdvisor.h"
#include "Core/History/MemoryGrowth.h"
#include "Core/History/ShareReport.h"
#include "Core/Sleep/NightStore.h"
#include "Core/Support/Checked.h"
#include "Core/Support/Text.h"
#include "Platform/Platform.h"

namespace kestrovane::Answers {

namespace {

std::mutex programMutex;
std::string programPath;

// Where a program started under a bare name ("kestrovane") was found: the first executable of that name on PATH.
std::filesystem::path locate(const std::string& program, Environment& environment) {
    if (program.empty() || program.find('/') != std::string::npos) return program;
    const auto path = environment.variable("PATH");
    if (!path) return program;
    for (std::string_view folder : splitNonEmpty(*path, ':')) {
        const auto candidate = std::filesystem::path(std::string(folder)) / program;
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return program;
}

std::optional<std::string> shortVersion(const std::filesystem::path& plistPath) {
    const auto texts = readPropertyListTexts(plistPath, {"CFBundleShortVersionString"});
    if (!texts) return std::nullopt;
    const auto it = texts->find("CFBundleShortVersionString");
    if (it == texts->end()) return std::nullopt;
    // Outside text like any other: on one line, no control characters, and short.
    std::string_view version = it->second;
    while (!version.empty() && std::isspace(static_cast<unsigned char>(version.front()))) version.remove_prefix(1);
    while (!version.empty() && std::isspace(static_cast<unsigned char>(version.back()))) version.remove_suffix(1);
    if (version.empty()) return std::nullopt;
    return cutText(terminalSafe(version), 32);
}

double share(double cores, int64_t processors) {
    return cores / static_cast<double>(std::max<int64_t>(processors, 1)) * 100.0;
}

// The text cut to, or padded with spaces on the right to, exactly `width` characters.
std::string fitted(const std::string& text, size_t width) {
    std::string out;
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool starts = (byte & 0xC0) != 0x80;
        if (starts) {
            if (characters == width) break;
            ++characters;
        }
        out += text[i];
    }
    out.append(width - characters, ' ');
    return out;
}

// The watts of the whole Mac: the whole-machine figure or the components' sum, whichever is larger.
std::optional<double> macWatts(const Report& report) {
    if (!report.power) return std::nullopt;
    const auto& p = *report.power;
    return std::max(p.system.value_or(0.0), p.cpu + p.gpu + p.neuralEngine + p.memory);
}

std::optional<double> cpuTemperature(const Report& report) {
    if (!report.temperatures) return std::nullopt;
    return report.temperatures->cpu;
}

json::Answer percentPair(const std::optional<Usual>& band, int64_t processors) {
    if (!band) return nullptr;
    return json::Answer::array({share(band->lo, processors), share(band->hi, processors)});
}

}  // namespace

const std::vector<Bucket>& history(Platform& platform) {
    // Initialised once, even if two threads ask at the same moment.
    static const std::vector<Bucket> buckets = [&platform] {
        HistoryStore store(HistoryStore::defaultURL(platform.environment()));
        return store.load(platform.clock().now(), false);
    }();
    return buckets;
}

namespace {

Report measured(Platform& platform) {
    Monitor monitor(platform);
    return monitor.measure(2.0);
}

Why judged(Report report, const std::vector<Bucket>& history, Date now, const Calendar& calendar) {
    Why why;
    const auto growths = MemoryGrowthDetector::detect(history, now, report.counters.bootDate);
    why.report = report.adding(MemoryGrowthDetector::diagnoses(growths, report));
    why.usual = Baselines::compute(history, now, calendar);
    return why;
}

}  // namespace

Why measure(Platform& platform) {
    Report report = measured(platform);
    const Date now = platform.clock().now();
    const Calendar calendar = Calendar::current();
    // Only the slots the comparison reads: the memory-growth window and this hour of the day on the days the
    // usual is pooled from. The rest of the month is passed over, mostly unread.
    const int hour = calendar.hour(now);
    const double growthFrom = now.secondsSince1970 - MemoryGrowthDetector::window;
    const double usualFrom = now.secondsSince1970 - Baselines::window;
    HistoryStore store(HistoryStore::defaultURL(platform.environment()));
    const auto recent = store.loadPicked(now, [&](Date slot) {
        return slot.secondsSince1970 >= growthFrom || (slot.secondsSince1970 >= usualFrom && calendar.hour(slot) == hour);
    });
    return judged(std::move(report), recent, now, calendar);
}

Why measure(Platform& platform, const std::vector<Bucket>& history) {
    Report report = measured(platform);
    return judged(std::move(report), history, platform.clock().now(), Calendar::current());
}

int64_t activeProcessors(Platform& platform) {
    const auto n = platform.machine().activeProcessorCount();
    if (n && *n >= 1) return *n;
    return std::max<int64_t>(Fmt::logicalCores(), 1);
}

json::Answer whyJSON(const Why& why, int64_t processors) {
    const Report& report = why.report;
    json::Answer owners = json::Answer::array();
    for (size_t i = 0; i < report.owners.size() && i < 10; ++i) {
        const OwnerActivity& a = report.owners[i];
        json::Answer o = json::Answer::object();
        o["name"] = a.owner.name;
        o["kind"] = rawValue(a.owner.kind);
        o["cpuPercent"] = share(a.cores(), processors);
        o["project"] = a.owner.project ? json::Answer(Origin::abbreviate(*a.owner.project, Origin::home()))
                                       : json::Answer(nullptr);
        o["version"] = json::orNull(a.owner.version);
        o["watts"] = json::orNull(measuredWatts(a.processes));
        o["working"] = a.owner.kind == OwnerKind::agent ? json::Answer(a.agentWorking()) : json::Answer(nullptr);
        owners.push_back(std::move(o));
    }
    json::Answer diagnoses = json::Answer::array();
    for (const Diagnosis& d : report.diagnoses) {
        diagnoses.push_back({{"title", d.title}, {"severity", std::string(caseName(d.severity))}});
    }
    json::Answer answer = json::Answer::object();
    answer["level"] = std::string(caseName(report.verdict.level));
    answer["headline"] = report.verdict.headline;
    answer["reason"] = report.verdict.reason;
    answer["cpuPercent"] = share(report.busyCores(), processors);
    answer["watts"] = json::orNull(macWatts(report));
    answer["temperature"] = json::orNull(cpuTemperature(report));
    answer["usualPercent"] = percentPair(why.usual ? why.usual->cores : std::nullopt, processors);
    answer["owners"] = std::move(owners);
    answer["diagnoses"] = std::move(diagnoses);
    return answer;
}

std::string whyText(const Why& why, int64_t processors) {
    const Report& report = why.report;
    const double n = static_cast<double>(std::max<int64_t>(processors, 1));
    std::vector<std::string> lines;
    // Headlines name owners, and a process can name itself anything: nothing may reach the terminal raw.
    lines.push_back(terminalSafe(report.verdict.headline + ". " + report.verdict.reason));

    std::vector<std::string> facts{ShareReport::percent(report.busyCores(), n) + " of the Mac"};
    if (auto w = macWatts(report)) facts.push_back(Fmt::number(*w, 1) + " W");
    if (auto t = cpuTemperature(report)) facts.push_back(Fmt::number(*t, 0) + " \u00b0C");
    if (why.usual && why.usual->cores) {
        facts.push_back("usual now " + ShareReport::percent(why.usual->cores->lo, n) + "\u2013" +
                        ShareReport::percent(why.usual->cores->hi, n));
    }
    std::string factLine;
    for (size_t i = 0; i < facts.size(); ++i) factLine += (i > 0 ? ", " : "") + facts[i];
    lines.push_back(factLine + ".");

    for (size_t i = 0; i < report.owners.size() && i < 6; ++i) {
        const OwnerActivity& a = report.owners[i];
        const double cores = a.cores();
        if (!(cores >= 0.05)) continue;
        // Names and folders are made safe and cut to the column before the label is put together.
        std::string label = cutText(terminalSafe(a.owner.name), nameColumnWidth);
        if (a.owner.project)
            label += " \u00b7 " +
                     cutText(terminalSafe(Origin::abbreviate(*a.owner.project, Origin::home())), nameColumnWidth);
        if (a.owner.kind == OwnerKind::agent) label += a.agentWorking() ? " (working)" : " (waiting for you)";
        lines.push_back("  " + fitted(ShareReport::percent(cores, n), 5) + "  " + label);
    }

    size_t shown = 0;
    for (const Diagnosis& d : report.diagnoses) {
        if (d.severity == Severity::info) continue;
        if (shown++ == 3) break;
        lines.push_back("! " + terminalSafe(d.title));
    }

    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
    return text;
}

json::Answer explainJSON(const Why& why, int64_t processors) {
    const Breakdown breakdown = Explainer::explain(why.report, why.usual);
    json::Answer parts = json::Answer::array();
    for (const auto& p : breakdown.parts) {
        parts.push_back({
            {"title", p.title},
            {"kind", std::string(rawValue(p.kind))},
            {"cpuPercent", share(p.cores, processors)},
            {"why", p.why},
            {"fix", json::orNull(p.fix)},
            {"notable", p.notable},
        });
    }
    json::Answer answer = json::Answer::object();
    answer["summary"] = breakdown.summary;
    answer["cpuPercent"] = share(breakdown.total, processors);
    answer["afterWorkPercent"] = share(breakdown.afterWork(), processors);
    answer["usualPercent"] = percentPair(breakdown.usual, processors);
    answer["parts"] = std::move(parts);
    return answer;
}

std::string explainText(const Why& why) {
    const Breakdown breakdown = Explainer::explain(why.report, why.usual);
    // Every text is one line: line feeds and tabs inside (from a name) are replaced, never kept as layout.
    std::string text = terminalSafe(breakdown.summary);
    for (const auto& p : breakdown.parts) {
        text += "\n\n" + fitted(Fmt::cpu(p.cores), 6) + (p.notable ? "! " : "") +
                cutText(terminalSafe(p.title), nameColumnWidth);
        text += "\n      " + terminalSafe(p.why);
        if (p.fix) text += "\n      \u2192 " + terminalSafe(*p.fix);
    }
    return text;
}

// --- Memory ---------------------------------------------------------------------------------------------------

namespace {

constexpr double swapMovingRate = 10485760;      // 10 MiB a second
constexpr uint64_t compressionShown = 67108864;  // 64 MiB

double swapRate(const Vitals& vitals) { return vitals.swapOutRate.value_or(0) + vitals.swapInRate.value_or(0); }

// Owners by memory held, largest first; equal amounts keep the reading's order.
std::vector<const OwnerActivity*> memoryUsers(const Report& report) {
    std::vector<const OwnerActivity*> users;
    for (const auto& a : report.owners) users.push_back(&a);
    std::stable_sort(users.begin(), users.end(), [](const OwnerActivity* a, const OwnerActivity* b) {
        return a->memoryBytes() > b->memoryBytes();
    });
    return users;
}

json::Answer breakdownValue(const std::optional<MemoryBreakdown>& m, uint64_t MemoryBreakdown::*field) {
    return m ? json::Answer((*m).*field) : json::Answer(nullptr);
}

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
    return text;
}

}  // namespace

json::Answer memoryJSON(const Why& why, const std::vector<Bucket>& history, Date now, const Calendar& calendar) {
    const Vitals& v = why.report.vitals;
    const auto& m = v.memory;
    const MemoryAdvice advice = MemoryAdvisor::advise(history, now, calendar);
    const auto [headline, detail] = MemoryAdvisor::sentences(advice, v.memoryTotal, calendar);

    json::Answer top = json::Answer::array();
    const auto users = memoryUsers(why.report);
    for (size_t i = 0; i < users.size() && i < 10; ++i) {
        top.push_back({{"name", users[i]->owner.causeName()},
                       {"kind", rawValue(users[i]->owner.kind)},
                       {"bytes", users[i]->memoryBytes()}});
    }
    json::Answer growing = json::Answer::array();
    for (const Diagnosis& d : why.report.diagnoses) {
        if (d.id.starts_with("memory-growth:")) growing.push_back({{"title", d.title}, {"detail", d.explanation}});
    }
    json::Answer adviceObject = json::Answer::object();
    adviceObject["answer"] = std::string(memoryAnswerName(advice.answer));
    adviceObject["days"] = advice.days;
    adviceObject["tightSeconds"] = advice.tightSeconds;
    adviceObject["tightDays"] = advice.tightDays;
    adviceObject["swappedOutBytes"] = advice.swappedOut;
    adviceObject["peakNeedBytes"] = json::orNull(advice.peakNeed());
    adviceObject["headline"] = headline;
    adviceObject["detail"] = detail;

    json::Answer answer = json::Answer::object();
    answer["totalBytes"] = v.memoryTotal;
    answer["usedBytes"] = m ? json::Answer(m->used()) : json::Answer(nullptr);
    answer["appBytes"] = breakdownValue(m, &MemoryBreakdown::app);
    answer["wiredBytes"] = breakdownValue(m, &MemoryBreakdown::wired);
    answer["compressedBytes"] = breakdownValue(m, &MemoryBreakdown::compressed);
    answer["compressedHoldsBytes"] = breakdownValue(m, &MemoryBreakdown::stored);
    answer["cachedBytes"] = breakdownValue(m, &MemoryBreakdown::cached);
    answer["pressure"] = v.memoryPressure == MemoryPressure::warning    ? "warning"
                         : v.memoryPressure == MemoryPressure::critical ? "critical"
                                                                         : "normal";
    answer["availablePercent"] = json::orNull(v.memoryAvailablePercent);
    answer["swapUsedBytes"] = v.swapUsed;
    answer["swapOutBytesPerSec"] = json::orNull(v.swapOutRate);
    answer["swapInBytesPerSec"] = json::orNull(v.swapInRate);
    answer["swappingNow"] = swapRate(v) >= swapMovingRate;
    answer["swapWrittenSinceBootBytes"] = breakdownValue(m, &MemoryBreakdown::swapOuts);
    answer["diskFreeBytes"] = json::orNull(v.diskFree);
    answer["top"] = std::move(top);
    answer["growing"] = std::move(growing);
    answer["advice"] = std::move(adviceObject);
    return answer;
}

std::string memoryText(const Why& why, const std::vector<Bucket>& history, Date now, const Calendar& calendar) {
    const Vitals& v = why.report.vitals;
    const auto& m = v.memory;
    std::vector<std::string> lines;

    const std::string word = v.memoryPressure == MemoryPressure::warning    ? "high"
                             : v.memoryPressure == MemoryPressure::critical ? "critical"
                                                                             : "normal";
    std::string memoryLine = "Memory: " + (m ? Fmt::bytes(m->used()) : std::string("?")) + " of " +
                             Fmt::bytes(v.memoryTotal) + " used, pressure " + word;
    if (v.memoryAvailablePercent) memoryLine += ", " + std::to_string(*v.memoryAvailablePercent) + "% available";
    lines.push_back(memoryLine);

    const double rate = swapRate(v);
    if (rate >= swapMovingRate) {
        lines.push_back("Swap: " + Fmt::bytes(v.swapUsed) + " on disk, moving " +
                        Fmt::bytes(saturatingInt<uint64_t>(rate)) + " a second now");
    } else if (v.swapUsed != 0) {
        lines.push_back("Swap: " + Fmt::bytes(v.swapUsed) + " on disk, nothing moving now");
    } else {
        lines.push_back("Swap: nothing on disk");
    }
    if (m && m->compressed >= compressionShown && m->compressed < m->stored) {
        lines.push_back("Compression fits " + Fmt::bytes(m->stored) + " into " + Fmt::bytes(m->compressed) + ".");
    }
    if (m && m->swapOuts != 0) {
        lines.push_back("Swap has written " + Fmt::bytes(m->swapOuts) + " to the disk since the Mac started.");
    }

    lines.push_back("");
    lines.push_back("Biggest users:");
    const auto users = memoryUsers(why.report);
    for (size_t i = 0; i < users.size() && i < 5; ++i) {
        lines.push_back("  " + fitted(Fmt::bytes(users[i]->memoryBytes()), 10) + " " +
                        terminalSafe(users[i]->owner.causeName()));
    }

    bool first = true;
    for (const Diagnosis& d : why.report.diagnoses) {
        if (!(d.id.starts_with("memory-growth:") || d.id == "memory")) continue;
        if (first) lines.push_back("");
        first = false;
        lines.push_back("! " + terminalSafe(d.title + ". " + d.explanation));
    }

    const MemoryAdvice advice = MemoryAdvisor::advise(history, now, calendar);
    const auto [headline, detail] = MemoryAdvisor::sentences(advice, v.memoryTotal, calendar);
    lines.push_back("");
    lines.push_back("Do you need more memory? " + terminalSafe(headline) + ".");
    lines.push_back(terminalSafe(detail));
    return joinedLines(lines);
}

// --- Night ----------------------------------------------------------------------------------------------------

std::vector<Night> mergedNights(const std::vector<Night>& stored, const std::vector<Night>& fresh) {
    std::map<Date, Night> byStart;
    for (const Night& n : stored) byStart.emplace(n.start, n);
    for (const Night& n : fresh) byStart.insert_or_assign(n.start, n);
    std::vector<Night> out;
    out.reserve(byStart.size());
    for (auto& [start, night] : byStart) out.push_back(std::move(night));
    return out;
}

std::vector<Night> nights(Platform& platform, const std::filesystem::path& dataDirectory) {
    const auto fresh = SleepLog::nights(SleepLog::read(platform), 1.0);
    const auto stored = NightStore(NightStore::defaultURL(dataDirectory)).load();
    return mergedNights(stored, fresh);
}

std::optional<Night> chosenNight(const std::vector<Night>& nights) {
    for (auto it = nights.rbegin(); it != nights.rend(); ++it) {
        if (it->hours() >= 3) return *it;
    }
    if (nights.empty()) return std::nullopt;
    return nights.back();
}

json::Answer nightJSON(const std::vector<Night>& nights, const SleepLog::SystemExecutables& system) {
    const auto night = chosenNight(nights);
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
    if (const auto drop = night->drop()) {
        std::string line = "Lost " + std::to_string(*drop) + "% asleep " + when;
        if (const auto usual = SleepLog::usualDropPerHour(nights, night))
            line += " (usual " + ShareReport::batteryPercent(night->batteryHours() * *usual) + ")";
        lines.push_back(line + ".");
    } else {
        lines.push_back("Asleep " + when + " (on power, so no battery cost).");
    }
    lines.push_back(fmt::format("Slept {} h, awake in the dark for {} over {} wakes.",
                                ShareReport::hours(night->end.since(night->start)),
                                ShareReport::duration(night->awakeSeconds()), night->wakes.size()));
    for (size_t i = 0; i < night->culprits.size() && i < 6; ++i) {
        const SleepCulprit& c = night->culprits[i];
        const std::string wakes = c.wakes <= 0 ? "held awake"
                                               : std::to_string(c.wakes) + " wake" + (c.wakes == 1 ? "" : "s");
        std::string line = "  " + fitted(wakes, 10) + " " + fitted(ShareReport::duration(c.awakeSeconds), 9) + " " +
                           terminalSafe(c.name);
        if (SleepLog::isMacOS(c.name, system)) line += "  (macOS, normal)";
        lines.push_back(line);
    }
    return joinedLines(lines);
}

// --- Changed --------------------------------------------------------------------------------------------------

std::vector<OwnerChange> changes(const std::vector<Bucket>& history, double days, Date now, const Calendar& calendar) {
    std::vector<OwnerChange> kept;
    for (auto& change : Changes::detect(history, now, calendar)) {
        // A switch dated after now has a negative age and stays.
        if (now.since(change.since) <= days * 86400) kept.push_back(std::move(change));
    }
    return kept;
}

json::Answer changedJSON(const std::vector<OwnerChange>& changes, int64_t processors) {
    json::Answer list = json::Answer::array();
    for (const OwnerChange& c : changes) {
        list.push_back({
            {"name", c.name},
            {"key", c.key},
            {"from", c.from()},
            {"to", c.to()},
            {"since", c.since.iso8601()},
            {"macOS", c.cause.kind == OwnerChange::Cause::Kind::macOS},
            {"beforePercent", share(c.before, processors)},
            {"afterPercent", share(c.after, processors)},
            {"ratio", c.ratio()},
            {"extraWatts", json::orNull(c.extraWatts())},
        });
    }
    return list;
}

std::string changedText(const std::vector<OwnerChange>& changes, int64_t processors, const Calendar& calendar) {
    if (changes.empty())
        return "Nothing got clearly heavier or lighter after an update. (Kestrovane needs two days on each side of "
               "an update.)";
    const double n = static_cast<double>(std::max<int64_t>(processors, 1));
    std::vector<std::string> lines;
    for (const OwnerChange& c : changes) {
        lines.push_back(std::string(c.after > c.before ? "\u25b2 " : "\u25bc ") +
                        terminalSafe(ShareReport::changeLine(c, n, calendar)));
    }
    return joinedLines(lines);
}

// --- Agents and projects --------------------------------------------------------------------------------------

namespace {

std::vector<const OwnerActivity*> agentSessions(const Report& report) {
    std::vector<const OwnerActivity*> agents;
    for (const auto& a : report.owners) {
        if (a.owner.kind == OwnerKind::agent) agents.push_back(&a);
    }
    return agents;
}

}  // namespace

json::Answer agentsJSON(const Report& report, int64_t processors, std::string_view home) {
    json::Answer list = json::Answer::array();
    for (const OwnerActivity* a : agentSessions(report)) {
        list.push_back({
            {"name", a->owner.name},
            {"pid", json::orNull(a->owner.rootPid)},
            {"project", a->owner.project ? json::Answer(Origin::abbreviate(*a->owner.project, home))
                                         : json::Answer(nullptr)},
            {"cpuPercent", share(a->cores(), processors)},
            {"working", a->agentWorking()},
            {"processes", a->processes.size()},
            {"version", json::orNull(a->owner.version)},
        });
    }
    return list;
}

std::string agentsText(const Report& report, int64_t processors, std::string_view home) {
    const auto agents = agentSessions(report);
    if (agents.empty()) return "No agent sessions running.";
    const double n = static_cast<double>(std::max<int64_t>(processors, 1));
    std::vector<std::string> lines;
    for (const OwnerActivity* a : agents) {
        const size_t count = a->processes.size();
        const auto root = Origin::root(a->owner, a->processes);
        lines.push_back(fitted(ShareReport::percent(a->cores(), n), 5) + "  " + terminalSafe(a->owner.name) +
                        " \u00b7 " +
                        (a->owner.project ? terminalSafe(Origin::abbreviate(*a->owner.project, home)) : "no project") +
                        "  " + (a->agentWorking() ? "working" : "waiting for you") + " \u00b7 " +
                        std::to_string(count) + " process" + (count == 1 ? "" : "es") + " \u00b7 " +
                        (root ? Origin::uptime(root->record.ageSeconds) : ""));
    }
    return joinedLines(lines);
}

std::vector<ProjectUsage> projects(const std::vector<Bucket>& history, Date now, const Calendar& calendar) {
    return ProjectTotals::since(calendar.startOfDay(now), history);
}

json::Answer projectsJSON(const std::vector<ProjectUsage>& projects, std::optional<double> capacityWh) {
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
double realCoreHours(double coreHours) {
    const double most = static_cast<double>(std::max<int64_t>(Fmt::logicalCores(), 1)) * 30 * 24;
    return std::isnan(coreHours) ? 0.0 : std::clamp(coreHours, 0.0, most);
}
}  // namespace

std::string projectsText(const std::vector<ProjectUsage>& projects, std::optional<double> capacityWh) {
    if (projects.empty())
        return "No work traced to a project today yet. (Recorded every 10 minutes while Kestrovane runs.)";
    std::vector<std::string> lines;
    for (size_t i = 0; i < projects.size() && i < 10; ++i) {
        const ProjectUsage& p = projects[i];
        std::string battery;
        if (const auto minutes = p.batteryMinutes(capacityWh)) {
            if (const auto whole = roundedInt<int64_t>(*minutes))
                battery = " \u00b7 " + std::to_string(*whole) + " min of battery";
        }
        std::string sources;
        for (size_t s = 0; s < p.sources.size() && s < 3; ++s) sources += (s > 0 ? ", " : "") + p.sources[s].name;
        lines.push_back(terminalSafe(fmt::format("{:5.1f} core-h  {}{}  ({})", realCoreHours(p.coreHours), p.project, battery, sources)));
    }
    return joinedLines(lines);
}

// --- Wait for calm and the report -----------------------------------------------------------------------------

WaitResult waitCalm(double timeout, std::optional<double> below, const std::function<void(const std::string&)>& progress,
                    const std::function<Report()>& read, Clock& clock, int64_t processors) {
    const Date start = clock.now();
    const auto elapsed = [&] { return clock.now().since(start); };
    // NaN compares false everywhere: such a time-out takes no reading either.
    if (!(timeout > elapsed())) return {false, elapsed()};
    bool previousCalm = false;
    do {
        const Report report = read();
        const double p = share(report.busyCores(), processors);
        const bool calm = below ? p < *below : report.verdict.level == HeatLevel::calm;
        if (calm) {
            if (previousCalm) return {true, elapsed()};
            previousCalm = true;
        } else {
            const auto whole = roundedInt<int64_t>(p);
            progress("waiting: Mac at " + (whole ? std::to_string(*whole) : std::string("?")) + "%, mostly " +
                     (report.owners.empty() ? std::string("?") : terminalSafe(report.owners.front().owner.name)));
            previousCalm = false;
        }
    } while (timeout > elapsed());
    return {false, elapsed()};
}

WaitResult waitCalm(double timeout, std::optional<double> below, const std::function<void(const std::string&)>& progress,
                    Platform& platform) {
    // One monitor for the whole wait, so each reading starts from the one before.
    Monitor monitor(platform);
    return waitCalm(timeout, below, progress, [&monitor] { return monitor.measure(2.0); }, platform.clock(),
                    activeProcessors(platform));
}

std::string report(ShareReport::Format format, const Why& why, const std::vector<Bucket>& history, Date now,
                   const ShareReport::Context& context, const std::string& version) {
    ShareReport::Inputs inputs;
    inputs.report = why.report;
    inputs.usual = why.usual;
    inputs.changes = Changes::detect(history, now, context.calendar);
    inputs.appVersion = version;
    const ShareReport::Options options{.format = format, .hideUser = true, .shortenPaths = true};
    return ShareReport::text(ShareReport::Topic::now(), inputs, options, context);
}

void setProgramPath(const std::string& path) {
    std::lock_guard lock(programMutex);
    programPath = path;
}

std::string version(Platform& platform) {
    std::string program;
    {
        std::lock_guard lock(programMutex);
        program = programPath;
    }
    if (program.empty()) return "dev";
    return version(locate(program, platform.environment()));
}

std::string version(const std::filesystem::path& program) {
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(program, ec);
    if (ec) return "dev";
    const auto plist = resolved.parent_path().parent_path() / "Info.plist";
    return shortVersion(plist).value_or("dev");
}

std::string json(const json::Answer& value) {
    try {
        return json::answerText(value);
    } catch (...) {
        return "";
    }
}

}  // namespace kestrovane::Answers
