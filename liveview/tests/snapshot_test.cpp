// Snapshots and still pictures: the region bitmap, the compressed frame,
// SetImage, and snapshot mode turning its first picture into the still.
#include <gtest/gtest.h>

#include <cstring>

#include "harness.h"

using namespace cvn::sorbin;
using namespace cvn::sorbin::test;
using cvn::com::Variant;

namespace {

class SorbinSnapshot : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Environment::get();
        Environment::get().set_render_setting(std::nullopt, true);
        camera_ = new Camera({"--fps", "30", "--no-shared"});
    }
    static void TearDownTestSuite() {
        delete camera_;
        camera_ = nullptr;
    }
    static Camera* camera_;
};
Camera* SorbinSnapshot::camera_ = nullptr;

TEST_F(SorbinSnapshot, RegionBitmapAndCompressedFrame) {
    Host host;
    host.play(camera_->url("jpeg"));
    ASSERT_TRUE(host.wait_more("OnNewImage", 10, 10000));
    const Host::Pixels whole = host.current_image();
    ASSERT_EQ(whole.width, 320);

    // Width 333 becomes 328; odd corners become even; Height reaches the edge.
    Variant buffer;
    LONG size = 0, stamp = -1;
    ASSERT_EQ(host.sorbin()->GetCurrentImageRegionWithTimestamp(0, &buffer, &size, -1, 7, 333, -1, &stamp), S_OK);
    // Left -1 with a width wider than the picture: 0. Then clamped to 320.
    cvn::com::ByteArrayView view(buffer);
    ASSERT_TRUE(view.valid());
    EXPECT_EQ(view.lower_bound(), 1);
    BITMAPINFOHEADER h;
    std::memcpy(&h, view.data(), sizeof h);
    EXPECT_EQ(h.biWidth, 320);
    EXPECT_EQ(h.biHeight, 240 - 6);
    EXPECT_EQ(h.biBitCount, 24);
    EXPECT_EQ(h.biCompression, 0u);
    EXPECT_EQ(h.biSizeImage, 320u * 234 * 3);
    EXPECT_EQ(static_cast<std::size_t>(size), 44 + h.biSizeImage);
    EXPECT_GE(stamp, 0);

    // A centred region holds the same pixels as the whole picture there.
    // (A view keeps its array locked: each answer gets a VARIANT of its own.)
    Variant centred;
    ASSERT_EQ(host.sorbin()->GetCurrentImageRegion(0, &centred, &size, -1, -1, 160, 120), S_OK);
    cvn::com::ByteArrayView region(centred);
    std::memcpy(&h, region.data(), sizeof h);
    ASSERT_EQ(h.biWidth, 160);
    ASSERT_EQ(h.biHeight, 120);
    int worst = 0;
    for (int y = 0; y < 90; ++y)  // above the changing noise
        for (int x = 0; x < 160; ++x) {
            const std::uint8_t* p = region.data() + 44 + (y * 160 + x) * 3;
            const std::uint32_t w = whole.at(80 + x, 60 + y);
            worst = std::max({worst, std::abs(p[2] - static_cast<int>(w >> 16 & 0xFF)),
                              std::abs(p[1] - static_cast<int>(w >> 8 & 0xFF)), std::abs(p[0] - static_cast<int>(w & 0xFF))});
        }
    EXPECT_LE(worst, 8);
    // Outside the picture: nothing.
    Variant outside;
    EXPECT_EQ(host.sorbin()->GetCurrentImageRegion(0, &outside, &size, 320, 0, 16, 16), S_FALSE);

    // Format 0: the last compressed frame, a JPEG picture.
    Variant frame;
    ASSERT_EQ(host.sorbin()->GetCurrentImage(0, &frame, &size), S_OK);
    cvn::com::ByteArrayView jpeg(frame);
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg.data()[0], 0xFF);
    EXPECT_EQ(jpeg.data()[1], 0xD8);
    EXPECT_EQ(static_cast<std::size_t>(size), jpeg.size());
    host.sorbin()->Stop();
}

TEST_F(SorbinSnapshot, SetImageShowsAStillUntilRemoved) {
    cvn::testing::TempDir dir;
    const std::string png = dir.file("still.png");
    auto r = cvn::testing::run_command("ffmpeg -hide_banner -loglevel error -f lavfi -i color=c=0x00FF00:s=64x48 "
                                       "-frames:v 1 -y " + png);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string bytes = cvn::testing::read_file(png);
    Host host;
    // A size larger than the array reads only the array.
    ASSERT_EQ(host.sorbin()->SetImage(Variant::bytes(bytes.data(), bytes.size(), 1), static_cast<LONG>(bytes.size() + 100)),
              S_OK);
    Host::Pixels shown = host.capture();
    auto green = [](std::uint32_t p) { return (p >> 16 & 0xFF) < 8 && (p >> 8 & 0xFF) > 247 && (p & 0xFF) < 8; };
    EXPECT_TRUE(green(shown.at(160, 120))) << std::hex << shown.at(160, 120);
    EXPECT_TRUE(green(shown.at(5, 5)));  // scaled to the whole window
    EXPECT_TRUE(green(shown.at(315, 235)));
    ASSERT_EQ(host.sorbin()->SetImage(Variant(), 0), S_OK);
    shown = host.capture();
    EXPECT_EQ(shown.at(160, 120) & 0xFFFFFF, 0u);
}

// A snapshot URL: the first picture becomes the still, and the control stops.
TEST_F(SorbinSnapshot, SnapshotUrlKeepsItsFirstPicture) {
    Host host;
    host.play(camera_->url("jpeg", "snaprtsp"));
    ASSERT_TRUE(host.wait_more("OnNewImage", 1, 10000));
    host.pump(300);
    const std::size_t events = host.container().events().size();
    host.pump(1000);
    EXPECT_EQ(host.container().events().size(), events);  // stopped
    EXPECT_EQ(check_bars(host.capture()), "");             // the still
    EXPECT_NE(camera_->log().find("TEARDOWN"), std::string::npos);
}

}  // namespace
