// modTimeZones: UTC <-> local time by one zone's daylight-saving rule, in
// the Windows time-zone record's terms (Bias, DaylightBias, the two
// transition rules). The current zone comes from the registry store's
// time-zone keys when they are there, else from the system's own zone rule
// (TZ, or the POSIX rule at the end of /etc/localtime).
#pragma once

#include "timefuncs.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cvn::halvin {

// SYSTEMTIME as a transition rule: wYear 0 = the wDay-th (5 = last)
// wDayOfWeek of wMonth; otherwise the fixed day wMonth/wDay of every year.
// The hour may lie outside 0..23 (POSIX rules allow -167..167).
struct SystemTime {
    std::int16_t wYear = 0, wMonth = 0, wDayOfWeek = 0, wDay = 0;
    std::int16_t wHour = 0, wMinute = 0, wSecond = 0, wMilliseconds = 0;
    bool operator==(const SystemTime&) const = default;
};

struct TimeZoneRecord {
    std::int32_t Bias = 0;  // minutes; UTC = local + Bias
    std::int32_t StandardBias = 0;
    std::int32_t DaylightBias = 0;
    SystemTime StandardDate;  // in local daylight time
    SystemTime DaylightDate;  // in local standard time
    std::string display, standard_name, daylight_name;
    bool loaded() const { return !standard_name.empty(); }
};

// The 44-byte REG_TZI_FORMAT value ("TZI"), little-endian.
inline constexpr std::size_t kTziBytes = 44;
std::optional<TimeZoneRecord> parse_tzi(std::span<const std::uint8_t> tzi);
std::array<std::uint8_t, kTziBytes> tzi_bytes(const TimeZoneRecord& z);

bool has_daylight(const TimeZoneRecord& z);
// The instant a rule names in that year (local time of the rule).
DateValue transition_in_year(const SystemTime& rule, int year);
// Daylight test on one date, both transitions compared with it (what
// LocalToUTC uses).
bool is_daylight(const TimeZoneRecord& z, DateValue date);
// Daylight test for a UTC date: the daylight start (a standard-time rule) is
// compared with UTC - Bias, the standard start (a daylight-time rule) with
// UTC - Bias - DaylightBias, so the answer is right up to the second on both
// sides of each change.
bool is_daylight_utc(const TimeZoneRecord& z, DateValue utc);

// Unchanged dates when the zone is not loaded.
DateValue UTCToLocal(const TimeZoneRecord& z, DateValue utc);
DateValue LocalToUTC(const TimeZoneRecord& z, DateValue local);

// A POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3", "<+10>-10", "UTC0"); nullopt
// when it does not parse.
std::optional<TimeZoneRecord> zone_from_posix_rule(std::string_view rule);
// The POSIX rule at the end of a TZif file of version 2 or later; nullopt
// for a file too short for its own counts, version 1 or no footer.
std::optional<std::string> tzif_footer(std::string_view file);

// Registry keys (below HKEY_LOCAL_MACHINE).
inline constexpr const char* kTimeZoneInformationKey = "System\\CurrentControlSet\\Control\\TimeZoneInformation";
inline constexpr const char* kZonesKeyNT = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones";
inline constexpr const char* kZonesKey9x = "Software\\Microsoft\\Windows\\CurrentVersion\\Time Zones";
// One zone's subkey ("TZI", "Display", "Std", "Dlt"); an empty record when
// the subkey cannot be opened or its TZI is not 44 bytes.
TimeZoneRecord read_registry_zone(const std::string& zones_key, const std::string& name);
// The current zone by TimeZoneKeyName, else by StandardName among the
// zones; an empty record when the store has neither.
TimeZoneRecord registry_current_zone(bool nt_platform);
// The system zone: TZ (a rule, or a zone name / path of a TZif file), else
// /etc/localtime's footer; an empty record when none gives a rule.
TimeZoneRecord system_zone_rule(const char* tz_env, const std::string& localtime_path = "/etc/localtime",
                                const std::string& zoneinfo_dir = "/usr/share/zoneinfo");

// The player's current zone: loaded at the first conversion while empty.
class TimeZones {
public:
    explicit TimeZones(bool nt_platform = true) : nt_(nt_platform) {}
    DateValue UTCToLocal(DateValue utc);
    DateValue LocalToUTC(DateValue local);
    const TimeZoneRecord& current();
    void set_current(TimeZoneRecord z) { zone_ = std::move(z); }

private:
    bool nt_;
    TimeZoneRecord zone_;
};

}  // namespace cvn::halvin
