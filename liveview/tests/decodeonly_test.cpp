// Decode-only mode with frames made by ffmpeg: the events fire before Decode
// returns and the picture is shown; picture size changes of JPEG and H.264
// streams; H.263 at 4CIF deinterlaced by itself; decoding without
// presenting; a format the overlay renderer refuses falls back to the 2D
// renderer; and a live pipeline stopped by InitializeDecoder.
#include <gtest/gtest.h>


#include <mutex>

#include "clips.h"
#include "harness.h"
#include "kalvor.h"
#include "render_choice.h"

using namespace cvn::sorbin;
using namespace cvn::sorbin::test;
using cvn::com::Variant;
using cvn::testing::ClipCodec;

namespace {

constexpr std::uint32_t kRed = 0xFF0000, kBlue = 0x0000FF;

// An elementary stream of `frames` pictures of an ffmpeg filter graph, cut
// into frames.
std::vector<std::string> make_frames(ClipCodec codec, const std::string& graph, int frames, const std::string& extra = {}) {
    static cvn::testing::TempDir dir;
    static int n = 0;
    const char* args = "";
    switch (codec) {
    case ClipCodec::H264: args = "-c:v libx264 -pix_fmt yuv420p -bf 0 -g 10 -f h264"; break;
    case ClipCodec::MPEG4: args = "-c:v mpeg4 -bf 0 -g 10 -f m4v"; break;
    case ClipCodec::H263: args = "-c:v h263 -g 10 -f h263"; break;
    case ClipCodec::MJPEG: args = "-c:v mjpeg -pix_fmt yuvj420p -f mjpeg"; break;
    default: break;
    }
    const std::string path = dir.file("clip" + std::to_string(n++));
    auto r = cvn::testing::run_command("ffmpeg -hide_banner -loglevel error -f lavfi -i \"" + graph + "\" -frames:v " +
                                       std::to_string(frames) + " " + args + " " + extra + " -y " + path);
    if (r.status != 0) throw std::runtime_error("ffmpeg: " + r.out);
    return cvn::testing::split_frames(codec, cvn::testing::read_file(path));
}

// Left half red, right half blue.
std::string halves(int w, int h) {
    return "color=c=red:s=" + std::to_string(w / 2) + "x" + std::to_string(h) + "[a];color=c=blue:s=" +
           std::to_string(w / 2) + "x" + std::to_string(h) + "[b];[a][b]hstack";
}
// Top half red, bottom half blue: two fields of a frame stacked.
std::string stacked(int w, int h) {
    return "color=c=red:s=" + std::to_string(w) + "x" + std::to_string(h / 2) + "[a];color=c=blue:s=" +
           std::to_string(w) + "x" + std::to_string(h / 2) + "[b];[a][b]vstack";
}

bool near(std::uint32_t got, std::uint32_t want, int tolerance = 48) {
    for (int shift : {16, 8, 0})
        if (std::abs(static_cast<int>((got >> shift) & 0xFF) - static_cast<int>((want >> shift) & 0xFF)) > tolerance)
            return false;
    return true;
}

Variant bytes(const std::string& s) { return Variant::bytes(s.data(), s.size(), 1); }

LONG init(Host& host, const std::string& config, int codec) {
    LONG ret = 99;
    EXPECT_EQ(host.sorbin()->InitializeDecoder(bytes(config), codec, &ret), S_OK);
    return ret;
}

LONG decode(Host& host, const std::string& frame, LONG type) {
    LONG ret = 99;
    EXPECT_EQ(host.sorbin()->Decode(bytes(frame), type, &ret), S_OK);
    return ret;
}

// Key frames (those that begin a picture sequence) are type 0, others 2.
LONG type_of(ClipCodec codec, std::size_t index) {
    if (codec == ClipCodec::MJPEG) return 0;
    return index % 10 == 0 ? 0 : 2;
}

TEST(SorbinDecodeOnly, EventsBeforeDecodeReturnsAndThePictureShows) {
    Environment::get().set_render_setting(std::nullopt, true);
    struct Case {
        ClipCodec codec;
        int format;
    } cases[] = {
        {ClipCodec::H264, cvn::kalvor::KLR_FORMAT_H264},
        {ClipCodec::MPEG4, cvn::kalvor::KLR_FORMAT_MPEG4},
        {ClipCodec::MJPEG, cvn::kalvor::KLR_FORMAT_JPEG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(cvn::testing::clip_codec_name(c.codec));
        const auto frames = make_frames(c.codec, halves(320, 240), 12);
        ASSERT_GE(frames.size(), 12u);
        Host host;
        // H.264: the parameter sets alone, then the first picture; MPEG-4 its
        // headers; JPEG a whole picture.
        const std::string config = c.codec == ClipCodec::MJPEG ? frames[0] : cvn::testing::decoder_config(c.codec, frames);
        ASSERT_EQ(init(host, config, c.format), 0);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const std::size_t before = host.count("OnNewImage");
            ASSERT_EQ(decode(host, frames[i], type_of(c.codec, i)), 0);
            // Sent, not posted: the event came inside Decode.
            EXPECT_EQ(host.count("OnNewImage"), before + 1) << "frame " << i;
        }
        EXPECT_GE(host.count("OnInfo"), 1u);
        const Host::Pixels shown = host.capture();
        ASSERT_EQ(shown.width, 320);
        EXPECT_TRUE(near(shown.at(40, 120), kRed)) << std::hex << shown.at(40, 120);
        EXPECT_TRUE(near(shown.at(280, 120), kBlue)) << std::hex << shown.at(280, 120);
        EXPECT_LE(difference(shown, host.current_image()), 24);
    }
}

TEST(SorbinDecodeOnly, DecodedWithoutPresentingAndBadInput) {
    Environment::get().set_render_setting(std::nullopt, true);
    const auto red = make_frames(ClipCodec::MJPEG, "color=c=red:s=320x240", 2);
    const auto blue = make_frames(ClipCodec::MJPEG, "color=c=blue:s=320x240", 2);
    Host host;
    ASSERT_EQ(init(host, red[0], cvn::kalvor::KLR_FORMAT_JPEG), 0);
    ASSERT_EQ(decode(host, red[1], 0), 0);
    // An empty VARIANT, an array with an upper bound of 0, then a frame again.
    LONG ret = 0;
    host.sorbin()->Decode(Variant(), 0, &ret);
    EXPECT_EQ(ret, -1);
    host.sorbin()->Decode(Variant::bytes("x", 1, 0), 0, &ret);
    EXPECT_EQ(ret, -1);
    // Decoded and filtered, not presented: the window stays red, the
    // snapshot is blue.
    ASSERT_EQ(decode(host, blue[0], 0x10000), 0);
    {
        // Read back before any repaint, which shows what the renderer holds.
        Host::Pixels shown;
        ASSERT_TRUE(host.container().capture(&shown.rgb, &shown.width, &shown.height));
        EXPECT_TRUE(near(shown.at(160, 120), kRed));
    }
    const Host::Pixels snap = host.current_image();
    ASSERT_EQ(snap.width, 320);
    EXPECT_TRUE(near(snap.at(160, 120), kBlue));
    // The compressed copy is the frame fed last.
    Variant copy;
    LONG size = 0;
    ASSERT_EQ(host.sorbin()->GetCurrentImage(0, &copy, &size), S_OK);
    EXPECT_EQ(static_cast<std::size_t>(size), blue[0].size());
    {
        cvn::com::ByteArrayView view(copy);  // holds the array locked while it lives
        EXPECT_EQ(view.lower_bound(), 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data()), view.size()), blue[0]);
    }
    // A configuration nothing can be decoded from: every Decode answers 0,
    // nothing is shown, the frame is still kept.
    ASSERT_EQ(init(host, "not a picture at all", cvn::kalvor::KLR_FORMAT_MPEG4), 0);
    const std::size_t images = host.count("OnNewImage");
    ASSERT_EQ(decode(host, "still not a picture", 2), 0);
    ASSERT_EQ(decode(host, "nor this", 2), 0);
    EXPECT_EQ(host.count("OnNewImage"), images);
    ASSERT_EQ(host.sorbin()->GetCurrentImage(0, &copy, &size), S_OK);
    EXPECT_EQ(size, 8);
    // No decoder for the codec.
    EXPECT_EQ(init(host, red[0], 99), -1);
}

