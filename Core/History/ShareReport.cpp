#include "Core/History/ShareReport.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "Core/Attribution/Characters.h"
#include "Core/Attribution/Origin.h"
#include "Core/Attribution/VersionIndex.h"
#include "Core/Text/Fmt.h"
#include "Core/Measurement/Battery.h"
#include "Core/Support/Checked.h"
#include "Core/Support/IcuLibrary.h"
#include "Core/Support/Text.h"
#include "Platform/Platform.h"

namespace kestrovane::ShareReport {

namespace {

constexpr std::string_view dash = "\u2013";  // a missing cell, and the joint of a range

// --- Redaction --------------------------------------------------------------------------------------------

// A pattern that matches exactly `text`: every code point written as \x{...}, so no character of a folder or
// login name can act as pattern syntax (not even "\E", which would end a \Q...\E quote). Invalid UTF-8 stands
// for U+FFFD, as in the text the pattern is matched against.
std::string literal(std::string_view text) {
    std::string pattern;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        pattern += fmt::format("\\x{{{:x}}}", static_cast<uint32_t>(c < 0 ? 0xFFFD : c));
    }
    return pattern;
}

using Regex = std::unique_ptr<URegularExpression, decltype(IcuFunctions::uregex_close)>;

std::optional<Regex> compiled(const IcuFunctions& icu, std::string_view pattern) {
    const auto text = toUtf16(icu, pattern);
    if (!text) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    Regex regex(icu.uregex_open(text->data(), static_cast<int32_t>(text->size()), 0, nullptr, &status),
                icu.uregex_close);
    if (U_FAILURE(status) || !regex) return std::nullopt;
    return regex;
}

// Every match of the pattern replaced by the template; absent when ICU fails.
std::optional<std::u16string> replaceAll(const IcuFunctions& icu, URegularExpression& regex,
                                         const std::u16string& text, std::string_view replacement) {
    const auto with = toUtf16(icu, replacement);
    if (!with) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    icu.uregex_setText(&regex, text.data(), static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    // Measured first, then written; each pass starts over from the start of the text.
    std::u16string out(text.size(), u'\0');
    int32_t length = icu.uregex_replaceAll(&regex, with->data(), static_cast<int32_t>(with->size()), out.data(),
                                           static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<size_t>(length), u'\0');
        status = U_ZERO_ERROR;
        length = icu.uregex_replaceAll(&regex, with->data(), static_cast<int32_t>(with->size()), out.data(),
                                       static_cast<int32_t>(out.size()), &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<size_t>(length));
    return out;
}

// "~" followed by "/" + segment parts becomes "…/" + the last segment. A segment stops at white space, "/", "|",
// "·" and ")", so a path ends where a table cell, a list of facts or a parenthesis does. Compiled once and never
// closed; each use matches with a copy of its own, as a compiled expression also holds the state of a match.
std::optional<Regex> pathUnderHome(const IcuFunctions& icu) {
    static const URegularExpression* const pattern = [&icu]() -> URegularExpression* {
        auto p = compiled(icu, "~(/[^\\s/|\u00b7)]+)*/([^\\s/|\u00b7)]+)");
        return p ? p->release() : nullptr;
    }();
    if (!pattern) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    Regex copy(icu.uregex_clone(pattern, &status), icu.uregex_close);
    if (U_FAILURE(status) || !copy) return std::nullopt;
    return copy;
}

// Without ICU there are no patterns: every appearance of the text is replaced, whatever stands around it, so
// what is to be hidden is hidden (with some ordinary words around it at worst).
std::string replacedEverywhere(std::string_view text, std::string_view what, std::string_view with) {
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, from)) {
        out.append(text.substr(from, at - from)).append(with);
        from = at + what.size();
    }
    return out.append(text.substr(from));
}

// What continues a folder name after the home folder's text: a letter, mark, digit, "_" or "-", or a "." that
// one of those follows. Anything else (end of text, "/", white space, other punctuation) ends the component.
constexpr std::string_view continuesName = "(?![\\p{L}\\p{M}\\p{N}\\p{Pc}\\p{Pd}]|\\.[\\p{L}\\p{M}\\p{N}\\p{Pc}\\p{Pd}])";

// --- Texts ------------------------------------------------------------------------------------------------

// Names, paths and reasons come from processes and logs: no control character of theirs reaches the text, and
// none can break a line of a table or of the one-line form.
std::string clean(std::string_view text) { return terminalSafe(text); }

