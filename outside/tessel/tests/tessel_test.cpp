// The recording object read back against recordings the writer made, and a
// table of corrupt files with the result each must give.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "format.h"
#include "tessel.h"
#include "tessel_writer.h"
#include "testsupport.h"

using namespace cvn::tessel;
using cvn::testing::read_file;
using cvn::testing::TempDir;
using cvn::testing::write_file;

namespace {

// FileTime counts 100 ns ticks from 1601-01-01 UTC. Every date in the tests is this base plus a
// multiple of kMs, so expected values can be compared exactly, with no rounding.
constexpr FileTime kStart = 133'500'000'000'000'000LL;  // 2024-01-18 UTC
constexpr FileTime kMs = kTicksPerMillisecond;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// A small H.264-shaped recording: frame 0 "CFG", 10 frames 40 ms apart,
// key frames at 1 and 6, one G.711 segment of 1 s and one of 0.5 s after a
// gap, and three event texts.
struct Fixture {
    // Declared before dsc because members are initialised in declaration order and dsc calls
    // dir.file().
    TempDir dir;
    std::string dsc = dir.file("rec.dsc");
    // A test may change this between construction and write(). Create takes the settings from it,
    // and write() itself checks has_audio and texts to decide which sections to produce.
    RecordingInfo info;

    Fixture() {
        info.name = "Lobby";
        info.codec = TSL_VC_H264;
        info.has_audio = true;
        info.audio_format = TSL_AC_CODES8;
        info.texts = true;
    }

    // Both the number and the run of x's depend on i, so frames differ in content and in length:
    // frame(3) is "frame-3xxx", 10 bytes, and frame(10) is 18 bytes. A read that returns a
    // neighbouring frame therefore fails on either check.
    std::string frame(int i) const { return "frame-" + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x'); }

    // The configuration has to go in before the first frame, and Finish comes last because the
    // description does not exist until then. A failed ASSERT returns from this function only, so
    // the calling test runs on unless it wraps the call in ASSERT_NO_FATAL_FAILURE.
    void write(std::function<void(CRecWriter&)> more = {}) {
        CRecWriter w;
        ASSERT_EQ(w.Create(dsc, info), TSL_OK);
        ASSERT_EQ(w.WriteConfig(reinterpret_cast<const std::uint8_t*>("CFG"), 3), TSL_OK);
        for (int i = 1; i <= 10; ++i) {
            const std::string f = frame(i);
            // Frame i is dated (i - 1) * 40 ms after kStart, so frame 1 lies on kStart itself and
            // frame 10 at 360 ms.
            ASSERT_EQ(w.WriteFrame(reinterpret_cast<const std::uint8_t*>(f.data()), f.size(), kStart + (i - 1) * 40 * kMs,
                                   i == 1 || i == 6),
                      TSL_OK);
        }
        if (info.has_audio) {
            // One code is one byte here and a second holds 8000 codes, so these are 1 s and 0.5 s.
            // The first segment counts up from 0 and the second counts down from 255, which lets a
            // test tell from the first code read which segment it came from and at what offset.
            std::vector<std::uint8_t> a(8000), b(4000);
            for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i);
            for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(255 - i % 256);
            ASSERT_EQ(w.WriteAudioSegment(kStart, a.data(), a.size()), TSL_OK);
            // The first segment ends at 1000 ms, which leaves a gap of two seconds before this
            // one.
            ASSERT_EQ(w.WriteAudioSegment(kStart + 3000 * kMs, b.data(), b.size()), TSL_OK);
        }
        if (info.texts) {
            ASSERT_EQ(w.WriteText(kStart + 100 * kMs, "motion"), TSL_OK);
            // The surrounding spaces are there to show that texts are neither trimmed on writing
            // nor on reading.
            ASSERT_EQ(w.WriteText(kStart + 200 * kMs, "  door open  "), TSL_OK);
            // Dated past the last frame (360 ms) and past the end of the audio (3500 ms); such a
            // text still has to be kept.
            ASSERT_EQ(w.WriteText(kStart + 5000 * kMs, "after the end"), TSL_OK);
        }
        if (more) more(w);
        ASSERT_EQ(w.Finish(), TSL_OK);
    }

    std::string sibling(const char* suffix) const { return dir.file(std::string("rec") + suffix); }
};

// Sets the reading mode and opens, returning what Open stored in its out parameter. The -1 start
// value shows up as a mismatch if Open ever returns without setting it.
std::int32_t open_rec(CRecDSC& rec, const std::string& dsc) {
    std::int32_t error = -1;
    rec.OpenMode(0);
    rec.Open(dsc, error);
    return error;
}

// The ASSERT leaves only this helper, so tests call it inside ASSERT_NO_FATAL_FAILURE to stop when
// the recording could not be written or opened.
void write_and_open(Fixture& fx, CRecDSC& rec) {
    fx.write();
    ASSERT_EQ(open_rec(rec, fx.dsc), TSL_OK);
}

// tzset makes the C library read TZ again. The zone belongs to the whole process and outlives the
// test, so a test that compares local dates sets its own zone first.
void set_zone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
}

