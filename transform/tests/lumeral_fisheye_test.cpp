// The fisheye dewarping filter: its remap kernel, where the views look, what
// passes unchanged, the overview and its outlines, and when the tables are
// made again.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <random>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cvnkit/lumeral.h>

#include "PixelKernels.h"
#include "picture.h"

using namespace cvn::lumeral;
using lumeral_test::apply;
using lumeral_test::Picture;

namespace {

constexpr std::uint32_t kCodes[] = {0, 4, 5};
constexpr double kPi = 3.14159265358979323846;

HemisphericProps quad(float pan, float tilt, float fh, float fv, float scale = 1.0f, int mode = 1) {
    return {mode, pan, tilt, fh, fv, scale};
}

void set_props(CVN_FIHemispheric& f, HemisphericProps p) { f.SetFilterProps(&p, sizeof p); }

// The luma (24-bit: green) byte of a pixel.
std::uint8_t& luma(Picture& p, int x, int y) {
    const auto& l = p.layout;
    std::uint8_t* line = p.data() + static_cast<std::size_t>(y) * l.pitch;
    if (l.code == 4) return line[2 * x];
    if (l.code == 5) return line[x];
    return line[3 * x + 1];
}

// Black (chroma neutral), with white discs of radius 4 at the points.
Picture dots(std::uint32_t code, int w, int h, const std::vector<cv::Point2d>& at) {
    Picture p(code, w, h);
    std::memset(p.data(), 0, p.bytes.size());
    if (code == 4)
        for (std::size_t i = 1; i < p.bytes.size(); i += 2) p.bytes[i] = 128;
    if (code == 5) std::memset(p.data() + p.layout.v_offset, 128, p.bytes.size() - p.layout.v_offset);
    for (const cv::Point2d& c : at)
        for (int y = int(c.y) - 5; y <= int(c.y) + 5; ++y)
            for (int x = int(c.x) - 5; x <= int(c.x) + 5; ++x)
                if (x >= 0 && y >= 0 && x < w && y < h && std::hypot(x - c.x, y - c.y) <= 4.0) {
                    luma(p, x, y) = 255;
                    if (code <= 1) luma(p, x, y) = 255, p.data()[y * p.layout.pitch + 3 * x] = 255,
                                   p.data()[y * p.layout.pitch + 3 * x + 2] = 255;
                }
    return p;
}

// The point of a fisheye picture at a polar angle from the lens axis and a
// direction clockwise from the top (circle centred, H / scale across).
cv::Point2d fisheye_point(int w, int h, double polar_deg, double dir_deg, double scale = 1.0) {
    const double d = h / scale / 2 * polar_deg / 90;
    return {w / 2 + d * std::sin(dir_deg * kPi / 180), h / 2 - d * std::cos(dir_deg * kPi / 180)};
}

// Centre of the bright pixels within a window; (-1, -1) when there are none.
cv::Point2d bright_centre(Picture& p, cv::Rect window) {
    double sx = 0, sy = 0, n = 0;
    for (int y = std::max(0, window.y); y < std::min(p.layout.height, window.y + window.height); ++y)
        for (int x = std::max(0, window.x); x < std::min(p.layout.width, window.x + window.width); ++x)
            if (const int v = luma(p, x, y); v > 64) sx += v * x, sy += v * y, n += v;
    return n ? cv::Point2d(sx / n, sy / n) : cv::Point2d(-1, -1);
}

// The frame position of a point of view j (0 top left, then clockwise).
cv::Point2d in_view(int w, int h, int j, cv::Point2d p) {
    return {p.x + (j == 1 || j == 2 ? w / 2 : 0), p.y + (j >= 2 ? h / 2 : 0)};
}

TEST(LumeralFisheye, RemapTableAgreesWithOpenCvAndItsVectorFormWithItsPortableForm) {
    // A smooth source and positions all over it and beyond its sides.
    const int sw = 211, sh = 97, w = 157, h = 61;
    for (int channels : {1, 3}) {
        cv::Mat src(sh, sw, channels == 3 ? CV_8UC3 : CV_8UC1);
        for (int y = 0; y < sh; ++y)
            for (int x = 0; x < sw * channels; ++x)
                src.ptr<std::uint8_t>(y)[x] = static_cast<std::uint8_t>(128 + 100 * std::sin(x * 0.05 + y * 0.11));
        std::mt19937 rng(channels);
        std::uniform_real_distribution<float> ux(-8.0f, sw + 8.0f), uy(-8.0f, sh + 8.0f);
        cv::Mat xs(h, w, CV_32FC1), ys(h, w, CV_32FC1);
        for (int i = 0; i < w * h; ++i) xs.ptr<float>()[i] = ux(rng), ys.ptr<float>()[i] = uy(rng);
        xs.at<float>(0, 0) = std::numeric_limits<float>::quiet_NaN();
        ys.at<float>(0, 1) = std::numeric_limits<float>::infinity();
        xs.at<float>(0, 2) = float(sw - 2) + 0.999f;  // rounds up onto the last column: outside
        xs.at<float>(0, 3) = float(sw - 2) + 0.5f, ys.at<float>(0, 3) = 3.0f;  // the last square, at a line's end

        kernels::RemapTable t;
        t.build(xs.ptr<float>(), ys.ptr<float>(), w, h, sw, sh);
        const std::uint8_t outside[3] = {7, 8, 9};
        cv::Mat ours(h, w + 5, src.type()), portable(h, w + 5, src.type());
        t.apply(src.data, src.step, channels, ours.data, ours.step, outside);
        t.apply_portable(src.data, src.step, channels, portable.data, portable.step, outside);
        EXPECT_EQ(cv::norm(ours(cv::Rect(0, 0, w, h)), portable(cv::Rect(0, 0, w, h)), cv::NORM_INF), 0) << channels;

        cv::Mat theirs(h, w, src.type(), cv::Scalar(7, 8, 9));
        cv::remap(src, theirs, xs, ys, cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
        int far = 0, inside = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float fx = xs.at<float>(y, x), fy = ys.at<float>(y, x);
                // OpenCV rounds positions to 1/32 first: a hair short of
                // the last column can land on it and count as outside.
                const bool in = fx >= 0 && fy >= 0 && fx < sw - 1.05f && fy < sh - 1.05f;
                const std::uint8_t* o = ours.ptr<std::uint8_t>(y) + x * channels;
                const std::uint8_t* c = theirs.ptr<std::uint8_t>(y) + x * channels;
                for (int k = 0; k < channels; ++k) {
                    if (in) far += std::abs(int(o[k]) - int(c[k])) > 2;
                    else if (!(fx >= 0 && fy >= 0 && fx < sw && fy < sh)) far += o[k] != outside[k];
                }
                inside += in;
            }
        EXPECT_EQ(far, 0) << "channels " << channels << ", " << inside << " inside";
        EXPECT_EQ(ours.ptr<std::uint8_t>(0)[0], 7);
        EXPECT_EQ(ours.ptr<std::uint8_t>(0)[2 * channels], 7);
    }
}

TEST(LumeralFisheye, EachViewCentreSamplesTheRayOfItsTiltAndDirection) {
    // 1280 x 720, fields 90 x 0: views of 640 x 360 and a vertical field of
    // 720 x 90 / 1280 = 50.625 degrees, which a quarter of the view height
    // spans 12.65625 degrees of.
    struct Case {
        float pan;
        double polar, dir;  // the dot
        int view;
        cv::Point2d expect;  // in the view
    };
    const Case cases[] = {
        {0, 45, 0, 0, {320, 180}},         {0, 45 + 12.65625, 0, 0, {320, 90}},
        {0, 45 - 12.65625, 0, 0, {320, 270}}, {0, 45, 90, 1, {320, 180}},
        {0, 45, 180, 2, {320, 180}},       {0, 45, 270, 3, {320, 180}},
        {90, 45, 90, 0, {320, 180}},       {30, 45, 30, 0, {320, 180}},
        {-60, 45, 30, 1, {320, 180}},
    };
    const int W = 1280, H = 720;
    for (std::uint32_t code : kCodes)
        for (const Case& c : cases) {
            Picture p = dots(code, W, H, {fisheye_point(W, H, c.polar, c.dir)});
            CVN_FIHemispheric f;
            set_props(f, quad(c.pan, 45, 90, 0));
            ASSERT_EQ(apply(f, p), 0);
            const cv::Point2d want = in_view(W, H, c.view, c.expect);
            const cv::Point2d got = bright_centre(p, cv::Rect(int(want.x) - 40, int(want.y) - 40, 80, 80));
            EXPECT_NEAR(got.x, want.x, 2.0) << "code " << code << " pan " << c.pan << " dot " << c.polar << "/" << c.dir;
            EXPECT_NEAR(got.y, want.y, 2.0) << "code " << code << " pan " << c.pan << " dot " << c.polar << "/" << c.dir;
        }
    // The left of view 0 (looking up the fisheye picture) is the picture's
    // left, as when looking up from under the lens.
    for (std::uint32_t code : kCodes) {
        Picture p = dots(code, W, H, {fisheye_point(W, H, 45, -15), fisheye_point(W, H, 60, 15)});
        CVN_FIHemispheric f;
        set_props(f, quad(0, 45, 90, 0));
        ASSERT_EQ(apply(f, p), 0);
        const cv::Point2d left = bright_centre(p, cv::Rect(0, 0, 320, 200));
        const cv::Point2d right = bright_centre(p, cv::Rect(320, 0, 320, 200));
        EXPECT_GT(left.x, 0) << "code " << code;
        EXPECT_LT(left.x, 300) << "code " << code;
        EXPECT_GT(right.x, 340) << "code " << code;
        EXPECT_LT(right.y, 180) << "code " << code << ": farther from the axis is higher up";
    }
}

TEST(LumeralFisheye, ModeTwoTurnsEveryViewOfModeOneByHalfATurn) {
    const int W = 1280, H = 720;
    for (std::uint32_t code : kCodes) {
        Picture src(code, W, H);
        lumeral_test::fill_smooth(src);
        Picture upright = src, turned = src;
        CVN_FIHemispheric f1, f2;
        set_props(f1, quad(20, 50, 80, 0));
        set_props(f2, quad(20, 50, 80, 0, 1.0f, 2));
        ASSERT_EQ(apply(f1, upright), 0);
        ASSERT_EQ(apply(f2, turned), 0);
        // Away from the overview in the middle, view pixel (x, y) of one is
        // pixel (VW - 1 - x, VH - 1 - y) of the other.
        const cv::Rect overview(W / 2 - 100, H / 2 - 100, 200, 200);
        int differ = 0, compared = 0;
        for (int j = 0; j < 4; ++j)
            for (int y = 0; y < H / 2; y += 3)
                for (int x = 0; x < W / 2; x += 3) {
                    const cv::Point2d a = in_view(W, H, j, {double(x), double(y)});
                    const cv::Point2d b = in_view(W, H, j, {double(W / 2 - 1 - x), double(H / 2 - 1 - y)});
                    if (overview.contains(cv::Point(a)) || overview.contains(cv::Point(b))) continue;
                    ++compared;
                    differ += luma(upright, int(a.x), int(a.y)) != luma(turned, int(b.x), int(b.y));
                }
        EXPECT_EQ(differ, 0) << "code " << code << " of " << compared;
    }
}

// Luma, then the chroma pair of a pixel (24-bit: B, G, R).
cv::Vec3i pixel(Picture& p, int x, int y) {
    const auto& l = p.layout;
    const std::uint8_t* line = p.data() + static_cast<std::size_t>(y) * l.pitch;
    if (l.code == 4) return {line[2 * x], line[4 * (x / 2) + 1], line[4 * (x / 2) + 3]};
    if (l.code == 5) {
        const std::size_t c = static_cast<std::size_t>(y / 2) * l.chroma_pitch + static_cast<std::size_t>(x / 2);
        return {line[x], p.data()[l.u_offset + c], p.data()[l.v_offset + c]};
    }
    return {line[3 * x], line[3 * x + 1], line[3 * x + 2]};
}

bool is_red_mark(Picture& p, int x, int y) {
    const cv::Vec3i v = pixel(p, x, y);
    return p.layout.code <= 1 ? v == cv::Vec3i(0, 0, 255) : v == cv::Vec3i(81, 90, 240);
}

// A uniform picture: luma (24-bit: every byte) and neutral chroma.
Picture flat(std::uint32_t code, int w, int h, std::uint8_t level) {
    Picture p(code, w, h);
    std::memset(p.data(), level, p.bytes.size());
    if (code == 4)
        for (std::size_t i = 1; i < p.bytes.size(); i += 2) p.bytes[i] = 128;
    if (code == 5) std::memset(p.data() + p.layout.v_offset, 128, p.bytes.size() - p.layout.v_offset);
    return p;
}

TEST(LumeralFisheye, OverviewOutlinesViewZeroInRedOnTheSideThePanPointsTo) {
    const int W = 1280, H = 720;
    // 720 / 16 x 4 = 180 pixels square in the middle.
    const cv::Rect overview((W - 180) / 2, (H - 180) / 2, 180, 180);
    struct Case {
        float pan;
        cv::Rect side;  // the half of the overview holding every red mark
    };
    const Case cases[] = {
        {0, {overview.x, overview.y, 180, 90}},
        {90, {overview.x + 90, overview.y, 90, 180}},
        {180, {overview.x, overview.y + 90, 180, 90}},
    };
    for (std::uint32_t code : kCodes)
        for (const Case& c : cases) {
            Picture p = flat(code, W, H, 128);
            CVN_FIHemispheric f;
            set_props(f, quad(c.pan, 45, 90, 0));
            ASSERT_EQ(apply(f, p), 0);
            int inside = 0, outside = 0, black = 0;
            for (int y = overview.y; y < overview.y + overview.height; ++y)
                for (int x = overview.x; x < overview.x + overview.width; ++x) {
                    if (is_red_mark(p, x, y)) ++(c.side.contains({x, y}) ? inside : outside);
                    black += pixel(p, x, y)[0] == 0;
                }
            EXPECT_GT(inside, 50) << "code " << code << " pan " << c.pan;
            EXPECT_EQ(outside, 0) << "code " << code << " pan " << c.pan;
            EXPECT_GT(black, 150) << "code " << code << ": the other views' outlines and the corners";
            EXPECT_EQ(pixel(p, W / 2, H / 2)[1], 128) << "code " << code << ": the picture's centre";
        }
}

TEST(LumeralFisheye, OverviewWiderThanTheFrameIsClippedToIt) {
    // A scale of 0.1 makes the circle 7200 pixels across and the overview
    // 1800 wide on a 1280 frame; the frame itself, a quarter of its size,
    // sits in the middle of the band, black on both sides.
    for (std::uint32_t code : kCodes)
        for (float scale : {0.1f, 1e-6f}) {
            const int W = 1280, H = 720;
            Picture p = flat(code, W, H, 200);
            CVN_FIHemispheric f;
            set_props(f, quad(0, 45, 90, 0, scale));
            ASSERT_EQ(apply(f, p), 0);
            const int y = H / 2;
            EXPECT_EQ(pixel(p, 2, y)[code <= 1 ? 1 : 0], 0) << "code " << code << " scale " << scale;
            EXPECT_EQ(pixel(p, W - 3, y)[code <= 1 ? 1 : 0], 0) << "code " << code << " scale " << scale;
            EXPECT_EQ(pixel(p, W / 2, y)[code <= 1 ? 1 : 0], 200) << "code " << code << " scale " << scale;
            EXPECT_EQ(pixel(p, W / 2 + 150, y)[code <= 1 ? 1 : 0], 200) << "code " << code << " scale " << scale;
            EXPECT_EQ(pixel(p, W / 2 + 170, y)[code <= 1 ? 1 : 0], 0) << "code " << code << " scale " << scale;
        }
}

TEST(LumeralFisheye, OverviewOfAnOddWidthKeepsWholePixels) {
    // 641 - 120 is odd: half of it in bytes would start inside a pixel.
    Picture p(0, 641, 480);
    for (std::size_t i = 0; i < p.bytes.size(); i += 3) p.bytes[i] = 255, p.bytes[i + 1] = 0, p.bytes[i + 2] = 0;
    CVN_FIHemispheric f;
    set_props(f, quad(0, 70, 40, 0));  // outlines 55 degrees and more from the axis
    ASSERT_EQ(apply(f, p), 0);
    for (int x = 300; x < 340; ++x) EXPECT_EQ(pixel(p, x, 240), cv::Vec3i(255, 0, 0)) << x;
}

TEST(LumeralFisheye, TablesAndOverviewAreMadeAgainAfterANewRecordOrFormat) {
    for (std::uint32_t code : kCodes) {
        const int W = 1280, H = 720;
        CVN_FIHemispheric f;
        const HemisphericProps props = quad(0, 45, 90, 0);
        set_props(f, props);
        Picture a = flat(code, W, H, 100);
        ASSERT_EQ(apply(f, a), 0);
        EXPECT_EQ(pixel(a, W / 2, H / 2)[code <= 1 ? 1 : 0], 100);
        // The next picture only remaps: the overview is still the first one.
        Picture b = flat(code, W, H, 180);
        f.SetDestination(b.data());
        ASSERT_EQ(f.Transform(), 0);
        EXPECT_EQ(pixel(b, W / 2, H / 2)[code <= 1 ? 1 : 0], 100) << "code " << code;
        EXPECT_EQ(pixel(b, W / 4, H / 4)[code <= 1 ? 1 : 0], 180) << "code " << code;
        // The same record again is a new record.
        set_props(f, props);
        Picture c = flat(code, W, H, 180);
        f.SetDestination(c.data());
        ASSERT_EQ(f.Transform(), 0);
        EXPECT_EQ(pixel(c, W / 2, H / 2)[code <= 1 ? 1 : 0], 180) << "code " << code;
        // A new size: views of 320 x 240, the dot 45 degrees up at view 0's centre.
        Picture d = dots(code, 640, 480, {fisheye_point(640, 480, 45, 0)});
        ASSERT_EQ(apply(f, d), 0);
        const cv::Point2d got = bright_centre(d, cv::Rect(120, 80, 80, 80));
        EXPECT_NEAR(got.x, 160, 2.0) << "code " << code;
        EXPECT_NEAR(got.y, 120, 2.0) << "code " << code;
    }
}

TEST(LumeralFisheye, PicturePassesUnchangedWhenThereIsNothingToDewarp) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        HemisphericProps props;
        int w, h;
    };
    const Case cases[] = {
        {"mode 0", quad(0, 45, 90, 0, 1.0f, 0), 640, 480},
        {"mode 3", quad(0, 45, 90, 0, 1.0f, 3), 640, 480},
        {"mode -1", quad(0, 45, 90, 0, 1.0f, -1), 640, 480},
        {"both fields 0", quad(0, 45, 0, 0), 640, 480},
        {"300 wide", quad(0, 45, 90, 0), 300, 240},
        {"scale 0", quad(0, 45, 90, 0, 0.0f), 640, 480},
        {"scale -1", quad(0, 45, 90, 0, -1.0f), 640, 480},
        {"scale NaN", quad(0, 45, 90, 0, nan), 640, 480},
        {"scale infinite", quad(0, 45, 90, 0, inf), 640, 480},
        {"scale so small the diameter overflows", quad(0, 45, 90, 0, 1e-45f), 640, 480},
        {"too few lines for a table row", quad(0, 45, 90, 0), 1280, 6},
    };
    for (std::uint32_t code : kCodes)
        for (const Case& c : cases) {
            Picture p(code, c.w, c.h, cvn::frame::tight_pitch(code, c.w) + 8);
            lumeral_test::fill_noise(p, code);
            const auto before = p.bytes;
            CVN_FIHemispheric f;
            set_props(f, c.props);
            ASSERT_EQ(apply(f, p), 0) << c.what;
            EXPECT_FALSE(f.active()) << c.what;
            EXPECT_EQ(p.bytes, before) << "code " << code << ": " << c.what;
        }
}

