/*
 * Finds the time zone in force and converts dates between UTC and local time with it. A zone
 * record comes from the registry's binary value or from a POSIX rule, which may itself be the last
 * line of a TZif file; both sources fill the same bias and transition fields. The conversions work
 * out the two transitions for the date's year and choose the bias from them. TimeZones looks in
 * the registry first, then at the TZ variable and the local zone file, and keeps the record once
 * one is loaded.
 */
#include "timezones.h"

#include <cvnkit/byteio.h>

#include <cvnkit/platform/registry.h>

#include <cctype>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace cvn::halvin {

namespace plat = cvn::platform;

namespace {

// The cast to 16 bits restores the sign: bytes FF FF read as -1.
std::int16_t le16s(const std::uint8_t* p) { return static_cast<std::int16_t>(p[0] | p[1] << 8); }

void put_le16(std::uint8_t* p, std::int16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
}

// Takes 16 bytes, eight little-endian fields. The day of the week comes before the day of the
// month; write_systemtime must keep the same order.
SystemTime read_systemtime(const std::uint8_t* p) {
    SystemTime t;
    t.wYear = le16s(p);
    t.wMonth = le16s(p + 2);
    t.wDayOfWeek = le16s(p + 4);
    t.wDay = le16s(p + 6);
    t.wHour = le16s(p + 8);
    t.wMinute = le16s(p + 10);
    t.wSecond = le16s(p + 12);
    t.wMilliseconds = le16s(p + 14);
    return t;
}

void write_systemtime(std::uint8_t* p, const SystemTime& t) {
    put_le16(p, t.wYear);
    put_le16(p + 2, t.wMonth);
    put_le16(p + 4, t.wDayOfWeek);
    put_le16(p + 6, t.wDay);
    put_le16(p + 8, t.wHour);
    put_le16(p + 10, t.wMinute);
    put_le16(p + 12, t.wSecond);
    put_le16(p + 14, t.wMilliseconds);
}

DateValue shifted(DateValue d, std::int64_t minutes) { return DateValue{d.seconds + minutes * 60}; }

}  // namespace

std::optional<TimeZoneRecord> parse_tzi(std::span<const std::uint8_t> tzi) {
    // The layout is fixed: three 4-byte biases and two 16-byte dates, 44 bytes together. Any other
    // size is refused before a byte is read.
    if (tzi.size() != kTziBytes) return std::nullopt;
    TimeZoneRecord z;
    z.Bias = static_cast<std::int32_t>(le32(tzi.data()));
    z.StandardBias = static_cast<std::int32_t>(le32(tzi.data() + 4));
    z.DaylightBias = static_cast<std::int32_t>(le32(tzi.data() + 8));
    // The standard date is stored ahead of the daylight date, at 12 and 28.
    z.StandardDate = read_systemtime(tzi.data() + 12);
    z.DaylightDate = read_systemtime(tzi.data() + 28);
    return z;
}

// Inverse of parse_tzi. The zone's names have no place in these bytes and are lost in a round
// trip.
std::array<std::uint8_t, kTziBytes> tzi_bytes(const TimeZoneRecord& z) {
    std::array<std::uint8_t, kTziBytes> b{};
    put_le32(b.data(), static_cast<std::uint32_t>(z.Bias));
    put_le32(b.data() + 4, static_cast<std::uint32_t>(z.StandardBias));
    put_le32(b.data() + 8, static_cast<std::uint32_t>(z.DaylightBias));
    write_systemtime(b.data() + 12, z.StandardDate);
    write_systemtime(b.data() + 28, z.DaylightDate);
    return b;
}

bool has_daylight(const TimeZoneRecord& z) {
    const SystemTime& d = z.DaylightDate;
    return d.wYear || d.wMonth || d.wDayOfWeek || d.wDay || d.wHour || d.wMinute || d.wMilliseconds;
}