// Byte offset of record `i`'s head in a record file.
std::size_t record_at(const std::string& file, std::size_t i) {
    // Records have no index, so the offset is found by adding up the lengths of all records before
    // i. The length of record i itself is not read, so the result stays right when that record's
    // length has been damaged. In the frame file record 0 is the configuration and record i is
    // frame i; audio and text records count from 0. There is no bounds check: i must not exceed
    // the number of records.
    std::size_t at = format::kFileHeaderBytes;
    for (std::size_t k = 0; k < i; ++k) {
        std::uint32_t len;
        // Copied rather than read through a cast pointer, since records follow each other without
        // padding and the length may lie at an unaligned offset.
        std::memcpy(&len, file.data() + at, 4);
        at += format::kRecordHeadBytes + len;
    }
    return at;
}

// Overwrites bytes in place and never grows the string, so the offset plus the width must lie
// inside the file. Within a record the length is at +0, the date at +4 and the flag at +12.
void put32(std::string& file, std::size_t at, std::uint32_t v) { std::memcpy(file.data() + at, &v, 4); }
void put64(std::string& file, std::size_t at, std::int64_t v) { std::memcpy(file.data() + at, &v, 8); }

}  // namespace

// Index 0 is the configuration record and the frames run from 1, so FrameCount is 10 while eleven
// indexes can be read. GetFrame and GetFrameInfo have to agree on length, date and flag for each
// frame.
TEST(Tessel, ReadsBackTheFramesDatesAndFlagsTheWriterWrote) {
    Fixture fx;
    CRecDSC rec;
    ASSERT_NO_FATAL_FAILURE(write_and_open(fx, rec));
    EXPECT_EQ(rec.FrameCount(), 10);
    EXPECT_EQ(rec.VideoCodec(), TSL_VC_H264);
    EXPECT_EQ(rec.RecName(), "Lobby");
    EXPECT_EQ(rec.StartDate(), kStart);
    EXPECT_FALSE(rec.Watermark());

    std::vector<std::uint8_t> bytes;
    std::int32_t length = -1;
    FileTime date = -1;
    std::uint8_t flag = 0;
    ASSERT_EQ(rec.GetFrame(0, bytes, length, date, flag), TSL_OK);
    EXPECT_EQ(bytes, bytes_of("CFG"));
    EXPECT_EQ(flag, TSL_FRAME_CONFIG);
    for (int i = 1; i <= 10; ++i) {
        // The out values start at numbers the call must not leave behind, so a value that is never
        // written fails the checks below.
        std::uint8_t reserved = 7;
        std::int32_t extra = -1;
        ASSERT_EQ(rec.GetFrame(i, bytes, length, date, flag, 255, 255, &reserved, &extra), TSL_OK);
        EXPECT_EQ(bytes, bytes_of(fx.frame(i)));
        EXPECT_EQ(length, static_cast<std::int32_t>(fx.frame(i).size()));
        EXPECT_EQ(date, kStart + (i - 1) * 40 * kMs);
        EXPECT_EQ(flag, (i == 1 || i == 6) ? TSL_FRAME_KEY : 0);
        EXPECT_EQ(reserved, 0);
        EXPECT_EQ(extra, length);
        std::int32_t info_length = -1;
        FileTime info_date = -1;
        std::uint8_t info_flag = 9;
        ASSERT_EQ(rec.GetFrameInfo(i, info_length, info_date, info_flag), TSL_OK);
        EXPECT_EQ(info_length, length);
        EXPECT_EQ(info_date, date);
        EXPECT_EQ(info_flag, flag);
    }
    // Just below the range, just above it, and far outside. The buffer and length still hold frame
    // 10 when the loop starts, so the checks also show that a refused read clears them.
    for (int bad : {-1, 11, 1 << 30}) {
        EXPECT_EQ(rec.GetFrame(bad, bytes, length, date, flag), TSL_ERR_INDEX) << bad;
        EXPECT_EQ(length, 0);
        EXPECT_TRUE(bytes.empty());
    }
    rec.Close();
    EXPECT_EQ(rec.FrameCount(), 0);
    // Index 1 was valid before Close, and the result is now the not-open error rather than the
    // index error.
    EXPECT_EQ(rec.GetFrame(1, bytes, length, date, flag), TSL_ERR_NOT_OPEN);
}

// Keys are at 1 and 6, so 5 goes back to 1 while 6 is its own key. An index past the end gives the
// last key, 6. Zero and negative indexes come back unchanged, which keeps the result at or below
// the argument even for -3.
TEST(Tessel, KeyFrameOfNeverLiesAboveItsArgument) {
    Fixture fx;
    CRecDSC rec;
    ASSERT_NO_FATAL_FAILURE(write_and_open(fx, rec));
    const struct { std::int32_t index, key; } rows[] = {
        {1, 1}, {2, 1}, {5, 1}, {6, 6}, {7, 6}, {10, 6}, {11, 6}, {1000, 6}, {0, 0}, {-3, -3},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(rec.KeyFrameOf(r.index), r.key) << r.index;
        EXPECT_LE(rec.KeyFrameOf(r.index), r.index);
    }
}

