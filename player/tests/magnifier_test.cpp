// The magnifier's geometry: source area per factor, the pointed pixel's
// area clamped to the frame, and a frame smaller than the area.
#include "magnifier.h"

#include <gtest/gtest.h>

namespace cvn::halvin {
namespace {

TEST(Magnifier, TheSourceAreaIsTheClientAreaDividedByTheFactor) {
    struct Case {
        std::int32_t factor;
        Size area;
    } cases[] = {{2, {128, 128}}, {4, {64, 64}}, {8, {32, 32}}, {12, {21, 21}}, {0, {256, 256}}};
    for (const Case& c : cases) EXPECT_EQ(zoom_area(Size{256, 256}, c.factor), c.area) << "factor " << c.factor;
    EXPECT_EQ(zoom_area(Size{250, 100}, 4), (Size{62, 25})) << "62.5 rounds to even";
}

TEST(Magnifier, TheAreaAroundThePointedPixelIsClampedToTheFrame) {
    const Size frame{704, 576};
    const Rect picture{0, 30, 352, 288};  // the frame shown at half size
    const Size area{128, 128}, client{256, 256};
    struct Case {
        const char* what;
        std::int32_t px, py;
        Rect source;
    } cases[] = {
        {"top-left corner", 0, 30, {0, 0, 128, 128}},
        {"centre", 176, 30 + 144, {352 - 64, 288 - 64, 128, 128}},
        {"bottom-right corner", 351, 30 + 287, {704 - 128, 576 - 128, 128, 128}},
        {"near the left edge", 10, 30 + 144, {0, 224, 128, 128}},
    };
    for (const Case& c : cases) {
        const auto b = magnifier_blit(frame, picture, c.px, c.py, area, client);
        ASSERT_TRUE(b) << c.what;
        EXPECT_EQ(b->source, c.source) << c.what;
        EXPECT_EQ(b->target, (Rect{0, 0, 256, 256})) << c.what;
    }
}

TEST(Magnifier, APointerOutsideThePictureOrAnEmptyFrameDrawsNothing) {
    const Rect picture{0, 30, 352, 288};
    EXPECT_FALSE(magnifier_blit({352, 288}, picture, 10, 29, {128, 128}, {256, 256}));
    EXPECT_FALSE(magnifier_blit({352, 288}, picture, 352, 40, {128, 128}, {256, 256}));
    EXPECT_FALSE(magnifier_blit({0, 0}, picture, 10, 40, {128, 128}, {256, 256}));
    EXPECT_FALSE(magnifier_blit({352, 288}, Rect{0, 30, 352, -5}, 10, 40, {128, 128}, {256, 256}));
}

TEST(Magnifier, AFrameSmallerThanTheAreaIsNeverReadOutsideItsPixels) {
    // 100 x 60 frame, area 128 x 128: the upper bounds win (centre at
    // 100 - 64 = 36, 60 - 64 = -4), so the wanted area starts left of and
    // above the frame; the source is clipped and keeps its place.
    const auto b = magnifier_blit({100, 60}, Rect{0, 0, 200, 120}, 199, 119, {128, 128}, {256, 256});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->source, (Rect{0, 0, 100, 60}));
    // Wanted area x from -28, y from -68: the frame sits 28 and 68 source
    // pixels in, twice that on the client.
    EXPECT_EQ(b->target, (Rect{56, 136, 200, 120}));
}

}  // namespace
}  // namespace cvn::halvin
