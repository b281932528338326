// Snapshot pictures: region arithmetic and conversion to 24-bit rows.
#include "picture_convert.h"

#include <gtest/gtest.h>

#include <cvnkit/frameformat.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstring>
#include <string>
#include <random>

using namespace cvn::sorbin;

namespace {

// Checks the path of a snapshot: choosing a region of the picture, converting it to 24-bit BGR
// rows, and wrapping such rows as a bitmap file. Region results are compared with numbers worked
// out by hand, where -1 asks for centring or for the rest of the picture. Planar conversion is
// measured against libswscale with a small tolerance, packed formats against known pixel values.
// The bitmap test reads the header fields at their byte offsets and then compares the rows one by
// one.
TEST(SnapshotRegion, Arithmetic) {
    // Centred on a 704x576 picture.
    auto r = SnapshotRegion(704, 576, -1, -1, 320, 240);
    ASSERT_TRUE(r);
    // Half of what the region leaves over: (704 - 320) / 2 is 192 and (576 - 240) / 2 is 168.
    EXPECT_EQ(r->left, 192);
    EXPECT_EQ(r->top, 168);
    EXPECT_EQ(r->width, 320);
    EXPECT_EQ(r->height, 240);
    // Width rounded down to a multiple of 8, corner made even.
    r = SnapshotRegion(704, 576, 11, 7, 333, 100);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->left, 10);
    EXPECT_EQ(r->top, 6);
    // 333 / 8 is 41 in integers, and 41 * 8 is 328.
    EXPECT_EQ(r->width, 328);
    // The whole picture.
    r = SnapshotRegion(352, 288, 0, 0, -1, -1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->width, 352);
    EXPECT_EQ(r->height, 288);
    // Left -1 with the rest of the picture asked for: nothing to centre.
    r = SnapshotRegion(352, 288, -1, -1, -1, -1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->left, 0);
    EXPECT_EQ(r->width, 352);
}

TEST(SnapshotRegion, ClampedToThePicture) {
    auto r = SnapshotRegion(320, 240, 300, 200, 64, 100);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->left, 300);
    // Clamping comes before rounding: 320 - 300 leaves 20 columns, which round down to 16.
    EXPECT_EQ(r->width, 16);
    EXPECT_EQ(r->height, 40);
    // Column 320 is the first one past a picture 320 wide, so nothing is left to show; row 240
    // below is the same case for the height.
    EXPECT_FALSE(SnapshotRegion(320, 240, 320, 0, 8, 8));
    EXPECT_FALSE(SnapshotRegion(320, 240, 0, 240, 8, 8));
    EXPECT_FALSE(SnapshotRegion(320, 240, 316, 0, 8, 8));  // 4 columns left: not one multiple of 8
    EXPECT_FALSE(SnapshotRegion(0, 0, 0, 0, -1, -1));
    // A width of 4 rounds down to 0, and an empty region is reported as none.
    EXPECT_FALSE(SnapshotRegion(320, 240, 0, 0, 4, 10));
}