// A date between two frames belongs to the earlier one: 39 ms is still frame 1 and 40 ms is frame
// 2. Dates outside the recording are clamped, to frame 1 before the start and to frame 10 after
// the end.
TEST(Tessel, FrameAtUTCDateGivesTheLastFrameAtOrBeforeTheDate) {
    Fixture fx;
    CRecDSC rec;
    ASSERT_NO_FATAL_FAILURE(write_and_open(fx, rec));
    const struct { FileTime date; std::int32_t index; } rows[] = {
        {kStart - 1000 * kMs, 1}, {kStart, 1}, {kStart + 39 * kMs, 1}, {kStart + 40 * kMs, 2},
        {kStart + 41 * kMs, 2},   {kStart + 360 * kMs, 10}, {kStart + 100000 * kMs, 10},
    };
    for (const auto& r : rows) {
        // The date is passed by reference and is both input and output, so the call gets a copy.
        // With the flag set it is replaced by the date of the frame found: one second before the
        // start becomes kStart, and 41 ms becomes 40 ms.
        FileTime date = r.date;
        bool replace = false;
        EXPECT_EQ(rec.FrameAtUTCDate(date, replace), r.index);
        EXPECT_EQ(date, r.date) << "the date stays without the flag";
        replace = true;
        EXPECT_EQ(rec.FrameAtUTCDate(date, replace), r.index);
        EXPECT_EQ(date, kStart + (r.index - 1) * 40 * kMs);
    }
}

TEST(Tessel, FrameAtDateTakesALocalDateValue) {
    Fixture fx;
    fx.write();
    // Set before Open, so the zone is in force for every conversion the recording makes, whichever
    // call does it.
    set_zone("Europe/Berlin");
    CRecDSC rec;
    ASSERT_EQ(open_rec(rec, fx.dsc), TSL_OK);
    // Frame 3 lies at kStart + 80 ms UTC; in January Berlin is UTC+1.
    const double days_utc = static_cast<double>(kStart + 80 * kMs - 109205LL * 86400 * kTicksPerSecond) /
                            (86400.0 * kTicksPerSecond);
    std::int32_t index = 0;
    EXPECT_EQ(rec.FrameAtDate(days_utc + 1.0 / 24, false, index), TSL_OK);
    EXPECT_EQ(index, 3);
    // Event texts come back in local time.
    ASSERT_EQ(rec.LoadTexts(), 3);
    std::string text;
    FileTime local = 0;
    std::int32_t unused = 5;
    ASSERT_EQ(rec.GetText(0, text, local, unused), TSL_OK);
    // The stored date is UTC; GetText adds the hour Berlin is ahead in January.
    EXPECT_EQ(local, kStart + 100 * kMs + 3600 * kTicksPerSecond);
    EXPECT_EQ(unused, 0);
    // Puts the process back on UTC for the tests that follow.
    set_zone("UTC");
}

TEST(Tessel, EventTextsComeBackInOrderAsWritten) {
    // With the zone at UTC the local dates GetText returns equal the ones written.
    set_zone("UTC");
    Fixture fx;
    CRecDSC rec;
    ASSERT_NO_FATAL_FAILURE(write_and_open(fx, rec));
    EXPECT_TRUE(rec.HasTexts());
    // Open already refuses a damaged text file, as the corrupt cases show, but the texts are only
    // served once LoadTexts has been called, which returns their number.
    EXPECT_EQ(rec.TextCount(), 0) << "nothing before LoadTexts";
    ASSERT_EQ(rec.LoadTexts(), 3);
    const struct { const char* text; FileTime date; } rows[] = {
        {"motion", kStart + 100 * kMs}, {"  door open  ", kStart + 200 * kMs}, {"after the end", kStart + 5000 * kMs}};
    for (int i = 0; i < 3; ++i) {
        std::string text;
        FileTime date = 0;
        std::int32_t unused = 0;
        ASSERT_EQ(rec.GetText(i, text, date, unused), TSL_OK);
        EXPECT_EQ(text, rows[i].text);
        EXPECT_EQ(date, rows[i].date);
    }
    std::string text;
    FileTime date = 0;
    std::int32_t unused = 0;
    EXPECT_EQ(rec.GetText(3, text, date, unused), TSL_ERR_INDEX);
}