// A name as the report prints it where it stands: cleaned, redacted, then escaped so that it cannot change the
// structure there. Redacted first, so a home folder inside the name is still found before escapes change its text.
std::string printed(std::string_view text, const Options& options, const Context& context,
                    Place place = Place::inLine) {
    return escaped(redact(clean(text), options.hideUser, options.shortenPaths, context.home, context.user), place);
}

// The longest span of time that can be real: the 30 days the stores keep.
constexpr double longestSpan = 30 * 86400.0;

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

std::string signature(const Inputs& inputs) {
    return "<sub>Measured locally with Kestrovane " + clean(inputs.appVersion) + ".</sub>";
}

// A section's end: the machine line when there is a reading, then the signature.
std::string withEnding(std::vector<std::string> lines, const Inputs& inputs, const Context& context) {
    if (inputs.report) {
        lines.push_back("");
        lines.push_back(machine(*inputs.report, context.os));
    }
    lines.push_back("");
    lines.push_back(signature(inputs));
    return joined(lines, "\n");
}

std::string ratioText(const OwnerChange& change) { return fmt::format("{:.1f}", change.ratio()) + "\u00d7"; }

// The headline without leading and trailing periods and spaces.
std::string_view trimmedHeadline(std::string_view text) {
    const auto first = text.find_first_not_of(". ");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(". ");
    return text.substr(first, last - first + 1);
}

std::string pressureWord(MemoryPressure pressure) {
    switch (pressure) {
        case MemoryPressure::normal: return "normal";
        case MemoryPressure::warning: return "high";
        case MemoryPressure::critical: return "critical";
        case MemoryPressure::unknown: break;
    }
    return "unknown";
}

std::string memoryLine(const Vitals& vitals) {
    std::string line = "Memory pressure " + pressureWord(vitals.memoryPressure);
    if (vitals.memoryAvailablePercent) line += fmt::format(", {}% available", *vitals.memoryAvailablePercent);
    if (vitals.swapUsed != 0) {
        line += ", " + Fmt::bytes(vitals.swapUsed) + " swap";
        if (vitals.swapOutRate.value_or(0) + vitals.swapInRate.value_or(0) >= Vitals::activeSwapRate)
            line += " (in use now)";
    }
    return line;
}

bool partOfMacOS(const std::string& name, const Context& context) { return SleepLog::isMacOS(name, context.system); }

}  // namespace

// --- Forms ------------------------------------------------------------------------------------------------

std::string rawValue(Format format) {
    for (const auto& [value, name] : formatNames)
        if (value == format) return std::string(name);
    return "markdown";
}

std::optional<Format> formatFromRawValue(std::string_view raw) {
    for (const auto& [value, name] : formatNames)
        if (name == raw) return value;
    return std::nullopt;
}

// --- Redaction --------------------------------------------------------------------------------------------

std::string redact(std::string_view text, bool hideUser, bool shortenPaths, std::string_view home,
                   std::string_view user) {
    // An unknown home, or "/" (which every path starts with), has nothing to hide.
    const std::string_view folder = Origin::trimmedHome(home);
    const bool hidesHome = folder.find_first_not_of('/') != std::string_view::npos;
    // A login name of one or two characters is too likely an ordinary word or part of one to be replaced.
    const bool hidesUser = hideUser && attribution::characterCount(user) >= 3;

    const IcuFunctions* icu = icuFunctions();
    auto result = icu ? toUtf16(*icu, text) : std::nullopt;
    if (!result) {
        // Without ICU, paths stay as long as they are.
        std::string out = decodeUTF8Lossy(text);
        if (hidesHome) out = replacedEverywhere(out, decodeUTF8Lossy(folder), "~");
        if (hidesUser) out = replacedEverywhere(out, decodeUTF8Lossy(user), "me");
        return out;
    }

    if (hidesHome) {
        if (auto pattern = compiled(*icu, literal(folder) + std::string(continuesName)))
            if (auto replaced = replaceAll(*icu, **pattern, *result, "~")) result = std::move(*replaced);
    }

    if (shortenPaths) {
        if (auto pattern = pathUnderHome(*icu))
            if (auto replaced = replaceAll(*icu, **pattern, *result, "\u2026/$2")) result = std::move(*replaced);
    }

    if (hidesUser) {
        if (auto pattern = compiled(*icu, "\\b" + literal(user) + "\\b"))
            if (auto replaced = replaceAll(*icu, **pattern, *result, "me")) result = std::move(*replaced);
    }
    auto out = toUtf8(*icu, *result);
    return out ? std::move(*out) : decodeUTF8Lossy(text);
}

