#pragma once
// The user's calendar: hour of day and start of day of a moment in one time zone (Gregorian, through ICU; for the
// user's own zone the hours and days come from the C library's rules of that zone, with ICU's answers).
// Safe to share between threads.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Core/Support/Date.h"

namespace kestrovane {

class Calendar {
public:
    // The calendar of the user's current time zone.
    static Calendar current();
    // The calendar of a named zone ("Europe/Berlin"), with texts in the given locale ("en_US"; empty for the
    // user's); absent when ICU does not know the zone.
    static std::optional<Calendar> zone(const std::string& identifier, const std::string& locale = "");

    Calendar(const Calendar& other);
    Calendar& operator=(const Calendar& other);
    ~Calendar();

    // The hour of the day (0-23) of the moment in this zone.
    int hour(Date date) const;
    // The first instant of the moment's date in this zone; on a day whose midnight daylight saving time skips,
    // the first instant that exists (01:00 when clocks jump from 00:00 to 01:00).
    Date startOfDay(Date date) const;
    // The first instant of the hour of the day that holds the moment in this zone (zones whose offset is not a
    // whole number of hours included); absent for a moment the calendar cannot place (not finite, out of range).
    std::optional<Date> startOfHour(Date date) const;
    // The time of day in the short time style of the user's locale ("9:14 AM", "09:14"), without a date.
    std::string shortTime(Date date) const;
    // Abbreviated month, day, hour and minute in the calendar's locale ("Jul 15, 9:14 AM", "15. Juli, 09:14").
    std::string monthDayTime(Date date) const;
    // Abbreviated weekday, day and abbreviated month in the calendar's locale ("Mon, Jul 15", "Mo., 15. Juli").
    std::string weekdayDayMonth(Date date) const;
    // Abbreviated month and day in the calendar's locale ("Jul 15", "15. Juli").
    std::string monthDay(Date date) const;
    // The locale's abbreviated date style with its short time style ("Jul 15, 2024, 9:14 AM").
    std::string dateShortTime(Date date) const;
    // The zone's identifier.
    std::string identifier() const;

    // The start of day of many moments, asking the calendar again only when a moment falls outside the day
    // found last: walking a month of history in time order asks about 60 times instead of once per record.
    class Days {
    public:
        explicit Days(const Calendar& calendar) : calendar_(calendar) {}
        Date startOfDay(Date date);

    private:
        const Calendar& calendar_;
        double from_ = 0;  // the day found last: [from_, to_)
        double to_ = 0;
    };

private:
    struct Impl;
    explicit Calendar(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    mutable std::mutex mutex_;  // ICU calendars are not safe for concurrent use
};

}  // namespace kestrovane