// AudioPositionAtUTC selects a segment and an offset in it, ReadAudio advances within that segment
// only, and NextAudioSegment gives the date of the following one without moving to it. To play on,
// a caller passes that date back to AudioPositionAtUTC.
TEST(Tessel, AudioReadsSegmentByPositionAndMovesToTheNextSegment) {
    set_zone("UTC");
    Fixture fx;
    CRecDSC rec;
    ASSERT_NO_FATAL_FAILURE(write_and_open(fx, rec));
    ASSERT_TRUE(rec.HasAudio());
    EXPECT_EQ(rec.AudioFormat(), TSL_AC_CODES8);
    EXPECT_EQ(rec.AudioTimesUTC(), 1);

    // Half a second into the first segment: code 4000 onwards.
    EXPECT_EQ(rec.AudioPositionAtUTC(kStart + 500 * kMs), 0);
    std::vector<std::uint8_t> codes;
    std::int32_t got = 0;
    bool end = true;
    // 500 ms at 8 codes per ms is code 4000, whose value is 4000 mod 256 = 160. This read leaves
    // the position at 4640.
    EXPECT_EQ(rec.ReadAudio(codes, 640, got, end), 640);
    ASSERT_EQ(codes.size(), 640u);
    EXPECT_EQ(codes[0], static_cast<std::uint8_t>(4000));
    EXPECT_FALSE(end);
    EXPECT_EQ(rec.NextAudioSegment(), kStart + 3000 * kMs);
    // The rest of the segment, then nothing more from it.
    EXPECT_EQ(rec.ReadAudio(codes, 16000, got, end), 3360);
    EXPECT_TRUE(end);
    EXPECT_EQ(rec.ReadAudio(codes, 640, got, end), 0);
    EXPECT_TRUE(end);

    // In the gap: no audio there, and the next segment is the second.
    EXPECT_EQ(rec.AudioPositionAtUTC(kStart + 2000 * kMs), -1);
    // A date without audio also drops the earlier position, so nothing can be read until a segment
    // is selected again.
    EXPECT_EQ(rec.ReadAudio(codes, 640, got, end), 0);
    EXPECT_EQ(rec.NextAudioSegment(), kStart + 3000 * kMs);
    EXPECT_EQ(rec.AudioPositionAtUTC(rec.NextAudioSegment()), 1);
    EXPECT_EQ(rec.ReadAudio(codes, 640, got, end), 640);
    EXPECT_EQ(codes[0], 255);
    // The second segment is the last, and -1 stands for no further one.
    EXPECT_EQ(rec.NextAudioSegment(), -1);
    // Before the first segment: nothing, the next one is the first.
    EXPECT_EQ(rec.AudioPositionAtUTC(kStart - kTicksPerSecond), -1);
    EXPECT_EQ(rec.NextAudioSegment(), kStart);
    // Local time is UTC here.
    EXPECT_EQ(rec.AudioPositionAt(kStart + 10 * kMs), 0);
}

// A code of 3 bits does not end on a byte boundary; the smallest unit that does is 8 codes in 3
// bytes. Reads are counted in codes while the buffer holds packed bytes: 640 codes are 80 groups,
// or 240 bytes.
TEST(Tessel, PackedAudioCodesAreServedInWholeGroups) {
    Fixture fx;
    fx.info.audio_format = TSL_AC_CODES3 | TSL_AF_MSB_FIRST;  // G.726 24 kbit/s: 8 codes in 3 bytes
    fx.info.texts = false;
    TempDir& dir = fx.dir;
    CRecWriter w;
    ASSERT_EQ(w.Create(fx.dsc, fx.info), TSL_OK);
    // An empty configuration is accepted, but the call cannot be left out, because the writer
    // refuses frames before it.
    ASSERT_EQ(w.WriteConfig(nullptr, 0), TSL_OK);
    ASSERT_EQ(w.WriteFrame(reinterpret_cast<const std::uint8_t*>("f"), 1, kStart, true), TSL_OK);
    // 3000 bytes are 1000 groups of 8 codes, so 8000 codes.
    std::vector<std::uint8_t> a(3000, 0x55);  // one second
    ASSERT_EQ(w.WriteAudioSegment(kStart, a.data(), a.size()), TSL_OK);
    ASSERT_EQ(w.Finish(), TSL_OK);
    (void)dir;
    CRecDSC rec;
    ASSERT_EQ(open_rec(rec, fx.dsc), TSL_OK);
    std::vector<std::uint8_t> codes;
    std::int32_t got = 0;
    bool end = false;
    // No position was selected, so reading starts at the first segment after Open.
    EXPECT_EQ(rec.ReadAudio(codes, 640, got, end), 640);
    EXPECT_EQ(codes.size(), 240u);
    // Five codes are less than a group, and the request is raised to 8 codes in 3 bytes. Returning
    // 0 instead would look like the end of the audio.
    EXPECT_EQ(rec.ReadAudio(codes, 5, got, end), 8) << "at least one group";
    EXPECT_EQ(codes.size(), 3u);
}

// The check value is stored behind the frame's bytes. GetFrame and GetFrameInfo leave it out of
// both bytes and length, and GetRawFrame includes it: frame 3 is 10 bytes served and 14 raw.
TEST(Tessel, AWatermarkedFrameIsServedWithoutItsCheckValueAndRawWithIt) {
    Fixture fx;
    fx.info.watermark = true;
    fx.write();
    EXPECT_NE(read_file(fx.dsc).find("watermark=1\ncheck_bytes=4\n"), std::string::npos);
    CRecDSC rec;
    ASSERT_EQ(open_rec(rec, fx.dsc), TSL_OK);
    EXPECT_TRUE(rec.Watermark());
    std::vector<std::uint8_t> bytes, raw;
    std::int32_t length = 0, raw_length = 0, extra = 0;
    FileTime date;
    std::uint8_t flag;
    ASSERT_EQ(rec.GetFrame(3, bytes, length, date, flag), TSL_OK);
    ASSERT_EQ(rec.GetRawFrame(3, raw, raw_length, date, flag, 255, 255, nullptr, &extra), TSL_OK);
    EXPECT_EQ(bytes, bytes_of(fx.frame(3)));
    EXPECT_EQ(raw_length, length + 4);
    EXPECT_EQ(extra, raw_length);
    // Computed over the served bytes alone, so it matches only if the stored value covers the
    // frame without itself.
    const auto check = crc32_check(bytes.data(), bytes.size());
    EXPECT_TRUE(std::equal(check.begin(), check.end(), raw.end() - 4));
    std::int32_t info_length = 0;
    ASSERT_EQ(rec.GetFrameInfo(3, info_length, date, flag), TSL_OK);
    EXPECT_EQ(info_length, length);
}

