#include "Core/History/Calendar.h"

#include <fmt/format.h>
#include <time.h>

#include <array>
#include <cmath>
#include <map>
#include <set>

#include "Core/Support/IcuLibrary.h"

namespace kestrovane {

namespace {

// Each closed by the functions that made it.
struct CloseCalendar {
    const IcuFunctions* icu = nullptr;
    void operator()(UCalendar* c) const { icu->ucal_close(c); }
};
struct CloseFormat {
    const IcuFunctions* icu = nullptr;
    void operator()(UDateFormat* f) const { icu->udat_close(f); }
};
using IcuCalendar = std::unique_ptr<UCalendar, CloseCalendar>;
using IcuFormat = std::unique_ptr<UDateFormat, CloseFormat>;

}  // namespace

struct Calendar::Impl {
    // The user's own zone answers hours and days from the C library's rules for it, which cost nothing to load;
    // ICU's calendar is then made only for what needs it (texts, the zone's name, moments outside the years the
    // C library is asked about), and ICU is opened only then.
    bool local = false;
    // The zone's identifier as asked for; empty for the user's own zone (ICU's default zone).
    std::string zone;
    // The locale of the texts; empty for the user's.
    std::string locale;
    const IcuFunctions* icu = nullptr;  // set with the calendar
    IcuCalendar calendar;  // made on first use when local
    IcuFormat timeFormat;  // made on first use
    IcuFormat monthDayTimeFormat;  // made on first use
    std::map<std::string, IcuFormat> formats;  // by skeleton, made on first use

