#include "Core/History/Calendar.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <time.h>

#include <cmath>
#include <map>
#include <set>

namespace kestrovane {

struct Calendar::Impl {
    // The user's own zone answers hours and days from the C library's rules for it, which cost nothing to load;
    // ICU's calendar is then made only for what needs it (texts, the zone's name, moments outside the years the
    // C library is asked about).
    bool local = false;
    std::unique_ptr<icu::Calendar> calendar;  // made on first use when local
    icu::Locale locale = icu::Locale::getDefault();
    std::unique_ptr<icu::DateFormat> timeFormat;  // made on first use
    std::unique_ptr<icu::DateFormat> monthDayTimeFormat;  // made on first use
    std::map<std::string, std::unique_ptr<icu::DateFormat>> formats;  // by skeleton, made on first use

    // The ICU calendar of the zone; made here on first use for the user's own zone. Called with the lock held.
    icu::Calendar& icuCalendar();
};

namespace {

std::unique_ptr<icu::Calendar> makeCalendar(icu::TimeZone* zone) {
    UErrorCode status = U_ZERO_ERROR;
    auto calendar = std::make_unique<icu::GregorianCalendar>(zone, icu::Locale::getDefault(), status);
    if (U_FAILURE(status)) return nullptr;
    // A wall time that does not exist (midnight skipped by daylight saving time) means the first one after it.
    calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    return calendar;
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

icu::Calendar& Calendar::Impl::icuCalendar() {
    if (!calendar) {
        calendar = makeCalendar(icu::TimeZone::createDefault());
        if (!calendar) calendar = makeCalendar(icu::TimeZone::getGMT()->clone());
    }
    return *calendar;
}

Calendar::Calendar(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Calendar Calendar::current() {
    auto impl = std::make_unique<Impl>();
    impl->local = true;
    return Calendar(std::move(impl));
}

std::optional<Calendar> Calendar::zone(const std::string& identifier, const std::string& locale) {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(identifier)));
    if (!zone || *zone == icu::TimeZone::getUnknown()) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    if (!locale.empty()) impl->locale = icu::Locale::createFromName(locale.c_str());
    impl->calendar = makeCalendar(zone.release());
    if (!impl->calendar) return std::nullopt;
    return Calendar(std::move(impl));
}

Calendar::Calendar(const Calendar& other) : impl_(std::make_unique<Impl>()) {
    std::lock_guard lock(other.mutex_);
    impl_->local = other.impl_->local;
    if (other.impl_->calendar) impl_->calendar.reset(other.impl_->calendar->clone());
    impl_->locale = other.impl_->locale;
}

Calendar& Calendar::operator=(const Calendar& other) {
    if (this == &other) return *this;
    std::unique_ptr<icu::Calendar> copy;
    icu::Locale locale;
    bool local = false;
    {
        std::lock_guard lock(other.mutex_);
        if (other.impl_->calendar) copy.reset(other.impl_->calendar->clone());
        locale = other.impl_->locale;
        local = other.impl_->local;
    }
    std::lock_guard lock(mutex_);
    impl_->local = local;
    impl_->calendar = std::move(copy);
    impl_->locale = locale;
    impl_->timeFormat.reset();
    impl_->monthDayTimeFormat.reset();
    impl_->formats.clear();
    return *this;
}

Calendar::~Calendar() = default;

int Calendar::hour(Date date) const {
    if (impl_->local && answeredLocally(date))
        if (const auto local = localAt(static_cast<time_t>(std::floor(date.secondsSince1970)))) return local->tm_hour;
    std::lock_guard lock(mutex_);
    icu::Calendar& c = impl_->icuCalendar();
    UErrorCode status = U_ZERO_ERROR;
    c.setTime(toUDate(date), status);
    const int32_t h = c.get(UCAL_HOUR_OF_DAY, status);
    return U_SUCCESS(status) ? h : 0;
}

Date Calendar::startOfDay(Date date) const {
    if (impl_->local && answeredLocally(date))
        if (const auto start = localMidnight(static_cast<time_t>(std::floor(date.secondsSince1970))))
            return Date::fromSecondsSince1970(static_cast<double>(*start));
    std::lock_guard lock(mutex_);
    icu::Calendar& c = impl_->icuCalendar();
    UErrorCode status = U_ZERO_ERROR;
    c.setTime(toUDate(date), status);
    const int32_t year = c.get(UCAL_EXTENDED_YEAR, status);
    const int32_t dayOfYear = c.get(UCAL_DAY_OF_YEAR, status);
    if (U_FAILURE(status)) return date;
    c.clear();
    c.set(UCAL_EXTENDED_YEAR, year);
    c.set(UCAL_DAY_OF_YEAR, dayOfYear);
    c.set(UCAL_HOUR_OF_DAY, 0);
    c.set(UCAL_MINUTE, 0);
    c.set(UCAL_SECOND, 0);
    c.set(UCAL_MILLISECOND, 0);
    const UDate start = c.getTime(status);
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
        UErrorCode status = U_ZERO_ERROR;
        int32_t raw = 0, dst = 0;
        impl_->icuCalendar().getTimeZone().getOffset(at, false, raw, dst, status);
        if (U_FAILURE(status)) return std::nullopt;
        offset = static_cast<double>(raw) + static_cast<double>(dst);
    }
    // Whole local hours, counted in the offset in force at the moment itself.
    const double local = at + *offset;
    const double hourStart = std::floor(local / 3'600'000.0) * 3'600'000.0;
    return fromUDate(hourStart - *offset);
}

std::string Calendar::shortTime(Date date) const {
    std::lock_guard lock(mutex_);
    if (!impl_->timeFormat) {
        impl_->timeFormat.reset(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, impl_->locale));
        if (!impl_->timeFormat) return "";
        impl_->timeFormat->setTimeZone(impl_->icuCalendar().getTimeZone());
    }
    icu::UnicodeString text;
    impl_->timeFormat->format(toUDate(date), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string Calendar::monthDayTime(Date date) const {
    std::lock_guard lock(mutex_);
    if (!impl_->monthDayTimeFormat) {
        // "j" is the locale's own hour: 12-hour with its AM/PM marker where the locale uses one, else 24-hour.
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(impl_->locale, status));
        if (U_FAILURE(status) || !generator) return "";
        const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString("MMMdjmm"), status);
        if (U_FAILURE(status)) return "";
        auto format = std::make_unique<icu::SimpleDateFormat>(pattern, impl_->locale, status);
        if (U_FAILURE(status)) return "";
        format->setTimeZone(impl_->icuCalendar().getTimeZone());
        impl_->monthDayTimeFormat = std::move(format);
    }
    icu::UnicodeString text;
    impl_->monthDayTimeFormat->format(toUDate(date), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

namespace {

// The locale's own pattern for the fields of an ICU skeleton, in the calendar's zone; nullptr when ICU has none.
std::unique_ptr<icu::DateFormat> skeletonFormat(const std::string& skeleton, const icu::Locale& locale,
                                                const icu::TimeZone& zone) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status) || !generator) return nullptr;
    const icu::UnicodeString pattern =
        generator->getBestPattern(icu::UnicodeString::fromUTF8(skeleton), status);
    if (U_FAILURE(status)) return nullptr;
    auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    if (U_FAILURE(status)) return nullptr;
    format->setTimeZone(zone);
    return format;
}

