/*
 * Converts FILETIME ticks by way of the C library's whole seconds. split separates the seconds
 * from the ticks below them, and both zone conversions return their input unchanged when the
 * library call fails.
 */
#include "localtime.h"

#include <cmath>
#include <ctime>

#include "format.h"

namespace cvn::tessel {

namespace {

constexpr FileTime kTicksPerDay = 86400 * kTicksPerSecond;
// Days from 1601-01-01 to 1899-12-30.
constexpr FileTime kDateValueEpochDays = 109205;

// Whole seconds since 1970 and the ticks below them, floor-divided so that
// dates before 1970 split the same way.
void split(FileTime t, std::time_t& seconds, FileTime& ticks) {
    const FileTime rel = t - format::kUnixEpoch;
    FileTime s = rel / kTicksPerSecond;
    ticks = rel % kTicksPerSecond;
    // C++ division rounds towards zero: one tick before 1970 gives s = 0 and ticks = -1, corrected
    // here to s = -1 and ticks = kTicksPerSecond - 1.
    if (ticks < 0) {
        ticks += kTicksPerSecond;
        --s;
    }
    seconds = static_cast<std::time_t>(s);
}

}  // namespace

FileTime utc_to_local(FileTime utc) {
    std::time_t s;
    FileTime ticks;
    split(utc, s, ticks);
    std::tm tm{};
    if (!localtime_r(&s, &tm)) return utc;
    return utc + static_cast<FileTime>(tm.tm_gmtoff) * kTicksPerSecond;
}

FileTime local_to_utc(FileTime local) {
    std::time_t s;
    FileTime ticks;
    split(local, s, ticks);
    std::tm tm{};
    if (!gmtime_r(&s, &tm)) return local;
    // A negative value makes mktime work out itself whether summer time applies.
    tm.tm_isdst = -1;
    const std::time_t utc = std::mktime(&tm);
    if (utc == static_cast<std::time_t>(-1)) return local;
    return format::kUnixEpoch + static_cast<FileTime>(utc) * kTicksPerSecond + ticks;
}

FileTime filetime_from_date_value(double days) {
    // NaN, infinities and huge values must stop here, before the cast to an integer.
    if (!std::isfinite(days) || std::fabs(days) > 3.0e6) return 0;
    const double ms = std::round(days * 86400000.0);
    return kDateValueEpochDays * kTicksPerDay + static_cast<FileTime>(ms) * kTicksPerMillisecond;
}

}  // namespace cvn::tessel