TEST(LumeralFisheye, OnlyRecordsOfExactlyTwentyFourBytesAreTaken) {
    CVN_FIHemispheric f;
    HemisphericProps on = quad(10, 45, 90, 0);
    EXPECT_EQ(f.SetFilterProps(&on, 20), 0);
    EXPECT_EQ(f.props().mode, 0);
    EXPECT_EQ(f.SetFilterProps(&on, 24), 0);
    EXPECT_EQ(f.props().pan, 10.0f);
    HemisphericProps off = quad(0, 0, 0, 0, 1.0f, 0);
    std::vector<std::uint8_t> longer(25);
    std::memcpy(longer.data(), &off, sizeof off);
    EXPECT_EQ(f.SetFilterProps(longer.data(), 25), 0);
    EXPECT_EQ(f.SetFilterProps(nullptr, 24), 0);
    EXPECT_EQ(f.props().mode, 1);
    EXPECT_EQ(f.props().pan, 10.0f);
    // Before Initialize there is no worker.
    EXPECT_FALSE(f.active());
    Picture p(5, 640, 480);
    BITMAPINFO bi = p.info();
    ASSERT_EQ(f.Initialize(&bi), 0);
    EXPECT_TRUE(f.active());
    BITMAPINFO yuy2_32 = cvn::frame::make_info(2, 640, 480);
    EXPECT_EQ(f.Initialize(&yuy2_32), 1);
    EXPECT_FALSE(f.active());
}

}  // namespace
