// FILETIME conversions between UTC and the process's local time zone (the
// C library's rules: TZ or /etc/localtime), and from date values.
#pragma once

#include "tessel.h"

namespace cvn::tessel {

FileTime utc_to_local(FileTime utc);
FileTime local_to_utc(FileTime local);
// A date value (days since 30 December 1899 as a double) as a FILETIME,
// rounded to the millisecond; the zone is not touched.
FileTime filetime_from_date_value(double days);

}  // namespace cvn::tessel
