// The decoder library against libavcodec's own decode of clips made by
// ffmpeg: native pictures equal exactly, converted outputs within a stated
// tolerance of libswscale's conversion, written only inside the picture at
// the caller's pitch; and what callers rely on: -2 on a size change,
// refusal of output codes it cannot produce, the stream text after set-up.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include <chrono>

#include <cvnkit/frameformat.h>
#include <testsupport.h>
#include <kalvor.h>

#include "clips.h"
#include "kalvor_decoder.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace cvn::kalvor;
using cvn::testing::ClipCodec;
using cvn::testing::ClipRecipe;
using cvn::testing::RefPicture;

// Converted outputs may differ from libswscale's own conversion of the
// reference picture by this much per byte (rounding of another code path).
constexpr int kTolerance = 2;

using Clip = cvn::testing::DecodedClip;

// Every clip of this file at its defaults: 8 frames, a key frame every 4.
ClipRecipe spec_of(ClipCodec codec, int width, int height, const std::string& extra = "-g 4", int frames = 8,
                 int b_frames = 0) {
    ClipRecipe recipe;
    recipe.codec = codec;
    recipe.width = width;
    recipe.height = height;
    recipe.extra = extra;
    recipe.frames = frames;
    recipe.b_frames = b_frames;
    return recipe;
}

cvn::testing::ClipCache& clips() {
    static cvn::testing::ClipCache cache;
    return cache;
}

const Clip& clip(const ClipRecipe& recipe) { return clips().get(recipe); }

struct DecoderDeleter {
    void operator()(CVN_Kalvor* d) const { DeleteDecoder(d); }
};
using Decoder = std::unique_ptr<CVN_Kalvor, DecoderDeleter>;

Decoder make_decoder(int format) { return Decoder(CreateKalvor(format)); }

int initialize(CVN_Kalvor& d, const std::string& config, std::uint32_t code) {
    return d.Initialize(reinterpret_cast<const unsigned char*>(config.data()), static_cast<int>(config.size()),
                        static_cast<KalvorColorEnum>(code), 0, 0);
}

int decode(CVN_Kalvor& d, const std::string& frame) {
    return d.Decode(reinterpret_cast<const unsigned char*>(frame.data()), static_cast<int>(frame.size()));
}

const AVFrame* native(CVN_Kalvor& d) { return static_cast<KalvorDecoder&>(d).native_picture(); }

using cvn::testing::max_plane_difference;
using cvn::testing::reference_output_planes;
using cvn::testing::swscale_output_planes;

// An output buffer with guard bytes on both sides; every byte that is no
// sample keeps the fill value, which the tests check after each picture.
class OutputBuffer {
public:
    static constexpr std::size_t kGuard = 256;
    static constexpr std::uint8_t kFill = 0xA5;

    OutputBuffer(std::uint32_t code, int width, int height, std::size_t pitch)
        : layout_(*cvn::frame::layout(code, width, height, pitch)),
          bytes_(2 * kGuard + layout_.frame_bytes, kFill) {
        // The stretches between sample runs: guards, line padding, and for
        // YV12 the chroma planes' own padding.
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        for (const auto& r : cvn::testing::plane_regions(layout_))
            for (std::size_t y = 0; y < r.rows; ++y)
                runs.emplace_back(kGuard + r.offset + y * r.stride, r.bytes_per_row);
        std::sort(runs.begin(), runs.end());
        std::size_t at = 0;
        for (const auto& [begin, length] : runs) {
            if (begin > at) gaps_.emplace_back(at, begin);
            at = std::max(at, begin + length);
        }
        gaps_.emplace_back(at, bytes_.size());
    }

    std::uint8_t* picture() { return bytes_.data() + kGuard; }
    const cvn::frame::Layout& layout() const { return layout_; }
    void refill() { std::fill(bytes_.begin(), bytes_.end(), kFill); }
    bool untouched() const {
        return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == kFill; });
    }
    // True when nothing outside the sample runs changed.
    bool only_samples_written() const {
        for (const auto& [begin, end] : gaps_)
            for (std::size_t i = begin; i < end; ++i)
                if (bytes_[i] != kFill) return false;
        return true;
    }
    std::vector<std::string> planes() const { return cvn::testing::output_planes(bytes_.data() + kGuard, layout_); }

private:
    cvn::frame::Layout layout_;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::pair<std::size_t, std::size_t>> gaps_;  // [begin, end)
};

bool native_equals(const AVFrame* f, const RefPicture& p) {
    if (!f || f->width != p.width || f->height != p.height || f->format != p.format) return false;
    for (std::size_t i = 0; i < p.planes.size(); ++i) {
        const int line = p.plane_bytes_per_line[i];
        for (int y = 0; y < p.plane_lines[i]; ++y)
            if (std::memcmp(f->data[i] + static_cast<std::ptrdiff_t>(y) * f->linesize[i],
                            p.planes[i].data() + static_cast<std::ptrdiff_t>(y) * line, line) != 0)
                return false;
    }
    return true;
}