// The digits 1 to 9 are the customary check input for CRC-32, with the result 0xCBF43926. The
// bytes are expected most significant first, whatever the byte order of the machine.
TEST(Tessel, CRC32CheckIsTheIEEEChecksum) {
    const std::string s = "123456789";
    EXPECT_EQ(crc32_check(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()),
              (std::vector<std::uint8_t>{0xCB, 0xF4, 0x39, 0x26}));
}

// Each refused call must leave the writer usable and store nothing: of the five WriteFrame calls
// two succeed, and the reopened recording has exactly two frames.
TEST(Tessel, TheWriterRefusesDecreasingDatesAndFramesBeforeTheConfiguration) {
    TempDir dir;
    CRecWriter w;
    RecordingInfo info;
    info.codec = TSL_VC_JPEG;
    ASSERT_EQ(w.Create(dir.file("w.dsc"), info), TSL_OK);
    const std::uint8_t b[1] = {1};
    EXPECT_EQ(w.WriteFrame(b, 1, kStart, true), TSL_ERR_FRAMES);
    ASSERT_EQ(w.WriteConfig(nullptr, 0), TSL_OK);
    EXPECT_EQ(w.WriteConfig(nullptr, 0), TSL_ERR_FRAMES);
    EXPECT_EQ(w.WriteFrame(b, 1, kStart, true), TSL_OK);
    EXPECT_EQ(w.WriteFrame(b, 1, kStart, true), TSL_OK) << "equal dates are allowed";
    EXPECT_EQ(w.WriteFrame(b, 1, kStart - 1, true), TSL_ERR_FRAMES);
    // Later than both earlier frames, so the order rule alone would accept it; the writer also has
    // an upper limit for dates.
    EXPECT_EQ(w.WriteFrame(b, 1, INT64_MAX, true), TSL_ERR_FRAMES);
    EXPECT_EQ(w.WriteText(kStart, "no texts declared"), TSL_ERR_NOT_OPEN);
    // The description is put in place by Finish, so until then an Open of this path finds no file.
    EXPECT_FALSE(cvn::testing::run_command("test -e " + dir.file("w.dsc")).status == 0)
        << "no description before Finish";
    ASSERT_EQ(w.Finish(), TSL_OK);
    CRecDSC rec;
    ASSERT_EQ(open_rec(rec, dir.file("w.dsc")), TSL_OK);
    EXPECT_EQ(rec.FrameCount(), 2);
    EXPECT_EQ(rec.KeyFrameOf(2), 2) << "every JPEG frame is a key frame";
}

// Each case damages one file of a good recording and names the result Open
// must give; `frames` is the frame count after a successful open, `lost`
// how many of the 10 frames the description lists LostFrames counts, and
// `cut_at` the record whose head ends the readable frames (-1: the end of
// the frame file).
struct CorruptCase {
    // Becomes part of the test's name, so it must be unique in the table and consist of letters,
    // digits and underscores.
    const char* name;
    std::function<void(Fixture&)> damage;
    std::int32_t error;
    // The defaults from here on describe the undamaged fixture, so a case spells out only what
    // differs. The values are positional: "TSL_OK, 7, 3, 8" means 7 frames, 3 lost, cut at record
    // 8.
    std::int32_t frames = 10;
    std::int32_t lost = 0;
    std::int32_t cut_at = -1;
    // The number the description's frames line gives, or 0 if that line is missing. It does not
    // depend on how many frames could be read.
    std::int32_t listed = 10;
};

class TesselCorrupt : public ::testing::TestWithParam<CorruptCase> {};

