// The filters one by one: the numbers they must produce, what they leave
// alone, and the inputs that must not make them read or write outside the
// picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <time.h>

#include <filetime.h>
#include <cvnkit/lumeral.h>

#include "PixelKernels.h"
#include "picture.h"

using namespace cvn::lumeral;
using cvn::frame::make_info;
using lumeral_test::apply;
using lumeral_test::Picture;

namespace {

// Codes 0 and 1 are handled below as 24-bit pixels of three bytes, 4 as YUY2 with four bytes to a
// pair of pixels, and 5 as YV12 with separate planes of single bytes. Codes 2 and 6 appear in this
// file only as formats that a filter must refuse.
constexpr std::uint32_t kCodes[] = {0, 1, 4, 5};

// The same seed gives the same bytes on each run, so a failure can be repeated. Only the low eight
// bits of each generator value are kept.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// ---------------------------------------------------------------------------
// Row kernels: the vector forms give the portable forms' bytes.

TEST(LumeralKernels, VectorFormsMatchPortable) {
    // Without the vector forms there would be nothing to compare with the portable ones, so the
    // test is reported as skipped rather than passed.
    if (!kernels::vector_forms()) GTEST_SKIP() << "no AVX-512 VBMI on this processor";
    using kernels::Unit;
    for (Unit unit : {Unit::Byte, Unit::Pixel24, Unit::Yuy2Pair}) {
        const std::size_t ub = unit == Unit::Byte ? 1 : unit == Unit::Pixel24 ? 3 : 4;
        // The count starts at zero units and passes several 64-byte vectors, so empty rows, rows
        // shorter than a vector and the leftover tails are covered. With single bytes, 199 units
        // are three full vectors and 7 bytes.
        for (std::size_t units = 0; units < 200; ++units) {
            // With same set, both row pointers are equal and one row is reversed in place;
            // otherwise two different rows go in. In the first case b is passed to neither form,
            // and comparing it with b2 still holds trivially.
            for (bool same : {true, false}) {
                auto a = random_bytes(units * ub, static_cast<std::uint32_t>(units));
                auto b = random_bytes(units * ub, static_cast<std::uint32_t>(units + 1000));
                // The kernels write into their arguments, so the copies for the portable form must
                // be taken before the first call.
                auto a2 = a, b2 = b;
                kernels::mirror_rows(a.data(), same ? a.data() : b.data(), units, unit);
                kernels::mirror_rows_portable(a2.data(), same ? a2.data() : b2.data(), units, unit);
                ASSERT_EQ(a, a2) << "unit " << int(unit) << " units " << units << " same " << same;
                ASSERT_EQ(b, b2);
            }
        }
    }
    const auto table = random_bytes(256, 7);
    for (std::size_t n = 0; n < 300; ++n) {
        auto p = random_bytes(n, static_cast<std::uint32_t>(n));
        // Four equal copies are taken up front because the table lookups work in place: p and q go
        // through the full lookup, r and s through the one for even bytes. Taken later, r and s
        // would hold bytes that were already mapped.
        auto q = p, r = p, s = p;
        kernels::lut(p.data(), n, table.data());
        kernels::lut_portable(q.data(), n, table.data());
        ASSERT_EQ(p, q) << n;
        kernels::lut_even(r.data(), n, table.data());
        kernels::lut_even_portable(s.data(), n, table.data());
        ASSERT_EQ(r, s) << n;

        auto above = random_bytes(n, 1), centre = random_bytes(n, 2), below = random_bytes(n, 3);
        std::vector<std::uint8_t> d1(n), d2(n);
        kernels::triangle(d1.data(), above.data(), centre.data(), below.data(), n);
        kernels::triangle_portable(d2.data(), above.data(), centre.data(), below.data(), n);
        ASSERT_EQ(d1, d2) << n;
    }
    const auto t1 = random_bytes(256, 8), t2 = random_bytes(256, 9);
    // Three different tables are used so that a vector form that mixed up the tables within a
    // pixel would give other bytes than the portable form.
    const std::uint8_t* const three[3] = {table.data(), t1.data(), t2.data()};
    for (std::size_t pixels = 0; pixels < 300; ++pixels) {
        auto p = random_bytes(pixels * 3, static_cast<std::uint32_t>(pixels)), q = p;
        kernels::lut3(p.data(), pixels, three);
        kernels::lut3_portable(q.data(), pixels, three);
        ASSERT_EQ(p, q) << pixels;
    }
}

TEST(LumeralKernels, BilinearFormsAgree) {
    if (!kernels::vector_forms()) GTEST_SKIP() << "no AVX-512 VBMI on this processor";
    struct Size {
        std::size_t sw, sh, dw, dh;
    };
    // The sizes include a single source pixel stretched past 64 columns, an unchanged size, odd
    // widths just below and above a multiple of 64, and a full doubling to 1920 x 1080.
    for (Size z : {Size{1, 1, 1, 1}, Size{1, 1, 70, 3}, Size{5, 3, 7, 9}, Size{64, 2, 64, 2}, Size{100, 50, 200, 100},
                   Size{127, 31, 128, 33}, Size{160, 90, 333, 200}, Size{960, 540, 1920, 1080}}) {
        // Three extra bytes separate the source lines. In the case of equal sizes, a scaler that
        // stepped by the width instead of the pitch would read from the wrong place in the second
        // line.
        const std::size_t pitch = z.sw + 3;
        const auto src = random_bytes(pitch * z.sh, static_cast<std::uint32_t>(z.sw * z.dh));
        std::vector<std::uint8_t> a(z.dw * z.dh), b(z.dw * z.dh);
        kernels::Bilinear v, p;
        // Each object needs its plan for the pair of sizes before it scales. Two objects are used
        // so that neither form works from state the other has touched.
        v.plan(z.sw, z.sh, z.dw, z.dh);
        p.plan(z.sw, z.sh, z.dw, z.dh);
        v.scale(src.data(), pitch, z.sw, a.data(), z.dw);
        p.scale_portable(src.data(), pitch, b.data(), z.dw);
        ASSERT_EQ(a, b) << z.sw << "x" << z.sh << " to " << z.dw << "x" << z.dh;
        // Scaling to the same size must give back the source bytes exactly. Looking at a is
        // enough, since b was just found equal to it. The lines are compared one by one because
        // the source has gaps and the result has none.
        if (z.sw == z.dw && z.sh == z.dh) {
            for (std::size_t r = 0; r < z.sh; ++r)
                ASSERT_TRUE(std::equal(a.begin() + r * z.dw, a.begin() + (r + 1) * z.dw, src.begin() + r * pitch));
        }
    }
}

// This test fixes the portable form to numbers written by hand, so the comparison of the two forms
// above has something firm to rest on. It needs no vector support and runs on any processor.
TEST(LumeralKernels, PortableMirrorReversesUnits) {
    std::vector<std::uint8_t> row{1, 2, 3, 4, 5, 6, 7};
    kernels::mirror_rows_portable(row.data(), row.data(), 7, kernels::Unit::Byte);
    EXPECT_EQ(row, (std::vector<std::uint8_t>{7, 6, 5, 4, 3, 2, 1}));
    std::vector<std::uint8_t> pairs{10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33};
    kernels::mirror_rows_portable(pairs.data(), pairs.data(), 3, kernels::Unit::Yuy2Pair);
    // A YUY2 unit holds two lumas at bytes 0 and 2 and a shared chroma pair at bytes 1 and 3.
    // Reversing the units is not enough: the lumas must change places within each unit while the
    // chroma stays, so 30, 31, 32, 33 moves to the front as 32, 31, 30, 33.
    EXPECT_EQ(pairs, (std::vector<std::uint8_t>{32, 31, 30, 33, 22, 21, 20, 23, 12, 11, 10, 13}));
}

// ---------------------------------------------------------------------------
// Mirror

// Mirrors the visible bytes of a picture the slow way.
void reference_mirror(Picture& p, int axis) {
    // Each plane is mirrored by itself, with its own width, line count and pitch. Its lines are
    // first copied out, so writing them back cannot overwrite a line that is still to be read.
    // Only width_bytes of each line are written, which leaves the padding as it was.
    for (const auto& pl : lumeral_test::planes(p.layout)) {
        const std::size_t ub = p.layout.code == 4 ? 4 : p.layout.code == 5 ? 1 : 3;
        const std::size_t units = pl.width_bytes / ub;
        std::vector<std::vector<std::uint8_t>> rows;
        for (std::size_t r = 0; r < pl.rows; ++r) {
            const std::uint8_t* line = p.data() + pl.offset + r * pl.pitch;
            rows.emplace_back(line, line + pl.width_bytes);
        }
        // Axis 0 reverses the order of the lines, 1 reverses each line, and 2 does both. Any other
        // value passes both conditions by and leaves the picture as it is, which is what the test
        // expects of the filter for 3 and -1.
        if (axis == 0 || axis == 2) std::reverse(rows.begin(), rows.end());
        if (axis == 1 || axis == 2)
            for (auto& row : rows) {
                std::vector<std::uint8_t> out = row;
                for (std::size_t u = 0; u < units; ++u)
                    for (std::size_t c = 0; c < ub; ++c) {
                        static constexpr std::size_t kPair[4] = {2, 1, 0, 3};
                        // In a four-byte unit the two lumas trade places and the chroma bytes keep
                        // theirs; in the other formats a unit's bytes keep their order. With three
                        // YUY2 units, output byte 0 comes from byte 10: unit 2, byte 2.
                        const std::size_t from = ub == 4 ? kPair[c] : c;
                        out[u * ub + c] = row[(units - 1 - u) * ub + from];
                    }
                row = out;
            }
        for (std::size_t r = 0; r < pl.rows; ++r)
            std::memcpy(p.data() + pl.offset + r * pl.pitch, rows[r].data(), pl.width_bytes);
    }
}

TEST(LumeralMirror, EveryCodeAxisSizeAndPitch) {
    for (bool vector : {true, false}) {
        // The choice of row kernels is not tied to a filter object and outlives the loop, so the
        // test turns the vector forms on again at its end for the tests that follow.
        kernels::set_vector_forms(vector);
        for (std::uint32_t code : kCodes)
            for (auto [w, h] : {std::pair{1, 1}, {7, 5}, {64, 3}, {130, 9}, {33, 66}})
                for (std::size_t extra : {0, 6})
                    for (int axis : {0, 1, 2, 3, -1}) {
                        Picture p(code, w, h, cvn::frame::tight_pitch(code, w) + extra);
                        lumeral_test::fill_noise(p, static_cast<std::uint32_t>(w * 31 + h));
                        Picture expected = p;
                        reference_mirror(expected, axis);
                        CVN_FIMirror m;
                        MirrorProps props{static_cast<std::int16_t>(axis)};
                        ASSERT_EQ(m.SetFilterProps(&props, sizeof props), 0);
                        ASSERT_EQ(apply(m, p), 0);
                        // The whole buffer is compared, not just the visible part. The expected
                        // picture began as a copy with the same padding, so a filter that wrote
                        // into the 6 extra bytes of a line would fail here.
                        ASSERT_EQ(p.bytes, expected.bytes)
                            << "code " << code << " " << w << "x" << h << " extra " << extra << " axis " << axis;
                    }
    }
    kernels::set_vector_forms(true);
}

TEST(LumeralMirror, PropertiesAndFormat) {
    CVN_FIMirror m;
    BITMAPINFO bi = make_info(5, 16, 16);
    ASSERT_EQ(m.Initialize(&bi), 0);
    MirrorProps one{1};
    EXPECT_EQ(m.SetFilterProps(&one, 1), 1) << "a 1-byte record";
    EXPECT_EQ(m.SetFilterProps(nullptr, 2), 1);
    BITMAPINFO out;
    m.GetBitmapInfo(&out);
    // The filter reports its axis in biClrUsed of the output format, which lets the test see that
    // neither refused record changed it. The source format further down keeps 0 there even when
    // the axis is 1.
    EXPECT_EQ(out.bmiHeader.biClrUsed, 0u) << "the axis stayed 0";
    EXPECT_EQ(m.SetFilterProps(&one, 4), 0) << "longer records are fine";
    m.GetBitmapInfo(&out);
    EXPECT_EQ(out.bmiHeader.biClrUsed, 1u);
    m.GetSrcBitmapInfo(&out);
    EXPECT_EQ(out.bmiHeader.biClrUsed, 0u);

    BITMAPINFO rgb32 = make_info(2, 16, 16);
    // A refused format also drops the worker set up by the earlier Initialize. Transform then
    // returns 0 and leaves the buffer alone, instead of running on with the old 16 x 16 layout.
    EXPECT_EQ(m.Initialize(&rgb32), 1);
    std::vector<std::uint8_t> buf(16 * 16 * 4, 9);
    m.SetDestination(buf.data());
    m.SetPitch(64);
    EXPECT_EQ(m.Transform(), 0) << "no worker: nothing to do";
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 9; }));

    ASSERT_EQ(m.Initialize(&bi), 0);
    m.SetDestination(nullptr);
    EXPECT_EQ(m.Transform(), 1) << "a worker without a picture fails";
    m.SetDestination(buf.data());
    // The picture's luma lines are 16 bytes wide, so a pitch of 8 would make them overlap. The
    // negative pitch below is refused as well, although its magnitude would be wide enough.
    m.SetPitch(8);
    EXPECT_EQ(m.Transform(), 1) << "a pitch shorter than a line fails";
    m.SetPitch(-16);
    EXPECT_EQ(m.Transform(), 1);
}