namespace {

// The position of the mark that makes `text`, at the start of a line, begin a block other than a paragraph (an ATX
// heading, a bullet or ordered list item, a thematic break, a code fence); npos for a plain paragraph. What follows
// the text is not known, so a mark that ends the text counts as followed by a space.
size_t blockMark(std::string_view text) {
    if (text.empty()) return std::string_view::npos;
    const auto endsOrSpace = [&](size_t at) { return at >= text.size() || text[at] == ' '; };
    const char first = text.front();
    if (first == '#') {
        const size_t hashes = std::min(text.find_first_not_of('#'), text.size());
        if (hashes <= 6 && endsOrSpace(hashes)) return 0;
    }
    if ((first == '-' || first == '+' || first == '*') && endsOrSpace(1)) return 0;
    if (first == '-' || first == '*' || first == '_') {
        // A thematic break: three or more of the same mark, with spaces only between them.
        if (text.find_first_not_of(std::string{first, ' '}) == std::string_view::npos &&
            std::count(text.begin(), text.end(), first) >= 3)
            return 0;
    }
    if (text.starts_with("```") || text.starts_with("~~~")) return 0;
    const size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
    if (digits >= 1 && digits <= 9 && digits < text.size() && (text[digits] == '.' || text[digits] == ')') &&
        endsOrSpace(digits + 1))
        return digits;
    return std::string_view::npos;
}

}  // namespace

std::string escaped(std::string_view text, Place place) {
    size_t mark = std::string_view::npos;
    if (place == Place::lineStart) {
        text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
        mark = blockMark(text);
    }
    std::string out;
    out.reserve(text.size());
    size_t backslashes = 0;  // the run of backslashes just written
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char* reference = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : nullptr;
        const bool marked = i == mark || (place == Place::cell && c == '|');
        if (reference || marked) out.append(backslashes, '\\');
        if (reference) {
            out += reference;
        } else {
            if (marked) out += '\\';
            out += c;
        }
        backslashes = c == '\\' ? backslashes + 1 : 0;
    }
    return out;
}

// --- Layout -----------------------------------------------------------------------------------------------

std::vector<std::string> table(const std::vector<std::string>& header,
                               const std::vector<std::vector<std::string>>& rows) {
    const size_t columns = header.size();
    auto cell = [](const std::vector<std::string>& row, size_t c) -> std::string_view {
        return c < row.size() ? std::string_view(row[c]) : std::string_view();
    };
    std::vector<size_t> widths(columns, 0);
    auto measure = [&](const std::vector<std::string>& row) {
        for (size_t c = 0; c < columns; ++c) widths[c] = std::max(widths[c], attribution::characterCount(cell(row, c)));
    };
    measure(header);
    for (const auto& row : rows) measure(row);

    auto line = [&](const std::vector<std::string>& row) {
        std::string out = "| ";
        for (size_t c = 0; c < columns; ++c) {
            if (c) out += " | ";
            const std::string_view text = cell(row, c);
            const std::string padding(widths[c] - attribution::characterCount(text), ' ');
            out += c == 0 ? std::string(text) + padding : padding + std::string(text);
        }
        return out + " |";
    };

    std::vector<std::string> lines;
    lines.reserve(rows.size() + 2);
    lines.push_back(line(header));
    std::vector<std::string> rule;
    for (size_t c = 0; c < columns; ++c)
        rule.push_back(c == 0 ? std::string(widths[c] + 2, '-') : std::string(widths[c] + 1, '-') + ":");
    lines.push_back("|" + joined(rule, "|") + "|");
    for (const auto& row : rows) lines.push_back(line(row));
    return lines;
}

// --- Number texts -----------------------------------------------------------------------------------------

std::string batteryPercent(double points) {
    const double real = std::isnan(points) ? 0.0 : std::clamp(points, 0.0, 100.0);
    return fmt::format("{:.0f}%", real);
}

std::string hours(double seconds) {
    const double real = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, longestSpan);
    return fmt::format("{:.1f}", real / 3600.0);
}

std::optional<std::string> minutes(double watts, std::optional<double> capacityWh) {
    if (!capacityWh) return std::nullopt;
    if (!(*capacityWh > 0)) return "<1 min/h";
    const double x = watts / *capacityWh * 60.0;
    if (!(x >= 1)) return "<1 min/h";
    return fmt::format("{} min/h", saturatingInt<std::int64_t>(std::round(x)));
}