// A JPEG frame of another size re-creates the decoder and is shown itself.
TEST(SorbinDecodeOnly, JpegSizeChangeShowsTheFrame) {
    Environment::get().set_render_setting(std::nullopt, true);
    const auto small = make_frames(ClipCodec::MJPEG, "color=c=red:s=320x240", 2);
    const auto large = make_frames(ClipCodec::MJPEG, "color=c=blue:s=640x480", 1);
    Host host;
    ASSERT_EQ(init(host, small[0], cvn::kalvor::KLR_FORMAT_JPEG), 0);
    ASSERT_EQ(decode(host, small[1], 0), 0);
    ASSERT_EQ(decode(host, large[0], 0), 0);
    const Host::Pixels snap = host.current_image();
    EXPECT_EQ(snap.width, 640);
    EXPECT_EQ(snap.height, 480);
    EXPECT_TRUE(near(snap.at(320, 240), kBlue));
    EXPECT_TRUE(near(host.capture().at(160, 120), kBlue));
}

// After an H.264 picture size change the next key frame brings its own
// parameter sets.
TEST(SorbinDecodeOnly, H264SizeChangeAtTheNextKeyFrame) {
    Environment::get().set_render_setting(std::nullopt, true);
    const auto small = make_frames(ClipCodec::H264, "color=c=red:s=320x240", 3);
    const auto large = make_frames(ClipCodec::H264, "color=c=blue:s=640x480", 3);
    Host host;
    ASSERT_EQ(init(host, cvn::testing::decoder_config(ClipCodec::H264, small), cvn::kalvor::KLR_FORMAT_H264), 0);
    for (std::size_t i = 0; i < small.size(); ++i) decode(host, small[i], i == 0 ? 0 : 2);
    EXPECT_EQ(host.current_image().width, 320);
    decode(host, large[0], 0);  // the size differs: the set-up is redone
    decode(host, large[0], 0);  // the key frame again, with its parameter sets
    decode(host, large[1], 2);
    const Host::Pixels snap = host.current_image();
    EXPECT_EQ(snap.width, 640);
    EXPECT_TRUE(near(snap.at(320, 240), kBlue));
}