// ---------------------------------------------------------------------------
// Levels

LevelsProps levels(int black, int white, double gamma) {
    // The points are narrowed to 16 bits, so callers must keep black and white within -32768 to
    // 32767. The trailing member is zeroed.
    return LevelsProps{static_cast<std::int16_t>(black), static_cast<std::int16_t>(white), gamma, {}};
}

// A YV12 picture whose luma holds every value 0..255 in order.
Picture ramp_yv12() {
    Picture p(5, 16, 16, 24);
    lumeral_test::fill_noise(p, 5);
    for (int i = 0; i < 256; ++i) p.bytes[(i / 16) * 24 + i % 16] = static_cast<std::uint8_t>(i);
    return p;
}

// Reads the luma back in the order of ramp_yv12, so that entry i is what the filter made of value
// i, in effect the filter's table. The 16 x 16 size and the pitch of 24 are fixed here, so it fits
// only pictures of that shape.
std::vector<int> luma_of(const Picture& p) {
    std::vector<int> out;
    for (int i = 0; i < 256; ++i) out.push_back(p.bytes[(i / 16) * 24 + i % 16]);
    return out;
}

std::vector<std::uint8_t> chroma_of(const Picture& p) {
    // The V plane comes first, so everything from its offset to the end is both chroma planes with
    // their padding, and the comparison covers the gaps too.
    return std::vector<std::uint8_t>(p.bytes.begin() + static_cast<long>(p.layout.v_offset), p.bytes.end());
}