// 4:2:0 JPEG into YV12 is decoded by libjpeg-turbo straight into the
// output planes: its pictures are libjpeg-turbo's decode, which differs
// from libavcodec's by the rounding of another inverse DCT. The reference
// pictures of that path: libjpeg-turbo's own decode of each frame.
std::vector<RefPicture> turbojpeg_pictures(const std::vector<std::string>& frames) {
    std::vector<RefPicture> out;
    tjhandle tj = tjInitDecompress();
    for (const std::string& f : frames) {
        const auto* jpeg = reinterpret_cast<const unsigned char*>(f.data());
        int w = 0, h = 0, sub = 0, cs = 0;
        if (tjDecompressHeader3(tj, jpeg, f.size(), &w, &h, &sub, &cs) != 0 || sub != TJSAMP_420) break;
        RefPicture p;
        p.width = w;
        p.height = h;
        p.format = AV_PIX_FMT_YUVJ420P;
        p.color_range = AVCOL_RANGE_JPEG;
        p.planes = {std::string(static_cast<std::size_t>(w) * h, '\0'),
                    std::string(static_cast<std::size_t>(w / 2) * (h / 2), '\0'),
                    std::string(static_cast<std::size_t>(w / 2) * (h / 2), '\0')};
        p.plane_bytes_per_line = {w, w / 2, w / 2};
        p.plane_lines = {h, h / 2, h / 2};
        unsigned char* planes[3];
        for (int i = 0; i < 3; ++i) planes[i] = reinterpret_cast<unsigned char*>(p.planes[static_cast<std::size_t>(i)].data());
        int strides[3] = {w, w / 2, w / 2};
        if (tjDecompressToYUVPlanes(tj, jpeg, f.size(), planes, w, strides, h, 0) != 0) break;
        out.push_back(std::move(p));
    }
    tjDestroy(tj);
    return out;
}

// The pictures a decoder of `format` writing `code` shows for the clip.
std::vector<RefPicture> expected_pictures(const std::vector<std::string>& frames,
                                          const std::vector<RefPicture>& libavcodec, int format, std::uint32_t code) {
    if (format == KLR_FORMAT_JPEG && code == KLR_COLOR_YV12 && !libavcodec.empty() &&
        libavcodec[0].format == AV_PIX_FMT_YUVJ420P)
        return turbojpeg_pictures(frames);
    return libavcodec;
}

struct CodecCase {
    const char* label;
    ClipCodec clip;
    int format;
    int width;
    int height;
    const char* extra;
};

// -g 4: several key frames and in-band headers within the clip.
const CodecCase kCodecCases[] = {
    {"h264", ClipCodec::H264, KLR_FORMAT_H264, 176, 144, "-g 4"},
    {"h264wide", ClipCodec::H264, KLR_FORMAT_H264, 640, 360, "-g 4"},
    // Above D1 in four slices: the decoder opens again with slice threads
    // before its first picture.
    {"h264slices", ClipCodec::H264, KLR_FORMAT_H264, 960, 480, "-g 4 -slices 4"},
    {"h265", ClipCodec::H265, KLR_FORMAT_H265, 176, 144, "-g 4"},
    {"mpeg4", ClipCodec::MPEG4, KLR_FORMAT_MPEG4, 176, 144, "-g 4"},
    {"h263", ClipCodec::H263, KLR_FORMAT_H263, 176, 144, "-g 4"},
    {"h263plus", ClipCodec::H263P, KLR_FORMAT_H263, 320, 240, "-g 4"},
    {"mjpeg", ClipCodec::MJPEG, KLR_FORMAT_JPEG, 176, 144, "-g 4"},
    {"mjpeg422", ClipCodec::MJPEG, KLR_FORMAT_JPEG, 160, 120, "-g 4 -pix_fmt yuvj422p"},
    {"mxpeg", ClipCodec::MJPEG, KLR_FORMAT_MXPEG, 176, 144, "-g 4"},
    {"mpeg2", ClipCodec::MPEG2, KLR_FORMAT_MPEG2, 176, 144, "-g 4"},
};

std::string case_name(const ::testing::TestParamInfo<CodecCase>& info) { return info.param.label; }

class DecodeEveryCodec : public ::testing::TestWithParam<CodecCase> {
protected:
    const Clip& the_clip() const {
        const auto& c = GetParam();
        return clip(spec_of(c.clip, c.width, c.height, c.extra));
    }
};

