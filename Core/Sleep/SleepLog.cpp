#include "Core/Sleep/SleepLog.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "Core/Attribution/Encyclopedia.h"
#include "Core/Measurement/Shell.h"
#include "Core/Support/Text.h"
#include "Core/Support/Unicode.h"
#include "Core/Text/Decimal.h"
#include "Platform/Tools.h"

namespace kestrovane {

namespace {

constexpr double reopenGap = 600;  // a sleep this soon after a full wake continues the same night

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The code point at byte `i` and the byte after it; U+FFFD for a malformed sequence.
std::pair<UChar32, size_t> codePointAt(std::string_view text, size_t i) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t at = static_cast<int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(s, at, static_cast<int32_t>(text.size()), c);
    if (c < 0) c = 0xFFFD;
    return {c, static_cast<size_t>(at)};
}

// Horizontal white space: blank, tab and the other space separators; never a line break.
bool isHorizontalSpace(UChar32 c) { return c == ' ' || c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

std::string_view trimHorizontal(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        auto [c, next] = codePointAt(text, begin);
        if (!isHorizontalSpace(c)) break;
        begin = next;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        auto [c, next] = codePointAt(text, start);
        if (next != end || !isHorizontalSpace(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Pieces of `text` between `separator`s, empty ones dropped.
template <class F>
void eachPiece(std::string_view text, char separator, F&& f) {
    size_t i = 0;
    while (i <= text.size()) {
        size_t j = text.find(separator, i);
        if (j == std::string_view::npos) j = text.size();
        if (j > i) f(text.substr(i, j - i));
        i = j + 1;
    }
}

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1-12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

// --- Reading the log ------------------------------------------------------------------------------------------

std::string SleepLog::read(Platform& platform) {
    // A system that keeps the story in records of its own (Linux: the journal and UPower) tells it in this form.
    if (auto log = platform.powerLog().log()) return decodeUTF8Lossy(*log);
    return Shell::run("/usr/bin/pmset", {"-g", "log"}, false, 30, platform);
}

std::vector<Night> SleepLog::nights(std::string_view log, double minHours) {
    // The parser reads characters; bytes that are not UTF-8 are replaced first, as the log reader does.
    std::string decoded;
    if (!isValidUTF8(log)) {
        decoded = decodeUTF8Lossy(log);
        log = decoded;
    }
    Parser parser;
    const size_t n = log.size();
    size_t start = 0;
    size_t i = 0;
    // Lines end at LF, CR, CR LF, NEL (C2 85), LINE SEPARATOR (E2 80 A8) and PARAGRAPH SEPARATOR (E2 80 A9).
    // Most lines end at LF and hold none of the other breaks' first bytes: those are found with memchr.
    const auto other = [](const char* from, size_t count) {
        return std::memchr(from, '\r', count) || std::memchr(from, 0xC2, count) || std::memchr(from, 0xE2, count);
    };
    while (i < n) {
        if (i == start) {
            const void* lf = std::memchr(log.data() + i, '\n', n - i);
            const size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - log.data()) : n;
            if (!other(log.data() + i, end - i)) {
                if (!lf) break;
                parser.feed(log.substr(start, end - start));
                i = end + 1;
                start = i;
                continue;
            }
        }
        const auto b = static_cast<uint8_t>(log[i]);
        size_t breakLength = 0;
        if (b == '\n') {
            breakLength = 1;
        } else if (b == '\r') {
            breakLength = (i + 1 < n && log[i + 1] == '\n') ? 2 : 1;
        } else if (b == 0xC2 && i + 1 < n && static_cast<uint8_t>(log[i + 1]) == 0x85) {
            breakLength = 2;
        } else if (b == 0xE2 && i + 2 < n && static_cast<uint8_t>(log[i + 1]) == 0x80 &&
                   (static_cast<uint8_t>(log[i + 2]) == 0xA8 || static_cast<uint8_t>(log[i + 2]) == 0xA9)) {
            breakLength = 3;
        }
        if (breakLength == 0) {
            ++i;
            continue;
        }
        parser.feed(log.substr(start, i - start));
        i += breakLength;
        start = i;
    }
    if (start < n) parser.feed(log.substr(start));

    std::vector<Night> kept;
    for (Night& night : parser.finish())
        if (night.hours() >= minHours) kept.push_back(std::move(night));
    return kept;
}

// --- One line ---------------------------------------------------------------------------------------------

void SleepLog::Parser::feed(std::string_view line) {
    if (line.size() < 28 || !isDigit(line.front())) return;
    // Every step below needs the time, and a line without one is skipped whatever else it holds: read it first.
    const auto time = date(line.substr(0, 25));
    if (!time) return;

    // The kind starts after the first 26 characters. With a readable time the first 25 bytes are ASCII; only an
    // unusual 26th character (or a mark joined to it) makes characters and bytes differ.
    size_t skip = 26;
    if (static_cast<uint8_t>(line[25]) >= 0x80 || static_cast<uint8_t>(line[26]) >= 0x80)
        skip = graphemePrefixBytes(line, 26);
    const std::string_view rest = line.substr(std::min(skip, line.size()));
    const size_t tab = rest.find('\t');
    if (tab == std::string_view::npos) return;
    const std::string_view kind = trimHorizontal(rest.substr(0, tab));
    const bool isSleep = kind == "Sleep", isDarkWake = kind == "DarkWake", isWake = kind == "Wake",
               isRequests = kind == "Wake Requests", isAssertions = kind == "Assertions";
    if (!isSleep && !isDarkWake && !isWake && !isRequests && !isAssertions) return;

    std::string_view message;
    bool found = false;
    eachPiece(rest.substr(tab + 1), '\t', [&](std::string_view field) {
        if (!found) message = trimHorizontal(field), found = true;
    });

    if (isAssertions && !contains(message, " Released ") && !contains(message, " TimedOut ")) return;

    if (isSleep) sleep(*time, message);
    else if (isDarkWake) darkWake(*time, message);
    else if (isWake) fullWake(*time, message);
    else if (isAssertions) assertion(*time, message);
    else nextWake = chosenRequest(message);
}

std::optional<Date> SleepLog::Parser::date(std::string_view b) {
    if (b.size() != 25 || b[4] != '-' || b[10] != ' ' || b[19] != ' ') return std::nullopt;
    bool ok = true;
    auto read = [&](size_t at, size_t count) {
        int64_t v = 0;
        for (size_t i = at; i < at + count; ++i) {
            if (!isDigit(b[i])) ok = false;
            v = v * 10 + (b[i] - '0');
        }
        return v;
    };
    int64_t year = read(0, 4), month = read(5, 2), day = read(8, 2);
    const int64_t hour = read(11, 2), minute = read(14, 2), second = read(17, 2);
    const int64_t zoneHours = read(21, 2), zoneMinutes = read(23, 2);
    if (!ok) return std::nullopt;
    // Out-of-range fields roll over as timegm rolls them: month 13 is January of the next year, day 0 the last
    // day of the month before, hour 24 the next day.
    year += (month - 1) >= 0 ? (month - 1) / 12 : -((12 - month) / 12);
    month = ((month - 1) % 12 + 12) % 12 + 1;
    const int64_t days = daysFromCivil(year, month, 1) + (day - 1);
    const int64_t utc = days * 86400 + hour * 3600 + minute * 60 + second;
    int64_t offset = zoneHours * 3600 + zoneMinutes * 60;
    if (b[20] == '-') offset = -offset;
    return Date{static_cast<double>(utc - offset)};
}

// --- Night cycle ------------------------------------------------------------------------------------------

void SleepLog::Parser::sleep(Date time, std::string_view message) {
    closeWake(time);
    if (!current) {
        if (!nights.empty() && time.since(nights.back().end) < reopenGap) {
            // Back to sleep moments after waking: the same night goes on.
            current = std::move(nights.back());
            nights.pop_back();
        } else {
            Night night;
            night.start = time;
            night.end = time;
            current = std::move(night);
        }
    }
    note(time, message);
}

void SleepLog::Parser::darkWake(Date time, std::string_view message) {
    if (!current) return;
    closeWake(time);
    note(time, message);
    Cause c = cause(message);
    Night::Wake wake;
    wake.at = time;
    wake.seconds = std::max(0.0, seconds(message).value_or(0));
    wake.culprit = std::move(c.name);
    wake.kind = c.kind;
    wake.detail = std::move(c.detail);
    current->wakes.push_back(std::move(wake));
}

void SleepLog::Parser::fullWake(Date time, std::string_view message) {
    if (!current) return;
    closeWake(time);
    note(time, message);
    current->end = time;
    nights.push_back(std::move(*current));
    current.reset();
}

void SleepLog::Parser::closeWake(Date time) {
    if (!current || current->wakes.empty()) return;
    Night::Wake& last = current->wakes.back();
    // A wake never lasts past the next event of the log.
    last.seconds = std::max(0.0, std::min(time.since(last.at), last.seconds));
}

void SleepLog::Parser::note(Date time, std::string_view message) {
    if (!current) return;
    const auto power = onAC(message);
    if (power == false) current->onBattery = true;

    constexpr std::string_view marker = "(Charge:";
    const size_t at = message.find(marker);
    if (at == std::string_view::npos) return;
    // The run of numeric characters right after the marker; only plain ASCII digits that fit make a reading.
    const size_t begin = at + marker.size();
    size_t end = begin;
    bool ascii = true;
    while (end < message.size()) {
        auto [c, next] = codePointAt(message, end);
        if (c >= '0' && c <= '9') {
            end = next;
        } else if (c >= 0x80 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
            ascii = false;
            end = next;
        } else {
            break;
        }
    }
    if (end == begin || !ascii) return;
    int64_t percent = 0;
    const auto [ptr, ec] = std::from_chars(message.data() + begin, message.data() + end, percent);
    if (ec != std::errc() || ptr != message.data() + end) return;  // beyond a 64-bit integer
    current->charges.emplace_back(time, percent, power);
}

// --- Fields of a message ------------------------------------------------------------------------------------

std::optional<bool> SleepLog::Parser::onAC(std::string_view message) {
    if (contains(message, "Using AC")) return true;
    if (contains(lowercased(message), "using batt")) return false;
    return std::nullopt;
}

std::optional<double> SleepLog::Parser::seconds(std::string_view message) {
    std::string_view previous, beforeSecs;
    bool any = false, found = false;
    eachPiece(message, ' ', [&](std::string_view piece) {
        if (piece == "secs") {
            found = any;
            beforeSecs = previous;
        }
        previous = piece;
        any = true;
    });
    if (!found) return std::nullopt;
    return decimalNumber(beforeSecs);
}

SleepLog::Parser::Cause SleepLog::Parser::cause(std::string_view message) const {
    constexpr std::string_view dueTo = "due to ";
    std::string_view reason = message;
    if (const size_t at = message.find(dueTo); at != std::string_view::npos) reason = message.substr(at + dueTo.size());
    const std::string lower = lowercased(reason);
    if (contains(lower, "rtc/") || contains(lower, "rtc (alarm)") || contains(lower, "maintenance")) {
        if (nextWake) return {nextWake->name, SleepCulprit::Kind::scheduled, nextWake->detail};
        return {"Scheduled maintenance", SleepCulprit::Kind::scheduled, std::nullopt};
    }
    if (contains(lower, "wifibt") || contains(lower, "wlan") || contains(lower, "network") ||
        contains(lower, "bluetooth"))
        return {"Wi-Fi or Bluetooth", SleepCulprit::Kind::network, std::nullopt};
    // The reason up to its first capital U (where the log's "Using ..." power note begins).
    const std::string_view cut = reason.substr(0, reason.find('U'));
    return {"Notification", SleepCulprit::Kind::other, std::string(trimHorizontal(cut))};
}

std::optional<SleepLog::Parser::Request> SleepLog::Parser::chosenRequest(std::string_view message) {
    constexpr std::string_view marker = "[*process=";
    const size_t at = message.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view inner = message.substr(at + marker.size());
    inner = inner.substr(0, inner.find(']'));
    const std::string_view name = inner.substr(0, inner.find(' '));
    if (name.empty()) return std::nullopt;
    Request request{std::string(name), std::nullopt};
    constexpr std::string_view info = "info=\"";
    if (const size_t i = inner.find(info); i != std::string_view::npos) {
        const std::string_view after = inner.substr(i + info.size());
        request.detail = std::string(after.substr(0, after.find('"')));
    }
    return request;
}

void SleepLog::Parser::assertion(Date time, std::string_view message) {
    // "PID 412(backupd) Released BackgroundTask "name" 00:02:00 ...": three pieces, then the rest as it stands.
    std::string_view pieces[4];
    size_t count = 0;
    size_t i = 0;
    while (i < message.size() && count < 3) {
        const size_t j = message.find(' ', i);
        if (j == std::string_view::npos) break;
        if (j > i) pieces[count++] = message.substr(i, j - i);
        i = j + 1;
    }
    std::string name;
    std::string_view rest;
    const auto holderName = [](std::string_view holder) -> std::optional<std::string> {
        const size_t open = holder.find('(');
        if (open == std::string_view::npos || holder.empty() || holder.back() != ')' || open + 1 > holder.size() - 1)
            return std::nullopt;
        return std::string(holder.substr(open + 1, holder.size() - 1 - (open + 1)));
    };
    std::optional<std::string> named;
    if (count == 3 && i < message.size() && (pieces[2] == "Released" || pieces[2] == "TimedOut")) {
        named = holderName(pieces[1]);
        if (named) rest = message.substr(i);
    }
    if (!named) {
        // A process name with spaces ("412(Google Chrome Helper) Released ..."): the name runs to the ")" that
        // stands right before " Released " or " TimedOut ".
        size_t from = message.find(' ', message.find_first_not_of(' '));
        if (from == std::string_view::npos) return;
        from = message.find_first_not_of(' ', from);
        if (from == std::string_view::npos) return;
        size_t close = std::string_view::npos;
        size_t after = 0;
        for (std::string_view marker : {std::string_view(") Released "), std::string_view(") TimedOut ")}) {
            const size_t at = message.find(marker, from);
            if (at < close) {
                close = at;
                after = at + marker.size();
            }
        }
        if (close == std::string_view::npos) return;
        named = holderName(message.substr(from, close + 1 - from));
        if (!named) return;
        rest = message.substr(after);
        if (rest.empty()) return;
    }
    name = std::move(*named);

    const std::string type(rest.substr(0, rest.find(' ')));
    if (!keepsAwake().count(type)) return;

    std::string_view quoted[2];
    size_t quotedCount = 0;
    eachPiece(rest, '"', [&](std::string_view piece) {
        if (quotedCount < 2) quoted[quotedCount] = piece;
        ++quotedCount;
    });
    const std::string detail = quotedCount >= 2 ? std::string(quoted[1]) : type;

    std::optional<double> duration;
    eachPiece(rest, ' ', [&](std::string_view word) {
        if (!duration) duration = clock(word);
    });
    if (!duration || *duration <= 0) return;
    held.push_back({time.adding(-*duration), time, name, detail});
}

std::optional<double> SleepLog::Parser::clock(std::string_view word) {
    const bool ascii = std::all_of(word.begin(), word.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
    if ((ascii ? word.size() : graphemeCount(word)) != 8) return std::nullopt;
    double numbers[3] = {0, 0, 0};
    size_t count = 0;
    eachPiece(word, ':', [&](std::string_view piece) {
        if (auto v = decimalNumber(piece)) {
            if (count < 3) numbers[count] = *v;
            ++count;
        }
    });
    if (count != 3) return std::nullopt;
    return numbers[0] * 3600 + numbers[1] * 60 + numbers[2];
}

// --- Ranking ----------------------------------------------------------------------------------------------

double SleepLog::Parser::unionLength(std::vector<std::pair<Date, Date>> spans) {
    std::stable_sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    double total = 0;
    std::optional<Date> covered;
    for (const auto& [s, e] : spans) {
        if (covered && s < *covered) {
            if (e > *covered) {
                total += e.since(*covered);
                covered = e;
            }
        } else {
            total += e.since(s);
            covered = e;
        }
    }
    return total;
}

std::vector<Night> SleepLog::Parser::finish() const {
    std::vector<Night> result = nights;
    if (result.empty()) return result;

    // Held assertions by end, so each night looks only at those that can reach it: one that ends at or before
    // the night's start cannot, nor one that ends a whole longest-hold after the night's end.
    std::vector<size_t> byEnd(held.size());
    std::iota(byEnd.begin(), byEnd.end(), size_t{0});
    std::stable_sort(byEnd.begin(), byEnd.end(), [&](size_t a, size_t b) { return held[a].end < held[b].end; });
    double longest = 0;
    for (const Held& h : held) longest = std::max(longest, h.end.since(h.start));

    for (Night& night : result) {
        std::vector<SleepCulprit> culprits;
        std::vector<std::vector<std::pair<Date, Date>>> spans;
        std::unordered_map<std::string, size_t> index;  // name -> position in culprits

        std::vector<std::pair<Date, Date>> wakeSpans;
        wakeSpans.reserve(night.wakes.size());
        for (const Night::Wake& w : night.wakes) {
            const std::pair<Date, Date> span{w.at, w.end()};
            wakeSpans.push_back(span);
            auto [it, added] = index.try_emplace(w.culprit, culprits.size());
            if (added) {
                culprits.push_back(SleepCulprit{w.culprit, w.kind, w.detail, 0, 0});
                spans.emplace_back();
            }
            culprits[it->second].wakes += 1;
            spans[it->second].push_back(span);
        }

        if (!wakeSpans.empty() && !held.empty()) {
            // Wake spans sorted by start; when their ends are in order too (no overlaps, as the log writes them),
            // the spans an assertion touches are found by a binary search.
            std::vector<std::pair<Date, Date>> sorted = wakeSpans;
            std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            const bool endsInOrder = std::is_sorted(sorted.begin(), sorted.end(),
                                                    [](const auto& a, const auto& b) { return a.second < b.second; });

            std::vector<size_t> reaching;
            auto first = std::upper_bound(byEnd.begin(), byEnd.end(), night.start,
                                          [&](Date t, size_t h) { return t < held[h].end; });
            for (auto it = first; it != byEnd.end(); ++it) {
                const Held& h = held[*it];
                if (h.end.since(night.end) > longest) break;
                if (h.start < night.end) reaching.push_back(*it);
            }
            std::sort(reaching.begin(), reaching.end());  // back into log order

            for (size_t h : reaching) {
                const Held& a = held[h];
                std::vector<std::pair<Date, Date>> clips;
                auto clip = [&](const std::pair<Date, Date>& w) {
                    const Date s = std::max(a.start, w.first), e = std::min(a.end, w.second);
                    if (e > s) clips.emplace_back(s, e);
                };
                if (endsInOrder) {
                    auto from = std::upper_bound(sorted.begin(), sorted.end(), a.start,
                                                 [](Date t, const auto& w) { return t < w.second; });
                    for (auto w = from; w != sorted.end() && w->first < a.end; ++w) clip(*w);
                } else {
                    for (const auto& w : sorted) clip(w);
                }
                if (clips.empty()) continue;
                auto [it, added] = index.try_emplace(a.name, culprits.size());
                if (added) {
                    culprits.push_back(SleepCulprit{a.name, SleepCulprit::Kind::assertion, a.detail, 0, 0});
                    spans.emplace_back();
                }
                auto& list = spans[it->second];
                list.insert(list.end(), clips.begin(), clips.end());
            }
        }

        std::vector<SleepCulprit> kept;
        for (size_t i = 0; i < culprits.size(); ++i) {
            culprits[i].awakeSeconds = unionLength(std::move(spans[i]));
            if (culprits[i].wakes >= 1 || culprits[i].awakeSeconds >= 1.0) kept.push_back(std::move(culprits[i]));
        }
        std::stable_sort(kept.begin(), kept.end(), [](const SleepCulprit& a, const SleepCulprit& b) {
            if (a.awakeSeconds != b.awakeSeconds) return a.awakeSeconds > b.awakeSeconds;
            return a.wakes > b.wakes;
        });
        night.culprits = std::move(kept);
    }
    return result;
}

// --- Battery over many nights -------------------------------------------------------------------------------

std::optional<double> SleepLog::usualDropPerHour(const std::vector<Night>& nights,
                                                 const std::optional<Night>& excluding) {
    std::vector<double> rates;
    for (const Night& n : nights) {
        if (excluding && n.start == excluding->start) continue;
        if (!n.onBattery) continue;
        const double hours = n.batteryHours();
        if (!(hours >= 3.0)) continue;
        if (auto drop = n.drop()) rates.push_back(static_cast<double>(*drop) / std::max(0.1, hours));
    }
    if (rates.size() < 2) return std::nullopt;
    std::sort(rates.begin(), rates.end());
    const size_t mid = rates.size() / 2;
    if (rates.size() % 2 == 1) return rates[mid];
    return (rates[mid - 1] + rates[mid]) / 2;
}

bool SleepLog::isUnusual(const Night& night, std::optional<double> usualPerHour) {
    const auto drop = night.drop();
    if (!drop) return false;
    if (*drop <= 3) return false;
    if (!usualPerHour) return false;
    const double usual = *usualPerHour;
    const double rate = static_cast<double>(*drop) / std::max(0.1, night.batteryHours());
    return rate >= std::max(2 * usual, usual + 0.3);
}

// --- Part of macOS ----------------------------------------------------------------------------------------

const std::unordered_set<std::string>& SleepLog::macOS() {
    static const std::unordered_set<std::string> names{
        "dasd", "powerd", "mDNSResponder", "PowerUIAgent", "cloudd", "apsd", "sharingd", "coreaudiod",
        "bluetoothd", "backupd", "mds", "mds_stores", "softwareupdated", "symptomsd", "locationd",
        "useractivityd", "rapportd", "IDSRemoteURLConnectionAgent", "identityservicesd", "nsurlsessiond",
        "CommCenter", "timed", "WindowServer", "UserEventAgent", "kernel_task", "airportd", "wifip2pd", "remindd",
        "calaccessd", "nfcd", "searchpartyd", "triald", "biomed", "photoanalysisd", "mediaanalysisd",
        "spotlightknowledged", "Wi-Fi or Bluetooth", "Scheduled maintenance", "Notification",
    };
    return names;
}

const std::unordered_set<std::string>& SleepLog::keepsAwake() {
    static const std::unordered_set<std::string> types{
        "PreventSystemSleep", "BackgroundTask", "ApplePushServiceTask", "NetworkClientActive", "SystemIsActive",
    };
    return types;
}

std::unordered_set<std::string> SleepLog::systemExecutables(Tools& tools) {
    std::unordered_set<std::string> names;
    for (const std::string& folder : tools.systemFolders()) {
        std::error_code ec;
        std::filesystem::directory_iterator it(folder, ec);
        if (ec) continue;  // missing or not ours to read: adds nothing
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::string name = it->path().filename().string();
            if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".app") == 0) name.resize(name.size() - 4);
            names.insert(std::move(name));
        }
    }
    return names;
}

SleepLog::SystemExecutables::SystemExecutables(std::unordered_set<std::string> names) {
    std::call_once(once_, [&] { names_ = std::move(names); });
}

const std::unordered_set<std::string>& SleepLog::SystemExecutables::names() const {
    std::call_once(once_, [this] {
        if (tools_) names_ = SleepLog::systemExecutables(*tools_);
    });
    return names_;
}

bool SleepLog::SystemExecutables::contains(const std::string& name) const { return names().count(name) > 0; }

bool SleepLog::isMacOS(const std::string& name, const SystemExecutables& system) {
    if (macOS().count(name)) return true;
    if (const EncyclopediaEntry* entry = Encyclopedia::shared().entry(name); entry && entry->category == "System")
        return true;
    return system.contains(name);
}

}  // namespace kestrovane