// --- Pieces -----------------------------------------------------------------------------------------------

namespace {

// The system with its version as the machine's words name it ("macOS 15.1", "Debian GNU/Linux 12 (bookworm)"),
// the version written by `show`. A version text that names the system stands alone (the name alone without one).
template <class Show>
std::string systemVersionShown(std::string_view version, const MachineWords& words, const Show& show) {
    if (words.versionNamesSystem) return version.empty() ? words.systemName : show(version);
    return words.systemName + " " + show(version);
}

std::string systemVersion(std::string_view version, const MachineWords& words) {
    return systemVersionShown(version, words, [](std::string_view text) { return clean(text); });
}

// The change line with its texts from outside written by `showName` (the owner's name, which starts the line)
// and `show` (the versions).
template <class ShowName, class Show>
std::string changeLineShown(const OwnerChange& change, double cores, const Calendar& calendar,
                            const MachineWords& words, const ShowName& showName, const Show& show) {
    const std::string subject = change.cause.kind == OwnerChange::Cause::Kind::macOS
                                    ? showName(change.name) + " (" + systemVersionShown(change.to(), words, show) + ")"
                                    : showName(change.name) + " " + show(change.to());
    return subject + " since " + calendar.weekdayDayMonth(change.since) + ": " + percent(change.before, cores) +
           " \u2192 " + percent(change.after, cores) + " CPU while running (" + ratioText(change) + ")";
}

// The change line as the report prints it, at the start of a line or list item.
std::string changeLine(const OwnerChange& change, double cores, const Options& options, const Context& context) {
    return changeLineShown(
        change, cores, context.calendar, context.system.words(),
        [&](std::string_view text) { return printed(text, options, context, Place::lineStart); },
        [&](std::string_view text) { return printed(text, options, context); });
}

}  // namespace

std::string changeLine(const OwnerChange& change, double cores, const Calendar& calendar,
                       const MachineWords& words) {
    const auto show = [](std::string_view text) { return clean(text); };
    return changeLineShown(change, cores, calendar, words, show, show);
}

std::string label(const Owner& owner, std::string_view home) {
    if ((owner.kind == OwnerKind::command || owner.kind == OwnerKind::agent) && owner.project) {
        return owner.name + " \u00b7 " + Origin::abbreviate(*owner.project, home);
    }
    return owner.name;
}

std::string machine(const Report& report, std::string_view os) {
    const double gigabytes = static_cast<double>(report.vitals.memoryTotal) / 1073741824.0;
    return "**" + report.words.machineAtStart() + ":** " + clean(report.vitals.chip) + ", " +
           fmt::format("{}", roundedInt<std::int64_t>(gigabytes).value_or(0)) + " GB, " +
           systemVersion(os, report.words);
}

Context context(Platform& platform, const Calendar& calendar, const SleepLog::SystemExecutables& system) {
    const auto processors = platform.machine().activeProcessorCount();
    return Context{
        .home = Origin::home(platform),
        .user = platform.environment().loginName().value_or(""),
        .calendar = calendar,
        .capacityWh = BatteryInfo::readCapacityWh(platform),
        .os = VersionIndex::os(platform),
        .processors = processors && *processors > 0 ? static_cast<double>(*processors) : 1.0,
        .system = system,
    };
}

// --- Topics -----------------------------------------------------------------------------------------------