TEST_P(DecodeEveryCodec, NativePicturesEqualLibavcodecFrameByFrame) {
    const auto& c = GetParam();
    const Clip& k = the_clip();
    ASSERT_EQ(k.frames.size(), k.pictures.size());
    auto d = make_decoder(c.format);
    ASSERT_TRUE(d);
    ASSERT_EQ(initialize(*d, k.config, KLR_COLOR_YV12), KLR_SUCCESS);
    BITMAPINFO bi;
    d->GetBitmapInfo(&bi);
    EXPECT_EQ(bi.bmiHeader.biWidth, c.width);
    EXPECT_EQ(bi.bmiHeader.biHeight, c.height);
    OutputBuffer out(KLR_COLOR_YV12, c.width, c.height, 0);
    const auto want = expected_pictures(k.frames, k.pictures, c.format, KLR_COLOR_YV12);
    ASSERT_EQ(want.size(), k.frames.size());
    for (std::size_t i = 0; i < k.frames.size(); ++i) {
        d->SetOutputBuffer(out.picture(), 0);
        d->SetPitch(0);
        ASSERT_EQ(decode(*d, k.frames[i]), KLR_SUCCESS) << "frame " << i;
        EXPECT_TRUE(native_equals(native(*d), want[i])) << "frame " << i;
        EXPECT_TRUE(out.only_samples_written()) << "frame " << i;
    }
}

