#include "CLI/Answers.h"

#include <stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "Core/Attribution/Origin.h"
#include "Core/Attribution/PropertyList.h"
#include "Core/Diagnosis/Explainer.h"
#include "Core/Diagnosis/Fmt.h"
#include "Core/Diagnosis/Monitor.h"
#include "Core/History/Baselines.h"
#include "Core/History/Calendar.h"
#include "Core/History/HistoryStore.h"
#include "Core/History/MemoryGrowth.h"
#include "Core/History/ShareReport.h"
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
    return it->second;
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

Why measure(Platform& platform) {
    Why why;
    {
        Monitor monitor(platform);
        why.report = monitor.measure(2.0);
    }
    const auto& buckets = history(platform);
    Clock& clock = platform.clock();
    const auto growths = MemoryGrowthDetector::detect(buckets, clock.now(), why.report.counters.bootDate);
    why.report = why.report.adding(MemoryGrowthDetector::diagnoses(growths, why.report));
    why.usual = Baselines::compute(buckets, clock.now(), Calendar::current());
    return why;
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