DateValue transition_in_year(const SystemTime& rule, int year) {
    int day = rule.wDay;
    // A zero wYear marks a weekday rule, where wDay counts weeks. Otherwise wDay is a day of the
    // month, used in the year asked for, whatever wYear holds.
    if (rule.wYear == 0) {
        // The wDay-th wDayOfWeek of the month; fewer matches keep the last.
        const int days = days_in_month(year, rule.wMonth);
        const std::int64_t first = days_from_civil(year, rule.wMonth, 1);
        int found = 0, matches = 0;
        // Stops at the wDay-th match or at the end of the month. For the fifth Sunday of March
        // 2021 the matches are 7, 14, 21 and 28, so found stays 28.
        for (int d = 1; d <= days && matches < rule.wDay; ++d) {
            if (weekday_of_days(first + d - 1) == rule.wDayOfWeek) {
                found = d;
                ++matches;
            }
        }
        day = found;
    }
    // The hour may be negative or above 23 after a POSIX rule; make_date carries it into the
    // neighbouring days.
    return make_date(year, rule.wMonth, day, rule.wHour, rule.wMinute, rule.wSecond);
}

namespace {

// The daylight start is compared with `standard_local`, the standard start
// with `daylight_local`, both rules taken in the year of the first.
bool in_daylight(const TimeZoneRecord& z, DateValue standard_local, DateValue daylight_local) {
    // Must come first: without daylight time the rules hold no usable month to compute a
    // transition from.
    if (!has_daylight(z)) return false;
    const int year = civil_of(standard_local).year;
    const DateValue ds = transition_in_year(z.DaylightDate, year);
    const DateValue ss = transition_in_year(z.StandardDate, year);
    // Northern pattern: daylight time lies between the two transitions of one year.
    if (ds < ss) return ds < standard_local && daylight_local < ss;
    // Southern pattern: daylight time runs across New Year, so it covers the start of the year up
    // to ss and the end of the year after ds.
    return daylight_local < ss || standard_local > ds;
}

}  // namespace

// A local date is read on one clock only, so it serves for both comparisons. An hour repeated in
// autumn lies before the standard start and counts as daylight time.
bool is_daylight(const TimeZoneRecord& z, DateValue date) { return in_daylight(z, date, date); }

bool is_daylight_utc(const TimeZoneRecord& z, DateValue utc) {
    // Bias is the minutes to add to local time to get UTC, so it is subtracted here. At 00:59:59
    // UTC with Bias -60 and DaylightBias -60 the two clocks show 01:59:59 and 02:59:59, and an end
    // rule of 03:00 still finds daylight time.
    const DateValue standard_local = shifted(utc, -std::int64_t(z.Bias));
    return in_daylight(z, standard_local, shifted(standard_local, -std::int64_t(z.DaylightBias)));
}

DateValue UTCToLocal(const TimeZoneRecord& z, DateValue utc) {
    // Without a zone the date comes back unchanged, so UTC is shown as if it were local.
    if (!z.loaded()) return utc;
    return shifted(utc, -(std::int64_t(z.Bias) + (is_daylight_utc(z, utc) ? z.DaylightBias : 0)));
}

DateValue LocalToUTC(const TimeZoneRecord& z, DateValue local) {
    if (!z.loaded()) return local;
    // Adds what UTCToLocal subtracts. With both biases at -60, a repeated 02:30 in autumn counts
    // as daylight time and gives 00:30 UTC, so the later of the two instants cannot be reached
    // from a local date.
    return shifted(local, std::int64_t(z.Bias) + (is_daylight(z, local) ? z.DaylightBias : 0));
}