// H.263 at 704x576 gets the deinterlace filter: the stacked fields are
// woven into one frame. At 352x288 the filter goes again.
TEST(SorbinDecodeOnly, H263At4CifIsDeinterlaced) {
    Environment::get().set_render_setting(std::nullopt, true);
    const auto cif4 = make_frames(ClipCodec::H263, stacked(704, 576), 2);
    const auto cif = make_frames(ClipCodec::H263, stacked(352, 288), 2);
    Host host(352, 288);
    ASSERT_EQ(init(host, cif4[0], cvn::kalvor::KLR_FORMAT_H263), 0);
    decode(host, cif4[1], 2);
    Host::Pixels snap = host.current_image();
    ASSERT_EQ(snap.width, 704);
    // Line 400 lies in the lower (blue) field of the picture as coded; woven,
    // the even lines of the frame come from the upper (red) field.
    const std::uint32_t woven = snap.at(352, 400);
    EXPECT_GT((woven >> 16) & 0xFF, woven & 0xFF) << std::hex << woven;

    decode(host, cif[0], 0);  // another size: set up again, without the filter
    decode(host, cif[0], 0);
    snap = host.current_image();
    ASSERT_EQ(snap.width, 352);
    EXPECT_TRUE(near(snap.at(176, 72), kRed)) << std::hex << snap.at(176, 72);
    EXPECT_TRUE(near(snap.at(176, 216), kBlue)) << std::hex << snap.at(176, 216);
}

// Odd sizes have no YV12 or YUY2 form: the overlay renderer's formats are
// all refused and the 2D renderer takes the stream.
TEST(SorbinDecodeOnly, RefusedFormatsFallBackToThe2DRenderer) {
    Environment::get().set_render_setting(std::nullopt, true);
    // 4:4:4, which keeps the odd size.
    const auto odd = make_frames(ClipCodec::MJPEG, "color=c=red:s=320x240,scale=321:241", 2, "-pix_fmt yuvj444p");
    LogCapture log;
    Host host(321, 241);
    ASSERT_EQ(init(host, odd[0], cvn::kalvor::KLR_FORMAT_JPEG), 0);
    ASSERT_EQ(decode(host, odd[1], 0), 0);
    const std::string text = log.text();
    EXPECT_NE(text.find("renderer 1 could not show the stream, trying 0"), std::string::npos) << text;
    EXPECT_NE(text.find("CRTL initialized: renderer 0, format 1, 321x241"), std::string::npos) << text;
    EXPECT_TRUE(near(host.capture().at(160, 120), kRed));
}

// InitializeDecoder first stops a live pipeline, so no frame of the camera
// meets the host's frames.
TEST(SorbinDecodeOnly, StopsALivePipelineFirst) {
    Environment::get().set_render_setting(std::nullopt, true);
    Camera camera({"--fps", "30", "--no-shared"});
    Host host;
    host.play(camera.url("jpeg"));
    ASSERT_TRUE(host.wait_more("OnNewImage", 5, 10000));
    const auto red = make_frames(ClipCodec::MJPEG, "color=c=red:s=320x240", 2);
    ASSERT_EQ(init(host, red[0], cvn::kalvor::KLR_FORMAT_JPEG), 0);
    ASSERT_EQ(decode(host, red[1], 0), 0);
    const std::size_t images = host.count("OnNewImage");
    host.pump(1000);
    EXPECT_EQ(host.count("OnNewImage"), images);
    EXPECT_NE(camera.log().find("TEARDOWN"), std::string::npos);
    EXPECT_TRUE(near(host.capture().at(160, 120), kRed));
}

}  // namespace
