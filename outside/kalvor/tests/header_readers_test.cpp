// The picture-size readers against libavcodec's own decode of clips made by
// ffmpeg's encoders, and against hand-made headers for what encoders rarely
// write (emulation prevention, odd cropping, broken windows, cut input).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clips.h"
#include "h263_picture_reader.h"
#include "h264_sps_reader.h"
#include "h265_sps_reader.h"
#include "jpeg_sof_reader.h"
#include "mpeg2_sequence_reader.h"
#include "mpeg4_vol_reader.h"

namespace {

using cvn::kalvor::HeaderReader;
using cvn::kalvor::StreamHeader;
using cvn::testing::ClipCodec;
using cvn::testing::ClipRecipe;

// Every test passes its bytes through this adapter. The string's own size is handed on, so zero
// bytes inside a header do not end the input, and an empty result means that the reader found no
// size it accepts.
std::optional<StreamHeader> read(HeaderReader reader, const std::string& bytes) {
    return reader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

struct Fixture {
    const char* label;
    ClipCodec codec;
    HeaderReader reader;
    int width;
    int height;
    // ffmpeg options, copied unchanged into the clip recipe; empty for the encoder's defaults.
    const char* extra;
    int profile;  // expected libavcodec profile number, -2 = not checked
};

// Sizes that need cropping (1080 lines in 1088 coded, odd sides), field
// coding, 4:2:2 and 4:4:4 crop units, scaling matrices, the H.263 source
// formats and H.263+ custom sizes, MPEG-2 sizes beyond 12 bits.
const Fixture kFixtures[] = {
    {"h264 baseline", ClipCodec::H264, cvn::kalvor::read_h264_sps, 176, 144, "-profile:v baseline", 66 | 512},
    {"h264 1080p", ClipCodec::H264, cvn::kalvor::read_h264_sps, 1920, 1080, "-preset ultrafast", -2},
    {"h264 interlaced", ClipCodec::H264, cvn::kalvor::read_h264_sps, 1920, 1080,
     "-preset ultrafast -flags +ildct+ilme -x264-params interlaced=1", -2},
    {"h264 4:2:2", ClipCodec::H264, cvn::kalvor::read_h264_sps, 176, 142, "-pix_fmt yuv422p", 122},
    {"h264 4:4:4 odd", ClipCodec::H264, cvn::kalvor::read_h264_sps, 175, 143, "-pix_fmt yuv444p", 244},
    {"h264 scaling lists", ClipCodec::H264, cvn::kalvor::read_h264_sps, 320, 180, "-x264-params cqm=jvt", 100},
    {"h264 poc type 2", ClipCodec::H264, cvn::kalvor::read_h264_sps, 160, 90, "-profile:v baseline -x264-params keyint=1", -2},
    {"h265 main", ClipCodec::H265, cvn::kalvor::read_h265_sps, 176, 144, "", 1},
    {"h265 window", ClipCodec::H265, cvn::kalvor::read_h265_sps, 174, 142, "", 1},
    {"h265 4:2:2 10-bit", ClipCodec::H265, cvn::kalvor::read_h265_sps, 170, 98, "-pix_fmt yuv422p10le", 4},
    {"mpeg4 qcif", ClipCodec::MPEG4, cvn::kalvor::read_mpeg4_vol, 176, 144, "", 0},
    {"mpeg4 odd", ClipCodec::MPEG4, cvn::kalvor::read_mpeg4_vol, 322, 242, "", -2},
    {"mpeg4 d1", ClipCodec::MPEG4, cvn::kalvor::read_mpeg4_vol, 720, 576, "-r 30000/1001", -2},
    {"h263 sqcif", ClipCodec::H263, cvn::kalvor::read_h263_picture, 128, 96, "", -1},
    {"h263 qcif", ClipCodec::H263, cvn::kalvor::read_h263_picture, 176, 144, "", -1},
    {"h263 cif", ClipCodec::H263, cvn::kalvor::read_h263_picture, 352, 288, "", -1},
    {"h263 4cif", ClipCodec::H263, cvn::kalvor::read_h263_picture, 704, 576, "", -1},
    {"h263+ custom", ClipCodec::H263P, cvn::kalvor::read_h263_picture, 320, 240, "", -1},
    {"h263+ qcif", ClipCodec::H263P, cvn::kalvor::read_h263_picture, 176, 144, "", -1},
    {"jpeg 4:2:0", ClipCodec::MJPEG, cvn::kalvor::read_jpeg_sof, 176, 144, "", 0xC0},
    {"jpeg odd 4:2:2", ClipCodec::MJPEG, cvn::kalvor::read_jpeg_sof, 175, 143, "-pix_fmt yuvj422p", 0xC0},
    {"mpeg2 qcif", ClipCodec::MPEG2, cvn::kalvor::read_mpeg2_sequence, 176, 144, "", 4},
    {"mpeg2 4:2:2", ClipCodec::MPEG2, cvn::kalvor::read_mpeg2_sequence, 720, 576, "-pix_fmt yuv422p", 0},
    {"mpeg2 wide", ClipCodec::MPEG2, cvn::kalvor::read_mpeg2_sequence, 4608, 32, "", -2},
};

// Both the environment's SetUp and the test body build their recipe here, so a test asks the cache
// for exactly the clip that was prepared for it.
ClipRecipe spec_of(const Fixture& f) {
    ClipRecipe recipe;
    recipe.codec = f.codec;
    recipe.width = f.width;
    recipe.height = f.height;
    recipe.frames = 2;
    recipe.extra = f.extra;
    return recipe;
}

// The function-local static is built on first use, whichever caller comes first, and the
// environment and the tests then share this one cache.
cvn::testing::ClipCache& clips() {
    static cvn::testing::ClipCache cache;
    return cache;
}

// Every fixture with one ffmpeg run before the first test.
class FixtureEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::vector<ClipRecipe> specs;
        for (const auto& f : kFixtures) specs.push_back(spec_of(f));
        clips().prepare(specs);
    }
};
// The variable exists so that the registration runs during static initialisation, before the tests
// start. googletest takes ownership of the environment, so it must not be deleted here.
const auto* const kFixtureEnvironment = ::testing::AddGlobalTestEnvironment(new FixtureEnvironment);