// POSIX TZ rules (IEEE 1003.1 section 8.3, with the RFC 8536 extension of
// hours up to 167 in transition times).
namespace {

// Reads a rule from left to right, one element per call. A failed read does not restore the
// position, so callers give up the whole rule then.
class RuleReader {
public:
    explicit RuleReader(std::string_view s) : s_(s) {}
    bool done() const { return i_ >= s_.size(); }
    // NUL stands for the end, so accept fails there without a bounds test of its own.
    char peek() const { return done() ? '\0' : s_[i_]; }
    bool accept(char c) {
        if (peek() != c) return false;
        ++i_;
        return true;
    }
    // "CET" (three or more letters) or "<+10>".
    std::optional<std::string> name() {
        std::string n;
        if (accept('<')) {
            while (!done() && peek() != '>') n += s_[i_++];
            if (!accept('>')) return std::nullopt;
        } else {
            while (!done() && std::isalpha(static_cast<unsigned char>(peek()))) n += s_[i_++];
        }
        // An unquoted name ends at the first non-letter, which lets the offset follow directly, as
        // in "CET-1".
        if (n.size() < 3) return std::nullopt;
        return n;
    }
    std::optional<int> number(int max_digits) {
        int v = 0, digits = 0;
        // The digit limit keeps the value small enough for an int and leaves further digits for
        // the next read.
        while (!done() && std::isdigit(static_cast<unsigned char>(peek())) && digits < max_digits) {
            v = v * 10 + (s_[i_++] - '0');
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        return v;
    }
    // [+-]hh[:mm[:ss]] as seconds.
    std::optional<int> hms(int max_hours) {
        int sign = 1;
        if (accept('-')) sign = -1;
        else accept('+');
        const auto h = number(3);
        if (!h || *h > max_hours) return std::nullopt;
        int seconds = *h * 3600;
        if (accept(':')) {
            const auto m = number(2);
            if (!m || *m > 59) return std::nullopt;
            seconds += *m * 60;
            if (accept(':')) {
                const auto sec = number(2);
                if (!sec || *sec > 59) return std::nullopt;
                seconds += *sec;
            }
        }
        // The sign covers the whole value: "-1:30" is -5400, not -3600 + 1800.
        return sign * seconds;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// Mm.w.d, Jn or n, with an optional /time (default 02:00).
std::optional<SystemTime> read_transition(RuleReader& r) {
    SystemTime t;
    if (r.accept('M')) {
        const auto m = r.number(2);
        if (!m || *m < 1 || *m > 12 || !r.accept('.')) return std::nullopt;
        const auto w = r.number(1);
        if (!w || *w < 1 || *w > 5 || !r.accept('.')) return std::nullopt;
        const auto d = r.number(1);
        if (!d || *d > 6) return std::nullopt;
        t.wMonth = static_cast<std::int16_t>(*m);
        // The week number goes into wDay and wYear stays 0, the form transition_in_year expects;
        // week 5 means the last one. Day 0 is Sunday in both schemes.
        t.wDay = static_cast<std::int16_t>(*w);
        t.wDayOfWeek = static_cast<std::int16_t>(*d);
    } else {
        // Julian days become a fixed month/day (wYear non-zero). Jn never
        // counts 29 February; plain n does, and is taken on a common year.
        const bool julian = r.accept('J');
        const auto n = r.number(3);
        if (!n) return std::nullopt;
        // Jn counts from 1 and plain n from 0, so "J60" and "59" both give day 60. The loop below
        // takes off 31 and 28 and arrives at 1 March.
        int day = julian ? *n : *n + 1;
        if (day < 1 || day > 365) return std::nullopt;
        int month = 1;
        while (day > days_in_month(2001, month)) day -= days_in_month(2001, month++);
        // Any non-zero year would do: it only marks the date as a fixed day for
        // transition_in_year.
        t.wYear = 1;
        t.wMonth = static_cast<std::int16_t>(month);
        t.wDay = static_cast<std::int16_t>(day);
    }
    int seconds = 2 * 3600;
    if (r.accept('/')) {
        const auto s = r.hms(167);
        if (!s) return std::nullopt;
        seconds = *s;
    }
    // Hours keep the sign; minutes and seconds follow it.
    t.wHour = static_cast<std::int16_t>(seconds / 3600);
    // Division and remainder truncate alike, so the parts add up again: "-1:30" gives hour -1 and
    // minute -30, which make_date turns into 22:30 of the day before.
    t.wMinute = static_cast<std::int16_t>(seconds / 60 % 60);
    t.wSecond = static_cast<std::int16_t>(seconds % 60);
    return t;
}

}  // namespace

// Parses names, offsets and transitions in order and refuses the rule at the first misfit.
// "CET-1CEST,M3.5.0,M10.5.0/3" gives Bias -60, DaylightBias -60, a start on the last Sunday of
// March at 02:00 and an end on the last Sunday of October at 03:00.
std::optional<TimeZoneRecord> zone_from_posix_rule(std::string_view rule) {
    RuleReader r(rule);
    const auto std_name = r.name();
    if (!std_name) return std::nullopt;
    const auto std_offset = r.hms(24);
    if (!std_offset) return std::nullopt;
    TimeZoneRecord z;
    z.standard_name = *std_name;
    z.display = std::string(rule);
    // POSIX offsets are positive west of Greenwich, the same sense as Bias, so only the unit
    // changes, from seconds to minutes.
    z.Bias = *std_offset / 60;
    if (r.done()) return z;

    const auto dst_name = r.name();
    if (!dst_name) return std::nullopt;
    z.daylight_name = *dst_name;
    // Daylight time is one hour ahead unless an offset is given, and ahead means a smaller offset:
    // -3600 becomes -7200.
    int dst_offset = *std_offset - 3600;
    if (!r.done() && r.peek() != ',') {
        const auto o = r.hms(24);
        if (!o) return std::nullopt;
        dst_offset = *o;
    }
    // DaylightBias is relative to Bias, whereas the rule gives the full offset: -120 less -60
    // leaves -60.
    z.DaylightBias = dst_offset / 60 - z.Bias;
    std::optional<SystemTime> start, end;
    if (r.accept(',')) {
        start = read_transition(r);
        if (!start || !r.accept(',')) return std::nullopt;
        end = read_transition(r);
        // Text left over after the second transition makes the whole rule invalid.
        if (!end || !r.done()) return std::nullopt;
    } else if (r.done()) {
        // No rule given: the United States' rule, as C libraries assume.
        RuleReader us("M3.2.0,M11.1.0");
        start = read_transition(us);
        us.accept(',');
        end = read_transition(us);
    } else {
        return std::nullopt;
    }
    z.DaylightDate = *start;
    z.StandardDate = *end;
    // A rule whose start is 1 January 00:00 with no hour (all fields but
    // month/day 0) still counts as daylight time: has_daylight looks at
    // the month, which is never 0 here.
    return z;
}

std::optional<std::string> tzif_footer(std::string_view file) {
    // RFC 8536: header (44 bytes), version 1 data, a second header and the
    // 64-bit data, then "\n" rule "\n".
    constexpr std::size_t kHeader = 44;
    const auto* p = reinterpret_cast<const std::uint8_t*>(file.data());
    // The rule line exists only from version 2 on, so files of version 1 have nothing to return.
    if (file.size() < kHeader || file.substr(0, 4) != "TZif" || file[4] < '2') return std::nullopt;
    auto data_size = [&](std::size_t at, std::uint64_t time_size) -> std::optional<std::uint64_t> {
        if (at + kHeader > file.size()) return std::nullopt;
        const std::uint64_t isut = be32(p + at + 20), isstd = be32(p + at + 24), leap = be32(p + at + 28),
                            times = be32(p + at + 32), types = be32(p + at + 36), chars = be32(p + at + 40);
        // Block length from the header's counts: each transition has a time and a one-byte type
        // index, each type takes 6 bytes, and each leap record a time and 4 bytes. The 64-bit type
        // keeps the products of 32-bit counts from overflowing.
        return times * time_size + times + types * 6 + chars + leap * (time_size + 4) + isstd + isut;
    };
    const auto v1 = data_size(0, 4);
    if (!v1 || *v1 > file.size()) return std::nullopt;
    // The version 1 block, with 4-byte times, is only skipped. With one type and one name
    // character it is 6 + 1 = 7 bytes long, so the second header starts at 51.
    const std::size_t second = kHeader + static_cast<std::size_t>(*v1);
    if (second + 4 > file.size() || file.substr(second, 4) != "TZif") return std::nullopt;
    const auto v2 = data_size(second, 8);
    // Tested before the sum below, so a huge count cannot wrap the position.
    if (!v2 || *v2 > file.size()) return std::nullopt;
    const std::size_t footer = second + kHeader + static_cast<std::size_t>(*v2);
    if (footer >= file.size() || file[footer] != '\n') return std::nullopt;
    const std::size_t end = file.find('\n', footer + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(file.substr(footer + 1, end - footer - 1));
}

namespace {

// String values are read into a 2048-character buffer and cut at the first NUL.
std::string reg_text(plat::HKEY key, const char* name) {
    char buffer[2048] = {};
    // One byte less than the array, so a zero always remains behind the text.
    DWORD type = 0, size = sizeof buffer - 1;
    if (plat::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != 0)
        return {};
    if (type != plat::REG_SZ && type != plat::REG_EXPAND_SZ) return {};
    return std::string(buffer, ::strnlen(buffer, size));
}

std::string trim_blanks(std::string s) {
    const auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TimeZoneRecord read_registry_zone(const std::string& zones_key, const std::string& name) {
    plat::HKEY key = nullptr;
    if (plat::RegOpenKeyExA(plat::HKEY_LOCAL_MACHINE, (zones_key + "\\" + name).c_str(), 0, plat::KEY_READ, &key) != 0)
        return {};
    // The four spare bytes let a slightly longer value be read and then refused by its size,
    // instead of passing as a match.
    std::uint8_t tzi[kTziBytes + 4] = {};
    DWORD type = 0, size = sizeof tzi;
    TimeZoneRecord z;
    // The names are filled in only when the binary value has the right size; otherwise the default
    // record is returned. The key is closed on both paths.
    if (plat::RegQueryValueExA(key, "TZI", nullptr, &type, tzi, &size) == 0 && size == kTziBytes) {
        if (auto parsed = parse_tzi(std::span<const std::uint8_t>(tzi, kTziBytes))) z = *parsed;
        z.display = reg_text(key, "Display");
        z.standard_name = reg_text(key, "Std");
        z.daylight_name = reg_text(key, "Dlt");
    }
    plat::RegCloseKey(key);
    return z;
}

TimeZoneRecord registry_current_zone(bool nt_platform) {
    const std::string zones = nt_platform ? kZonesKeyNT : kZonesKey9x;
    plat::HKEY info = nullptr;
    if (plat::RegOpenKeyExA(plat::HKEY_LOCAL_MACHINE, kTimeZoneInformationKey, 0, plat::KEY_READ, &info) != 0)
        return {};
    const std::string key_name = trim_blanks(reg_text(info, "TimeZoneKeyName"));
    const std::string standard_name = trim_blanks(reg_text(info, "StandardName"));
    plat::RegCloseKey(info);
    // A key name settles the matter: if that zone cannot be read, the search by standard name is
    // not tried.
    if (!key_name.empty()) return read_registry_zone(zones, key_name);
    if (standard_name.empty()) return {};
    plat::HKEY list = nullptr;
    if (plat::RegOpenKeyExA(plat::HKEY_LOCAL_MACHINE, zones.c_str(), 0, plat::KEY_READ, &list) != 0) return {};
    TimeZoneRecord found;
    for (DWORD i = 0;; ++i) {
        char name[2049] = {};
        // Reset on every pass, because the call replaces the capacity with the length of the name
        // it returned.
        DWORD chars = 2048;
        if (plat::RegEnumKeyExA(list, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != 0) break;
        TimeZoneRecord z = read_registry_zone(zones, name);
        // Without a key name, the first zone in the list whose standard name matches is taken.
        if (z.standard_name == standard_name) {
            found = std::move(z);
            break;
        }
    }
    plat::RegCloseKey(list);
    return found;
}

// Tries the TZ value as a file, then as a rule, and last the local zone file. A file that is
// missing or has no usable rule gives the default record, which lets the next source have its
// turn.
TimeZoneRecord system_zone_rule(const char* tz_env, const std::string& localtime_path,
                                const std::string& zoneinfo_dir) {
    auto from_file = [](const std::string& path) -> TimeZoneRecord {
        const auto bytes = read_file(path);
        if (!bytes) return {};
        const auto footer = tzif_footer(*bytes);
        if (!footer) return {};
        return zone_from_posix_rule(*footer).value_or(TimeZoneRecord{});
    };
    // An empty TZ is treated like an unset one.
    if (tz_env && *tz_env) {
        std::string tz = tz_env;
        // POSIX allows a leading colon before an implementation's own zone name; it is not part of
        // the path.
        if (tz[0] == ':') tz.erase(0, 1);
        // A zone name ("Europe/Berlin") or a path names a TZif file; anything
        // else is a rule.
        if (!tz.empty() && tz.find("..") == std::string::npos) {
            // An absolute path is used as it stands, any other value is looked up below the zone
            // directory. A rule such as "CET-1CEST" normally finds no file there and goes on to
            // the parser.
            TimeZoneRecord z = from_file(tz[0] == '/' ? tz : zoneinfo_dir + "/" + tz);
            if (z.loaded()) return z;
        }
        if (auto z = zone_from_posix_rule(tz)) return *z;
    }
    return from_file(localtime_path);
}

const TimeZoneRecord& TimeZones::current() {
    // The lookup is repeated on each call until a zone loads; from then on, later changes to the
    // registry or to TZ have no effect on this object.
    if (!zone_.loaded()) {
        zone_ = registry_current_zone(nt_);
        if (!zone_.loaded()) zone_ = system_zone_rule(std::getenv("TZ"));
    }
    return zone_;
}

// The namespace must be named: inside the method the plain name finds the member, which takes one
// argument.
DateValue TimeZones::UTCToLocal(DateValue utc) { return halvin::UTCToLocal(current(), utc); }
DateValue TimeZones::LocalToUTC(DateValue local) { return halvin::LocalToUTC(current(), local); }

}  // namespace cvn::halvin