std::string formatted(const icu::DateFormat& format, Date date) {
    icu::UnicodeString text;
    format.format(toUDate(date), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::string Calendar::weekdayDayMonth(Date date) const {
    std::lock_guard lock(mutex_);
    auto& format = impl_->formats["EEEdMMM"];
    if (!format) format = skeletonFormat("EEEdMMM", impl_->locale, impl_->icuCalendar().getTimeZone());
    return format ? formatted(*format, date) : "";
}

std::string Calendar::monthDay(Date date) const {
    std::lock_guard lock(mutex_);
    auto& format = impl_->formats["MMMd"];
    if (!format) format = skeletonFormat("MMMd", impl_->locale, impl_->icuCalendar().getTimeZone());
    return format ? formatted(*format, date) : "";
}

std::string Calendar::dateShortTime(Date date) const {
    std::lock_guard lock(mutex_);
    auto& format = impl_->formats["medium+short"];
    if (!format) {
        format.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort,
                                                             impl_->locale));
        if (!format) return "";
        format->setTimeZone(impl_->icuCalendar().getTimeZone());
    }
    return formatted(*format, date);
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
    icu::UnicodeString id;
    impl_->icuCalendar().getTimeZone().getID(id);
    std::string out;
    id.toUTF8String(out);
    return out;
}

}  // namespace kestrovane