    // The ICU calendar of the zone; made here on first use for the user's own zone. nullptr without ICU. Called
    // with the lock held.
    UCalendar* icuCalendar();
    // The locale for ICU's formats (nullptr: the default locale).
    const char* localeName() const { return locale.empty() ? nullptr : locale.c_str(); }
    // A format of the calendar's zone and locale, by its styles or by the locale's pattern for a skeleton;
    // nullptr when ICU has none. Called with the lock held, once icuCalendar() has given a calendar.
    IcuFormat styleFormat(UDateFormatStyle date, UDateFormatStyle time) const;
    IcuFormat skeletonFormat(std::string_view skeleton) const;
    std::string formatted(const UDateFormat& format, Date date) const;
};

namespace {

// A Gregorian calendar of the zone (nullptr: the default zone) in the default locale; nullptr when ICU cannot
// make one.
IcuCalendar makeCalendar(const IcuFunctions& icu, const char* zone) {
    std::u16string id;
    if (zone) {
        const auto converted = toUtf16(icu, zone);
        if (!converted) return nullptr;
        id = *converted;
    }
    UErrorCode status = U_ZERO_ERROR;
    IcuCalendar calendar(icu.ucal_open(zone ? id.data() : nullptr, static_cast<int32_t>(id.size()), nullptr,
                                       UCAL_GREGORIAN, &status),
                         CloseCalendar{&icu});
    if (U_FAILURE(status) || !calendar) return nullptr;
    // A wall time that does not exist (midnight skipped by daylight saving time) means the first one after it.
    icu.ucal_setAttribute(calendar.get(), UCAL_SKIPPED_WALL_TIME, UCAL_WALLTIME_NEXT_VALID);
    return calendar;
}

// The identifier of the calendar's zone.
std::string zoneIdentifier(const IcuFunctions& icu, const UCalendar* calendar) {
    std::u16string id(64, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = icu.ucal_getTimeZoneID(calendar, id.data(), static_cast<int32_t>(id.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        id.assign(static_cast<size_t>(length), u'\0');
        status = U_ZERO_ERROR;
        length = icu.ucal_getTimeZoneID(calendar, id.data(), static_cast<int32_t>(id.size()), &status);
    }
    if (U_FAILURE(status)) return "";
    id.resize(static_cast<size_t>(length));
    const auto text = toUtf8(icu, id);
    return text ? *text : "";
}

// The host's zone as it is now (ICU reads TZ, else the system's setting, afresh); absent when ICU cannot tell.
std::optional<std::string> hostZone(const IcuFunctions& icu) {
    std::u16string id(64, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = icu.ucal_getHostTimeZone(id.data(), static_cast<int32_t>(id.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        id.assign(static_cast<size_t>(length), u'\0');
        status = U_ZERO_ERROR;
        length = icu.ucal_getHostTimeZone(id.data(), static_cast<int32_t>(id.size()), &status);
    }
    if (U_FAILURE(status) || length <= 0) return std::nullopt;
    id.resize(static_cast<size_t>(length));
    auto text = toUtf8(icu, id);
    if (!text || text->empty() || *text == "Etc/Unknown") return std::nullopt;
    return text;
}

UDate toUDate(Date date) { return date.secondsSince1970 * 1000.0; }
Date fromUDate(UDate u) { return Date::fromSecondsSince1970(u / 1000.0); }

// The years 1900 to 2099: what the C library's rules are asked about. Moments outside go to ICU.
constexpr double earliestLocal = -2'208'988'800.0;
constexpr double latestLocal = 4'102'444'800.0;

bool answeredLocally(Date date) {
    return date.secondsSince1970 >= earliestLocal && date.secondsSince1970 < latestLocal;
}

// The local time of a whole second in the process's zone.
std::optional<tm> localAt(time_t t) {
    tm out{};
    if (!::localtime_r(&t, &out)) return std::nullopt;
    return out;
}

// Seconds east of UTC in force at `t`.
std::optional<long> offsetAt(time_t t) {
    const auto local = localAt(t);
    if (!local) return std::nullopt;
    return local->tm_gmtoff;
}

// The first instant of the local day holding `t`, as ICU's calendar answers it: the instant whose local time is
// that day's midnight; the later one when midnight came twice (clocks set back over it); the instant the clocks
// jumped when midnight was skipped.
std::optional<time_t> localMidnight(time_t t) {
    const auto local = localAt(t);
    if (!local) return std::nullopt;
    tm day{};
    day.tm_year = local->tm_year;
    day.tm_mon = local->tm_mon;
    day.tm_mday = local->tm_mday;
    const time_t wall = ::timegm(&day);  // midnight's local time, counted as if it were UTC
    // Every offset in force near that midnight: the one of the moment, and those its candidates meet.
    std::set<long> offsets{local->tm_gmtoff};
    for (const long around : {-86'400L, -43'200L, 43'200L, 86'400L})
        if (const auto o = offsetAt(wall + around)) offsets.insert(*o);
    for (bool grown = true; grown;) {
        grown = false;
        for (const long o : std::set<long>(offsets))
            if (const auto seen = offsetAt(wall - o); seen && offsets.insert(*seen).second) grown = true;
    }
    std::optional<time_t> latest;
    for (const long o : offsets)
        if (offsetAt(wall - o) == o && (!latest || wall - o > *latest)) latest = wall - o;
    if (latest) return latest;
    // Skipped: midnight falls in a gap. Under the offset before the gap it lies after the jump, under the one
    // after it before the jump; the jump is the first second whose offset is the later one.
    time_t before = wall - *offsets.rbegin(), after = wall - *offsets.begin();
    const auto later = offsetAt(after);
    if (!later || before >= after) return std::nullopt;
    while (after - before > 1) {
        const time_t middle = before + (after - before) / 2;
        if (offsetAt(middle) == later) after = middle;
        else before = middle;
    }
    return after;
}

}  // namespace

UCalendar* Calendar::Impl::icuCalendar() {
    if (!calendar) {
        icu = icuFunctions();
        if (!icu) return nullptr;
        // ICU keeps the first zone it found as its default for the rest of the process; the user's own zone is
        // the host's as it is when this calendar is made (TZ included), as the C library's rules read it.
        if (auto host = hostZone(*icu)) {
            calendar = makeCalendar(*icu, host->c_str());
            if (calendar) zone = std::move(*host);
        }
        if (!calendar) calendar = makeCalendar(*icu, nullptr);
        if (!calendar) {
            zone = "GMT";
            calendar = makeCalendar(*icu, zone.c_str());
        }
    }
    return calendar.get();
}

IcuFormat Calendar::Impl::styleFormat(UDateFormatStyle date, UDateFormatStyle time) const {
    const auto id = toUtf16(*icu, zone);
    if (!id) return IcuFormat(nullptr, CloseFormat{icu});
    UErrorCode status = U_ZERO_ERROR;
    IcuFormat format(icu->udat_open(time, date, localeName(), zone.empty() ? nullptr : id->data(),
                                    static_cast<int32_t>(id->size()), nullptr, 0, &status),
                     CloseFormat{icu});
    if (U_FAILURE(status)) format.reset();
    return format;
}

IcuFormat Calendar::Impl::skeletonFormat(std::string_view skeleton) const {
    IcuFormat none(nullptr, CloseFormat{icu});
    const auto fields = toUtf16(*icu, skeleton);
    const auto id = toUtf16(*icu, zone);
    if (!fields || !id) return none;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UDateTimePatternGenerator, decltype(icu->udatpg_close)> generator(
        icu->udatpg_open(localeName(), &status), icu->udatpg_close);
    if (U_FAILURE(status) || !generator) return none;
    std::u16string pattern(64, u'\0');
    int32_t length = icu->udatpg_getBestPattern(generator.get(), fields->data(), static_cast<int32_t>(fields->size()),
                                                pattern.data(), static_cast<int32_t>(pattern.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        pattern.assign(static_cast<size_t>(length), u'\0');
        status = U_ZERO_ERROR;
        length = icu->udatpg_getBestPattern(generator.get(), fields->data(), static_cast<int32_t>(fields->size()),
                                            pattern.data(), static_cast<int32_t>(pattern.size()), &status);
    }
    if (U_FAILURE(status)) return none;
    IcuFormat format(icu->udat_open(UDAT_PATTERN, UDAT_PATTERN, localeName(), zone.empty() ? nullptr : id->data(),
                                    static_cast<int32_t>(id->size()), pattern.data(), length, &status),
                     CloseFormat{icu});
    if (U_FAILURE(status)) return none;
    return format;
}

std::string Calendar::Impl::formatted(const UDateFormat& format, Date date) const {
    std::u16string text(64, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = icu->udat_format(&format, toUDate(date), text.data(), static_cast<int32_t>(text.size()), nullptr,
                                      &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        text.assign(static_cast<size_t>(length), u'\0');
        status = U_ZERO_ERROR;
        length = icu->udat_format(&format, toUDate(date), text.data(), static_cast<int32_t>(text.size()), nullptr,
                                  &status);
    }
    if (U_FAILURE(status)) return "";
    text.resize(static_cast<size_t>(length));
    const auto out = toUtf8(*icu, text);
    return out ? *out : "";
}

namespace {

// Without ICU the texts are English with a 24-hour clock, in the user's zone (the only one there is then).
constexpr std::array<const char*, 12> monthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> weekdayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

enum class Fields { time, monthDayTime, weekdayDayMonth, monthDay, dateTime };

std::string plainText(Date date, Fields fields) {
    if (!std::isfinite(date.secondsSince1970) || std::fabs(date.secondsSince1970) > 1e13) return "";
    const auto t = localAt(static_cast<time_t>(std::floor(date.secondsSince1970)));
    if (!t || t->tm_mon < 0 || t->tm_mon > 11 || t->tm_wday < 0 || t->tm_wday > 6) return "";
    const char* month = monthNames[static_cast<size_t>(t->tm_mon)];
    switch (fields) {
        case Fields::time: return fmt::format("{:02}:{:02}", t->tm_hour, t->tm_min);
        case Fields::monthDayTime:
            return fmt::format("{} {}, {:02}:{:02}", month, t->tm_mday, t->tm_hour, t->tm_min);
        case Fields::weekdayDayMonth:
            return fmt::format("{}, {} {}", weekdayNames[static_cast<size_t>(t->tm_wday)], month, t->tm_mday);
        case Fields::monthDay: return fmt::format("{} {}", month, t->tm_mday);
        case Fields::dateTime:
            return fmt::format("{} {}, {}, {:02}:{:02}", month, t->tm_mday, 1900L + t->tm_year, t->tm_hour,
                               t->tm_min);
    }
    return "";
}

}  // namespace

Calendar::Calendar(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Calendar Calendar::current() {
    auto impl = std::make_unique<Impl>();
    impl->local = true;
    return Calendar(std::move(impl));
}

std::optional<Calendar> Calendar::zone(const std::string& identifier, const std::string& locale) {
    // No zone's name holds a NUL (and the calendar would be asked for the text before it).
    if (identifier.find('\0') != std::string::npos) return std::nullopt;
    const IcuFunctions* icu = icuFunctions();
    if (!icu) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    impl->icu = icu;
    impl->calendar = makeCalendar(*icu, identifier.c_str());
    // ICU takes a zone it does not know for the unknown zone.
    if (!impl->calendar || zoneIdentifier(*icu, impl->calendar.get()) == "Etc/Unknown") return std::nullopt;
    impl->zone = identifier;
    impl->locale = locale;
    return Calendar(std::move(impl));
}

Calendar::Calendar(const Calendar& other) : impl_(std::make_unique<Impl>()) {
    std::lock_guard lock(other.mutex_);
    impl_->local = other.impl_->local;
    impl_->zone = other.impl_->zone;
    impl_->locale = other.impl_->locale;
    impl_->icu = other.impl_->icu;
    if (other.impl_->calendar) {
        UErrorCode status = U_ZERO_ERROR;
        impl_->calendar = IcuCalendar(impl_->icu->ucal_clone(other.impl_->calendar.get(), &status),
                                      CloseCalendar{impl_->icu});
        if (U_FAILURE(status)) impl_->calendar.reset();
    }
}

Calendar& Calendar::operator=(const Calendar& other) {
    if (this == &other) return *this;
    Calendar copy(other);
    std::lock_guard lock(mutex_);
    std::swap(impl_, copy.impl_);
    return *this;
}

Calendar::~Calendar() = default;

int Calendar::hour(Date date) const {
    if (impl_->local && answeredLocally(date))
        if (const auto local = localAt(static_cast<time_t>(std::floor(date.secondsSince1970)))) return local->tm_hour;
    std::lock_guard lock(mutex_);
    UCalendar* c = impl_->icuCalendar();
    if (!c) {
        // Without ICU the C library answers for every moment it can place.
        const double t = date.secondsSince1970;
        const auto local = std::isfinite(t) && std::fabs(t) <= 1e13 ? localAt(static_cast<time_t>(std::floor(t)))
                                                                    : std::nullopt;
        return local ? local->tm_hour : 0;
    }
    const IcuFunctions& icu = *impl_->icu;
    UErrorCode status = U_ZERO_ERROR;
    icu.ucal_setMillis(c, toUDate(date), &status);
    const int32_t h = icu.ucal_get(c, UCAL_HOUR_OF_DAY, &status);
    return U_SUCCESS(status) ? h : 0;
}

Date Calendar::startOfDay(Date date) const {
    if (impl_->local && answeredLocally(date))
        if (const auto start = localMidnight(static_cast<time_t>(std::floor(date.secondsSince1970))))
            return Date::fromSecondsSince1970(static_cast<double>(*start));
    std::lock_guard lock(mutex_);
    UCalendar* c = impl_->icuCalendar();
    if (!c) {
        const double t = date.secondsSince1970;
        if (std::isfinite(t) && std::fabs(t) <= 1e13)
            if (const auto start = localMidnight(static_cast<time_t>(std::floor(t))))
                return Date::fromSecondsSince1970(static_cast<double>(*start));
        return date;
    }
    const IcuFunctions& icu = *impl_->icu;
    UErrorCode status = U_ZERO_ERROR;
    icu.ucal_setMillis(c, toUDate(date), &status);
    const int32_t year = icu.ucal_get(c, UCAL_EXTENDED_YEAR, &status);
    const int32_t dayOfYear = icu.ucal_get(c, UCAL_DAY_OF_YEAR, &status);
    if (U_FAILURE(status)) return date;
    icu.ucal_clear(c);
    icu.ucal_set(c, UCAL_EXTENDED_YEAR, year);
    icu.ucal_set(c, UCAL_DAY_OF_YEAR, dayOfYear);
    icu.ucal_set(c, UCAL_HOUR_OF_DAY, 0);
    icu.ucal_set(c, UCAL_MINUTE, 0);
    icu.ucal_set(c, UCAL_SECOND, 0);
    icu.ucal_set(c, UCAL_MILLISECOND, 0);
    const UDate start = icu.ucal_getMillis(c, &status);
    if (U_FAILURE(status)) return date;
    return fromUDate(start);
}

std::optional<Date> Calendar::startOfHour(Date date) const {
    // ICU handles moments within a few hundred thousand years; beyond that it cannot place them.
    if (!std::isfinite(date.secondsSince1970) || std::fabs(date.secondsSince1970) > 1e13) return std::nullopt;
    const UDate at = toUDate(date);
    std::optional<double> offset;  // milliseconds east of UTC at the moment
    if (impl_->local && answeredLocally(date))
        if (const auto seconds = offsetAt(static_cast<time_t>(std::floor(date.secondsSince1970))))
            offset = static_cast<double>(*seconds) * 1000.0;
    if (!offset) {
        std::lock_guard lock(mutex_);
        UCalendar* c = impl_->icuCalendar();
        if (!c) {
            const auto seconds = offsetAt(static_cast<time_t>(std::floor(date.secondsSince1970)));
            if (!seconds) return std::nullopt;
            offset = static_cast<double>(*seconds) * 1000.0;
        } else {
            // The zone's offsets at the moment, as the calendar finds them for its fields.
            const IcuFunctions& icu = *impl_->icu;
            UErrorCode status = U_ZERO_ERROR;
            icu.ucal_setMillis(c, at, &status);
            const int32_t raw = icu.ucal_get(c, UCAL_ZONE_OFFSET, &status);
            const int32_t dst = icu.ucal_get(c, UCAL_DST_OFFSET, &status);
            if (U_FAILURE(status)) return std::nullopt;
            offset = static_cast<double>(raw) + static_cast<double>(dst);
        }
    }
    // Whole local hours, counted in the offset in force at the moment itself.
    const double local = at + *offset;
    const double hourStart = std::floor(local / 3'600'000.0) * 3'600'000.0;
    return fromUDate(hourStart - *offset);
}

std::string Calendar::shortTime(Date date) const {
    std::lock_guard lock(mutex_);
    if (!impl_->icuCalendar()) return plainText(date, Fields::time);
    if (!impl_->timeFormat) {
        impl_->timeFormat = impl_->styleFormat(UDAT_NONE, UDAT_SHORT);
        if (!impl_->timeFormat) return "";
    }
    return impl_->formatted(*impl_->timeFormat, date);
}

std::string Calendar::monthDayTime(Date date) const {
    std::lock_guard lock(mutex_);
    if (!impl_->icuCalendar()) return plainText(date, Fields::monthDayTime);
    if (!impl_->monthDayTimeFormat) {
        // "j" is the locale's own hour: 12-hour with its AM/PM marker where the locale uses one, else 24-hour.
        impl_->monthDayTimeFormat = impl_->skeletonFormat("MMMdjmm");
        if (!impl_->monthDayTimeFormat) return "";
    }
    return impl_->formatted(*impl_->monthDayTimeFormat, date);
}

std::string Calendar::weekdayDayMonth(Date date) const {
    std::lock_guard lock(mutex_);
    if (!impl_->icuCalendar()) return plainText(date, Fields::weekdayDayMonth);
    auto& format = impl_->formats["EEEdMMM"];
    if (!format) format = impl_->skeletonFormat("EEEdMMM");
    return format ? impl_->formatted(*format, date) : "";
}

std::string Calendar::monthDay(Date date) const {
    std::lock_guard lock(mutex_);
    if (!impl_->icuCalendar()) return plainText(date, Fields::monthDay);
    auto& format = impl_->formats["MMMd"];
    if (!format) format = impl_->skeletonFormat("MMMd");
    return format ? impl_->formatted(*format, date) : "";
}

std::string Calendar::dateShortTime(Date date) const {
    std::lock_guard lock(mutex_);
    if (!impl_->icuCalendar()) return plainText(date, Fields::dateTime);
    auto& format = impl_->formats["medium+short"];
    if (!format) format = impl_->styleFormat(UDAT_MEDIUM, UDAT_SHORT);
    return format ? impl_->formatted(*format, date) : "";
}

Date Calendar::Days::startOfDay(Date date) {
    const double t = date.secondsSince1970;
    if (from_ <= t && t < to_) return Date{from_};
    const Date start = calendar_.startOfDay(date);
    // Days last 23 to 25 hours, so a day and a half after a day's start lies inside the next day.
    const Date next = calendar_.startOfDay(start.adding(129600));
    if (start.secondsSince1970 <= t && t < next.secondsSince1970) {
        from_ = start.secondsSince1970;
        to_ = next.secondsSince1970;
    } else {
        from_ = to_ = 0;  // a moment the calendar could not place (not finite, out of range): not kept
    }
    return start;
}

std::string Calendar::identifier() const {
    std::lock_guard lock(mutex_);
    const UCalendar* c = impl_->icuCalendar();
    return c ? zoneIdentifier(*impl_->icu, c) : "";
}

}  // namespace kestrovane