// The recording is written whole and damaged afterwards, so one change is all that separates a
// case from the good one. A refused file must leave no frames and no losses behind.
TEST_P(TesselCorrupt, OpenGivesTheExpectedResult) {
    Fixture fx;
    fx.write();
    GetParam().damage(fx);
    CRecDSC rec;
    ASSERT_EQ(open_rec(rec, fx.dsc), GetParam().error);
    EXPECT_EQ(rec.FrameCount(), GetParam().error == TSL_OK ? GetParam().frames : 0);
    if (GetParam().error == TSL_OK) {
        // Every frame listed can be read.
        std::vector<std::uint8_t> bytes;
        std::int32_t length;
        FileTime date;
        std::uint8_t flag;
        // Starts at 0 to include the configuration record.
        for (std::int32_t i = 0; i <= rec.FrameCount(); ++i) EXPECT_EQ(rec.GetFrame(i, bytes, length, date, flag), TSL_OK);
        // What the description lists and the frame file lacks.
        const IRecDSC::FrameLoss loss = rec.LostFrames();
        EXPECT_EQ(loss.listed, GetParam().listed);
        EXPECT_EQ(loss.lost, GetParam().lost);
        const std::string frames = read_file(fx.sibling(".frames"));
        if (GetParam().cut_at >= 0) {
            // The damaged file is walked only up to the cut record, whose own length is not used,
            // so the offset is right even where that length is the damage.
            EXPECT_EQ(loss.at_byte, record_at(frames, static_cast<std::size_t>(GetParam().cut_at)));
        } else if (GetParam().lost > 0) {
            // Nothing is cut here; the description lists more than the file holds, so the frames
            // are missing from the end of the file on.
            EXPECT_EQ(loss.at_byte, frames.size());
        }
    } else {
        EXPECT_EQ(rec.LostFrames().lost, 0);
    }
}