TEST(LumeralLevels, TablesOfTheGivenPoints) {
    CVN_FILevels f;
    Picture p = ramp_yv12();
    const auto chroma = chroma_of(p);
    auto props = levels(0, 255, 1.0);
    ASSERT_EQ(f.SetFilterProps(&props, sizeof props), 0);
    ASSERT_EQ(apply(f, p), 0);
    std::vector<int> identity(256);
    for (int i = 0; i < 256; ++i) identity[i] = i;
    EXPECT_EQ(luma_of(p), identity);

    p = ramp_yv12();
    props = levels(16, 235, 1.0);
    ASSERT_EQ(f.SetFilterProps(&props, sizeof props), 0);
    ASSERT_EQ(apply(f, p), 0);
    auto t = luma_of(p);
    for (int i = 0; i <= 16; ++i) EXPECT_EQ(t[i], 0) << i;
    // Results are cut off, not rounded: (17 - 16) / 219 * 255 is 1.16 and gives 1, and (234 - 16)
    // / 219 * 255 is 253.8 and gives 253.
    EXPECT_EQ(t[17], 1);
    EXPECT_EQ(t[234], 253);
    for (int i = 235; i < 256; ++i) EXPECT_EQ(t[i], 255) << i;
    EXPECT_EQ(chroma_of(p), chroma) << "chroma planes byte for byte";

    EXPECT_EQ(f.SetFilterProps(&props, 15), 1);
}

TEST(LumeralLevels, WithoutPropertiesEverythingTurnsBlack) {
    for (std::uint32_t code : kCodes) {
        Picture p(code, 12, 6, cvn::frame::tight_pitch(code, 12) + 4);
        lumeral_test::fill_noise(p, 9);
        Picture before = p;
        CVN_FILevels f;
        ASSERT_EQ(apply(f, p), 0);
        const auto& l = p.layout;
        for (std::size_t i = 0; i < p.bytes.size(); ++i) {
            const std::size_t r = i / l.pitch, x = i % l.pitch;
            // Brightness means the visible bytes of the first height lines, and in YUY2 only the
            // even ones. Padding and YV12 chroma come out false and must keep their old values,
            // even though a filter without properties maps all brightness to 0.
            bool brightness = false;
            if (i < static_cast<std::size_t>(l.height) * l.pitch && x < l.row_bytes)
                brightness = code == 4 ? x % 2 == 0 : true;
            (void)r;
            ASSERT_EQ(p.bytes[i], brightness ? 0 : before.bytes[i]) << code << " at " << i;
        }
    }
}