TEST_P(DecodeEveryCodec, EveryOutputCodeMatchesSwscaleAtAPaddedPitch) {
    const auto& c = GetParam();
    const Clip& k = the_clip();
    for (std::uint32_t code = 0; code <= 6; ++code) {
        SCOPED_TRACE(PictureWriter::name(code));
        auto d = make_decoder(c.format);
        ASSERT_EQ(initialize(*d, k.config, code), KLR_SUCCESS);
        // A renderer's pitch: longer than a line, and even so that YV12's
        // half pitch is whole.
        const std::size_t pitch = (cvn::frame::tight_pitch(code, c.width) + 40) & ~std::size_t{1};
        OutputBuffer out(code, c.width, c.height, pitch);
        int worst = 0;
        for (std::size_t i = 0; i < k.frames.size(); ++i) {
            out.refill();
            d->SetOutputBuffer(out.picture(), static_cast<int>(out.layout().frame_bytes));
            d->SetPitch(static_cast<int>(pitch));
            ASSERT_EQ(decode(*d, k.frames[i]), KLR_SUCCESS) << "frame " << i;
            ASSERT_TRUE(out.only_samples_written()) << "frame " << i;
            worst = std::max(worst, max_plane_difference(out.planes(), reference_output_planes(k.pictures[i], code)));
        }
        EXPECT_LE(worst, kTolerance);
        std::printf("%s %s: largest difference %d\n", c.label, PictureWriter::name(code), worst);
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, DecodeEveryCodec, ::testing::ValuesIn(kCodecCases), case_name);

// A JPEG picture's planes go to YV12 as they are, at full range, and the
// frame format says so; the renderer's conversion takes it from there. They
// are libjpeg-turbo's decode, written straight into the buffer.
TEST(KalvorDecoder, SliceThreadsRunOnlyForLargePicturesOfSeveralSlices) {
    struct Case {
        const char* label;
        int width, height;
        const char* extra;
        bool threads;
    };
    const Case cases[] = {
        {"960x480 in one slice", 960, 480, "-g 4", false},
        {"960x480 in four slices", 960, 480, "-g 4 -slices 4", true},
        {"176x144 in four slices", 176, 144, "-g 4 -slices 4", false},
    };
    cpu_set_t cpus;
    const bool several_cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
    for (const Case& c : cases) {
        const Clip& k = clip(spec_of(ClipCodec::H264, c.width, c.height, c.extra));
        const auto before = cvn::testing::thread_ids();
        auto d = make_decoder(KLR_FORMAT_H264);
        ASSERT_TRUE(d);
        ASSERT_EQ(initialize(*d, k.config, KLR_COLOR_YV12), KLR_SUCCESS) << c.label;
        OutputBuffer out(KLR_COLOR_YV12, c.width, c.height, 0);
        for (std::size_t i = 0; i < k.frames.size(); ++i) {
            d->SetOutputBuffer(out.picture(), 0);
            d->SetPitch(0);
            ASSERT_EQ(decode(*d, k.frames[i]), KLR_SUCCESS) << c.label << " frame " << i;
            EXPECT_TRUE(native_equals(native(*d), k.pictures[i])) << c.label << " frame " << i;
        }
        // libavcodec's pool (one core runs no pool at all).
        const auto added = cvn::testing::threads_since(before, std::chrono::milliseconds(c.threads ? 200 : 2000));
        if (c.threads && !several_cores) continue;
        EXPECT_EQ(!added.empty(), c.threads) << c.label << ": " << added.size() << " threads added";
    }
}

TEST(KalvorDecoder, FullRangeJpegStaysFullRangeYv12AndTheFormatSaysSo) {
    const Clip& k = clip(spec_of(ClipCodec::MJPEG, 176, 144));
    auto d = make_decoder(KLR_FORMAT_JPEG);
    ASSERT_EQ(initialize(*d, k.config, KLR_COLOR_YV12), KLR_SUCCESS);
    BITMAPINFO bi;
    d->GetBitmapInfo(&bi);
    const cvn::frame::Colorimetry c = cvn::frame::colorimetry(bi);
    EXPECT_TRUE(c.full_range);
    EXPECT_EQ(c.matrix, cvn::frame::YuvMatrix::BT601);
    OutputBuffer out(KLR_COLOR_YV12, 176, 144, 0);
    d->SetOutputBuffer(out.picture(), 0);
    ASSERT_EQ(decode(*d, k.frames[0]), KLR_SUCCESS);
    const auto want = turbojpeg_pictures({k.frames[0]});
    ASSERT_EQ(want.size(), 1u);
    const auto planes = out.planes();  // Y, V, U
    EXPECT_EQ(planes[0], want[0].planes[0]);
    EXPECT_EQ(planes[1], want[0].planes[2]);
    EXPECT_EQ(planes[2], want[0].planes[1]);
    // libavcodec's decode of the same picture, but for the other inverse
    // DCT's rounding.
    EXPECT_LE(max_plane_difference(planes, reference_output_planes(k.pictures[0], KLR_COLOR_YV12)), 1);
}

// What the frame format says of a stream's samples: the H.264 VUI's matrix
// and range where it has them, else video range with BT.601 for SD and
// BT.709 for HD pictures; RGB formats say nothing.
TEST(KalvorDecoder, TheFormatCarriesTheStreamsMatrixAndRange) {
    struct Row {
        const char* label;
        ClipRecipe recipe;
        std::uint32_t code;
        cvn::frame::Colorimetry want;
    };
    using cvn::frame::YuvMatrix;
    const Row rows[] = {
        {"BT.709 tagged SD", spec_of(ClipCodec::H264, 176, 144, "-colorspace bt709", 1), KLR_COLOR_YV12,
         {YuvMatrix::BT709, false}},
        {"BT.601 tagged HD", spec_of(ClipCodec::H264, 1280, 720, "-colorspace smpte170m", 1), KLR_COLOR_YUY2,
         {YuvMatrix::BT601, false}},
        {"full range tagged", spec_of(ClipCodec::H264, 176, 144, "-colorspace bt709 -color_range pc", 1),
         KLR_COLOR_YV12, {YuvMatrix::BT709, true}},
        {"untagged SD", spec_of(ClipCodec::H264, 176, 144, "", 1), KLR_COLOR_YV12, {YuvMatrix::BT601, false}},
        {"untagged HD", spec_of(ClipCodec::H264, 1280, 720, "", 1), KLR_COLOR_YV12, {YuvMatrix::BT709, false}},
        {"RGB output", spec_of(ClipCodec::H264, 176, 144, "-colorspace bt709", 1), KLR_COLOR_BGR, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const Clip& k = clip(row.recipe);
        auto d = make_decoder(KLR_FORMAT_H264);
        ASSERT_EQ(initialize(*d, k.config, row.code), KLR_SUCCESS);
        BITMAPINFO bi;
        d->GetBitmapInfo(&bi);
        const cvn::frame::Colorimetry c = cvn::frame::colorimetry(bi);
        EXPECT_EQ(c.matrix, row.want.matrix);
        EXPECT_EQ(c.full_range, row.want.full_range);
    }
}

const ClipRecipe kBt709Clip =
    spec_of(ClipCodec::H264, 176, 144, "-g 4 -colorspace bt709 -color_primaries bt709 -color_trc bt709", 2);

TEST(KalvorDecoder, DeclaredBt709MatrixIsUsedForRgb) {
    const Clip& k = clip(kBt709Clip);
    ASSERT_EQ(k.pictures[0].colorspace, AVCOL_SPC_BT709);
    auto d = make_decoder(KLR_FORMAT_H264);
    ASSERT_EQ(initialize(*d, k.config, KLR_COLOR_BGR), KLR_SUCCESS);
    OutputBuffer out(KLR_COLOR_BGR, 176, 144, 0);
    d->SetOutputBuffer(out.picture(), 0);
    ASSERT_EQ(decode(*d, k.frames[0]), KLR_SUCCESS);
    EXPECT_LE(max_plane_difference(out.planes(), swscale_output_planes(k.pictures[0], KLR_COLOR_BGR, AVCOL_SPC_BT709)), kTolerance);
    EXPECT_GT(max_plane_difference(out.planes(), swscale_output_planes(k.pictures[0], KLR_COLOR_BGR, AVCOL_SPC_BT470BG)), 8);
}

// Every format: a picture of another size than the one set up gives -2 and
// leaves every byte of the buffer as it was; set up again with the new
// configuration, the same frame decodes.
struct SizeChangeCase {
    const char* label;
    ClipCodec clip;
    int format;
    int width1, height1, width2, height2;
};

const SizeChangeCase kSizeChanges[] = {
    {"h264", ClipCodec::H264, KLR_FORMAT_H264, 176, 144, 320, 240},
    {"h265", ClipCodec::H265, KLR_FORMAT_H265, 176, 144, 320, 240},
    {"mpeg4", ClipCodec::MPEG4, KLR_FORMAT_MPEG4, 176, 144, 320, 240},
    {"h263", ClipCodec::H263, KLR_FORMAT_H263, 176, 144, 352, 288},
    {"jpeg", ClipCodec::MJPEG, KLR_FORMAT_JPEG, 176, 144, 320, 240},
    {"mxpeg", ClipCodec::MJPEG, KLR_FORMAT_MXPEG, 176, 144, 320, 240},
    {"mpeg2", ClipCodec::MPEG2, KLR_FORMAT_MPEG2, 176, 144, 320, 240},
};

class SizeChange : public ::testing::TestWithParam<SizeChangeCase> {};

TEST_P(SizeChange, GivesMinusTwoAndWritesNothing) {
    const auto& c = GetParam();
    const Clip& first = clip(spec_of(c.clip, c.width1, c.height1));
    const Clip& second = clip(spec_of(c.clip, c.width2, c.height2));
    for (std::uint32_t code : {KLR_COLOR_BGR, KLR_COLOR_YV12}) {
        auto d = make_decoder(c.format);
        ASSERT_EQ(initialize(*d, first.config, code), KLR_SUCCESS);
        // A larger buffer than the set-up size needs, so that a stray
        // picture of the new size would land inside it and show.
        OutputBuffer out(code, c.width2, c.height2, 0);
        const std::size_t pitch = cvn::frame::tight_pitch(code, c.width1);
        d->SetOutputBuffer(out.picture(), 0);
        d->SetPitch(static_cast<int>(pitch));
        ASSERT_EQ(decode(*d, first.frames[0]), KLR_SUCCESS);
        out.refill();
        EXPECT_EQ(decode(*d, second.frames[0]), KLR_UNSUPPORTED_OUTPUT);
        EXPECT_TRUE(out.untouched());
        // The caller sets up again.
        ASSERT_EQ(initialize(*d, second.config, code), KLR_SUCCESS);
        BITMAPINFO bi;
        d->GetBitmapInfo(&bi);
        EXPECT_EQ(bi.bmiHeader.biWidth, c.width2);
        EXPECT_EQ(bi.bmiHeader.biHeight, c.height2);
        d->SetPitch(0);
        ASSERT_EQ(decode(*d, second.frames[0]), KLR_SUCCESS);
        EXPECT_TRUE(native_equals(native(*d), expected_pictures(second.frames, second.pictures, c.format, code)[0]));
        EXPECT_TRUE(out.only_samples_written());
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SizeChange, ::testing::ValuesIn(kSizeChanges),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(KalvorDecoder, CreatesADecoderForEveryNamedFormatOnly) {
    for (int format : {KLR_FORMAT_JPEG, KLR_FORMAT_MPEG4, KLR_FORMAT_H263, KLR_FORMAT_H264, KLR_FORMAT_MXPEG,
                       KLR_FORMAT_MPEG2, KLR_FORMAT_H265}) {
        Decoder d(CreateKalvor(format));
        EXPECT_TRUE(d) << format;
    }
    for (int format : {static_cast<int>(KLR_FORMAT_UNKNOWN), -1, 8, 1000}) EXPECT_EQ(CreateKalvor(format), nullptr) << format;
    DeleteDecoder(nullptr);
}

const ClipRecipe kOddJpegClip = spec_of(ClipCodec::MJPEG, 175, 143, "-g 4", 2);

TEST(KalvorDecoder, BitmapInfoPerOutputCodeAndRefusedCodes) {
    const Clip& k = clip(spec_of(ClipCodec::H264, 176, 144));
    auto d = make_decoder(KLR_FORMAT_H264);
    BITMAPINFO bi;
    std::memset(&bi, 0x5A, sizeof bi);
    d->GetBitmapInfo(&bi);  // before set-up: a zeroed record
    EXPECT_EQ(bi.bmiHeader.biWidth, 0);
    EXPECT_EQ(bi.bmiHeader.biSizeImage, 0u);
    const struct {
        std::uint32_t code;
        int bits;
        std::uint32_t size;
    } rows[] = {{0, 24, 176 * 144 * 3}, {1, 24, 176 * 144 * 3}, {2, 32, 176 * 144 * 4}, {3, 32, 176 * 144 * 4},
                {4, 16, 176 * 144 * 2}, {5, 12, 176 * 144 * 3 / 2}, {6, 16, 176 * 144 * 2}};
    for (const auto& r : rows) {
        ASSERT_EQ(initialize(*d, k.config, r.code), KLR_SUCCESS) << r.code;
        d->GetBitmapInfo(&bi);
        EXPECT_EQ(bi.bmiHeader.biSize, 40u);
        EXPECT_EQ(bi.bmiHeader.biWidth, 176);
        EXPECT_EQ(bi.bmiHeader.biHeight, 144);
        EXPECT_EQ(bi.bmiHeader.biBitCount, r.bits);
        EXPECT_EQ(bi.bmiHeader.biCompression, r.code);
        EXPECT_EQ(bi.bmiHeader.biSizeImage, r.size);
    }
    // The end-of-list code and codes beyond it are no output formats; the
    // decoder is left unusable until the next good set-up.
    EXPECT_EQ(initialize(*d, k.config, KLR_COLOR_UNSUPPORTED), KLR_UNSUPPORTED_OUTPUT);
    EXPECT_EQ(initialize(*d, k.config, 99), KLR_UNSUPPORTED_OUTPUT);
    OutputBuffer out(KLR_COLOR_BGR, 176, 144, 0);
    d->SetOutputBuffer(out.picture(), 0);
    EXPECT_EQ(decode(*d, k.frames[0]), KLR_ERROR);
    EXPECT_TRUE(out.untouched());

    // Odd sides: YV12 and YUY2 cannot hold the last column or line of
    // chroma, so they are refused and the callers fall back to RGB.
    const Clip& odd = clip(kOddJpegClip);
    auto j = make_decoder(KLR_FORMAT_JPEG);
    EXPECT_EQ(initialize(*j, odd.config, KLR_COLOR_YV12), KLR_UNSUPPORTED_OUTPUT);
    EXPECT_EQ(initialize(*j, odd.config, KLR_COLOR_YUY2), KLR_UNSUPPORTED_OUTPUT);
    ASSERT_EQ(initialize(*j, odd.config, KLR_COLOR_RGB), KLR_SUCCESS);
    OutputBuffer rgb(KLR_COLOR_RGB, 175, 143, 0);
    j->SetOutputBuffer(rgb.picture(), 0);
    ASSERT_EQ(decode(*j, odd.frames[0]), KLR_SUCCESS);
    EXPECT_TRUE(rgb.only_samples_written());
    EXPECT_LE(max_plane_difference(rgb.planes(), reference_output_planes(odd.pictures[0], KLR_COLOR_RGB)), kTolerance);
}

TEST(KalvorDecoder, RefusesBadConfigurationsBuffersAndPitches) {
    const Clip& k = clip(spec_of(ClipCodec::H264, 176, 144));
    for (int format : {KLR_FORMAT_JPEG, KLR_FORMAT_MPEG4, KLR_FORMAT_H263, KLR_FORMAT_H264, KLR_FORMAT_MXPEG,
                       KLR_FORMAT_MPEG2, KLR_FORMAT_H265}) {
        auto d = make_decoder(format);
        EXPECT_EQ(d->Initialize(nullptr, 10, KLR_COLOR_RGB, 0, 0), KLR_ERROR) << format;
        EXPECT_EQ(initialize(*d, "", KLR_COLOR_RGB), KLR_ERROR) << format;
        EXPECT_EQ(initialize(*d, std::string(64, '\x55'), KLR_COLOR_RGB), KLR_ERROR) << format;
        EXPECT_EQ(decode(*d, k.frames[0]), KLR_ERROR) << "decode before set-up, " << format;
    }

    auto d = make_decoder(KLR_FORMAT_H264);
    ASSERT_EQ(initialize(*d, k.config, KLR_COLOR_RGB), KLR_SUCCESS);
    OutputBuffer out(KLR_COLOR_RGB, 176, 144, 0);
    EXPECT_EQ(decode(*d, k.frames[0]), KLR_ERROR) << "no buffer set";
    d->SetOutputBuffer(out.picture(), 0);
    EXPECT_EQ(d->Decode(nullptr, 100), KLR_ERROR);
    EXPECT_EQ(d->Decode(reinterpret_cast<const unsigned char*>(k.frames[1].data()), 0), KLR_ERROR);
    d->SetPitch(176 * 3 - 1);
    EXPECT_EQ(decode(*d, k.frames[0]), KLR_ERROR) << "pitch shorter than a line";
    d->SetPitch(-176 * 3);
    EXPECT_EQ(decode(*d, k.frames[0]), KLR_ERROR) << "negative pitch";
    d->SetPitch(0);
    d->SetOutputBuffer(out.picture(), static_cast<int>(out.layout().frame_bytes) - 1);
    EXPECT_EQ(decode(*d, k.frames[0]), KLR_ERROR) << "buffer one byte short";
    EXPECT_TRUE(out.untouched());
    d->SetOutputBuffer(out.picture(), static_cast<int>(out.layout().frame_bytes));
    EXPECT_EQ(decode(*d, k.frames[1]), KLR_SUCCESS);
    EXPECT_TRUE(out.only_samples_written());
    d->Reserved();  // the placeholder slot does nothing
}

TEST(KalvorDecoder, ConfigurationMayBeAWholeFrame) {
    // The video decoder component hands the first recorded frame, parameter
    // sets and picture together.
    for (auto [codec, format] : {std::pair{ClipCodec::H264, KLR_FORMAT_H264}, std::pair{ClipCodec::H265, KLR_FORMAT_H265},
                                 std::pair{ClipCodec::MPEG4, KLR_FORMAT_MPEG4}}) {
        const Clip& k = clip(spec_of(codec, 176, 144));
        auto d = make_decoder(format);
        ASSERT_EQ(initialize(*d, k.frames[0], KLR_COLOR_YV12), KLR_SUCCESS) << format;
        OutputBuffer out(KLR_COLOR_YV12, 176, 144, 0);
        for (std::size_t i = 0; i < k.frames.size(); ++i) {
            d->SetOutputBuffer(out.picture(), 0);
            ASSERT_EQ(decode(*d, k.frames[i]), KLR_SUCCESS) << format << " frame " << i;
            EXPECT_TRUE(native_equals(native(*d), k.pictures[i])) << format << " frame " << i;
        }
    }
}

struct InfoLog {
    std::vector<std::pair<int, std::string>> calls;
    std::thread::id thread;
    static int callback(int type, const char* text, void* user) {
        auto* self = static_cast<InfoLog*>(user);
        self->calls.emplace_back(type, text ? text : "");
        self->thread = std::this_thread::get_id();
        return 0;
    }
};

const struct InfoRow {
    ClipCodec codec;
    int format;
    const char* extra;
    const char* text;
} kInfoRows[] = {
    {ClipCodec::H264, KLR_FORMAT_H264, "-g 4", "H.264 High 176x144, output YV12"},
    {ClipCodec::H264, KLR_FORMAT_H264, "-g 4 -profile:v baseline", "H.264 Constrained Baseline 176x144, output YV12"},
    {ClipCodec::H265, KLR_FORMAT_H265, "-g 4", "H.265 Main 176x144, output YV12"},
    {ClipCodec::MPEG4, KLR_FORMAT_MPEG4, "-g 4", "MPEG-4 Simple Profile 176x144, output YV12"},
    {ClipCodec::H263, KLR_FORMAT_H263, "-g 4", "H.263 176x144, output YV12"},
    {ClipCodec::MJPEG, KLR_FORMAT_JPEG, "-g 4", "JPEG Baseline 176x144, output YV12"},
    {ClipCodec::MPEG2, KLR_FORMAT_MPEG2, "-g 4", "MPEG-2 Main 176x144, output YV12"},
};

TEST(KalvorDecoder, InfoCallbackDescribesTheStreamAfterSetUp) {
    for (const auto& r : kInfoRows) {
        const Clip& k = clip(spec_of(r.codec, 176, 144, r.extra));
        auto d = make_decoder(r.format);
        InfoLog log;
        d->SetInfoCallback(&InfoLog::callback, &log);
        EXPECT_EQ(initialize(*d, "nothing", KLR_COLOR_YV12), KLR_ERROR);
        EXPECT_TRUE(log.calls.empty()) << "no text for a failed set-up";
        ASSERT_EQ(initialize(*d, k.config, KLR_COLOR_YV12), KLR_SUCCESS);
        ASSERT_EQ(log.calls.size(), 1u);
        EXPECT_EQ(log.calls[0].first, KLR_INFO_STREAM);
        EXPECT_EQ(log.calls[0].second, r.text);
        EXPECT_EQ(log.thread, std::this_thread::get_id());
        d->SetInfoCallback(nullptr, nullptr);
        ASSERT_EQ(initialize(*d, k.config, KLR_COLOR_BGR), KLR_SUCCESS);
        EXPECT_EQ(log.calls.size(), 1u);
    }
}

// B-frames. H.264 and H.265 streams state their reordering depth, and the
// decoder keeps to it even in low-delay mode: the first `depth` frames give
// no picture, every later Decode writes the picture `depth` frames back, in
// display order (the last `depth` pictures stay inside). MPEG-4 part 2 and
// MPEG-2 are decoded in low-delay mode without reordering: every Decode
// writes the picture of the frame it was given, so pictures come in
// transmission order (an anchor before the B-pictures it precedes).
const struct BFrameRow {
    ClipCodec codec;
    int format;
    const char* extra;
    int depth;  // -1: pictures in transmission order
} kBFrameRows[] = {
    {ClipCodec::H264, KLR_FORMAT_H264, "", 2},
    {ClipCodec::H264, KLR_FORMAT_H264, "-x264-params b-pyramid=none", 1},
    {ClipCodec::H265, KLR_FORMAT_H265, "", 2},
    {ClipCodec::MPEG4, KLR_FORMAT_MPEG4, "", -1},
    {ClipCodec::MPEG2, KLR_FORMAT_MPEG2, "", -1},
};

ClipRecipe b_frame_clip(const BFrameRow& r) { return spec_of(r.codec, 176, 144, r.extra, 10, 2); }

TEST(KalvorDecoder, BFrames) {
    for (const auto& r : kBFrameRows) {
        SCOPED_TRACE(std::string(cvn::testing::clip_codec_name(r.codec)) + " " + r.extra);
        const Clip& k = clip(b_frame_clip(r));
        ASSERT_EQ(k.frames.size(), k.pictures.size());
        auto d = make_decoder(r.format);
        ASSERT_EQ(initialize(*d, k.config, KLR_COLOR_YV12), KLR_SUCCESS);
        OutputBuffer out(KLR_COLOR_YV12, 176, 144, 0);
        std::vector<int> shown;  // display index of each written picture, -1 none
        for (const auto& f : k.frames) {
            d->SetOutputBuffer(out.picture(), 0);
            if (decode(*d, f) != KLR_SUCCESS) {
                shown.push_back(-1);
                continue;
            }
            int index = -2;
            for (std::size_t i = 0; i < k.pictures.size(); ++i)
                if (native_equals(native(*d), k.pictures[i]) &&
                    max_plane_difference(out.planes(), reference_output_planes(k.pictures[i], KLR_COLOR_YV12)) == 0)
                    index = static_cast<int>(i);
            shown.push_back(index);
        }
        if (r.depth >= 0) {
            for (std::size_t i = 0; i < shown.size(); ++i)
                EXPECT_EQ(shown[i], static_cast<int>(i) < r.depth ? -1 : static_cast<int>(i) - r.depth)
                    << "frame " << i;
        } else {
            // Transmission order: every picture once, not all in display order.
            std::vector<int> sorted = shown;
            std::sort(sorted.begin(), sorted.end());
            for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], static_cast<int>(i));
            EXPECT_FALSE(std::is_sorted(shown.begin(), shown.end()));
        }
    }
}

// Writes the committed seed corpora of the two fuzz targets from small
// ffmpeg-made clips. Run by hand:
//   CVN_KALVOR_SEEDS=fuzz/corpus kalvor_test --gtest_also_run_disabled_tests --gtest_filter='*Seeds*'
TEST(KalvorFuzzSeeds, DISABLED_Write) {
    const char* root = std::getenv("CVN_KALVOR_SEEDS");
    ASSERT_TRUE(root) << "set CVN_KALVOR_SEEDS to the corpus folder";
    const std::string headers = std::string(root) + "/fuzz_kalvor_headers";
    const std::string decode = std::string(root) + "/fuzz_kalvor_decode";
    std::filesystem::create_directories(headers);
    std::filesystem::create_directories(decode);
    // The decode target picks its format by the first byte: index into
    // JPEG, MPEG-4, H.263, H.264, MxPEG, MPEG-2, H.265.
    const struct {
        const char* name;
        ClipCodec codec;
        int index;
        int width, height;
    } rows[] = {
        {"jpeg", ClipCodec::MJPEG, 0, 64, 48},  {"mpeg4", ClipCodec::MPEG4, 1, 64, 48},
        {"h263", ClipCodec::H263, 2, 128, 96},  {"h263plus", ClipCodec::H263P, 2, 64, 48},
        {"h264", ClipCodec::H264, 3, 64, 48},   {"mxpeg", ClipCodec::MJPEG, 4, 64, 48},
        {"mpeg2", ClipCodec::MPEG2, 5, 64, 48}, {"h265", ClipCodec::H265, 6, 64, 48},
    };
    auto le16 = [](std::size_t n) { return std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)}; };
    for (const auto& r : rows) {
        const Clip& k = clip(spec_of(r.codec, r.width, r.height, "-g 2 -q:v 20", 3));
        ASSERT_EQ(k.frames.size(), 3u);
        cvn::testing::write_file(headers + "/" + r.name, k.config.substr(0, 512));
        std::string input{static_cast<char>(r.index), static_cast<char>(KLR_COLOR_YV12)};
        input += le16(k.config.size()) + k.config;
        for (const auto& f : k.frames) input += le16(f.size()) + f;
        ASSERT_LT(input.size(), 8192u) << r.name;
        cvn::testing::write_file(decode + "/" + r.name, input);
    }
    // Header syntax the small clips do not reach.
    const struct {
        const char* name;
        ClipRecipe recipe;
    } more[] = {
        {"h264-interlaced", spec_of(ClipCodec::H264, 1920, 1080, "-preset ultrafast -flags +ildct+ilme -x264-params interlaced=1", 1)},
        {"h264-422-cqm", spec_of(ClipCodec::H264, 176, 142, "-pix_fmt yuv422p -x264-params cqm=jvt", 1)},
        {"h265-window", spec_of(ClipCodec::H265, 174, 142, "", 1)},
        {"mpeg2-wide", spec_of(ClipCodec::MPEG2, 4608, 32, "", 1)},
    };
    for (const auto& m : more) cvn::testing::write_file(headers + "/" + m.name, clip(m.recipe).config.substr(0, 512));
}

// Makes every clip of this file with one ffmpeg run before the first test.
class ClipEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::vector<ClipRecipe> specs;
        for (const auto& c : kCodecCases) specs.push_back(spec_of(c.clip, c.width, c.height, c.extra));
        for (const auto& c : kSizeChanges) {
            specs.push_back(spec_of(c.clip, c.width1, c.height1));
            specs.push_back(spec_of(c.clip, c.width2, c.height2));
        }
        for (const auto& r : kInfoRows) specs.push_back(spec_of(r.codec, 176, 144, r.extra));
        for (const auto& r : kBFrameRows) specs.push_back(b_frame_clip(r));
        specs.push_back(kBt709Clip);
        specs.push_back(kOddJpegClip);
        clips().prepare(specs);
    }
};

const auto* const kClipEnvironment = ::testing::AddGlobalTestEnvironment(new ClipEnvironment);

}  // namespace
