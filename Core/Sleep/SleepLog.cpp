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
bool isHorizontalSpace(UChar32 c) { return c == ' ' || c == '\t' || characterType(c) == U_SPACE_SEPARATOR; }

std::string_view trimHorizontal(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const auto b = static_cast<uint8_t>(text[begin]);
        if (b < 0x80) {
            // Among ASCII only the blank and the tab are horizontal space.
            if (b != ' ' && b != '\t') break;
            ++begin;
            continue;
        }
        auto [c, next] = codePointAt(text, begin);
        if (!isHorizontalSpace(c)) break;
        begin = next;
    }
    size_t end = text.size();
    while (end > begin) {
        const auto b = static_cast<uint8_t>(text[end - 1]);
        if (b < 0x80) {
            if (b != ' ' && b != '\t') break;
            --end;
            continue;
        }
        size_t start = end - 1;
        while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        auto [c, next] = codePointAt(text, start);
        if (next != end || !isHorizontalSpace(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Whether `text` holds `lower` (lower-case ASCII) in any letter case. ASCII text is folded byte by byte (into a
// buffer on the stack when it is short); other text is lowercased in full, since a few other characters
// lowercase to ASCII letters (the Kelvin sign to k).
class AnyCase {
public:
    explicit AnyCase(std::string_view text) {
        char* out = short_;
        if (text.size() > sizeof short_) {
            long_.resize(text.size());
            out = long_.data();
        }
        // Folded and checked for ASCII in one branch-free pass.
        uint8_t seen = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<uint8_t>(text[i]);
            seen |= c;
            out[i] = static_cast<char>(c + (static_cast<uint8_t>(c - 'A') < 26 ? 32 : 0));
        }
        if (seen & 0x80) {
            long_ = lowercased(text);
            out = long_.data();
        }
        folded_ = std::string_view(out, (seen & 0x80) ? long_.size() : text.size());
    }
    AnyCase(const AnyCase&) = delete;
    AnyCase& operator=(const AnyCase&) = delete;
    bool contains(std::string_view lower) const { return folded_.find(lower) != std::string_view::npos; }

private:
    char short_[256];
    std::string long_;
    std::string_view folded_;
};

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
    Lines lines(parser);
    lines.add(log);
    lines.finish();
    std::vector<Night> kept = std::move(parser).finish();
    std::erase_if(kept, [&](const Night& night) { return !(night.hours() >= minHours); });
    return kept;
}

std::vector<Night> SleepLog::readNights(Platform& platform, double minHours) {
    // A retelling from the platform's own records is short: it is read whole.
    if (auto log = platform.powerLog().log()) return nights(*log, minHours);
    Parser parser;
    Lines lines(parser);
    Shell::stream("/usr/bin/pmset", {"-g", "log"}, false, 30, platform,
                  [&](std::string_view text) { lines.add(text); });
    lines.finish();
    std::vector<Night> kept = std::move(parser).finish();
    std::erase_if(kept, [&](const Night& night) { return !(night.hours() >= minHours); });
    return kept;
}

// --- Lines ----------------------------------------------------------------------------------------------------

namespace {

// A piece that ends with the first bytes of NEL (C2 85), LINE SEPARATOR (E2 80 A8) or PARAGRAPH SEPARATOR
// (E2 80 A9): how many, so that the break is judged once its last bytes have come.
size_t unfinishedBreak(std::string_view text) {
    const size_t n = text.size();
    if (n >= 1 && (static_cast<uint8_t>(text[n - 1]) == 0xC2 || static_cast<uint8_t>(text[n - 1]) == 0xE2)) return 1;
    if (n >= 2 && static_cast<uint8_t>(text[n - 2]) == 0xE2 && static_cast<uint8_t>(text[n - 1]) == 0x80) return 2;
    return 0;
}

bool isTrail(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

void SleepLog::Lines::add(std::string_view text) {
    if (!held_.empty()) {
        // The rest of a break the last piece began: its continuation bytes.
        const size_t want = static_cast<uint8_t>(held_.front()) == 0xC2 ? 2 : 3;
        size_t take = 0;
        while (held_.size() + take < want && take < text.size() && isTrail(text[take])) ++take;
        held_.append(text.substr(0, take));
        text.remove_prefix(take);
        if (text.empty() && held_.size() < want && unfinishedBreak(held_) == held_.size()) return;
        const std::string joined = std::move(held_);
        held_.clear();
        cut(joined);
    }
    const size_t tail = unfinishedBreak(text);
    cut(text.substr(0, text.size() - tail));
    held_.assign(text.substr(text.size() - tail));
}

void SleepLog::Lines::finish() {
    if (!held_.empty()) {
        const std::string rest = std::move(held_);
        held_.clear();
        cut(rest);
    }
    if (!partial_.empty()) {
        parser_.feed(partial_);
        partial_.clear();
    }
    afterCR_ = false;
}

void SleepLog::Lines::line(const char* from, const char* to) {
    const std::string_view text(from, static_cast<size_t>(to - from));
    if (partial_.empty()) {
        parser_.feed(text);
        return;
    }
    partial_.append(text);
    parser_.feed(partial_);
    partial_.clear();
}

void SleepLog::Lines::cut(std::string_view text) {
    if (text.empty()) return;
    if (afterCR_) {
        afterCR_ = false;
        if (text.front() == '\n') text.remove_prefix(1);
    }
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* start = p;
    // Most lines end at LF and hold none of the other breaks' first bytes. The next LF, CR, C2 and E2 are each
    // found with memchr, and looked for again only once they have been passed.
    const auto next = [&](const char* from, int byte) {
        const void* at = std::memchr(from, byte, static_cast<size_t>(end - from));
        return at ? static_cast<const char*>(at) : end;
    };
    const char* lf = next(p, '\n');
    const char* cr = next(p, '\r');
    const char* c2 = next(p, 0xC2);
    const char* e2 = next(p, 0xE2);
    while (p < end) {
        if (lf < p) lf = next(p, '\n');
        const char* other = std::min({cr, c2, e2});
        if (lf < other) {
            line(start, lf);
            p = start = lf + 1;
            continue;
        }
        if (other == end) break;
        size_t length = 0;
        const auto at = [&](size_t i) { return static_cast<uint8_t>(other[i]); };
        if (*other == '\r') {
            length = 1;
            if (other + 1 == end) afterCR_ = true;
            else if (other[1] == '\n') length = 2;
        } else if (at(0) == 0xC2) {
            if (end - other >= 2 && at(1) == 0x85) length = 2;
        } else if (end - other >= 3 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) {
            length = 3;
        }
        if (length > 0) {
            line(start, other);
            start = other + length;
        }
        p = length > 0 ? other + length : other + 1;
        if (cr < p) cr = next(p, '\r');
        if (c2 < p) c2 = next(p, 0xC2);
        if (e2 < p) e2 = next(p, 0xE2);
    }
    partial_.append(start, end);
}

// --- One line ---------------------------------------------------------------------------------------------

void SleepLog::Parser::feed(std::string_view line) {
    if (line.size() < 28 || !isDigit(line.front())) return;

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
    // Most lines of a long log are of other kinds: the time is read only for the lines that are kept. A line
    // without one is skipped whatever else it holds.
    const auto time = date(line.substr(0, 25));
    if (!time) return;

    // The first field that is not empty.
    std::string_view fields = rest.substr(tab + 1);
    while (!fields.empty() && fields.front() == '\t') fields.remove_prefix(1);
    const std::string_view message = trimHorizontal(fields.substr(0, fields.find('\t')));

    if (isAssertions && !contains(message, " Released ") && !contains(message, " TimedOut ")) return;

    if (isSleep) sleep(*time, message);
    else if (isDarkWake) darkWake(*time, message);
    else if (isWake) fullWake(*time, message);
    else if (isAssertions) assertion(*time, message);
    else nextWake = chosenRequest(message);
}

std::optional<Date> SleepLog::Parser::date(std::string_view b) {
    if (b.size() != 25 || b[4] != '-' || b[10] != ' ' || b[19] != ' ') return std::nullopt;
    // Every digit position checked at once: a byte that is no digit gives a value above 9.
    unsigned bad = 0;
    const auto digits = [&](size_t at, size_t count) {
        int64_t v = 0;
        for (size_t i = at; i < at + count; ++i) {
            const unsigned d = static_cast<unsigned>(static_cast<uint8_t>(b[i])) - '0';
            bad |= d > 9 ? 1u : 0u;
            v = v * 10 + static_cast<int64_t>(d);
        }
        return v;
    };
    int64_t year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const int64_t hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    const int64_t zoneHours = digits(21, 2), zoneMinutes = digits(23, 2);
    if (bad) return std::nullopt;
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
            if (woken.size() > nights.size()) {
                currentWoken = std::move(woken.back());
                woken.pop_back();
            } else {
                currentWoken.clear();
            }
        } else {
            Night night;
            night.start = time;
            night.end = time;
            current = std::move(night);
            currentWoken.clear();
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
    // A wake stamped before the night began (the clock was set back) cannot end it earlier than it started.
    current->end = std::max(time, current->start);
    if (auto cause = fullWakeCause(time, message)) currentWoken.push_back(std::move(*cause));
    nights.push_back(std::move(*current));
    current.reset();
    // Beside its night; the lists before stay as long as `nights` (a parser filled by hand may have none).
    woken.resize(nights.size() - 1);
    woken.push_back(std::move(currentWoken));
    currentWoken.clear();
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
        } else if (c >= 0x80 && hasNumericValue(c)) {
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
    if (AnyCase(message).contains("using batt")) return false;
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
    const AnyCase lower(reason);
    if (lower.contains("rtc/") || lower.contains("rtc (alarm)") || lower.contains("maintenance")) {
        if (nextWake) return {nextWake->name, SleepCulprit::Kind::scheduled, nextWake->detail};
        return {"Scheduled maintenance", SleepCulprit::Kind::scheduled, std::nullopt};
    }
    if (lower.contains("wifibt") || lower.contains("wlan") || lower.contains("network") ||
        lower.contains("bluetooth"))
        return {"Wi-Fi or Bluetooth", SleepCulprit::Kind::network, std::nullopt};
    // The reason up to its first capital U (where the log's "Using ..." power note begins).
    const std::string_view cut = reason.substr(0, reason.find('U'));
    return {"Notification", SleepCulprit::Kind::other, std::string(trimHorizontal(cut))};
}

std::optional<Night::Wake> SleepLog::Parser::fullWakeCause(Date time, std::string_view message) {
    // "[cause=lid source=PNP0C0D:00]": the kind of cause, then what the system named it.
    constexpr std::string_view marker = "[cause=";
    const size_t at = message.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view inner = message.substr(at + marker.size());
    inner = inner.substr(0, inner.find(']'));
    const std::string_view kind = inner.substr(0, inner.find(' '));
    struct Known {
        std::string_view kind;
        const char* name;
        SleepCulprit::Kind culpritKind;
    };
    static constexpr Known known[] = {
        {"lid", "Lid", SleepCulprit::Kind::other},
        {"power-button", "Power button", SleepCulprit::Kind::other},
        {"sleep-button", "Sleep button", SleepCulprit::Kind::other},
        {"keyboard", "Keyboard", SleepCulprit::Kind::other},
        {"timer", "Timer", SleepCulprit::Kind::scheduled},
        {"usb", "USB device", SleepCulprit::Kind::other},
        {"network", "Network card", SleepCulprit::Kind::network},
        {"device", "Other hardware", SleepCulprit::Kind::other},
    };
    const auto it = std::find_if(std::begin(known), std::end(known), [&](const Known& k) { return k.kind == kind; });
    if (it == std::end(known)) return std::nullopt;
    Night::Wake wake;
    wake.at = time;
    wake.culprit = it->name;
    wake.kind = it->culpritKind;
    constexpr std::string_view source = " source=";
    if (const size_t i = inner.find(source); i != std::string_view::npos && i + source.size() < inner.size())
        wake.detail = std::string(inner.substr(i + source.size()));
    return wake;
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

    // A handful of types, compared as they stand in the line rather than copied for a look-up.
    const std::string_view type = rest.substr(0, rest.find(' '));
    const auto& awake = keepsAwake();
    if (std::none_of(awake.begin(), awake.end(), [&](const std::string& t) { return t == type; })) return;

    std::string_view quoted[2];
    size_t quotedCount = 0;
    eachPiece(rest, '"', [&](std::string_view piece) {
        if (quotedCount < 2) quoted[quotedCount] = piece;
        ++quotedCount;
    });
    std::string detail(quotedCount >= 2 ? quoted[1] : type);

    std::optional<double> duration;
    eachPiece(rest, ' ', [&](std::string_view word) {
        if (!duration) duration = clock(word);
    });
    if (!duration || *duration <= 0) return;
    held.push_back({time.adding(-*duration), time, std::move(name), std::move(detail)});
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

std::vector<Night> SleepLog::Parser::finish() const& {
    std::vector<Night> result = nights;
    rank(result, woken);
    return result;
}

std::vector<Night> SleepLog::Parser::finish() && {
    std::vector<Night> result = std::move(nights);
    nights.clear();
    rank(result, woken);
    return result;
}

void SleepLog::Parser::rank(std::vector<Night>& result, const std::vector<std::vector<Night::Wake>>& woken) const {
    if (result.empty()) return;

    // Held assertions by end, so each night looks only at those that can reach it: one that ends at or before
    // the night's start cannot, nor one that ends a whole longest-hold after the night's end.
    std::vector<size_t> byEnd(held.size());
    std::iota(byEnd.begin(), byEnd.end(), size_t{0});
    std::stable_sort(byEnd.begin(), byEnd.end(), [&](size_t a, size_t b) { return held[a].end < held[b].end; });
    double longest = 0;
    for (const Held& h : held) longest = std::max(longest, h.end.since(h.start));

    for (size_t n = 0; n < result.size(); ++n) {
        Night& night = result[n];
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

        // What ended each full wake woke the machine once more, without time awake in the night.
        if (n < woken.size()) {
            for (const Night::Wake& w : woken[n]) {
                auto [it, added] = index.try_emplace(w.culprit, culprits.size());
                if (added) {
                    culprits.push_back(SleepCulprit{w.culprit, w.kind, w.detail, 0, 0});
                    spans.emplace_back();
                }
                culprits[it->second].wakes += 1;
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

const std::unordered_set<std::string>& SleepLog::wakeCauses() {
    static const std::unordered_set<std::string> names{
        "Lid", "Power button", "Sleep button", "Keyboard", "Timer", "USB device", "Network card", "Other hardware",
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

SleepLog::SystemExecutables::SystemExecutables(std::unordered_set<std::string> names, MachineWords words)
    : words_(std::move(words)) {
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
    if (macOS().count(name) || wakeCauses().count(name)) return true;
    if (const EncyclopediaEntry* entry = Encyclopedia::shared().entry(name); entry && entry->category == "System")
        return true;
    return system.contains(name);
}

}  // namespace kestrovane
