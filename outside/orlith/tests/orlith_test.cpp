// The analytics library through its exported functions: the detector on
// drawn YV12, YUY2 and 24-bit pictures, the barrier checker on region
// tables, and refusals of arguments it cannot work with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <orlith.h>

namespace {

// The detector tests use masks of this same size, so each analysis pixel is exactly one source
// pixel and boxes can be checked to the pixel.
constexpr int kW = 320, kH = 240;

// A grey picture (grey 128) of the code with a white box at (x, y), size s,
// at the given pitch.
std::vector<std::uint8_t> picture(int code, int pitch, int x, int y, int s) {
    // YV12 has half as many chroma bytes as luma bytes after the luma plane, hence 360 rows for a
    // height of 240.
    const int rows = code == 5 ? kH * 3 / 2 : kH;
    std::vector<std::uint8_t> p(static_cast<std::size_t>(rows) * pitch, 128);
    // A size of 0 draws no box and gives the empty scene. Parts beyond the right, left or bottom
    // edge are clipped.
    for (int j = y; j < y + s && j < kH; ++j)
        for (int i = std::max(x, 0); i < x + s && i < kW; ++i) {
            std::uint8_t* line = p.data() + static_cast<std::size_t>(j) * pitch;
            // In YUY2 the luma is every second byte; the chroma bytes between keep 128, which is
            // neutral.
            if (code == 4) line[2 * i] = 235;
            else if (code == 5) line[i] = 235;
            else std::memset(line + 3 * i, 255, 3);
        }
    return p;
}

// Counts 255s in columns x0 to x1 - 1 and rows y0 to y1 - 1. Rows are kW apart, so the mask must
// have been fetched at pitch kW.
int count(const std::vector<std::uint8_t>& mask, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += mask[static_cast<std::size_t>(y) * kW + x] == 255;
    return n;
}

TEST(Orlith, ReportsVersionOneOnly) {
    int low = -1, high = -1;
    EXPECT_EQ(CVN_DLLAPI_GetVersion(&low, &high), 0);
    EXPECT_EQ(low, 1);
    EXPECT_EQ(high, 1);
    EXPECT_NE(CVN_DLLAPI_GetVersion(nullptr, &high), 0);
}

TEST(Orlith, ABoxThatAppearsIsForegroundInEveryPixelCode) {
    for (int code : {0, 4, 5}) {
        // The 12 spare bytes a line show that rows are stepped by the pitch and not by the picture
        // width.
        const int pitch = (code == 4 ? 2 * kW : code == 5 ? kW : 3 * kW) + 12;
        // Warm-up is 2; the zeros after it select the defaults, so the threshold is 8 and
        // persistence is off.
        void* d = CVN_MOTTDET_Init(kW, kW, kH, 3 * kW, code, 320, 240, 0, 2, 0, 0, 0, 0);
        ASSERT_NE(d, nullptr);
        const auto empty = picture(code, pitch, 0, 0, 0), boxed = picture(code, pitch, 100, 60, 40);
        EXPECT_EQ(CVN_MOTTDET_AddImage(d, empty.data(), pitch), 1) << "first picture only learns";
        EXPECT_EQ(CVN_MOTTDET_AddImage(d, empty.data(), pitch), 1) << "warm-up of two";
        std::vector<std::uint8_t> mask(kW * kH, 7);
        ASSERT_EQ(CVN_MOTTDET_AddImage(d, empty.data(), pitch), 0);
        ASSERT_EQ(CVN_MOTTDET_GetCVNOFImage(d, mask.data(), kW), 0);
        EXPECT_EQ(count(mask, 0, 0, kW, kH), 0) << "a still scene has no foreground, code " << code;
        ASSERT_EQ(CVN_MOTTDET_AddImage(d, boxed.data(), pitch), 0);
        ASSERT_EQ(CVN_MOTTDET_GetCVNOFImage(d, mask.data(), kW), 0);
        // The box differs from the grey of 128 by 107 in the YUV codes and 127 in B G R, well
        // above 8. The exact count also shows that erosion and dilation give back a rectangle's
        // full size.
        EXPECT_EQ(count(mask, 100, 60, 140, 100), 40 * 40) << "code " << code;
        EXPECT_EQ(count(mask, 0, 0, kW, kH), 40 * 40) << "nothing outside the box, code " << code;
        for (std::uint8_t v : mask) ASSERT_TRUE(v == 0 || v == 255);
        CVN_MOTTDET_Finalize(d);
    }
}

TEST(Orlith, PersistenceKeepsOnlyWhatStopped) {
    const int persist = 10;
    void* d = CVN_MOTTDET_Init(kW, kW, kH, 3 * kW, 5, 320, 240, 0, 1, 0, 0, 0, persist);
    ASSERT_NE(d, nullptr);
    std::vector<std::uint8_t> mask(kW * kH);
    bool first = true;
    // Adds one picture with the box at x and returns the number of foreground pixels in the whole
    // mask. With a warm-up of 1 only the first call may return 1.
    auto add = [&](int x) {
        const auto p = picture(5, kW, x, 100, 32);
        EXPECT_EQ(CVN_MOTTDET_AddImage(d, p.data(), kW), first ? 1 : 0);
        first = false;
        CVN_MOTTDET_GetCVNOFImage(d, mask.data(), kW);
        return count(mask, 0, 0, kW, kH);
    };
    // The box would span -100 to -69, so clipping leaves nothing of it and the background starts
    // without a box.
    add(-100);  // the empty scene
    // 8 pixels a picture: no pixel stays covered for 10 pictures.
    for (int x = 8; x <= 160; x += 8) EXPECT_EQ(add(x), 0) << "moving box at " << x;
    int shown = 0;
    // The moving loop ended at 160, so the box's right column already has a run of 1 there and
    // reaches 10 on the ninth repeat. Twelve repeats leave some margin, while the background has
    // absorbed only a small part of the box.
    for (int n = 0; n < 12; ++n) shown = add(160);
    EXPECT_EQ(shown, 32 * 32) << "the stopped box";
    EXPECT_EQ(count(mask, 160, 100, 192, 132), 32 * 32);
    CVN_MOTTDET_Finalize(d);
}

TEST(Orlith, CopiesBackgroundAndAnalysisImage) {
    void* d = CVN_MOTTDET_Init(kW, kW, kH, 3 * kW, 0, 320, 240, 0, 1, 0, 0, 0, 0);
    ASSERT_NE(d, nullptr);
    const auto p = picture(0, 3 * kW, 0, 0, 0);
    // One picture is enough, since the first is copied straight into the background.
    CVN_MOTTDET_AddImage(d, p.data(), 3 * kW);
    std::vector<float> bg(kW * kH);
    ASSERT_EQ(CVN_MOTTDET_GetCVN32fImage(d, bg.data(), kW * 4), 0);
    EXPECT_FLOAT_EQ(bg[1234], 128.0f);
    std::vector<std::uint8_t> bgr(3 * kW * kH);
    ASSERT_EQ(CVN_MOTTDET_GetImageRGB(d, bgr.data()), 0);
    // Byte 2 of pixel 500, which is row 1, column 180: the analysis image comes back as grey in
    // all three channels.
    EXPECT_EQ(bgr[3 * 500 + 2], 128);
    // The pitch is in bytes, and a line of 320 floats needs 1280, so 320 is refused.
    EXPECT_NE(CVN_MOTTDET_GetCVN32fImage(d, bg.data(), kW), 0) << "pitch shorter than a line";
    CVN_MOTTDET_Finalize(d);
}

TEST(Orlith, RefusesArgumentsItCannotWorkWith) {
    struct Case {
        int w, cols, h, rgb, code, mw, mh, reserved;
    };
    // Apart from the first row, where width and columns are both 0, each row spoils a single value
    // of an otherwise accepted set, so a refusal points to one check.
    const Case bad[] = {
        {0, 0, 240, 960, 5, 320, 240, 0},    {320, 321, 240, 960, 5, 320, 240, 0},
        {320, 320, 240, 959, 5, 320, 240, 0}, {320, 320, 240, 960, 2, 320, 240, 0},
        {320, 320, 240, 960, 5, 0, 240, 0},   {320, 320, 240, 960, 5, 320, 240, 1},
        {320, 320, -1, 960, 5, 320, 240, 0},  {320, 320, 240, 960, 5, 5000, 240, 0},
    };
    for (const Case& c : bad)
        EXPECT_EQ(CVN_MOTTDET_Init(c.w, c.cols, c.h, c.rgb, c.code, c.mw, c.mh, c.reserved, 0, 0, 0, 0, 0), nullptr)
            << c.w << " " << c.cols << " " << c.code << " " << c.mw;
    void* d = CVN_MOTTDET_Init(kW, kW, kH, 3 * kW, 4, 320, 240, 0, 0, 0, 0, 0, 0);
    const auto p = picture(4, 2 * kW, 0, 0, 0);
    // A YUY2 line of 320 pixels takes 640 bytes; 639 is one too few.
    EXPECT_EQ(CVN_MOTTDET_AddImage(d, p.data(), 2 * kW - 1), -1) << "pitch shorter than a line";
    EXPECT_EQ(CVN_MOTTDET_AddImage(d, nullptr, 2 * kW), -1);
    EXPECT_EQ(CVN_MOTTDET_AddImage(nullptr, p.data(), 2 * kW), -1);
    void* b = CVN_VBARRIER_Init(320, 240);
    EXPECT_EQ(CVN_MOTTDET_AddImage(b, p.data(), 2 * kW), -1) << "a barrier handle is no detector";
    EXPECT_EQ(CVN_VBARRIER_AddCondition(d, 1, 2, 3), 1) << "a detector handle is no barrier";
    const POINT two[] = {{0, 0}, {5, 5}};
    EXPECT_EQ(CVN_VBARRIER_AddRegion(b, two, 2, 1), 1) << "a polygon needs three points";
    EXPECT_EQ(CVN_VBARRIER_Init(0, 240), nullptr);
    CVN_VBARRIER_Finalize(b);
    CVN_MOTTDET_Finalize(d);
    CVN_MOTTDET_Finalize(nullptr);
}

TEST(Orlith, BarrierReportsTheFirstConditionAStepFulfils) {
    void* b = CVN_VBARRIER_Init(320, 240);
    ASSERT_NE(b, nullptr);
    const POINT left[] = {{0, 0}, {160, 0}, {160, 240}, {0, 240}};
    const POINT right[] = {{160, 0}, {320, 0}, {320, 240}, {160, 240}};
    // Lies within the right half but carries the left region's id, so a point such as (260, 30) is
    // in regions 1 and 2 at once.
    const POINT island[] = {{250, 10}, {300, 10}, {300, 60}, {250, 60}};  // also region 1
    ASSERT_EQ(CVN_VBARRIER_AddRegion(b, left, 4, 1), 0);
    ASSERT_EQ(CVN_VBARRIER_AddRegion(b, right, 4, 2), 0);
    ASSERT_EQ(CVN_VBARRIER_AddRegion(b, island, 4, 1), 0);
    ASSERT_EQ(CVN_VBARRIER_AddCondition(b, 1, 2, 7), 0);   // left to right: 7
    ASSERT_EQ(CVN_VBARRIER_AddCondition(b, 2, 1, 9), 0);   // right to left: 9
    ASSERT_EQ(CVN_VBARRIER_AddCondition(b, 2, 2, 11), 0);  // staying right: 11
    struct Step {
        POINT from, to;
        int id;
    };
    // The edge at 160 separates pixel 159 from pixel 160, so 158 to 159 stays left and fits no
    // condition. From (200, 100) to (260, 30) both 9 and 11 fit, and 9 was added first. The
    // reverse step fits 7 and 11 and gives 7. The last two start outside every region.
    const Step steps[] = {
        {{150, 100}, {158, 100}, -1}, {{158, 100}, {159, 100}, -1}, {{159, 100}, {160, 100}, 7},
        {{160, 100}, {159, 100}, 9},  {{200, 100}, {210, 100}, 11}, {{200, 100}, {260, 30}, 9},
        {{260, 30}, {200, 100}, 7},   {{-5, 100}, {170, 100}, -1},  {{100, 250}, {200, 100}, -1},
    };
    for (const Step& s : steps)
        EXPECT_EQ(CVN_VBARRIER_CheckConditions(b, &s.from, &s.to), s.id)
            << s.from.x << "," << s.from.y << " -> " << s.to.x << "," << s.to.y;
    EXPECT_EQ(CVN_VBARRIER_CheckConditions(b, nullptr, &steps[0].to), -1);
    CVN_VBARRIER_Finalize(b);
}

}  // namespace
