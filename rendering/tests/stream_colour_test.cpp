// Streams drawn in the colours of their own matrix and range: colour bars
// encoded by ffmpeg, decoded by the decoder library into a YUV renderer's
// memory with the frame format the decoder reports, shown 1:1 and read back
// from the window, against ffmpeg's own decode of the same clip to 24-bit.
//
// Compared are the bars' insides: pixels whose 5 x 5 neighbourhood is one
// colour in ffmpeg's picture (edges mix colours by chroma subsampling, which
// each side interpolates its own way). Tolerance: 3 levels per channel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <kalvor.h>
#include <cvnkit/platform/x11window.h>

#include "clips.h"
#include "render_test_support.h"
#include "testsupport.h"

using namespace cvn::trovik;
using namespace cvn::trovik::testing;

namespace {

struct Row {
    const char* name;
    // ffmpeg output options after the bars source.
    const char* encode;
    // Name of a lavfi source; the size and rate are appended to it, giving for example
    // "smptebars=size=640x480:rate=25".
    const char* source;
    // Chooses how the clip is split into frames and how the decoder's set-up data is built, so it
    // must name the same codec as format, which picks the decoder and the clip's extension.
    cvn::testing::ClipCodec codec;
    int format;  // KalvorFormats
    int w, h;
};

// The H.264 rows switch B-frames off, so the first coded frame is also the first shown and one
// Decode call can be held against the first reference picture.
constexpr Row kRows[] = {
    {"H264_BT709_tagged_720p", "-c:v libx264 -tune zerolatency -bf 0 -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 -color_trc bt709",
     "smptehdbars", cvn::testing::ClipCodec::H264, cvn::kalvor::KLR_FORMAT_H264, 1280, 720},
    {"H264_BT601_tagged_SD", "-c:v libx264 -tune zerolatency -bf 0 -pix_fmt yuv420p -colorspace smpte170m -color_primaries smpte170m -color_trc smpte170m",
     "smptebars", cvn::testing::ClipCodec::H264, cvn::kalvor::KLR_FORMAT_H264, 640, 480},
    {"JPEG_full_range", "-c:v mjpeg -pix_fmt yuvj420p -q:v 2", "smptebars", cvn::testing::ClipCodec::MJPEG,
     cvn::kalvor::KLR_FORMAT_JPEG, 640, 480},
};

// Renderers that draw YUV pictures with the kit's own conversion.
constexpr int kYuvRenderers[] = {RT_DIRECTDRAW, RT_DIRECT3D, RT_DIRECT2D};

const char* name_of(int type) {
    for (const RendererInfo& r : kRenderers)
        if (r.type == type) return r.name;
    return "?";
}

class StreamColour : public ::testing::Test {
protected:
    // The screen has to hold the largest window, 1280 x 720 placed at 0,0, because the check reads
    // the whole window back.
    static void SetUpTestSuite() { server_ = own_server(1400, 800); }
    static void TearDownTestSuite() { server_.reset(); }
    static inline std::unique_ptr<OwnServer> server_;
};

TEST_F(StreamColour, BarsAreDrawnInTheStreamsOwnMatrixAndRangeWithinThreeLevelsOfFfmpeg) {
    ASSERT_TRUE(server_->ok()) << server_->log();
    // A failed ASSERT ends the whole test, later rows included; the EXPECTs after the pixel loop
    // let the next renderer still run.
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        cvn::testing::TempDir dir;
        // ffmpeg picks the output container from the extension; both of these give a bare stream
        // without a container, which is then cut into frames.
        const std::string clip = dir.file(std::string("bars.") + (row.format == cvn::kalvor::KLR_FORMAT_JPEG ? "mjpeg" : "h264"));
        const auto made = cvn::testing::run_command(
            "ffmpeg -nostdin -v error -f lavfi -i " + std::string(row.source) + "=size=" + std::to_string(row.w) + "x" +
            std::to_string(row.h) + ":rate=25 -frames:v 2 " + row.encode + " " + clip);
        ASSERT_EQ(made.status, 0) << made.out;
        const auto reference = cvn::testing::ffmpeg_bgr24(clip, row.w, row.h);
        ASSERT_FALSE(reference.empty());
        const auto frames = cvn::testing::split_frames(row.codec, cvn::testing::read_file(clip));
        ASSERT_FALSE(frames.empty());
        const std::string config = cvn::testing::decoder_config(row.codec, frames);
        const std::string& want = reference[0];
        // The reference is packed B, G, R without row padding. At width 640, pixel (10, 2) starts
        // at (2 * 640 + 10) * 3 = 3870, with its red at 3872.
        auto ref = [&](int x, int y) {
            const std::size_t i = (static_cast<std::size_t>(y) * row.w + x) * 3;
            return Rgb{static_cast<unsigned char>(want[i + 2]), static_cast<unsigned char>(want[i + 1]),
                       static_cast<unsigned char>(want[i])};
        };
        // Reads two pixels to every side without a bounds check, so callers must stay at least two
        // pixels inside the picture.
        auto flat = [&](int x, int y) {
            const Rgb c = ref(x, y);
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    const Rgb n = ref(x + dx, y + dy);
                    if (n.r != c.r || n.g != c.g || n.b != c.b) return false;
                }
            return true;
        };