namespace {

// Works on the whole file in memory, so f may change its size as well as its bytes.
void edit(const std::string& path, const std::function<void(std::string&)>& f) {
    std::string s = read_file(path);
    f(s);
    write_file(path, s);
}

// Replaces the first match, which may be a part of a line or span several. The ASSERT makes a case
// fail if its text is no longer in the description; otherwise it would quietly test an undamaged
// file.
void replace_line(Fixture& fx, const std::string& from, const std::string& to) {
    edit(fx.dsc, [&](std::string& s) {
        const auto at = s.find(from);
        ASSERT_NE(at, std::string::npos);
        s.replace(at, from.size(), to);
    });
}

// An incomplete end is tolerated while impossible content is refused. A length of 100000 in record
// 8 runs past the end, so frames 1 to 7 stay and 3 are lost; a length above the cap is an error.
// Seven stray bytes after record 10 are less than a head, so all ten frames stay. Frame 5 redated
// to kStart lies before frame 4 at 120 ms and is refused. A check value of 60 bytes exceeds even
// the longest frame, 18 bytes.
const CorruptCase kCorrupt[] = {
    {"good", [](Fixture&) {}, TSL_OK},
    {"no_description", [](Fixture& fx) { std::remove(fx.dsc.c_str()); }, TSL_ERR_OPEN},
    {"no_frame_file", [](Fixture& fx) { std::remove(fx.sibling(".frames").c_str()); }, TSL_ERR_OPEN},
    {"description_without_codec", [](Fixture& fx) { replace_line(fx, "codec=h264\n", ""); }, TSL_ERR_DESCRIPTION},
    {"description_unknown_codec", [](Fixture& fx) { replace_line(fx, "codec=h264", "codec=vp9"); }, TSL_ERR_DESCRIPTION},
    {"description_key_twice", [](Fixture& fx) { replace_line(fx, "name=Lobby", "name=a\nname=b"); }, TSL_ERR_DESCRIPTION},
    {"description_line_without_equals", [](Fixture& fx) { replace_line(fx, "name=Lobby", "Lobby"); }, TSL_ERR_DESCRIPTION},
    {"description_other_version", [](Fixture& fx) { replace_line(fx, "tessel=1", "tessel=2"); }, TSL_ERR_DESCRIPTION},
    {"description_too_large",
     [](Fixture& fx) { edit(fx.dsc, [](std::string& s) { s += "# " + std::string(70000, 'x') + "\n"; }); },
     TSL_ERR_DESCRIPTION},
    {"description_unknown_audio_codec", [](Fixture& fx) { replace_line(fx, "audio_format=0", "audio_format=9"); },
     TSL_ERR_DESCRIPTION},
    {"description_with_crlf_and_unknown_key",
     [](Fixture& fx) {
         // Turns every line end into CR LF and adds a key the reader does not know. Both must be
         // accepted, unlike a known key given twice or a line without an equals sign.
         edit(fx.dsc, [](std::string& s) {
             std::string r;
             for (char c : s) r += c == '\n' ? std::string("\r\n") : std::string(1, c);
             s = r + "later_key=1\r\n";
         });
     },
     TSL_OK},
    {"frame_file_bad_magic", [](Fixture& fx) { edit(fx.sibling(".frames"), [](std::string& s) { s[0] = 'X'; }); },
     TSL_ERR_FRAMES},
    {"frame_file_other_version", [](Fixture& fx) { edit(fx.sibling(".frames"), [](std::string& s) { s[4] = 2; }); },
     TSL_ERR_FRAMES},
    {"frame_file_cut_inside_its_header",
     [](Fixture& fx) { edit(fx.sibling(".frames"), [](std::string& s) { s.resize(5); }); }, TSL_ERR_FRAMES},
    {"frame_length_above_the_cap",
     [](Fixture& fx) { edit(fx.sibling(".frames"), [](std::string& s) { put32(s, record_at(s, 4), 0xFFFFFFF0u); }); },
     TSL_ERR_FRAMES},
    {"torn_last_frame_is_dropped",
     [](Fixture& fx) { edit(fx.sibling(".frames"), [](std::string& s) { s.resize(s.size() - 3); }); }, TSL_OK, 9, 1,
     10},
    {"torn_last_frame_head_is_dropped",
     [](Fixture& fx) { edit(fx.sibling(".frames"), [](std::string& s) { s += std::string(7, '\0'); }); }, TSL_OK, 10},
    {"length_running_past_the_end_drops_the_rest",
     [](Fixture& fx) { edit(fx.sibling(".frames"), [](std::string& s) { put32(s, record_at(s, 8), 100000); }); },
     TSL_OK, 7, 3, 8},
    {"description_listing_more_frames_than_the_file_holds",
     [](Fixture& fx) { replace_line(fx, "frames=10", "frames=12"); }, TSL_OK, 10, 2, -1, 12},
    {"description_of_an_unfinished_recording_lists_no_frames",
     [](Fixture& fx) { replace_line(fx, "frames=10\n", ""); }, TSL_OK, 10, 0, -1, 0},
    {"decreasing_frame_date",
     [](Fixture& fx) { edit(fx.sibling(".frames"), [](std::string& s) { put64(s, record_at(s, 5) + 4, kStart); }); },
     TSL_ERR_FRAMES},
    {"frame_dated_after_the_year_9999",
     [](Fixture& fx) { edit(fx.sibling(".frames"), [](std::string& s) { put64(s, record_at(s, 10) + 4, INT64_MAX); }); },
     TSL_ERR_FRAMES},
    {"audio_segment_dated_before_1601",
     [](Fixture& fx) { edit(fx.sibling(".audio"), [](std::string& s) { put64(s, record_at(s, 0) + 4, -1); }); },
     TSL_ERR_AUDIO},
    {"first_record_not_the_configuration",
     [](Fixture& fx) { edit(fx.sibling(".frames"), [](std::string& s) { s[record_at(s, 0) + 12] = TSL_FRAME_KEY; }); },
     TSL_ERR_FRAMES},
    {"second_configuration_record",
     [](Fixture& fx) { edit(fx.sibling(".frames"), [](std::string& s) { s[record_at(s, 3) + 12] = TSL_FRAME_CONFIG; }); },
     TSL_ERR_FRAMES},
    {"frame_shorter_than_its_check_value",
     [](Fixture& fx) { edit(fx.dsc, [](std::string& s) { s += "# \n"; }); replace_line(fx, "watermark=0", "watermark=1\ncheck_bytes=60"); },
     TSL_ERR_FRAMES},
    {"no_audio_file", [](Fixture& fx) { std::remove(fx.sibling(".audio").c_str()); }, TSL_ERR_AUDIO},
    {"audio_segment_ends_inside_a_group",
     [](Fixture& fx) { replace_line(fx, "audio_format=0", "audio_format=2"); }, TSL_ERR_AUDIO},
    {"audio_length_above_the_cap",
     [](Fixture& fx) { edit(fx.sibling(".audio"), [](std::string& s) { put32(s, record_at(s, 1), 0x7FFFFFFFu); }); },
     TSL_ERR_AUDIO},
    {"decreasing_audio_segment_date",
     [](Fixture& fx) { edit(fx.sibling(".audio"), [](std::string& s) { put64(s, record_at(s, 1) + 4, 0); }); },
     TSL_ERR_AUDIO},
    {"torn_last_audio_segment_is_dropped",
     [](Fixture& fx) { edit(fx.sibling(".audio"), [](std::string& s) { s.resize(s.size() - 1); }); }, TSL_OK},
    {"no_text_file", [](Fixture& fx) { std::remove(fx.sibling(".texts").c_str()); }, TSL_ERR_TEXTS},
    {"text_length_above_the_cap",
     [](Fixture& fx) { edit(fx.sibling(".texts"), [](std::string& s) { put32(s, record_at(s, 0), 5000); }); },
     TSL_ERR_TEXTS},
    {"decreasing_text_date",
     [](Fixture& fx) { edit(fx.sibling(".texts"), [](std::string& s) { put64(s, record_at(s, 2) + 4, kStart); }); },
     TSL_ERR_TEXTS},
    {"text_file_bad_magic", [](Fixture& fx) { edit(fx.sibling(".texts"), [](std::string& s) { s[1] = 'X'; }); },
     TSL_ERR_TEXTS},
};

}  // namespace

// Names each test after its case, so a failure shows the kind of damage instead of an index.
INSTANTIATE_TEST_SUITE_P(Cases, TesselCorrupt, ::testing::ValuesIn(kCorrupt),
                         [](const auto& info) { return std::string(info.param.name); });