TEST(LumeralLevels, DegenerateGammaAndPointsStayLevels) {
    struct Case {
        int black, white;
        double gamma;
        int at_black, at_mid;  // results for the black value and for 128 (-1: not checked)
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The expected results agree with ((v - black) / (white - black)) ^ (1 / gamma) * 255, cut off
    // and held to 0..255. For -50 and 300, value 0 gives 50 / 350 * 255 = 36.4, so 36. With black
    // 200 above white 100, value 128 gives 255, so the white point wins. In the last case 128
    // would give exactly 128, where a tiny rounding error could turn it into 127, so it is not
    // checked.
    for (Case c : {Case{0, 256, 0.0, 0, 0}, Case{0, 256, -1.0, 255, 255}, Case{0, 256, nan, 0, 0},
                   Case{0, 256, 1e-300, 0, 0}, Case{0, 256, inf, 255, 255}, Case{-50, 300, 1.0, 36, 129},
                   Case{200, 100, 1.0, 255, 255}, Case{-32768, 32767, 1.0, 127, -1}}) {
        CVN_FILevels f;
        Picture p = ramp_yv12();
        auto props = levels(c.black, c.white, c.gamma);
        ASSERT_EQ(f.SetFilterProps(&props, sizeof props), 0);
        ASSERT_EQ(apply(f, p), 0);
        auto t = luma_of(p);
        // The black point may lie outside the values a byte can hold, so the nearest byte value is
        // looked up instead: entry 0 for -50.
        EXPECT_EQ(t[std::clamp(c.black, 0, 255)], c.at_black) << c.black << " " << c.white << " " << c.gamma;
        if (c.at_mid >= 0) {
            EXPECT_EQ(t[128], c.at_mid) << c.black << " " << c.white << " " << c.gamma;
        }
    }
}

TEST(LumeralLevels, PackedFormatsMapTheirBrightnessBytes) {
    auto props = levels(0, 128, 1.0);  // doubles every value below 128
    for (std::uint32_t code : {0u, 4u}) {
        Picture p(code, 10, 4);
        lumeral_test::fill_noise(p, 3);
        Picture before = p;
        CVN_FILevels f;
        f.SetFilterProps(&props, sizeof props);
        ASSERT_EQ(apply(f, p), 0);
        for (std::size_t i = 0; i < p.bytes.size(); ++i) {
            const int v = before.bytes[i];
            // Value 100 becomes 100 / 128 * 255 = 199.2, cut off to 199. The test takes each byte
            // of the buffer as visible, so it relies on the default pitch leaving no gap between
            // lines.
            const int mapped = v >= 128 ? 255 : static_cast<int>(v / 128.0 * 255.0);
            const bool luma = code == 0 || i % 2 == 0;
            ASSERT_EQ(p.bytes[i], luma ? mapped : v) << code << " " << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Equalizer

// The mapping for one histogram as the algorithm states it.
std::vector<int> reference_map(const std::vector<std::uint32_t>& hist, double s, double a) {
    std::vector<int> m(256);
    double c = 0;
    for (int v = 0; v < 256; ++v) {
        c += hist[v];
        // c counts the pixels with values up to v, so c * s climbs to about 255 at the brightest
        // value present. Up to strength 0.5 this equalized value is blended with v itself: 0 gives
        // the identity, 0.25 an even mix, and 0.5 the equalized value alone.
        m[v] = a <= 0.5 ? static_cast<int>(c * s * 2 * a + (1 - 2 * a) * v) : static_cast<int>(c * s);
    }
    if (a > 0.5) {
        const double k = 2 * (a - 0.5);
        // Above 0.5 the map is applied a second time and blended in by k. This happens in place
        // and in rising order: where m[v] is below v, the inner lookup finds an entry that was
        // already rewritten. Working from a copy of the table would give other numbers than the
        // filter is held to.
        for (int v = 0; v < 256; ++v) m[v] = static_cast<int>(k * m[m[v]] + (1 - k) * m[v]);
    }
    return m;
}

TEST(LumeralEqualizer, StrengthsOnLuma) {
    const int w = 40, h = 30;
    Picture src(5, w, h);
    lumeral_test::fill_smooth(src);
    std::vector<std::uint32_t> hist(256);
    for (int i = 0; i < w * h; ++i) ++hist[src.bytes[i]];
    // The division is done in float and only then widened. The products are cut off to whole
    // numbers, so a scale computed in double could tip some entries by one and break the exact
    // comparison.
    const double s = 255.0f / static_cast<float>(w * h);
    const auto chroma = chroma_of(src);

    struct Case {
        bool has_record;
        double strength, effective;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Strengths outside 0..1 are clamped, so 7 acts as 1 and -2 as 0, while a NaN falls back to
    // 0.5. The last case passes a size of 7 bytes: the call still returns 0, but the record is
    // ignored and the default of 0.5 applies.
    for (Case c : {Case{true, 0.0, 0.0}, Case{true, 0.5, 0.5}, Case{true, 0.3, 0.3}, Case{true, 0.8, 0.8},
                   Case{true, 1.0, 1.0}, Case{true, 7.0, 1.0}, Case{true, -2.0, 0.0}, Case{true, nan, 0.5},
                   Case{false, 0.0, 0.5}}) {
        Picture p = src;
        CVN_FIEqualizer f;
        EqualizerProps props{c.strength};
        ASSERT_EQ(f.SetFilterProps(&props, c.has_record ? 8 : 7), 0);
        ASSERT_EQ(apply(f, p), 0);
        const auto m = reference_map(hist, s, c.effective);
        for (int i = 0; i < w * h; ++i) ASSERT_EQ(p.bytes[i], m[src.bytes[i]]) << c.strength << " at " << i;
        if (c.effective == 0.0) {
            EXPECT_EQ(p.bytes, src.bytes);
        }
        EXPECT_EQ(chroma_of(p), chroma);
    }
}

TEST(LumeralEqualizer, Yuy2LeavesChroma) {
    Picture p(4, 20, 10);
    lumeral_test::fill_noise(p, 4);
    Picture before = p;
    std::vector<std::uint32_t> hist(256);
    for (std::size_t i = 0; i < p.bytes.size(); i += 2) ++hist[p.bytes[i]];
    CVN_FIEqualizer f;
    ASSERT_EQ(apply(f, p), 0);
    // The picture has 20 x 10 = 200 lumas, one at each even byte. No record was set, so the filter
    // runs at its default strength of 0.5.
    const auto m = reference_map(hist, 255.0f / 200.0f, 0.5);
    for (std::size_t i = 0; i < p.bytes.size(); ++i)
        ASSERT_EQ(p.bytes[i], i % 2 ? before.bytes[i] : m[before.bytes[i]]) << i;
}

// 24-bit: three tables; the first byte of each pixel takes their mean.
TEST(LumeralEqualizer, TwentyFourBitMeansIntoTheFirstTable) {
    const int w = 16, h = 8;
    for (double a : {0.25, 0.75}) {
        Picture p(1, w, h);
        lumeral_test::fill_noise(p, 11);
        Picture before = p;
        std::vector<std::uint32_t> hist[3];
        for (auto& x : hist) x.assign(256, 0);
        for (std::size_t i = 0; i < p.bytes.size(); ++i) ++hist[i % 3][p.bytes[i]];
        const double s = 255.0f / static_cast<float>(w * h);
        std::vector<int> m[3];
        double sum[3] = {};
        for (auto& x : m) x.assign(256, 0);
        for (int v = 0; v < 256; ++v)
            for (int c = 0; c < 3; ++c) {
                sum[c] += hist[c][v];
                // Each byte position within the pixel has its own histogram and its own table. The
                // second pass for strengths above 0.5 follows in a separate loop, because it looks
                // up entries at any index and needs the tables filled first.
                m[c][v] = a <= 0.5 ? static_cast<int>(sum[c] * s * 2 * a + (1 - 2 * a) * v)
                                   : static_cast<int>(sum[c] * s);
            }
        const double k = 2 * (a - 0.5);
        for (int v = 0; v < 256; ++v) {
            if (a > 0.5)
                for (int c = 0; c < 3; ++c) m[c][v] = static_cast<int>(k * m[c][m[c][v]] + (1 - k) * m[c][v]);
            // The mean is stored into the first table inside the same rising loop, so at strength
            // 0.75 later lookups in that table can meet entries that are already averaged. The
            // three weights add up to 0.99999 and the sum is cut off, so three equal entries of
            // 100 give 99, not 100.
            m[0][v] = static_cast<int>(m[1][v] * 0.33333 + m[0][v] * 0.33333 + m[2][v] * 0.33333);
        }
        CVN_FIEqualizer f;
        EqualizerProps props{a};
        f.SetFilterProps(&props, sizeof props);
        ASSERT_EQ(apply(f, p), 0);
        for (std::size_t i = 0; i < p.bytes.size(); ++i)
            ASSERT_EQ(p.bytes[i], m[i % 3][before.bytes[i]]) << a << " at " << i;
    }
}

// ---------------------------------------------------------------------------
// Deinterlace

// Runs the filter as a chain would: the decoder writes the stacked picture
// into the filter's buffer at the filter's pitch.
Picture deinterlace(CVN_FIDeinterlace& f, std::uint32_t code, int w, int h, const std::vector<std::uint8_t>& stacked,
                    std::size_t out_pitch, std::uint32_t seed = 1) {
    BITMAPINFO bi = make_info(code, w, h);
    // EXPECT is used in this helper because the ASSERT forms return without a value and do not
    // compile in a function that returns a Picture.
    EXPECT_EQ(f.Initialize(&bi), 0);
    EXPECT_EQ(f.GetPitch(), static_cast<int>(2 * cvn::frame::tight_pitch(code, w)));
    // The input takes on the filter's pitch, twice the tight one, so that its bytes can be copied
    // into the filter's buffer in one piece. Initialize has to come first, since it sets both the
    // pitch and the buffer.
    Picture in(code, w, h, static_cast<std::size_t>(f.GetPitch()));
    lumeral_test::fill_noise(in, seed);  // the gaps hold whatever was there
    in.set_visible(stacked);
    std::memcpy(f.GetPTR(), in.data(), in.bytes.size());
    Picture out(code, w, h, out_pitch);
    // The output starts as known noise from seed + 1. A caller can build the same noise again and
    // so check that the bytes between the lines were not written.
    lumeral_test::fill_noise(out, seed + 1);
    f.SetDestination(out.data());
    f.SetPitch(static_cast<int>(out_pitch));
    EXPECT_EQ(f.Transform(), 0);
    return out;
}

TEST(LumeralDeinterlace, StackedFieldsComeOutInLineOrder) {
    const int w = 720, h = 576;
    Picture scene(5, w, h);
    lumeral_test::fill_noise(scene, 21);
    const auto sv = scene.visible();
    // Upper half: scene lines 0, 2, 4...; lower half: 1, 3, 5... (per plane).
    std::vector<std::uint8_t> stacked(sv.size());
    std::size_t at = 0;
    for (const auto& pl : lumeral_test::planes(*cvn::frame::layout(5, w, h))) {
        for (std::size_t r = 0; r < pl.rows; ++r) {
            const std::size_t from = r < pl.rows / 2 ? 2 * r : 2 * (r - pl.rows / 2) + 1;
            std::memcpy(stacked.data() + at + r * pl.width_bytes, sv.data() + at + from * pl.width_bytes,
                        pl.width_bytes);
        }
        at += pl.rows * pl.width_bytes;
    }
    CVN_FIDeinterlace f;
    Picture out = deinterlace(f, 5, w, h, stacked, w);
    EXPECT_EQ(lumeral_test::reference_weave(5, w, h, stacked), sv);
    const auto got = out.visible();
    EXPECT_EQ(got, lumeral_test::reference_deinterlace(5, w, h, stacked));
    EXPECT_TRUE(std::equal(got.begin() + w * h, got.end(), sv.begin() + w * h)) << "chroma woven, not smoothed";
}

// Odd heights, widths that are no multiple of 8, wider destination pitches:
// every chroma byte and every padding byte is where it belongs.
TEST(LumeralDeinterlace, AnySizeAndPitch) {
  for (bool vector : {true, false}) {
    kernels::set_vector_forms(vector);
    for (std::uint32_t code : kCodes)
        for (auto [w, h] : {std::pair{1, 1}, {10, 1}, {10, 2}, {13, 5}, {12, 6}, {18, 7}, {30, 22}, {6, 4}})
            for (std::size_t extra : {0, 10}) {
                Picture stacked(code, w, h);
                lumeral_test::fill_noise(stacked, static_cast<std::uint32_t>(w + 100 * h));
                const auto sv = stacked.visible();
                const std::size_t pitch = cvn::frame::tight_pitch(code, w) + extra;
                CVN_FIDeinterlace f;
                Picture out = deinterlace(f, code, w, h, sv, pitch);
                Picture expected(code, w, h, pitch);
                // The helper was called with its default seed of 1 and filled its output with seed
                // 2, hence the same number here. Only the visible bytes are then replaced, so the
                // comparison also covers the padding.
                lumeral_test::fill_noise(expected, 2);  // out's fill before the filter ran
                expected.set_visible(lumeral_test::reference_deinterlace(code, w, h, sv));
                ASSERT_EQ(out.bytes, expected.bytes) << "code " << code << " " << w << "x" << h << " +" << extra;
            }
  }
  kernels::set_vector_forms(true);
}

TEST(LumeralDeinterlace, BufferFollowsTheFormat) {
    CVN_FIDeinterlace f;
    EXPECT_EQ(f.GetPTR(), nullptr);
    EXPECT_EQ(f.GetPitch(), 0);
    EXPECT_EQ(f.SetFilterProps(nullptr, 0), 0);
    // Before the first Initialize there is no buffer and no worker, and Transform counts that as
    // success with nothing to do.
    EXPECT_EQ(f.Transform(), 0);
    BITMAPINFO small = make_info(4, 16, 8), big = make_info(4, 640, 480), bad = make_info(6, 16, 8);
    ASSERT_EQ(f.Initialize(&small), 0);
    EXPECT_EQ(f.GetPitch(), 64);
    ASSERT_EQ(f.Initialize(&big), 0);
    EXPECT_EQ(f.GetPitch(), 2560);
    // The buffer must have grown with the second format: a line is 640 * 2 = 1280 bytes, doubled
    // to the pitch of 2560, for 480 lines. Writing all of it would overrun a buffer still sized
    // for 16 x 8.
    std::memset(f.GetPTR(), 1, 2560 * 480);  // the whole buffer is there
    EXPECT_EQ(f.Initialize(&bad), 1);
    f.SetDestination(nullptr);
    EXPECT_EQ(f.Transform(), 0) << "no worker after a refused format";
}

// ---------------------------------------------------------------------------
// Digital zoom

DigitalZoomProps zoom(int x, int y, int w, int h, int interp) { return DigitalZoomProps{x, y, w, h, interp}; }

TEST(LumeralDigitalZoom, PicturePassesWhenTheRectangleDoesNotFit) {
    const int W = 64, H = 32;
    for (std::uint32_t code : kCodes)
        for (DigitalZoomProps z :
             {zoom(0, 0, 32, 16, 0), zoom(40, 0, 32, 16, 2), zoom(0, 20, 32, 16, 2), zoom(-4, 0, 32, 16, 1),
              zoom(0, 0, 0, 16, 1), zoom(0, 0, 32, 1, 1), zoom(0, 0, -32, -16, 2), zoom(INT_MAX - 2, 0, 8, 8, 2),
              zoom(0, INT_MAX - 1, 8, 8, 2)}) {
            Picture p(code, W, H, cvn::frame::tight_pitch(code, W) + 8);
            lumeral_test::fill_noise(p, 6);
            Picture before = p;
            CVN_FIDigitalZoom f;
            ASSERT_EQ(f.SetFilterProps(&z, sizeof z), 0);
            ASSERT_EQ(apply(f, p), 0);
            EXPECT_EQ(p.bytes, before.bytes) << code << " " << z.x << "," << z.y << " " << z.width << "x" << z.height;
        }
}

TEST(LumeralDigitalZoom, RectangleIsRoundedAndOtherSizesIgnored) {
    const int W = 200, H = 100;
    for (std::uint32_t code : kCodes) {
        Picture a(code, W, H), b(code, W, H), c(code, W, H);
        lumeral_test::fill_smooth(a);
        b.bytes = c.bytes = a.bytes;
        CVN_FIDigitalZoom fa, fb, fc;
        auto odd = zoom(8, 4, 103, 51, 1), even = zoom(8, 4, 100, 50, 1);
        ASSERT_EQ(fa.SetFilterProps(&odd, sizeof odd), 0);
        ASSERT_EQ(fb.SetFilterProps(&even, sizeof even), 0);
        // A digital zoom record counts only at its exact size of five 32-bit fields, 20 bytes.
        // Records of 16 and 24 bytes return 0 but set nothing, so fc has no rectangle and passes
        // its picture on unchanged.
        ASSERT_EQ(fc.SetFilterProps(&even, 16), 0);
        ASSERT_EQ(fc.SetFilterProps(&even, 24), 0);
        ASSERT_EQ(apply(fa, a), 0);
        ASSERT_EQ(apply(fb, b), 0);
        ASSERT_EQ(apply(fc, c), 0);
        EXPECT_EQ(a.bytes, b.bytes) << "103 x 51 is kept as 100 x 50";
        // This guards the comparison before it: two filters that both did nothing would agree as
        // well, so the zoomed picture must also differ from the untouched one.
        EXPECT_NE(b.bytes, c.bytes);
        Picture untouched(code, W, H);
        lumeral_test::fill_smooth(untouched);
        EXPECT_EQ(c.bytes, untouched.bytes) << "records of 16 and 24 bytes are ignored";
    }
}

TEST(LumeralDigitalZoom, UnknownInterpolationKeepsTheLastResampler) {
    const int W = 64, H = 32;
    Picture lin(5, W, H), keep(5, W, H), first(5, W, H), near(5, W, H);
    lumeral_test::fill_smooth(lin);
    keep.bytes = first.bytes = near.bytes = lin.bytes;
    auto linear = zoom(8, 8, 32, 16, 2), nearest = zoom(8, 8, 32, 16, 1), odd = zoom(8, 8, 32, 16, 9);
    CVN_FIDigitalZoom a, b, c, d;
    a.SetFilterProps(&linear, sizeof linear);
    b.SetFilterProps(&linear, sizeof linear);
    // The second record repeats the rectangle and changes only the interpolation to the unknown 9.
    // Filter b must therefore keep the linear resampler it already had, while c, which never got a
    // valid code, falls back to nearest neighbour.
    b.SetFilterProps(&odd, sizeof odd);
    c.SetFilterProps(&odd, sizeof odd);
    d.SetFilterProps(&nearest, sizeof nearest);
    apply(a, lin);
    apply(b, keep);
    apply(c, first);
    apply(d, near);
    EXPECT_EQ(keep.bytes, lin.bytes);
    EXPECT_EQ(first.bytes, near.bytes) << "before any valid code: nearest neighbour";
}

// ---------------------------------------------------------------------------
// Mask zone

MaskZoneProps mask(LONG l, LONG t, LONG r, LONG b) { return MaskZoneProps{{l, t, r, b}}; }

TEST(LumeralMaskZone, QuarterOfA24BitPicture) {
    Picture p(0, 640, 480);
    lumeral_test::fill_noise(p, 8);
    for (auto& b : p.bytes) b |= 1;  // no zero bytes before
    Picture before = p;
    CVN_FIMaskZone f;
    auto m = mask(250, 250, 750, 750);
    ASSERT_EQ(f.SetFilterProps(&m, sizeof m), 0);
    ASSERT_EQ(apply(f, p), 0);
    for (std::size_t i = 0; i < p.bytes.size(); ++i) {
        const std::size_t line = i / 1920, byte = i % 1920;
        // Columns 160 to 479 at three bytes a pixel are bytes 480 to 1439 of a 1920-byte line.
        const bool inside = line >= 120 && line <= 359 && byte >= 480 && byte <= 1439;
        ASSERT_EQ(p.bytes[i], inside ? 0 : before.bytes[i]) << line << "," << byte;
    }
}

TEST(LumeralMaskZone, PlanarAndPackedRectangles) {
    // 100 x 60 with (100, 200, 550, 900): luma x 10..54, y 12..53; YV12
    // chroma x 5..26 (50 * 450 / 1000 = 22 wide), y 6..26 (30 * 700 / 1000 =
    // 21 high); YUY2 chroma pairs 5..26, lines 12..53.
    struct Expect {
        std::uint32_t code;
        cvn::frame::Layout l;
    };
    for (std::uint32_t code : {4u, 5u}) {
        Picture p(code, 100, 60, cvn::frame::tight_pitch(code, 100) + 6);
        lumeral_test::fill_noise(p, 12);
        // Values are limited to 1..100, so neither 0 nor 128 occurs beforehand, and a masked byte
        // cannot be confused with one that was left alone.
        for (auto& b : p.bytes) b = static_cast<std::uint8_t>(b % 100 + 1);
        Picture before = p;
        CVN_FIMaskZone f;
        auto m = mask(100, 200, 550, 900);
        f.SetFilterProps(&m, sizeof m);
        ASSERT_EQ(apply(f, p), 0);
        const auto& l = p.layout;
        for (std::size_t i = 0; i < p.bytes.size(); ++i) {
            int want = before.bytes[i];
            if (code == 5) {
                if (i < l.v_offset) {
                    const std::size_t y = i / l.pitch, x = i % l.pitch;
                    if (x >= 10 && x < 55 && y >= 12 && y < 54) want = 0;
                } else {
                    // V and U have the same shape, so an offset in either is folded back into a
                    // single plane and one rectangle test serves both. The test on i below keeps
                    // out bytes that lie past the end of the U lines.
                    const std::size_t off = (i - l.v_offset) % ((l.u_offset - l.v_offset));
                    const std::size_t y = off / l.chroma_pitch, x = off % l.chroma_pitch;
                    if (i < l.u_offset + l.chroma_height * l.chroma_pitch && x >= 5 && x < 27 && y >= 6 && y < 27)
                        want = 128;
                }
            } else {
                const std::size_t y = i / l.pitch, x = i % l.pitch;
                if (x < 200 && y >= 12 && y < 54) {
                    // Even bytes are lumas, two bytes to a pixel; odd bytes are chroma, four bytes
                    // to a pair. Byte 20 is the luma of pixel 10 and turns 0, byte 21 is chroma of
                    // pair 5 and turns 128, while byte 19 belongs to pair 4 and stays.
                    if (x % 2 == 0 && x / 2 >= 10 && x / 2 < 55) want = 0;
                    if (x % 2 == 1 && x / 4 >= 5 && x / 4 < 27) want = 128;
                }
            }
            ASSERT_EQ(p.bytes[i], want) << "code " << code << " byte " << i;
        }
    }
}

TEST(LumeralMaskZone, RecordTakesEffectAtInitializeAndIsClipped) {
    Picture p(5, 32, 16);
    lumeral_test::fill_noise(p, 13);
    Picture before = p;
    CVN_FIMaskZone f;
    BITMAPINFO bi = p.info();
    ASSERT_EQ(f.Initialize(&bi), 0);
    auto all = mask(INT_MIN, -500, INT_MAX, 2000);
    ASSERT_EQ(f.SetFilterProps(&all, sizeof all), 0);
    f.SetDestination(p.data());
    f.SetPitch(32);
    ASSERT_EQ(f.Transform(), 0);
    EXPECT_EQ(p.bytes, before.bytes) << "no rectangle until the next Initialize";
    // Records that are not exactly 16 bytes long are ignored though the call returns 0, so the
    // full record set before is still the one the next Initialize picks up.
    ASSERT_EQ(f.SetFilterProps(&all, 15), 0);
    ASSERT_EQ(f.SetFilterProps(&all, 17), 0);
    ASSERT_EQ(f.Initialize(&bi), 0);
    // The destination and pitch set before the second Initialize still hold. The huge edges are
    // clipped to the picture, so the 32 * 16 = 512 lumas become 0 and the chroma becomes 128.
    ASSERT_EQ(f.Transform(), 0);
    for (std::size_t i = 0; i < p.bytes.size(); ++i) ASSERT_EQ(p.bytes[i], i < 512 ? 0 : 128) << i;

    // Right and bottom lie before left and top, which makes an empty rectangle: nothing is masked.
    auto inverted = mask(700, 700, 200, 200);
    Picture q = before;
    CVN_FIMaskZone g;
    g.SetFilterProps(&inverted, sizeof inverted);
    ASSERT_EQ(apply(g, q), 0);
    EXPECT_EQ(q.bytes, before.bytes);
}

// ---------------------------------------------------------------------------
// Video delay

std::int64_t g_now = 0;
// The filter takes its clock as a plain function, which cannot carry state of its own, so the time
// lives in a global that the tests move by hand. One tick is 100 ns, which makes 10000 of them a
// millisecond.
std::int64_t fake_clock() { return g_now; }
constexpr std::int64_t kMs = 10000;

struct DelayRig {
    explicit DelayRig(int delay_ms, std::size_t cap = CVN_FIVideoDelay::kDefaultQueueBytes)
        : filter(cap, fake_clock), pic(0, 4, 2, 16) {
        g_now = 1000 * kMs;
        VideoDelayProps props{delay_ms};
        EXPECT_EQ(filter.SetFilterProps(&props, sizeof props), 0);
        BITMAPINFO bi = pic.info();
        EXPECT_EQ(filter.Initialize(&bi), 0);
    }
    // Feeds picture number n at the current time; returns the number shown.
    int feed(int n) {
        // The filter replaces the picture in place, so the first byte afterwards tells which one
        // is shown. Numbers are stored in a byte and wrap at 256, so callers must keep the numbers
        // they expect to see below that.
        std::fill(pic.bytes.begin(), pic.bytes.end(), static_cast<std::uint8_t>(n));
        filter.SetDestination(pic.data());
        filter.SetPitch(static_cast<int>(pic.layout.pitch));
        EXPECT_EQ(filter.Transform(), 0);
        return pic.bytes[0];
    }
    CVN_FIVideoDelay filter;
    Picture pic;
};

TEST(LumeralVideoDelay, ZeroDelayShowsThePreviousPicture) {
    DelayRig rig(0);
    EXPECT_EQ(rig.feed(1), 1);
    g_now += 1 * kMs;
    // A queued picture is shown once it is older than the delay. With no delay that is the one
    // before, since the new picture has an age of zero; the very first has nothing before it and
    // shows itself.
    EXPECT_EQ(rig.feed(2), 1);
    g_now += 1 * kMs;
    EXPECT_EQ(rig.feed(3), 2);
    EXPECT_LE(rig.filter.queued(), 2u);
}

TEST(LumeralVideoDelay, TwoSecondsAtTwentyFivePicturesASecond) {
    DelayRig rig(2000);
    std::size_t most = 0;
    for (int n = 0; n < 200; ++n) {
        const int shown = rig.feed(n % 256);
        // The newest picture older than 2 s; until then the first.
        const int expected = n * 40 <= 2000 ? 0 : (n * 40 - 2001) / 40;
        ASSERT_EQ(shown, expected) << "picture " << n;
        most = std::max(most, rig.filter.queued());
        g_now += 40 * kMs;
    }
    EXPECT_GE(most, 50u);
    EXPECT_LE(most, 52u);
}

TEST(LumeralVideoDelay, DelaysBeyondThirtyTwoBitTicks) {
    // 300000 ms are 3,000,000,000 ticks, more than a signed 32-bit number can hold. A delay
    // computed in 32 bits would wrap and show pictures far too early.
    DelayRig rig(300000);
    for (int s = 0; s <= 310; ++s) {
        const int shown = rig.feed(s % 256);
        ASSERT_EQ(shown, s <= 300 ? 0 : s - 301) << s;
        g_now += 1000 * kMs;
    }
}

TEST(LumeralVideoDelay, RecordsFormatsAndNegativeDelays) {
    DelayRig rig(100);
    VideoDelayProps three{5000};
    EXPECT_EQ(rig.filter.SetFilterProps(&three, 3), 1);
    EXPECT_EQ(rig.filter.SetFilterProps(nullptr, 4), 1);
    for (int n = 0; n < 10; ++n, g_now += 20 * kMs) rig.feed(n);
    // Picture 10 comes at 200 ms, so the newest one older than 100 ms is picture 4, at 80 ms. Had
    // the refused 3-byte record set 5000 ms, picture 0 would still be showing.
    EXPECT_EQ(rig.feed(10), 4) << "still 100 ms";
    BITMAPINFO bi = rig.pic.info();
    EXPECT_EQ(rig.filter.Initialize(&bi), 0);
    EXPECT_EQ(rig.filter.queued(), 0u);
    g_now += 20 * kMs;
    EXPECT_EQ(rig.feed(11), 11) << "Initialize discarded the queue";

    VideoDelayProps negative{-500};
    // Unlike the mask zone's record, a new delay works without another Initialize: the queue
    // shrinks in the very next calls.
    EXPECT_EQ(rig.filter.SetFilterProps(&negative, sizeof negative), 0);
    for (int n = 12; n < 200; ++n, g_now += 20 * kMs) rig.feed(n);
    EXPECT_LE(rig.filter.queued(), 2u) << "a negative delay is no delay";
}

// A picture of another size or pitch empties the queue first: an older,
// larger copy must never be written into a smaller buffer.
TEST(LumeralVideoDelay, SizeOrPitchChangeFlushes) {
    DelayRig rig(1000);
    for (int n = 0; n < 5; ++n, g_now += 40 * kMs) rig.feed(n);
    EXPECT_EQ(rig.filter.queued(), 5u);
    std::vector<std::uint8_t> narrow(2 * 12, 77);  // the tight pitch, smaller than the queued copies
    rig.filter.SetDestination(narrow.data());
    rig.filter.SetPitch(12);
    // The queued copies are 2 * 16 bytes, while this buffer holds only 2 * 12. The queue must be
    // emptied before anything is shown; the new picture is then the only one in it and shows
    // itself, so its bytes stay 77.
    ASSERT_EQ(rig.filter.Transform(), 0);
    EXPECT_EQ(rig.filter.queued(), 1u);
    EXPECT_TRUE(std::all_of(narrow.begin(), narrow.end(), [](std::uint8_t b) { return b == 77; }));
    std::vector<std::uint8_t> wide(2 * 16, 55);
    rig.filter.SetDestination(wide.data());
    rig.filter.SetPitch(16);
    ASSERT_EQ(rig.filter.Transform(), 0);
    EXPECT_EQ(rig.filter.queued(), 1u);
    EXPECT_TRUE(std::all_of(wide.begin(), wide.end(), [](std::uint8_t b) { return b == 55; }));
    rig.filter.SetDestination(nullptr);
    EXPECT_EQ(rig.filter.Transform(), 1);
}

TEST(LumeralVideoDelay, QueueStaysWithinItsByteCap) {
    const std::size_t picture = 2 * 16;
    DelayRig rig(60000, 10 * picture);
    for (int n = 0; n < 100; ++n, g_now += 40 * kMs) {
        const int shown = rig.feed(n);
        ASSERT_LE(rig.filter.queued_bytes(), 10 * picture);
        // The 100 pictures span under 4 seconds, so the delay of 60 seconds is never reached and
        // the oldest picture still held is shown. The cap leaves room for ten: at picture 9 that
        // is still picture 0, at picture 10 it is picture 1.
        ASSERT_EQ(shown, std::max(0, n - 9)) << "the oldest kept picture";
    }
    // A clock that steps back cannot grow the queue either.
    for (int n = 0; n < 100; ++n, g_now -= 500 * kMs) rig.feed(n);
    EXPECT_LE(rig.filter.queued(), 10u);
}

TEST(LumeralVideoDelay, DefaultClockIsMonotonic) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::int64_t mono = std::int64_t{ts.tv_sec} * cvn::kTicksPerSecond + ts.tv_nsec / 100;
    // Both readings should come from the same clock a moment apart, so a second is ample room. A
    // filter that used the time of day would be off by far more and could jump whenever the
    // system's clock was set.
    EXPECT_LT(std::llabs(CVN_FIVideoDelay::monotonic_ticks() - mono), cvn::kTicksPerSecond);
}

}  // namespace
