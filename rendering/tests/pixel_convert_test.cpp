// The CPU converters against a float BT.601 reference, over the whole range
// of samples (also outside the limited range), odd sizes, parts of pictures
// and stretches in both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "PixelConvert.h"

using namespace cvn::trovik;
using cvn::frame::Layout;

namespace {

struct Rgb {
    int r, g, b;
};

Rgb reference(int y, int u, int v) {
    auto c = [](double x) { return static_cast<int>(std::lround(std::clamp(x, 0.0, 255.0))); };
    const double yy = 1.16438 * (y - 16);
    return {c(yy + 1.59603 * (v - 128)), c(yy - 0.39176 * (u - 128) - 0.81297 * (v - 128)),
            c(yy + 2.01723 * (u - 128))};
}

Rgb unpack(const std::uint8_t* p) { return {p[2], p[1], p[0]}; }

int distance(Rgb a, Rgb b) {
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// Every case runs with the AVX2 paths and with SSE2 alone: both must give
// the same results.
class PixelConvert : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { was_ = pixels::use_vector_extensions(GetParam()); }
    void TearDown() override { pixels::use_vector_extensions(was_); }
    bool was_ = true;
};

// Every Y with a grid of U and V (every third value): the fixed-point
// conversion stays within 1 of the reference, and X is 0xFF.
TEST_P(PixelConvert, YuvConversionWithinOneOfTheReferenceOverTheWholeRange) {
    const int w = 256, h = 86 * 86;
    auto l = *cvn::frame::layout(cvn::kalvor::KLR_COLOR_YUY2, w, h);
    std::vector<std::uint8_t> src(l.frame_bytes + 64);
    for (int row = 0; row < h; ++row) {
        const int u = std::min(255, (row / 86) * 3), v = std::min(255, (row % 86) * 3);
        for (int x = 0; x < w; ++x) {
            src[row * l.pitch + 2 * x] = static_cast<std::uint8_t>(x);
            src[row * l.pitch + 2 * x + 1] = static_cast<std::uint8_t>(x % 2 ? v : u);
        }
    }
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(w) * h * 4);
    pixels::yuv_to_bgrx(l, src.data(), {0, 0, w, h}, dst.data(), w * 4, w, h);
    int worst = 0;
    for (int row = 0; row < h; ++row) {
        const int u = std::min(255, (row / 86) * 3), v = std::min(255, (row % 86) * 3);
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = &dst[(static_cast<std::size_t>(row) * w + x) * 4];
            worst = std::max(worst, distance(unpack(p), reference(x, u, v)));
            ASSERT_EQ(p[3], 0xFF);
        }
    }
    EXPECT_LE(worst, 1);
}

// Random pictures in both YUV codes, odd and even sizes, parts and
// stretches: each destination pixel is the source pixel under its centre
// with the chroma sample the layout gives it.
TEST_P(PixelConvert, YuvPartsAndStretchesPickTheRightSamples) {
    std::mt19937 rng(7);
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{1, 1}, {2, 2}, {3, 5}, {16, 4}, {17, 9}, {33, 31}, {64, 48}};
    for (std::uint32_t code : {4u, 5u})
        for (Size s : sizes) {
            auto l = *cvn::frame::layout(code, s.w, s.h, cvn::frame::dib_pitch(code, s.w));
            std::vector<std::uint8_t> src(l.frame_bytes + 64);
            for (auto& b : src) b = static_cast<std::uint8_t>(rng());
            auto sample = [&](int x, int y) {
                if (code == 4) {
                    const std::uint8_t* row = &src[y * l.pitch];
                    const int p = x / 2;
                    const int v = 2 * p + 1 < s.w ? row[4 * p + 3] : p > 0 ? row[4 * p - 1] : 128;
                    return reference(row[2 * x], row[4 * p + 1], v);
                }
                int u = 128, v = 128;
                if (l.chroma_width && l.chroma_height) {
                    const std::size_t cx = std::min<std::size_t>(x / 2, l.chroma_width - 1);
                    const std::size_t cy = std::min<std::size_t>(y / 2, l.chroma_height - 1);
                    u = src[l.u_offset + cy * l.chroma_pitch + cx];
                    v = src[l.v_offset + cy * l.chroma_pitch + cx];
                }
                return reference(src[y * l.pitch + x], u, v);
            };
            struct Job {
                pixels::Region r;
                int dw, dh;
            };
            const Job jobs[] = {
                {{0, 0, s.w, s.h}, s.w, s.h},
                {{0, 0, s.w, s.h}, s.w * 3 + 1, s.h * 2 + 1},
                {{0, 0, s.w, s.h}, std::max(1, s.w / 2), std::max(1, s.h / 3)},
                {{s.w / 3, s.h / 4, s.w - s.w / 3, s.h - s.h / 4}, s.w - s.w / 3, s.h - s.h / 4},
                {{s.w / 3, s.h / 4, s.w - s.w / 3, s.h - s.h / 4}, 19, 7},
            };
            for (const Job& j : jobs) {
                SCOPED_TRACE(::testing::Message() << "code " << code << " " << s.w << "x" << s.h << " region "
                                                  << j.r.x << "," << j.r.y << " " << j.r.width << "x" << j.r.height
                                                  << " onto " << j.dw << "x" << j.dh);
                const std::size_t pitch = static_cast<std::size_t>(j.dw) * 4 + 12;
                std::vector<std::uint8_t> dst(pitch * j.dh);
                pixels::yuv_to_bgrx(l, src.data(), j.r, dst.data(), pitch, j.dw, j.dh);
                int wrong = 0;
                for (int y = 0; y < j.dh; ++y)
                    for (int x = 0; x < j.dw; ++x) {
                        const int sx = j.r.x + pixels::nearest(x, j.r.width, j.dw);
                        const int sy = j.r.y + pixels::nearest(y, j.r.height, j.dh);
                        wrong += distance(unpack(&dst[y * pitch + 4 * x]), sample(sx, sy)) > 1;
                    }
                EXPECT_EQ(wrong, 0);
            }
        }
}