std::string now(const Inputs& inputs, const Options& options, const Context& context) {
    if (!inputs.report) return "Kestrovane hasn't taken a reading yet.";
    const Report& report = *inputs.report;
    const bool full = options.format == Format::full;
    const double cores = static_cast<double>(report.vitals.logicalCores);
    const size_t shown = std::min<size_t>(report.owners.size(), full ? 8 : 5);

    // The one-line form starts with the headline; the others put it after "### ".
    std::string headline = printed(trimmedHeadline(report.verdict.headline), options, context,
                                   options.format == Format::short_ ? Place::lineStart : Place::inLine);
    if (!report.verdict.causes.empty()) {
        std::vector<std::string> names;
        for (const Cause& cause : report.verdict.causes) names.push_back(printed(cause.name, options, context));
        headline += ": " + joined(names, " + ");
    }

    std::vector<std::string> facts{"CPU " + percent(report.busyCores(), cores)};
    if (const auto& power = report.power) {
        const double parts = power->cpu + power->gpu + power->neuralEngine + power->memory;
        facts.push_back(fmt::format("{:.1f} W", std::max(parts, power->system.value_or(0.0))));
    }
    if (report.temperatures && report.temperatures->cpu)
        facts.push_back(fmt::format("{:.0f} \u00b0C", *report.temperatures->cpu));
    const bool cool = report.vitals.thermal == ThermalState::nominal || report.vitals.thermal == ThermalState::fair;
    facts.push_back(cool ? "no throttling" : "slowing down to cool");
    if (inputs.usual && inputs.usual->cores && inputs.usual->cores->hi > 0) {
        const std::string low = percent(inputs.usual->cores->lo, cores);
        const std::string high = percent(inputs.usual->cores->hi, cores);
        facts.push_back("usual for this hour " + low + (low != high ? std::string(dash) + high : ""));
    }

    // Labels are redacted before they are measured, so the table's widths are those of the final text.
    const auto labels = [&](Place place) {
        std::vector<std::string> out;
        for (size_t i = 0; i < shown; ++i)
            out.push_back(printed(label(report.owners[i].owner, context.home), options, context, place));
        return out;
    };

    if (options.format == Format::short_) {
        const std::vector<std::string> inLine = labels(Place::inLine);
        std::vector<std::string> top;
        for (size_t i = 0; i < std::min<size_t>(shown, 3); ++i)
            top.push_back(inLine[i] + " " + percent(report.owners[i].cores(), cores));
        return headline + ". " + joined(facts, ", ") + ". Top: " + joined(top, ", ") + ". (Kestrovane " +
               clean(inputs.appVersion) + ")";
    }

    std::vector<std::string> lines{"### " + headline, "",
                                   "**Verdict:** " + printed(report.verdict.headline, options, context) + ". " +
                                       printed(report.verdict.reason, options, context),
                                   "", joined(facts, " \u00b7 "), ""};
    const std::vector<std::string> cells = labels(Place::cell);
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < shown; ++i) {
        const OwnerActivity& owner = report.owners[i];
        std::vector<std::string> row{cells[i], percent(owner.cores(), cores)};
        if (const auto watts = measuredWatts(owner.processes)) {
            row.push_back(fmt::format("{:.1f}", *watts));
            row.push_back(minutes(*watts, context.capacityWh).value_or(std::string(dash)));
        } else {
            row.push_back(std::string(dash));
            row.push_back(std::string(dash));
        }
        rows.push_back(std::move(row));
    }
    for (auto& line : table({"Owner", "CPU", "Watts", "Battery"}, rows)) lines.push_back(std::move(line));

    if (!inputs.changes.empty()) {
        lines.push_back("");
        lines.push_back("**Changed recently**");
        for (size_t i = 0; i < std::min<size_t>(inputs.changes.size(), 3); ++i)
            lines.push_back("- " + changeLine(inputs.changes[i], cores, options, context));
    }
    if (full) {
        if (!report.diagnoses.empty()) {
            lines.push_back("");
            lines.push_back("**Diagnoses**");
            for (const Diagnosis& diagnosis : report.diagnoses)
                lines.push_back("- " + printed(diagnosis.title, options, context, Place::lineStart));
        }
        std::vector<const SleepBlocker*> blockers;
        for (const SleepBlocker& blocker : report.vitals.sleepBlockers)
            if (!blocker.process.empty()) blockers.push_back(&blocker);
        if (!blockers.empty()) {
            lines.push_back("");
            lines.push_back("**Keeping the " + context.system.words().machine + " awake**");
            for (size_t i = 0; i < std::min<size_t>(blockers.size(), 6); ++i) {
                const SleepBlocker& b = *blockers[i];
                lines.push_back("- " + printed(b.process, options, context, Place::lineStart) + ": " +
                                printed(b.reason.empty() ? b.kind : b.reason, options, context));
            }
        }
        lines.push_back("");
        lines.push_back(memoryLine(report.vitals));
    }
    lines.push_back("");
    lines.push_back(machine(report, context.os));
    lines.push_back("");
    lines.push_back(signature(inputs));
    return joined(lines, "\n");
}