class HeaderReaderFixtures : public ::testing::TestWithParam<Fixture> {};

TEST_P(HeaderReaderFixtures, SizeEqualsDecodedPictureSize) {
    const Fixture& f = GetParam();
    const auto& clip = clips().get(spec_of(f));
    ASSERT_FALSE(clip.frames.empty());
    const std::string& config = clip.config;
    const auto& pictures = clip.pictures;
    // Must stop the test here, because pictures[0] is indexed below.
    ASSERT_FALSE(pictures.empty());

    const auto header = read(f.reader, config);
    ASSERT_TRUE(header) << f.label;
    EXPECT_EQ(header->width, pictures[0].width) << f.label;
    EXPECT_EQ(header->height, pictures[0].height) << f.label;
    // The requested size is checked as well as the decoded one: a clip encoded at another size
    // would otherwise pass whenever reader and decoder agree.
    EXPECT_EQ(header->width, f.width);
    EXPECT_EQ(header->height, f.height);
    // Only -2 skips the check. The -1 of the H.263 rows is a real expectation and is compared.
    if (f.profile != -2) {
        EXPECT_EQ(header->profile, f.profile) << f.label;
    }

    // Cut anywhere, the configuration gives the right size or none, never another.
    for (std::size_t n = 0; n < config.size(); ++n) {
        // n starts at 0, so empty input is tried too. substr copies, which leaves the reader a
        // string that holds none of the bytes after the cut.
        const auto cut = read(f.reader, config.substr(0, n));
        if (cut) {
            EXPECT_EQ(cut->width, header->width) << f.label << " cut at " << n;
            EXPECT_EQ(cut->height, header->height) << f.label << " cut at " << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Encoders, HeaderReaderFixtures, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) {
                             // googletest accepts only letters, digits and underscores in these
                             // names: "h263+ qcif" becomes "h263__qcif". Labels must still differ
                             // after the replacement, since duplicate names are rejected.
                             std::string name = info.param.label;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// Writes header syntax bit by bit; ue/se as in H.264 9.1.
class BitWriter {
public:
    // Most significant bit first: bits(5, 4) writes 0101. Bits of value above n are dropped, and n
    // = 0 writes nothing, which ue() relies on for the value 0.
    void bits(std::uint64_t value, int n) {
        for (int i = n - 1; i >= 0; --i) bit_((value >> i) & 1);
    }
    // Writes v + 1 in binary behind one zero fewer than it has digits. For v = 3, x is 100 in
    // binary and len is 2, giving 00100; v = 0 gives the single bit 1.
    void ue(std::uint64_t v) {
        const std::uint64_t x = v + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        bits(0, len);
        bits(x, len + 1);
    }
    // Folds signed values into unsigned ones, positives to odd and the rest to even codes: 0, 1,
    // -1, 2 become 0, 1, 2, 3.
    void se(std::int64_t v) { ue(v > 0 ? 2 * static_cast<std::uint64_t>(v) - 1 : 2 * static_cast<std::uint64_t>(-v)); }
    // rbsp_trailing_bits, then the bytes.
    std::vector<std::uint8_t> finish() {
        // The stop bit is written even when the data already ends on a byte boundary, where it
        // adds a byte 0x80. It changes the buffer, so call finish() once per writer.
        bit_(1);
        while (count_ % 8) bit_(0);
        return bytes_;
    }

private:
    // A zero byte is appended before the first bit of each group of eight, so back() exists and
    // only 1 bits need setting. Bit 0 of a byte is the 0x80 position.
    void bit_(int b) {
        if (count_ % 8 == 0) bytes_.push_back(0);
        if (b) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (count_ % 8));
        ++count_;
    }
    std::vector<std::uint8_t> bytes_;
    // Bits written so far; bytes_ holds this number divided by eight, rounded up.
    std::size_t count_ = 0;
};

// Start code, NAL header, then the payload with emulation prevention (H.264 7.4.1).
std::string nal(std::initializer_list<std::uint8_t> header, const std::vector<std::uint8_t>& rbsp) {
    // The length is given because the literal starts with a zero byte and would otherwise make an
    // empty string.
    std::string out("\0\0\0\1", 4);
    // The header is not counted in the zero run below; the headers used here contain no zero
    // bytes.
    for (auto b : header) out.push_back(static_cast<char>(b));
    int zeros = 0;
    for (std::uint8_t b : rbsp) {
        // After two zeros a byte of 0 to 3 could look like a start code or an escape, so 00 00 02
        // becomes 00 00 03 02. The count restarts after the 3: four zeros become 00 00 03 00 00.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(static_cast<char>(b));
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// The defaults describe an uncropped 1280x720 picture, 80 x 45 macroblocks of 16 pixels. Crop
// values are in crop units, not pixels.
struct SpsFields {
    int profile_idc = 66;
    // Written only for profile 100; with any other profile a change here does not reach the
    // stream.
    int chroma_format_idc = 1;
    int poc_type = 0;
    std::int64_t offset_for_non_ref_pic = 0;
    int width_mbs = 80;
    // With frame_mbs_only false a unit covers two macroblock rows, so 45 units mean 1440 lines
    // instead of 720.
    int height_map_units = 45;
    bool frame_mbs_only = true;
    bool crop = false;
    int crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
};

// The fields have no markers between them, so their order and conditions must follow the SPS
// syntax exactly: one bit too many or too few shifts everything after it, including the size.
std::string h264_sps(const SpsFields& f) {
    BitWriter w;
    w.bits(f.profile_idc, 8);
    w.bits(0, 8);   // constraint flags
    w.bits(40, 8);  // level 4.0
    w.ue(0);        // seq_parameter_set_id
    if (f.profile_idc == 100) {
        w.ue(f.chroma_format_idc);
        // Only 4:4:4 carries the separate colour plane flag.
        if (f.chroma_format_idc == 3) w.bits(0, 1);
        w.ue(0);
        w.ue(0);
        w.bits(0, 1);
        w.bits(0, 1);
    }
    w.ue(0);  // log2_max_frame_num_minus4
    w.ue(f.poc_type);
    if (f.poc_type == 0) w.ue(0);
    if (f.poc_type == 1) {
        w.bits(0, 1);
        w.se(f.offset_for_non_ref_pic);
        w.se(0);
        // The cycle length, which promises exactly one offset after it.
        w.ue(1);
        // Coded as 21 zeros, a 1, 20 zeros and a 1. In the emulation prevention test this lands as
        // the bytes 00 00 02, which nal() has to escape.
        w.se(-(std::int64_t{1} << 20));
    }
    w.ue(1);  // max_num_ref_frames
    w.bits(0, 1);
    w.ue(f.width_mbs - 1);
    w.ue(f.height_map_units - 1);
    w.bits(f.frame_mbs_only, 1);
    if (!f.frame_mbs_only) w.bits(0, 1);
    w.bits(1, 1);
    w.bits(f.crop, 1);
    if (f.crop) {
        w.ue(f.crop_left);
        w.ue(f.crop_right);
        w.ue(f.crop_top);
        w.ue(f.crop_bottom);
    }
    w.bits(0, 1);  // vui_parameters_present_flag
    return nal({0x67}, w.finish());
}

TEST(H264SpsReader, RemovesEmulationPreventionBytes) {
    SpsFields f;
    f.poc_type = 1;  // long Exp-Golomb codes: runs of zero bytes that need 03 escapes
    f.offset_for_non_ref_pic = std::int64_t{1} << 22;
    f.crop = true;
    f.crop_bottom = 4;
    const std::string sps = h264_sps(f);
    // Guards the premise: without an escape in the data, a reader that never removes them would
    // pass as well.
    ASSERT_NE(sps.find(std::string("\0\0\3", 3), 4), std::string::npos) << "no escape in the fixture";
    const auto h = read(cvn::kalvor::read_h264_sps, sps);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->width, 1280);
    // 45 x 16 = 720 lines, less 4 crop units of 2 lines each.
    EXPECT_EQ(h->height, 712);
}

// Left and right add up before scaling: the first row removes (1 + 2) x 2 = 6 columns and (1 + 3)
// x 2 = 8 lines. In the field row the 2 bottom units are 4 lines each, taken from 1440.
TEST(H264SpsReader, CropUnitsFollowChromaFormatAndFieldCoding) {
    struct Case {
        int profile, chroma, left, right, top, bottom;
        bool frames_only;
        int width, height;
    } cases[] = {
        {66, 1, 1, 2, 1, 3, true, 1280 - 6, 720 - 8},   // 4:2:0: 2 x 2 units
        {100, 2, 1, 0, 1, 3, true, 1280 - 2, 720 - 4},  // 4:2:2: 2 x 1
        {100, 3, 1, 2, 1, 3, true, 1280 - 3, 720 - 4},  // 4:4:4: 1 x 1
        {100, 0, 1, 2, 1, 3, true, 1280 - 3, 720 - 4},  // monochrome: 1 x 1
        {66, 1, 0, 0, 0, 2, false, 1280, 1440 - 8},     // fields: the vertical unit doubles
    };
    for (const auto& c : cases) {
        SpsFields f;
        f.profile_idc = c.profile;
        f.chroma_format_idc = c.chroma;
        f.frame_mbs_only = c.frames_only;
        f.crop = true;
        f.crop_left = c.left;
        f.crop_right = c.right;
        f.crop_top = c.top;
        f.crop_bottom = c.bottom;
        const auto h = read(cvn::kalvor::read_h264_sps, h264_sps(f));
        ASSERT_TRUE(h) << c.chroma;
        EXPECT_EQ(h->width, c.width) << c.chroma;
        EXPECT_EQ(h->height, c.height) << c.chroma;
    }
}

TEST(H264SpsReader, RefusesCroppingThatLeavesNothingAndOversizedPictures) {
    SpsFields f;
    f.crop = true;
    f.crop_left = 320;
    f.crop_right = 320;  // 2 * 640 = the whole width
    EXPECT_FALSE(read(cvn::kalvor::read_h264_sps, h264_sps(f)));
    SpsFields big;
    big.width_mbs = 1025;  // 16400 pixels
    EXPECT_FALSE(read(cvn::kalvor::read_h264_sps, h264_sps(big)));
    EXPECT_FALSE(read(cvn::kalvor::read_h264_sps, std::string("\0\0\0\1\x68\xce\x38\x80", 8)));  // a PPS only
}

// Width and height are written as plain samples, not as macroblock counts less one. The window is
// in 4:2:0 chroma units, so each step is 2 pixels.
std::string h265_sps(int width, int height, bool window, int left, int right, int top, int bottom,
                     int sub_layers_minus1) {
    BitWriter w;
    w.bits(0, 4);  // vps id
    w.bits(sub_layers_minus1, 3);
    w.bits(1, 1);
    // profile_tier_level: Main, level 3.1
    w.bits(0, 2);
    w.bits(0, 1);
    w.bits(1, 5);
    w.bits(0x60000000, 32);
    w.bits(0b1001, 4);
    // With the 4 bits before and the 1 after, 48 bits between the compatibility flags and the
    // level; the general part comes to 96 bits.
    w.bits(0, 43);
    w.bits(0, 1);
    w.bits(93, 8);
    for (int i = 0; i < sub_layers_minus1; ++i) w.bits(0b11, 2);  // profile and level present
    // Once there is a sub-layer, the flag pairs are padded to eight: 2 sub-layers give 2 real
    // pairs and 6 empty ones. Without sub-layers no pair is written.
    if (sub_layers_minus1 > 0)
        for (int i = sub_layers_minus1; i < 8; ++i) w.bits(0, 2);
    // Each sub-layer adds 88 profile bits and 8 level bits, which a reader must step over to reach
    // the size.
    for (int i = 0; i < sub_layers_minus1; ++i) {
        w.bits(0, 32);
        w.bits(0, 32);
        w.bits(0, 24);
        w.bits(90, 8);
    }
    w.ue(0);  // sps id
    w.ue(1);  // 4:2:0
    w.ue(width);
    w.ue(height);
    w.bits(window, 1);
    if (window) {
        w.ue(left);
        w.ue(right);
        w.ue(top);
        w.ue(bottom);
    }
    w.bits(0, 8);
    return nal({0x42, 0x01}, w.finish());
}

TEST(H265SpsReader, SubLayersAndConformanceWindow) {
    // 4 bottom units of 2 lines take 1088 down to 1080, and two extra sub-layers lie before the
    // size.
    auto h = read(cvn::kalvor::read_h265_sps, h265_sps(1920, 1088, true, 0, 0, 0, 4, 2));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->width, 1920);
    EXPECT_EQ(h->height, 1080);
    EXPECT_EQ(h->profile, 1);
    // A window that leaves nothing is ignored: the whole coded picture shows.
    h = read(cvn::kalvor::read_h265_sps, h265_sps(640, 480, true, 200, 120, 0, 0, 0));
    // (200 + 120) x 2 = 640 is the full width. The H.264 reader refuses such cropping, while this
    // one must still give a size.
    ASSERT_TRUE(h);
    EXPECT_EQ(h->width, 640);
    EXPECT_EQ(h->height, 480);
    EXPECT_FALSE(read(cvn::kalvor::read_h265_sps, h265_sps(0, 480, false, 0, 0, 0, 0, 0)));
}

TEST(JpegSofReader, SkipsLeadingBytesFillBytesAndSegments) {
    // The length adds up the junk, the start marker, a segment whose length 4 includes its own two
    // bytes, two fill bytes and the frame header. That header has the height first: 0x01E0 = 480,
    // then 0x0280 = 640.
    const std::string jpeg("junk\xFF\xD8\xFF\xE0\x00\x04\x41\x42\xFF\xFF\xFF\xC2\x00\x0B\x08\x01\xE0\x02\x80\x01\x01\x11\x00",
                           4 + 2 + 6 + 2 + 13);
    const auto h = read(cvn::kalvor::read_jpeg_sof, jpeg);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->width, 640);
    EXPECT_EQ(h->height, 480);
    EXPECT_EQ(h->profile, 0xC2);
    // A scan before any frame header, a height left to a DNL segment, a
    // segment running past the end: no size.
    EXPECT_FALSE(read(cvn::kalvor::read_jpeg_sof, std::string("\xFF\xD8\xFF\xDA\x00\x02", 6)));
    EXPECT_FALSE(read(cvn::kalvor::read_jpeg_sof,
                      std::string("\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x00\x02\x80\x01\x01\x11\x00", 15)));
    // The segment claims 0x4000 = 16384 bytes where three are left.
    EXPECT_FALSE(read(cvn::kalvor::read_jpeg_sof, std::string("\xFF\xD8\xFF\xE0\x40\x00\x00", 7)));
}

TEST(H263PictureReader, NeedsAnUpdatedExtendedTypeForCustomSizes) {
    // PSC, TR 0, PTYPE "10" 000 format 7, UFEP 000: the size is an earlier picture's.
    BitWriter w;
    // The 22-bit start code: sixteen zeros, a 1 and five zeros.
    w.bits(0x20, 22);
    w.bits(0, 8);
    w.bits(0b10, 2);
    w.bits(0, 3);
    w.bits(7, 3);
    w.bits(0, 3);
    // Zero bits beyond UFEP, so that the input does not simply end there.
    w.bits(0, 30);
    const auto bytes = w.finish();
    EXPECT_FALSE(read(cvn::kalvor::read_h263_picture, std::string(bytes.begin(), bytes.end())));
}

}  // namespace