// A YV12 picture (V plane before U) at a padded pitch, converted against
// libswscale's conversion of the same planes in each matrix and range.
TEST(ConvertToBgr24, Yv12MatchesLibswscaleInEveryMatrixAndRange) {
    using cvn::frame::YuvMatrix;
    const cvn::frame::Colorimetry rows[] = {
        {YuvMatrix::BT601, false}, {YuvMatrix::BT709, false}, {YuvMatrix::BT601, true}, {YuvMatrix::BT709, true}};
    for (const cvn::frame::Colorimetry colour : rows) {
        SCOPED_TRACE(std::string(colour.matrix == YuvMatrix::BT709 ? "BT.709" : "BT.601") +
                     (colour.full_range ? " full range" : " video range"));
        const int w = 64, h = 32;
        // The pitch is wider than the 64 pixels of a row, so a converter that steps by the width
        // reads the wrong bytes from the second row on.
        const std::size_t pitch = 96;
        auto l = cvn::frame::layout(cvn::kalvor::KLR_COLOR_YV12, w, h, pitch);
        ASSERT_TRUE(l);
        std::vector<std::uint8_t> buf(l->frame_bytes);
        // The fixed seed gives the same picture in each run and for each colour row, so a failure
        // can be repeated.
        std::mt19937 rng(7);
        // Values run from 16 to 235, and the padding behind each row is filled as well.
        for (auto& b : buf) b = static_cast<std::uint8_t>(16 + rng() % 220);

        std::vector<std::uint8_t> ours(w * h * 3);
        PictureView view{buf.data(), cvn::kalvor::KLR_COLOR_YV12, w, h, pitch};
        view.colour = colour;
        ASSERT_TRUE(ConvertToBgr24(view, {0, 0, w, h}, ours.data(), w * 3));

        SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGR24,
                                         SWS_POINT | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        ASSERT_NE(sws, nullptr);
        const int* table = sws_getCoefficients(colour.matrix == YuvMatrix::BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
        // Source and target use the same matrix, and the source range follows the row while the
        // RGB side is full range. Brightness 0 with contrast and saturation at 1 << 16, which is
        // 1.0 in 16.16 fixed point, leaves the picture otherwise unchanged.
        sws_setColorspaceDetails(sws, table, colour.full_range ? 1 : 0, table, 1, 0, 1 << 16, 1 << 16);
        // libswscale expects Y, U, V, but the buffer holds V before U, so the planes are passed by
        // their offsets and not in memory order.
        const std::uint8_t* planes[3] = {buf.data(), buf.data() + l->u_offset, buf.data() + l->v_offset};
        int strides[3] = {static_cast<int>(pitch), static_cast<int>(pitch / 2), static_cast<int>(pitch / 2)};
        std::vector<std::uint8_t> ref(w * h * 3);
        std::uint8_t* dst[1] = {ref.data()};
        int dstStride[1] = {w * 3};
        sws_scale(sws, planes, strides, 0, h, dst, dstStride);
        sws_freeContext(sws);
        int worst = 0;
        // The bytes are promoted to int before the subtraction, so a negative difference survives
        // until abs. The two converters may round differently, hence the limit of 3 rather than
        // equality.
        for (std::size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(ours[i] - ref[i]));
        EXPECT_LE(worst, 3);
    }
}

TEST(ConvertToBgr24, PackedFormatsAndRegions) {
    // Pure red in BT.601 video range: Y 81, U 90, V 240.
    const int w = 16, h = 4;
    std::vector<std::uint8_t> yuy2(w * 2 * h);
    // Four bytes hold two pixels as Y, U, Y, V, so 64 pixels take 32 rounds.
    for (int i = 0; i < w * h / 2; ++i) {
        yuy2[i * 4 + 0] = 81;
        yuy2[i * 4 + 1] = 90;
        yuy2[i * 4 + 2] = 81;
        yuy2[i * 4 + 3] = 240;
    }
    std::vector<std::uint8_t> out(8 * 3 * 2);
    ASSERT_TRUE(ConvertToBgr24({yuy2.data(), cvn::kalvor::KLR_COLOR_YUY2, w, h, w * 2u}, {4, 2, 8, 2}, out.data(), 24));
    // The region is 8 x 2, hence 16 pixels, with blue first and red last. The source is one flat
    // colour, so this checks the colour only; the region's offset is checked by the next part.
    for (int p = 0; p < 16; ++p) {
        EXPECT_LE(out[p * 3 + 0], 2);
        EXPECT_LE(out[p * 3 + 1], 2);
        EXPECT_GE(out[p * 3 + 2], 253);
    }

    std::vector<std::uint8_t> bgr32(w * 4 * h);
    for (int i = 0; i < w * h; ++i) {
        bgr32[i * 4 + 0] = 1;
        bgr32[i * 4 + 1] = 2;
        // The pixel's index goes into red, at most 63, so each output pixel tells where it was
        // read from.
        bgr32[i * 4 + 2] = static_cast<std::uint8_t>(i);
        bgr32[i * 4 + 3] = 0xEE;
    }
    ASSERT_TRUE(ConvertToBgr24({bgr32.data(), cvn::kalvor::KLR_COLOR_BGR32, w, h, w * 4u}, {8, 1, 8, 1}, out.data(), 24));
    for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(out[x * 3 + 0], 1);
        EXPECT_EQ(out[x * 3 + 1], 2);
        // Row 1 starts at index 16 and the region at column 8, so red runs from 24 to 31. The
        // fourth source byte, 0xEE, must not show up.
        EXPECT_EQ(out[x * 3 + 2], 16 + 8 + x);
    }

    // Regions outside the picture and codes without a converter write nothing.
    EXPECT_FALSE(ConvertToBgr24({bgr32.data(), cvn::kalvor::KLR_COLOR_BGR32, w, h, w * 4u}, {12, 0, 8, 1}, out.data(), 24));
    EXPECT_FALSE(ConvertToBgr24({bgr32.data(), cvn::kalvor::KLR_COLOR_GRAY, w, h, w * 2u}, {0, 0, 8, 1}, out.data(), 24));
    // A pitch of 8 cannot hold a row of 16 * 4 = 64 bytes.
    EXPECT_FALSE(ConvertToBgr24({bgr32.data(), cvn::kalvor::KLR_COLOR_BGR32, w, h, 8}, {0, 0, 8, 1}, out.data(), 24));
}

TEST(BitmapFileImage, RowsPaddedToFourBytes) {
    const int w = 5, h = 3;  // 15 bytes a row, 16 padded
    std::vector<std::uint8_t> rgb(w * 3 * h);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i);
    BITMAPINFOHEADER header = cvn::frame::make_info(cvn::kalvor::KLR_COLOR_BGR, w, h).bmiHeader;
    auto file = BitmapFileImage(header, {rgb.data(), cvn::kalvor::KLR_COLOR_BGR, w, h, w * 3u});
    // 14 bytes of file header and 40 of info header make 54, then come three rows of 16 and 4 more
    // bytes: 106, which the size field below has to repeat.
    ASSERT_EQ(file.size(), 54u + 16 * 3 + 4);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    std::uint32_t size, offset;
    std::memcpy(&size, &file[2], 4);
    std::memcpy(&offset, &file[10], 4);
    EXPECT_EQ(size, 16u * 3 + 58);
    EXPECT_EQ(offset, 54u);
    BITMAPINFOHEADER got;
    // Offset 14 is not aligned for the structure, so it is copied out instead of being read
    // through a cast pointer.
    std::memcpy(&got, &file[14], sizeof got);
    EXPECT_EQ(got.biWidth, w);
    // A negative height marks rows stored top to bottom, which is why the loop below finds source
    // row y at file row y.
    EXPECT_EQ(got.biHeight, -h);
    EXPECT_EQ(got.biBitCount, 24);
    EXPECT_EQ(got.biCompression, 0u);
    EXPECT_EQ(got.biSizeImage, 48u);
    for (int y = 0; y < h; ++y) {
        EXPECT_EQ(0, std::memcmp(&file[54 + y * 16], &rgb[y * 15], 15));
        EXPECT_EQ(file[54 + y * 16 + 15], 0);
    }
}

}  // namespace