TEST_P(PixelConvert, Bgr24PartsAndStretchesAreExact) {
    std::mt19937 rng(3);
    for (int w : {1, 3, 5, 17, 18, 19, 35, 64}) {
        const int h = 7;
        const std::size_t pitch = cvn::frame::dib_pitch(1, w);
        // No slack behind the last row: the converter must not read past it.
        std::vector<std::uint8_t> src(pitch * (h - 1) + 3 * w);
        for (auto& b : src) b = static_cast<std::uint8_t>(rng());
        for (int dw : {w, w * 2 + 1, std::max(1, w / 2)}) {
            SCOPED_TRACE(::testing::Message() << w << " onto " << dw);
            std::vector<std::uint8_t> dst(static_cast<std::size_t>(dw) * 4 * h);
            pixels::bgr24_to_bgrx(src.data(), pitch, {0, 0, w, h}, dst.data(), dw * 4, dw, h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < dw; ++x) {
                    const std::uint8_t* s = &src[y * pitch + 3 * pixels::nearest(x, w, dw)];
                    const std::uint8_t* d = &dst[(y * dw + x) * 4];
                    ASSERT_TRUE(d[0] == s[0] && d[1] == s[1] && d[2] == s[2] && d[3] == 0xFF) << x << "," << y;
                }
        }
    }
}

// Interpolated chroma: flat chroma stays flat, a chroma step becomes a
// ramp of quarter steps (samples centred between their two luma pixels).
TEST_P(PixelConvert, FilteredChromaInterpolatesBetweenSamples) {
    const int w = 8, h = 4;
    auto l = *cvn::frame::layout(5, w, h);
    std::vector<std::uint8_t> src(l.frame_bytes + 64, 0);
    std::memset(src.data(), 126, static_cast<std::size_t>(w) * h);
    // U: 100 for the left two samples, 200 for the right two; V neutral.
    for (std::size_t cy = 0; cy < l.chroma_height; ++cy)
        for (std::size_t cx = 0; cx < l.chroma_width; ++cx) {
            src[l.u_offset + cy * l.chroma_pitch + cx] = cx < 2 ? 100 : 200;
            src[l.v_offset + cy * l.chroma_pitch + cx] = 128;
        }
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(w) * h * 4);
    pixels::yuv_to_bgrx_filtered(l, src.data(), dst.data(), w * 4);
    // The blue channel follows U: pixel 3 lies a quarter of the way from
    // sample 1 (100) towards sample 2 (200), pixel 4 a quarter from sample 2.
    const double want_u[8] = {100, 100, 100, 125, 175, 200, 200, 200};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Rgb want = reference(126, static_cast<int>(want_u[x]), 128);
            EXPECT_LE(distance(unpack(&dst[(y * w + x) * 4]), want), 1) << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(Simd, PixelConvert, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Avx2" : "Sse2"; });

}  // namespace
