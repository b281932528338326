// modTimeFuncs: recording dates (FILETIME, 100-ns ticks since 1 January 1601
// UTC) to calendar dates and back. A date value counts whole seconds since
// 30 December 1899 00:00:00, the origin of the forms run time's date type;
// milliseconds travel beside it. Integers throughout: a double of days
// cannot hold every second exactly, and 1/16 of a millisecond matters to
// the play clock.
#pragma once

#include <compare>
#include <cstdint>
#include <filetime.h>
#include <string>

namespace cvn::halvin {

using cvn::FileTime;
inline constexpr FileTime kTicksPerMs = cvn::kTicksPerMillisecond;
using cvn::kTicksPerSecond;

struct DateValue {
    std::int64_t seconds = 0;  // since 1899-12-30 00:00:00
    auto operator<=>(const DateValue&) const = default;
};

// The record FileTimeToDate gives and DateToFileTime takes.
struct DateMs {
    DateValue date;
    std::int16_t ms = 0;  // 0..999
    bool operator==(const DateMs&) const = default;
};

struct CivilTime {
    int year = 1899, month = 12, day = 30;
    int hour = 0, minute = 0, second = 0;
    bool operator==(const CivilTime&) const = default;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(int year, int month, int day);
void civil_from_days(std::int64_t days, int* year, int* month, int* day);
// 0 Sunday .. 6 Saturday.
int weekday_of_days(std::int64_t days_since_1970);
bool is_leap_year(int year);
int days_in_month(int year, int month);

// Minutes, hours and days outside their ranges carry into the next field.
DateValue make_date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
CivilTime civil_of(DateValue d);

// 0 gives date 0 and 0 ms (the forms run time's empty date); every other
// FILETIME its calendar date, no zone applied.
DateMs FileTimeToDate(FileTime ft);
// The FILETIME of the date (date 0 gives 1899-12-30, not 0).
FileTime DateToFileTime(DateMs d);
// Whole seconds since 1601 of a FILETIME (floor).
std::int64_t whole_seconds_1601(FileTime ft);

// "dd/mm/yyyy hh:mm:ss", the layout of the date label's design text.
std::string general_date_text(DateValue d);

}  // namespace cvn::halvin