std::string night(const Night& night, std::optional<double> usualPerHour, const Inputs& inputs,
                  const Options& options, const Context& context) {
    const std::string span = context.calendar.shortTime(night.start) + std::string(dash) +
                             context.calendar.shortTime(night.end);
    const auto drop = night.drop();
    // "On power" only when a reading said so: a night on battery without a drop, or one whose power source
    // was never logged, is only asleep.
    const std::string loss =
        drop ? fmt::format("Lost {}% asleep", *drop) : night.onPowerKnown() ? "Asleep (on power)" : "Asleep";
    const std::string usual =
        usualPerHour ? " (usual " + batteryPercent(night.batteryHours() * *usualPerHour) + ")" : std::string();
    const size_t shown = std::min<size_t>(night.culprits.size(), options.format == Format::full ? 8 : 4);
    // Names are redacted before they are measured, so the table stays aligned in the final text.
    const bool short_ = options.format == Format::short_;
    std::vector<std::string> names;
    for (size_t i = 0; i < shown; ++i)
        names.push_back(printed(night.culprits[i].name, options, context, short_ ? Place::inLine : Place::cell));

    if (short_) {
        std::vector<std::string> culprits;
        for (size_t i = 0; i < std::min<size_t>(shown, 2); ++i) {
            const SleepCulprit& c = night.culprits[i];
            culprits.push_back(names[i] + " " +
                               (c.wakes >= 1 ? fmt::format("{} wakes", c.wakes) : duration(c.awakeSeconds)));
        }
        return loss + " " + span + usual + ". " + joined(culprits, ", ") + ". (Kestrovane " +
               clean(inputs.appVersion) + ")";
    }

    std::vector<std::string> lines{
        "### " + loss + " " + span + usual, "",
        fmt::format("Slept {} h, awake in the dark for {} over {} wakes.", hours(night.end.since(night.start)),
                    duration(night.awakeSeconds()), night.wakes.size()),
        ""};
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < shown; ++i) {
        const SleepCulprit& c = night.culprits[i];
        rows.push_back({names[i], c.wakes >= 1 ? fmt::format("{}\u00d7", c.wakes) : std::string(dash),
                        duration(c.awakeSeconds), partOfMacOS(c.name, context) ? "yes" : "no"});
    }
    const MachineWords& words = context.system.words();
    for (auto& line : table({"Culprit", "Woke the " + words.machine, "Kept it awake", "Part of " + words.systemName},
                            rows))
        lines.push_back(std::move(line));
    return withEnding(std::move(lines), inputs, context);
}

std::string change(const OwnerChange& change, const Inputs& inputs, const Options& options, const Context& context) {
    const double cores =
        inputs.report ? static_cast<double>(inputs.report->vitals.logicalCores) : context.processors;
    if (options.format == Format::short_)
        return changeLine(change, cores, options, context) + " (measured with Kestrovane " +
               clean(inputs.appVersion) + ")";

    const bool macOS = change.cause.kind == OwnerChange::Cause::Kind::macOS;
    std::vector<std::string> lines{
        "### " + printed(change.name, options, context) +
            (macOS ? " since " + systemVersionShown(change.to(), context.system.words(),
                                                    [&](std::string_view text) { return printed(text, options, context); })
                   : " " + printed(change.to(), options, context)) +
            " (was " + printed(change.from(), options, context) + "): " +
            (change.heavier() ? "uses more CPU" : "uses less CPU") + " than before the update",
        "",
        "- Since " + context.calendar.dateShortTime(change.since),
        "- Average while running: " + percent(change.before, cores) + " before, " + percent(change.after, cores) +
            " after (" + ratioText(change) + ")"};
    if (const auto extra = change.extraWatts()) lines.push_back(fmt::format("- Power while running: {:+.1f} W", *extra));
    lines.push_back("");
    lines.push_back("Daily average CPU while running:");
    lines.push_back("");
    std::vector<std::vector<std::string>> rows;
    for (const OwnerChange::Day& day : change.days)
        rows.push_back({context.calendar.monthDay(day.day), percent(day.cores, cores), day.after ? "after" : "before"});
    for (auto& line : table({"Day", "CPU", ""}, rows)) lines.push_back(std::move(line));
    return withEnding(std::move(lines), inputs, context);
}

std::string text(const Topic& topic, const Inputs& inputs, const Options& options, const Context& context) {
    const std::string body = std::visit(
        [&](const auto& t) -> std::string {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, Topic::NightTopic>)
                return night(t.night, t.usualPerHour, inputs, options, context);
            else if constexpr (std::is_same_v<T, Topic::ChangeTopic>)
                return change(t.change, inputs, options, context);
            else
                return now(inputs, options, context);
        },
        topic.value);
    return redact(body, options.hideUser, options.shortenPaths, context.home, context.user);
}

}  // namespace kestrovane::ShareReport