// Opening a FIFO for reading waits for a writer: a recording any of whose
// files is one would hold the player's window thread for ever. A writer
// opens each FIFO once the open has taken 5 s, so that a wait shows as a
// failure, not as a hung test.
TEST(Tessel, AFileOfTheRecordingThatIsAFifoIsRefusedWithoutWaitingForAWriter) {
    struct Row {
        const char* suffix;
        std::int32_t error;
    };
    // The error tells which file was refused: the description and the frame file give the open
    // error, the other two their own.
    const Row rows[] = {{".dsc", TSL_ERR_OPEN}, {".frames", TSL_ERR_OPEN}, {".audio", TSL_ERR_AUDIO},
                        {".texts", TSL_ERR_TEXTS}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.suffix);
        Fixture fx;
        fx.write();
        const std::string path = fx.sibling(row.suffix);
        // mkfifo fails if the path exists, so the regular file has to go first.
        ASSERT_EQ(std::remove(path.c_str()), 0);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        std::mutex lock;
        std::condition_variable ended;
        bool done = false, waited = false;
        // Sleeps until the open has ended or 5 s have passed. There must be no ASSERT between here
        // and join: returning with the thread still joinable would end the whole process.
        std::thread writer([&] {
            std::unique_lock g(lock);
            if (ended.wait_for(g, std::chrono::seconds(5), [&] { return done; })) return;
            waited = true;
            // With O_NONBLOCK this open fails at once if nobody is reading, so the helper cannot
            // hang itself. If Open is waiting, it succeeds and releases it, and the close then
            // gives the reader an end of file.
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        });
        CRecDSC rec;
        const std::int32_t error = open_rec(rec, fx.dsc);
        {
            // Set under the lock, so the change cannot fall between the helper's test of done and
            // its wait and be missed.
            std::lock_guard g(lock);
            done = true;
        }
        ended.notify_all();
        // After the join waited can be read without the lock.
        writer.join();
        EXPECT_FALSE(waited) << "Open waited for a writer of the FIFO";
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(rec.FrameCount(), 0);
    }
}

// Cutting one byte makes the second segment incomplete, and it is dropped whole instead of being
// served shorter. 3100 ms lay inside it, so that date now has no audio and no segment follows.
TEST(Tessel, ATornLastAudioSegmentLeavesTheOthersPlaying) {
    Fixture fx;
    fx.write();
    edit(fx.sibling(".audio"), [](std::string& s) { s.resize(s.size() - 1); });
    CRecDSC rec;
    ASSERT_EQ(open_rec(rec, fx.dsc), TSL_OK);
    EXPECT_TRUE(rec.HasAudio());
    EXPECT_EQ(rec.AudioPositionAtUTC(kStart + 3100 * kMs), -1) << "the torn segment is gone";
    EXPECT_EQ(rec.NextAudioSegment(), -1);
}

// The mode is accepted when set and refused only by Open, which reports the error both as its
// result and in the out parameter. The recording itself is good, so the mode is the only reason to
// refuse, and open_rec cannot be used because it sets mode 0.
TEST(Tessel, OpenModesOtherThanReadingAreRefused) {
    Fixture fx;
    fx.write();
    CRecDSC rec;
    rec.OpenMode(1);
    std::int32_t error = 0;
    EXPECT_EQ(rec.Open(fx.dsc, error), TSL_ERR_MODE);
    EXPECT_EQ(error, TSL_ERR_MODE);
    EXPECT_EQ(rec.OpenMode(), 1);
    EXPECT_EQ(rec.FrameCount(), 0);
}

// The same object is used twice. Nothing of the first recording may remain after the second open
// fails, or a caller would go on showing frames from a recording it had meant to leave.
TEST(Tessel, AFailedOpenClosesTheRecordingOpenBefore) {
    Fixture fx;
    CRecDSC rec;
    ASSERT_NO_FATAL_FAILURE(write_and_open(fx, rec));
    EXPECT_EQ(open_rec(rec, fx.dir.file("missing.dsc")), TSL_ERR_OPEN);
    EXPECT_EQ(rec.FrameCount(), 0);
    EXPECT_FALSE(rec.HasAudio());
    EXPECT_FALSE(rec.HasTexts());
    EXPECT_EQ(rec.StartDate(), 0);
}

// Finish is allowed without a configuration or a frame. Index 0 is then out of range as well,
// unlike in a recording with a configuration record, and the lookups by index and by date give 0
// for no frame.
TEST(Tessel, ARecordingWithoutFramesOpensEmpty) {
    TempDir dir;
    CRecWriter w;
    RecordingInfo info;
    ASSERT_EQ(w.Create(dir.file("e.DSC"), info), TSL_OK);
    ASSERT_EQ(w.Finish(), TSL_OK);
    EXPECT_FALSE(read_file(dir.file("e.frames")).empty()) << "siblings of an upper-case .DSC";
    CRecDSC rec;
    ASSERT_EQ(open_rec(rec, dir.file("e.DSC")), TSL_OK);
    EXPECT_EQ(rec.FrameCount(), 0);
    EXPECT_EQ(rec.KeyFrameOf(5), 0);
    std::vector<std::uint8_t> bytes;
    std::int32_t length = -1;
    std::uint8_t flag;
    FileTime frame_date;
    EXPECT_EQ(rec.GetFrame(0, bytes, length, frame_date, flag), TSL_ERR_INDEX) << "no configuration record";
    EXPECT_EQ(rec.GetFrameInfo(0, length, frame_date, flag), TSL_ERR_INDEX);
    EXPECT_EQ(length, 0);
    FileTime date = kStart;
    bool replace = true;
    EXPECT_EQ(rec.FrameAtUTCDate(date, replace), 0);
}
