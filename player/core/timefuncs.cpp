/*
 * Converts between FILETIME ticks, second counts from 1899 and calendar fields. Everything passes
 * through a day number relative to 1970: the civil functions translate it to and from year, month
 * and day, and fixed offsets link it to the 1601 and 1899 origins. Divisions round down, so dates
 * before an origin work too.
 */
#include "timefuncs.h"

#include <cstdio>

namespace cvn::halvin {

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    // Plain division truncates towards zero; second -1 must fall in day -1, not in day 0.
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// 1899-12-30 as days since 1970, and 1601-01-01 likewise (constants, so
// dates made during static initialisation elsewhere are right too).
constexpr std::int64_t kDateEpochDays = -25569;
constexpr std::int64_t kFileTimeEpochDays = -134774;
// Seconds from 1601-01-01 to 1899-12-30.
constexpr std::int64_t kDateEpochSeconds1601 = (kDateEpochDays - kFileTimeEpochDays) * 86400;

}  // namespace

// Howard Hinnant's civil calendar algorithms.
std::int64_t days_from_civil(int year, int month, int day) {
    // Years are counted from March, which puts the leap day at the end. 1970-01-01 is thus in year
    // 1969: era 4, yoe 369, doy 306, and the sum 719468 less the offset gives 0.
    const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2);
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (month + 9) % 12;
    // (153 * mp + 2) / 5 is the number of days before the month, with March as 0: April gives 155
    // / 5 = 31.
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, int* year, int* month, int* day) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Removes the leap days before dividing by 365. The last day of an era, 146096, becomes 145999
    // and stays in year 399.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // January and February are months 10 and 11 of the March year, so the calendar year is one
    // higher for them.
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = static_cast<int>(yoe + era * 400 + (m <= 2));
    *month = m;
    *day = d;
}

int weekday_of_days(std::int64_t days) {
    // 1970-01-01 was a Thursday.
    return static_cast<int>(((days % 7) + 7 + 4) % 7);
}

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return kDays[month - 1] + (month == 2 && is_leap_year(year));
}

DateValue make_date(int year, int month, int day, int hour, int minute, int second) {
    const std::int64_t days = days_from_civil(year, month, day) - kDateEpochDays;
    return DateValue{days * 86400 + std::int64_t(hour) * 3600 + std::int64_t(minute) * 60 + second};
}

CivilTime civil_of(DateValue d) {
    const std::int64_t days = floor_div(d.seconds, 86400);
    const std::int64_t rest = d.seconds - days * 86400;
    CivilTime c;
    civil_from_days(days + kDateEpochDays, &c.year, &c.month, &c.day);
    c.hour = static_cast<int>(rest / 3600);
    c.minute = static_cast<int>(rest / 60 % 60);
    c.second = static_cast<int>(rest % 60);
    return c;
}

std::int64_t whole_seconds_1601(FileTime ft) { return floor_div(ft, kTicksPerSecond); }

DateMs FileTimeToDate(FileTime ft) {
    if (ft == 0) return {};
    const std::int64_t s = whole_seconds_1601(ft);
    // The seconds were rounded down, so the rest is never negative and ms stays in 0..999. Ticks
    // below a millisecond are dropped and do not come back through DateToFileTime.
    const auto ms = static_cast<std::int16_t>((ft - s * kTicksPerSecond) / kTicksPerMs);
    return DateMs{DateValue{s - kDateEpochSeconds1601}, ms};
}

FileTime DateToFileTime(DateMs d) {
    return (d.date.seconds + kDateEpochSeconds1601) * kTicksPerSecond + FileTime(d.ms) * kTicksPerMs;
}

std::string general_date_text(DateValue d) {
    const CivilTime c = civil_of(d);
    char text[48];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", c.day, c.month, c.year, c.hour, c.minute,
                  c.second);
    return text;
}

}  // namespace cvn::halvin
