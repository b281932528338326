// Still pictures read from the image formats a host hands over.
#include "still_picture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cvnkit/frameformat.h>

#include "picture_convert.h"
#include "testsupport.h"

using namespace cvn::sorbin;

namespace {

// Hands StillPicture encoded bytes in memory and compares the size and the pixels it decodes,
// packed as 0xRRGGBB. Three sources feed it: files ffmpeg writes, a bitmap BitmapFileImage builds
// from known pixels, and bytes that hold no whole picture, which must leave it empty.
std::vector<std::uint8_t> file_bytes(const std::string& path) {
    std::string s = cvn::testing::read_file(path);
    return {s.begin(), s.end()};
}

// ffmpeg makes a red picture in each format; every one reads back red.
TEST(StillPicture, ReadsTheCommonFormats) {
    cvn::testing::TempDir dir;
    for (const char* ext : {"bmp", "jpg", "png", "gif", "tiff"}) {
        const std::string path = dir.file(std::string("red.") + ext);
        auto r = cvn::testing::run_command("ffmpeg -hide_banner -loglevel error -f lavfi -i color=c=red:s=40x30 "
                                           "-frames:v 1 -y " + path);
        ASSERT_EQ(r.status, 0) << r.out;
        StillPicture still;
        ASSERT_TRUE(still.load(file_bytes(path))) << ext;
        EXPECT_EQ(still.width(), 40) << ext;
        EXPECT_EQ(still.height(), 30) << ext;
        // Row 15, column 20 is the middle of the 40 by 30 picture, index 620.
        const std::uint32_t p = still.pixels()[15 * 40 + 20];
        EXPECT_GE((p >> 16) & 0xFF, 200u) << ext;  // GIF palettes have no pure red
        EXPECT_LE((p >> 8) & 0xFF, 40u) << ext;
        EXPECT_LE(p & 0xFF, 40u) << ext;
    }
}

TEST(StillPicture, ReadsItsOwnSnapshotBitmaps) {
    const int w = 6, h = 4;
    std::vector<std::uint8_t> bgr(w * 3 * h, 0);
    // Pixel 23, the last, gets 230, so the ramp fits a byte and no value repeats; a flipped or
    // shifted row would show.
    for (int i = 0; i < w * h; ++i) bgr[i * 3 + 1] = static_cast<std::uint8_t>(10 * i);  // green ramp
    BITMAPINFOHEADER header = cvn::frame::make_info(cvn::kalvor::KLR_COLOR_BGR, w, h).bmiHeader;
    // A row is 18 bytes, not a multiple of four as rows in a bitmap file are, so width 6 also
    // tests the row step.
    auto file = BitmapFileImage(header, {bgr.data(), cvn::kalvor::KLR_COLOR_BGR, w, h, w * 3u});
    StillPicture still;
    ASSERT_TRUE(still.load(file));
    ASSERT_EQ(still.width(), w);
    ASSERT_EQ(still.height(), h);
    // Top-down rows stay top-down.
    for (int i = 0; i < w * h; ++i) EXPECT_EQ(still.pixels()[i], static_cast<std::uint32_t>(10 * i) << 8) << i;
}

TEST(StillPicture, RefusesOtherBytes) {
    StillPicture still;
    // One object takes all the inputs in turn, among them no bytes at all and bare BMP and JPEG
    // beginnings.
    for (std::vector<std::uint8_t> b : std::vector<std::vector<std::uint8_t>>{
             {}, {'B'}, {'B', 'M', 0, 0}, {0xFF, 0xD8, 0xFF}, {1, 2, 3, 4, 5, 6, 7, 8}, std::vector<std::uint8_t>(4096, 0x89)}) {
        EXPECT_FALSE(still.load(b));
        EXPECT_TRUE(still.empty());
    }
}

}  // namespace