        // Each renderer gets a new window and decoder. Locals are destroyed in reverse order: the
        // decoder goes before the renderer whose memory it writes to, and the renderer before its
        // window.
        for (int type : kYuvRenderers) {
            SCOPED_TRACE(name_of(type));
            auto win = make_window(server_->display(), 0, 0, row.w, row.h);
            ASSERT_NE(win, nullptr);
            std::unique_ptr<CVN_Trovik, void (*)(CVN_Trovik*)> r(CreateRender(type, win->id()), DeleteRender);
            std::unique_ptr<cvn::kalvor::CVN_Kalvor, void (*)(cvn::kalvor::CVN_Kalvor*)> decoder(
                cvn::kalvor::CreateKalvor(row.format), cvn::kalvor::DeleteDecoder);
            ASSERT_NE(decoder, nullptr);
            ASSERT_EQ(decoder->Initialize(reinterpret_cast<const unsigned char*>(config.data()),
                                          static_cast<int>(config.size()), cvn::kalvor::KLR_COLOR_YV12, 0, 0),
                      cvn::kalvor::KLR_SUCCESS);
            BITMAPINFO bi{};
            // Must follow the decoder's Initialize and precede the renderer's, since this header
            // carries the stream's format to the renderer.
            decoder->GetBitmapInfo(&bi);
            // Flags 1: no overlay, the CPU conversion.
            ASSERT_EQ(r->Initialize(&bi, 1), 0);
            // From here until ReleasePTR this thread holds the picture. The decoder writes
            // straight into it, so it also needs the renderer's pitch, which need not equal the
            // width.
            void* memory = r->GetPTR();
            ASSERT_NE(memory, nullptr);
            decoder->SetOutputBuffer(memory, 0);
            decoder->SetPitch(r->GetPitch());
            const int decoded = decoder->Decode(reinterpret_cast<const unsigned char*>(frames[0].data()),
                                                static_cast<int>(frames[0].size()));
            // Released before the result is checked, so that a failed decode does not leave the
            // test with the picture still held.
            r->ReleasePTR();
            ASSERT_EQ(decoded, cvn::kalvor::KLR_SUCCESS);
            ASSERT_EQ(r->UpdateView(), 0);
            const Image got = read_window(server_->display(), win->id());
            ASSERT_EQ(got.width, row.w);
            ASSERT_EQ(got.height, row.h);

            int compared = 0, wrong = 0, worst = 0;
            std::string report;
            for (int y = 2; y < row.h - 2; ++y)
                for (int x = 2; x < row.w - 2; ++x) {
                    if (!flat(x, y)) continue;
                    ++compared;
                    const Rgb a = got.at(x, y), b = ref(x, y);
                    // The worst channel decides: 180,16,16 against 182,12,16 differs by 2, 4 and
                    // 0, so d is 4 and the pixel counts as wrong.
                    const int d = std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
                    worst = std::max(worst, d);
                    if (d <= 3) continue;
                    // Only the first five wrong pixels are described, but all are counted.
                    if (++wrong <= 5)
                        report += "(" + std::to_string(x) + "," + std::to_string(y) + ") shown " + std::to_string(a.r) +
                                  " " + std::to_string(a.g) + " " + std::to_string(a.b) + ", ffmpeg " +
                                  std::to_string(b.r) + " " + std::to_string(b.g) + " " + std::to_string(b.b) + "\n";
                }
            // Keeps the test from passing with little compared: at 640 x 480 more than 153600
            // pixels must lie in flat areas.
            EXPECT_GT(compared, row.w * row.h / 2);
            EXPECT_EQ(wrong, 0) << "worst " << worst << " levels off\n" << report;
        }
    }
}

}  // namespace
