// Time conversions: FILETIME <-> date values, the daylight rule of a zone
// record, zone records from POSIX rules, TZif files and the registry store,
// checked against the C library's own conversion (`date`).
#include "timezones.h"

#include <testsupport.h>

#include <cvnkit/platform/registry.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

namespace cvn::halvin {
namespace {

namespace tst = cvn::testing;
namespace plat = cvn::platform;

// File times count 100 ns ticks from 1601, so the Unix seconds are scaled to ticks and moved by
// the distance between the two epochs.
FileTime ft_of_unix(std::int64_t unix_seconds) { return cvn::kUnixEpochFileTime + unix_seconds * kTicksPerSecond; }

DateValue date_of_unix(std::int64_t unix_seconds) { return FileTimeToDate(ft_of_unix(unix_seconds)).date; }

// What `TZ=zone date` says the local times of these instants are (one
// run of date for all of them).
std::vector<DateValue> dates_say(const std::string& zone, const std::vector<std::int64_t>& instants) {
    // Builds one "@seconds" line per instant. The printf of the shell turns each \n into a line
    // break, and date reads the lines from standard input through "-f -".
    std::string cmd = "printf '";
    for (std::int64_t t : instants) cmd += "@" + std::to_string(t) + "\\n";
    // TZ is set for the date command only, so the zone of the test process stays as it was.
    cmd += "' | TZ=" + zone + " date -f - '+%Y %m %d %H %M %S'";
    const auto r = tst::run_command(cmd);
    EXPECT_EQ(r.status, 0) << r.out;
    std::istringstream lines(r.out);
    std::vector<DateValue> out;
    int y, mo, d, h, mi, s;
    while (out.size() < instants.size() && (lines >> y >> mo >> d >> h >> mi >> s)) out.push_back(make_date(y, mo, d, h, mi, s));
    EXPECT_EQ(out.size(), instants.size());
    // Short output has already been recorded as a failure. Filling up with empty dates lets
    // callers index the result by instant without running past its end.
    out.resize(instants.size());
    return out;
}

// Zero is not a round trip: file time 0 gives the empty date, but the empty date is itself a day,
// 30 December 1899, and converts back to that day's file time.
TEST(TimeFuncs, FileTimeZeroIsTheEmptyDateAndComesBackAsItsOwnFileTime) {
    EXPECT_EQ(FileTimeToDate(0), (DateMs{DateValue{0}, 0}));
    const FileTime back = DateToFileTime({});
    EXPECT_NE(back, 0);
    EXPECT_EQ(civil_of(FileTimeToDate(back).date), (CivilTime{1899, 12, 30, 0, 0, 0}));
    EXPECT_EQ(days_from_civil(1899, 12, 30), -25569);
    EXPECT_EQ(days_from_civil(1601, 1, 1), -134774);
    // From 1601 to the end of 1899 there are 134774 - 25569 = 109205 days, and 109205 * 86400 =
    // 9435312000 seconds.
    EXPECT_EQ(back, 9435312000LL * kTicksPerSecond);
}

TEST(TimeFuncs, DatesKeepTheirMillisecondsApartAndRoundTrip) {
    // The extra 4567 ticks are 0.4567 ms, less than a date can hold, so the way back gives the
    // file time without them.
    const FileTime ft = ft_of_unix(1700000000) + 123 * kTicksPerMs + 4567;  // sub-ms dropped
    const DateMs d = FileTimeToDate(ft);
    EXPECT_EQ(d.ms, 123);
    EXPECT_EQ(civil_of(d.date), (CivilTime{2023, 11, 14, 22, 13, 20}));
    EXPECT_EQ(DateToFileTime(d), ft - 4567);
    EXPECT_EQ(general_date_text(d.date), "14/11/2023 22:13:20");
    // Minute 61 of hour 23 carries through the hour, the day and the month: 31 January 23:61
    // becomes 1 February 00:01.
    EXPECT_EQ(make_date(2024, 1, 31, 23, 59 + 2, 0), make_date(2024, 2, 1, 0, 1, 0));
}

// The zone of the Part's example: Bias -60, DaylightBias -60, daylight from
// the last Sunday in March 02:00 to the last Sunday in October 03:00.
TimeZoneRecord central_europe() {
    // Biases are minutes to add to local time to get UTC, so zones east of Greenwich have negative
    // ones. In the dates, year 0 marks a yearly rule, and day 5 with weekday 0 means the last
    // Sunday of the month.
    TimeZoneRecord z;
    z.Bias = -60;
    z.DaylightBias = -60;
    z.DaylightDate = SystemTime{0, 3, 0, 5, 2, 0, 0, 0};
    z.StandardDate = SystemTime{0, 10, 0, 5, 3, 0, 0, 0};
    z.standard_name = "W. Europe Standard Time";
    return z;
}

TEST(TimeZones, NoonUtcIsTwoHoursLaterInJulyAndOneInJanuary) {
    const TimeZoneRecord z = central_europe();
    // In July both biases count, -60 - 60 = -120 minutes, so 12:00 UTC is 14:00. In January only
    // the first does, giving 13:00.
    EXPECT_EQ(UTCToLocal(z, make_date(2025, 7, 1, 12)), make_date(2025, 7, 1, 14));
    EXPECT_EQ(UTCToLocal(z, make_date(2025, 1, 1, 12)), make_date(2025, 1, 1, 13));
    EXPECT_EQ(LocalToUTC(z, make_date(2025, 7, 1, 14)), make_date(2025, 7, 1, 12));
    EXPECT_EQ(LocalToUTC(z, make_date(2025, 1, 1, 13)), make_date(2025, 1, 1, 12));
}

TEST(TimeZones, TheDaylightStartInstantItselfIsStandardTime) {
    const TimeZoneRecord z = central_europe();
    const DateValue start = make_date(2025, 3, 30, 2);  // last Sunday of March 2025
    EXPECT_EQ(transition_in_year(z.DaylightDate, 2025), start);
    EXPECT_FALSE(is_daylight(z, start));
    // The comparison with the start is strict, so daylight time begins one second after it.
    EXPECT_TRUE(is_daylight(z, DateValue{start.seconds + 1}));
    // In UTC: 01:00 is the start instant, standard; a second later daylight.
    EXPECT_EQ(UTCToLocal(z, make_date(2025, 3, 30, 1)), make_date(2025, 3, 30, 2));
    // 01:00:01 UTC is 02:00:01 in standard time, past the start, so the daylight hour is added and
    // the clock shows 03:00:01.
    EXPECT_EQ(UTCToLocal(z, make_date(2025, 3, 30, 1, 0, 1)), make_date(2025, 3, 30, 3, 0, 1));
}

TEST(TimeZones, AZoneWithoutDaylightRulesShiftsByBiasAlone) {
    TimeZoneRecord z;
    // West of Greenwich the bias is positive: 300 minutes turn 12:00 UTC into 07:00, in summer and
    // winter alike.
    z.Bias = 300;
    z.standard_name = "EST";
    for (int month = 1; month <= 12; ++month)
        EXPECT_EQ(UTCToLocal(z, make_date(2025, month, 10, 12)), make_date(2025, month, 10, 7));
    // A record with nothing filled in shifts nothing, so local time is UTC.
    TimeZoneRecord empty;
    EXPECT_EQ(UTCToLocal(empty, make_date(2025, 7, 1, 12)), make_date(2025, 7, 1, 12));
}

TEST(TimeZones, TheFifthWeekdayMeansTheLastOneWhenAMonthHasOnlyFour) {
    // February 2026 has four Sundays (1, 8, 15, 22).
    EXPECT_EQ(transition_in_year(SystemTime{0, 2, 0, 5, 0, 0, 0, 0}, 2026), make_date(2026, 2, 22));
    // A fixed day (wYear non-zero) falls on the same date every year.
    EXPECT_EQ(transition_in_year(SystemTime{1, 4, 0, 6, 3, 0, 0, 0}, 2027), make_date(2027, 4, 6, 3));
}

TEST(TimeZones, PosixRulesGiveTheRecordOfTheZone) {
    const auto berlin = zone_from_posix_rule("CET-1CEST,M3.5.0,M10.5.0/3");
    ASSERT_TRUE(berlin);
    // POSIX offsets also count what is added to local time to reach UTC, so the sign carries over:
    // CET-1 gives -60 minutes.
    EXPECT_EQ(berlin->Bias, -60);
    EXPECT_EQ(berlin->DaylightBias, -60);
    // The rule M3.5.0 names no hour, and 02:00 is the default. The end rule says /3 and gets
    // 03:00.
    EXPECT_EQ(berlin->DaylightDate, (SystemTime{0, 3, 0, 5, 2, 0, 0, 0}));
    EXPECT_EQ(berlin->StandardDate, (SystemTime{0, 10, 0, 5, 3, 0, 0, 0}));
    EXPECT_EQ(berlin->standard_name, "CET");
    const auto sydney = zone_from_posix_rule("AEST-10AEDT,M10.1.0,M4.1.0/3");
    ASSERT_TRUE(sydney);
    EXPECT_EQ(sydney->Bias, -600);
    EXPECT_EQ(sydney->DaylightBias, -60);
    const auto kolkata = zone_from_posix_rule("IST-5:30");
    ASSERT_TRUE(kolkata);
    // The sign covers hours and minutes together: -5:30 is -(5 * 60 + 30) = -330, not -270.
    EXPECT_EQ(kolkata->Bias, -330);
    EXPECT_FALSE(has_daylight(*kolkata));
    // Angle brackets allow digits and signs in a zone name, so the +03 inside is the name and the
    // -3 after it the offset.
    const auto plus3 = zone_from_posix_rule("<+03>-3");
    ASSERT_TRUE(plus3);
    EXPECT_EQ(plus3->Bias, -180);
    const auto ny = zone_from_posix_rule("EST5EDT");
    ASSERT_TRUE(ny);
    // A daylight name without dates gets the United States rule, which starts on the second Sunday
    // in March.
    EXPECT_EQ(ny->DaylightDate, (SystemTime{0, 3, 0, 2, 2, 0, 0, 0}));
    // In order: no text, a name under three letters, no offset, a start without an end, month 13,
    // week 6, an unclosed bracket and an offset of 99 hours. Each has to give no zone rather than
    // a half-filled record.
    for (const char* bad : {"", "C-1", "CET", "CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.6.0,M10.5.0",
                            "<+03-3", "CET-99"})
        EXPECT_FALSE(zone_from_posix_rule(bad)) << bad;
}

TEST(TimeZones, TzifFootersAreReadOnlyFromWholeFiles) {
    const std::string berlin = tst::read_file("/usr/share/zoneinfo/Europe/Berlin");
    if (berlin.empty()) GTEST_SKIP() << "no tzdata";
    EXPECT_EQ(tzif_footer(berlin).value_or(""), "CET-1CEST,M3.5.0,M10.5.0/3");
    // The cuts fall at nothing, inside the header, right after its 44 bytes, in the middle, and
    // just before the line break that closes the footer.
    for (std::size_t cut : {std::size_t(0), std::size_t(10), std::size_t(44), berlin.size() / 2, berlin.size() - 1})
        EXPECT_FALSE(tzif_footer(berlin.substr(0, cut))) << cut;
    std::string v1 = berlin;
    // Byte 4 is the format version. Version 1 files end without a footer, so none may be read even
    // though the text is still there.
    v1[4] = '\0';
    EXPECT_FALSE(tzif_footer(v1));
    std::string huge = berlin;
    huge[32] = '\x7f';  // a time count far beyond the file
    EXPECT_FALSE(tzif_footer(huge));
}

// Instants through 2025 and 2026, none within two hours of a change.
std::vector<std::int64_t> sample_instants() {
    std::vector<std::int64_t> v;
    const std::int64_t start = 1735689600;  // 2025-01-01 00:00 UTC
    // Steps of seven days reach 105 instants, and the hour moves along with them so that different
    // times of day are tried. For i = 7 this is 8 January 2025, 07:20:34 UTC.
    for (int i = 0; i < 730; i += 7) v.push_back(start + std::int64_t(i) * 86400 + (i % 24) * 3600 + 1234);
    return v;
}

struct ZoneCase {
    const char* zone;
};

class SystemZone : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(SystemZone, UtcToLocalAgreesWithTheCLibraryOutsideTheChangeHours) {
    const std::string zone = GetParam().zone;
    const TimeZoneRecord z = system_zone_rule(zone.c_str());
    if (!z.loaded()) GTEST_SKIP() << "no tzdata for " << zone;
    const auto instants = sample_instants();
    const auto expected = dates_say(zone, instants);
    for (std::size_t i = 0; i < instants.size(); ++i) {
        const DateValue utc = date_of_unix(instants[i]);
        EXPECT_EQ(general_date_text(UTCToLocal(z, utc)), general_date_text(expected[i])) << zone << " @" << instants[i];
        // The way back can be checked here because the samples keep clear of the hour that occurs
        // twice when daylight time ends.
        EXPECT_EQ(LocalToUTC(z, expected[i]), utc) << zone << " @" << instants[i];
    }
}

TEST_P(SystemZone, EverySecondAroundEachChangeAgreesWithTheCLibrary) {
    const std::string zone = GetParam().zone;
    const TimeZoneRecord z = system_zone_rule(zone.c_str());
    if (!z.loaded() || !has_daylight(z)) GTEST_SKIP() << "no daylight rule for " << zone;
    std::vector<DateValue> utcs;
    std::vector<std::int64_t> instants;
    for (int year : {2025, 2026}) {
        for (bool start : {true, false}) {
            // The change in UTC: a daylight start is in standard time, an end
            // in daylight time.
            const DateValue local = transition_in_year(start ? z.DaylightDate : z.StandardDate, year);
            // Berlin's start is 02:00 local with bias -60, its end 03:00 local with -120, and both
            // come to 01:00 UTC.
            const std::int64_t bias = z.Bias + (start ? 0 : z.DaylightBias);
            // The change instant itself is left out: there the zone's rule
            // (strict comparisons) still names the old time, 02:00 CET where
            // the C library says 03:00 CEST, the same instant.
            for (std::int64_t offset : {-3601, -1, 1, 1800, 3601}) {
                const DateValue u{local.seconds + bias * 60 + offset};
                utcs.push_back(u);
                // Goes through the file time to get Unix seconds for the date command. Both
                // divisions are exact, as the dates carry no milliseconds.
                instants.push_back(DateToFileTime({u, 0}) / kTicksPerSecond - cvn::kUnixEpochFileTime / kTicksPerSecond);
            }
        }
    }
    // Only UTC to local is compared: in the repeated hour after a daylight end, one local time
    // stands for two UTC instants and has no single way back.
    const auto expected = dates_say(zone, instants);
    for (std::size_t i = 0; i < utcs.size(); ++i)
        EXPECT_EQ(general_date_text(UTCToLocal(z, utcs[i])), general_date_text(expected[i])) << zone << " @" << instants[i];
}

// Sydney's daylight time runs across the new year, so its start falls later in the calendar year
// than its end. Kolkata has no daylight time, and the test of the changes skips it.
INSTANTIATE_TEST_SUITE_P(Zones, SystemZone,
                         ::testing::Values(ZoneCase{"Europe/Berlin"}, ZoneCase{"Australia/Sydney"},
                                           ZoneCase{"America/New_York"}, ZoneCase{"Asia/Kolkata"}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // slash in the zone name has to go.
                             std::string n = info.param.zone;
                             for (char& c : n)
                                 if (c == '/') c = '_';
                             return n;
                         });

TEST(TimeZones, TzTakesARuleOrAZoneNameAndElseLocaltimeIsRead) {
    EXPECT_EQ(system_zone_rule("CET-1CEST,M3.5.0,M10.5.0/3").Bias, -60);
    // The leading colon is the POSIX form for a value that is not a rule, here the name of a zone
    // file.
    EXPECT_EQ(system_zone_rule(":Australia/Sydney").Bias, -600);
    tst::TempDir dir;
    tst::write_file(dir.file("localtime"), tst::read_file("/usr/share/zoneinfo/Australia/Sydney"));
    EXPECT_EQ(system_zone_rule(nullptr, dir.file("localtime")).Bias, -600);
    EXPECT_EQ(system_zone_rule("", dir.file("missing")).loaded(), false);
}

TEST(TimeZones, TheRegistryStoreZoneComesFirstWhenItHoldsTheKeys) {
    tst::TempDir dir;
    const std::string store = dir.file("registry");
    const char* old = std::getenv("CVN_REGISTRY");
    // Copied at once, because the setenv below can make the pointer from getenv invalid.
    const std::string saved = old ? old : "";
    ::setenv("CVN_REGISTRY", store.c_str(), 1);

    TimeZones none;
    // Nothing in the store: the system's rule (TZ) is used.
    ::setenv("TZ", "AEST-10AEDT,M10.1.0,M4.1.0/3", 1);
    // TZ was set after the object was made and still counts, so the zone is looked up on this call
    // and not in the constructor.
    EXPECT_EQ(none.current().Bias, -600);

    const std::string zones = kZonesKeyNT;
    TimeZoneRecord z = central_europe();
    // The TZI value holds the biases and change dates but no names, which is why Std and Display
    // are stored as separate strings.
    const auto tzi = tzi_bytes(z);
    plat::HKEY key = nullptr;
    ASSERT_EQ(plat::RegCreateKeyExA(plat::HKEY_LOCAL_MACHINE, (zones + "\\W. Europe Standard Time").c_str(), 0, nullptr,
                                    0, plat::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    ASSERT_EQ(plat::RegSetValueExA(key, "TZI", 0, plat::REG_BINARY, tzi.data(), tzi.size()), 0);
    plat::RegCloseKey(key);
    ASSERT_EQ(plat::reg_set_string(plat::HKEY_LOCAL_MACHINE, zones + "\\W. Europe Standard Time", "Std",
                                   "W. Europe Standard Time"),
              0);
    ASSERT_EQ(plat::reg_set_string(plat::HKEY_LOCAL_MACHINE, zones + "\\W. Europe Standard Time", "Display",
                                   "(UTC+01:00) Berlin"),
              0);
    // By StandardName (trimmed), enumerating the zones.
    ASSERT_EQ(plat::reg_set_string(plat::HKEY_LOCAL_MACHINE, kTimeZoneInformationKey, "StandardName",
                                   " W. Europe Standard Time "),
              0);
    // A new object is made after the store has changed, so the result does not depend on whether
    // an earlier one remembers its zone.
    TimeZones by_name;
    EXPECT_EQ(by_name.current().Bias, -60);
    EXPECT_EQ(by_name.current().display, "(UTC+01:00) Berlin");
    EXPECT_EQ(by_name.UTCToLocal(make_date(2025, 7, 1, 12)), make_date(2025, 7, 1, 14));
    // TimeZoneKeyName naming a zone that is not there: no zone from the
    // store, the system's rule again.
    ASSERT_EQ(plat::reg_set_string(plat::HKEY_LOCAL_MACHINE, kTimeZoneInformationKey, "TimeZoneKeyName", "Nowhere"), 0);
    TimeZones by_key;
    // StandardName still names a zone that exists, so this also shows that TimeZoneKeyName goes
    // first and that a failed lookup by key does not turn to the name.
    EXPECT_EQ(by_key.current().Bias, -600);

    ::unsetenv("TZ");
    // Puts the variable back for later tests in the same process. If it was not set before, it is
    // removed rather than left as an empty value.
    if (old) ::setenv("CVN_REGISTRY", saved.c_str(), 1);
    else ::unsetenv("CVN_REGISTRY");
}

}  // namespace
}  // namespace cvn::halvin
