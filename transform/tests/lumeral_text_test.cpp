// The text overlay filter: what its regions change in the picture, the fitted
// size, the colours in each format, and records that are cut short or point
// outside the frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <cvnkit/lumeral.h>

#include "picture.h"

using namespace cvn::lumeral;
using lumeral_test::apply;
using lumeral_test::Picture;

namespace {

// Makes one region, with position and size in thousandths of the frame. A background of -1 draws
// none, and 0 points asks the filter to fit the size. The struct starts zeroed and the copies stop
// one byte early, so both strings keep a terminator.
TextRegionProps region(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, const char* text,
                       std::int32_t color = 0xFFFFFF, std::int32_t background = -1, std::uint16_t points = 20) {
    TextRegionProps r{};
    r.x = x;
    r.y = y;
    r.width = w;
    r.height = h;
    std::strncpy(r.face, "DejaVu Sans", sizeof r.face - 1);
    r.points = points;
    r.text_color = color;
    r.background_color = background;
    std::strncpy(r.text, text, sizeof r.text - 1);
    return r;
}

// Lays out a record as a 4-byte count followed by the regions. INT32_MIN means "use the real
// number", which leaves other values, negative ones included, free for counts that disagree with
// the data.
std::vector<std::uint8_t> record(const std::vector<TextRegionProps>& regions, std::int32_t count = INT32_MIN) {
    std::vector<std::uint8_t> b(4 + regions.size() * sizeof(TextRegionProps));
    if (count == INT32_MIN) count = static_cast<std::int32_t>(regions.size());
    std::memcpy(b.data(), &count, 4);
    if (!regions.empty()) std::memcpy(b.data() + 4, regions.data(), regions.size() * sizeof(TextRegionProps));
    return b;
}

// Runs one overlay with the record on a uniform picture; returns it.
Picture overlay(std::uint32_t code, int w, int h, const std::vector<std::uint8_t>& rec, CVN_FITextOverlay* out = nullptr) {
    Picture p(code, w, h);
    std::vector<std::uint8_t> v = p.visible();
    // Every visible byte, chroma included, becomes 77, so the tests can take any other value as
    // drawn.
    std::fill(v.begin(), v.end(), 77);
    p.set_visible(v);
    CVN_FITextOverlay local;
    // Passing a filter in lets the caller look at its regions() after the run; otherwise a local
    // one does the work.
    CVN_FITextOverlay& f = out ? *out : local;
    f.SetFilterProps(const_cast<std::uint8_t*>(rec.data()), static_cast<int>(rec.size()));
    EXPECT_EQ(apply(f, p), 0);
    return p;
}

TEST(LumeralText, NoBackgroundChangesOnlyGlyphPixelsAndABlackBackgroundFillsTheLines) {
    const int W = 320, H = 240;
    const Picture glyphs = overlay(0, W, H, record({region(100, 100, 800, 300, "Hello\nWorld")}));
    const Picture boxed = overlay(0, W, H, record({region(100, 100, 800, 300, "Hello\nWorld", 0xFFFFFF, 0)}));
    const Picture hidden = overlay(0, W, H, record({region(100, 100, 800, 300, "Hello\nWorld", 0x010101)}));
    int glyph = 0, box = 0;
    // Steps of 3 land on pixel starts only while the pitch is a multiple of 3, as it is for 320
    // pixels in 960 bytes. Keep this in mind when changing W.
    for (std::size_t i = 0; i < glyphs.bytes.size(); i += 3) {
        const std::uint8_t* g = &glyphs.bytes[i];
        const std::uint8_t* b = &boxed.bytes[i];
        const bool changed = g[0] != 77 || g[1] != 77 || g[2] != 77;
        if (changed) {
            ++glyph;
            EXPECT_TRUE(g[0] == 255 && g[1] == 255 && g[2] == 255) << "only text-coloured glyph pixels, at " << i;
            EXPECT_TRUE(b[0] == 255 && b[1] == 255 && b[2] == 255) << "the same glyphs on the box, at " << i;
        }
        if (b[0] == 0 && b[1] == 0 && b[2] == 0) ++box;
        const std::size_t row = i / glyphs.layout.pitch, col = (i % glyphs.layout.pitch) / 3;
        if (changed || (b[0] != 77)) {
            // The region starts at 100 thousandths: column 320 * 100 / 1000 = 32 and row 240 * 100
            // / 1000 = 24. Its height of 300 thousandths is 72 rows.
            EXPECT_GE(col, 32u);
            EXPECT_GE(row, 24u);
            EXPECT_LT(row, 24u + 72u) << "inside the region";
        }
    }
    EXPECT_GT(glyph, 100);
    EXPECT_GT(box, glyph) << "the background fills the cells around the glyphs";
    EXPECT_EQ(hidden.bytes, overlay(0, W, H, record({})).bytes) << "the key colour as text colour is invisible";
}

TEST(LumeralText, SizeZeroTakesTheLargestSizeThatFits) {
    struct Case {
        const char* text;
        bool at_least;  // false: cannot fit even at 3 points
    };
    // 250 letters still fit the 256-byte text field but are far wider than 200 pixels at the
    // smallest size.
    const std::string long_text(250, 'W');
    const Case cases[] = {{"Fit me", true}, {"Two\nlines", true}, {long_text.c_str(), false}};
    for (const Case& c : cases) {
        CVN_FITextOverlay f;
        // 200 x 50 pixels of a 1000 x 500 frame.
        overlay(0, 1000, 500, record({region(0, 0, 200, 100, c.text, 0xFFFFFF, -1, 0)}), &f);
        ASSERT_EQ(f.regions().size(), 1u);
        const auto& r = f.regions()[0];
        ASSERT_EQ(r.w, 200);
        ASSERT_EQ(r.h, 50);
        const int n = r.drawn_points;
        // One pixel must stay spare each way, so in 200 x 50 the text may measure at most 199 x
        // 49. Fitting at n but not at n + 1 shows that the filter did not stop too early.
        auto fits = [&](int points) {
            const auto e = CVN_FITextOverlay::measure("DejaVu Sans", false, false, points, c.text);
            return e.width + 1 <= r.w && e.height + 1 <= r.h;
        };
        if (c.at_least) {
            EXPECT_GT(n, 3) << c.text;
            EXPECT_TRUE(fits(n)) << c.text << " at " << n;
            EXPECT_FALSE(fits(n + 1)) << c.text << " at " << n + 1;
        } else {
            // The search ends at 3 points and draws at that size even though the text does not
            // fit.
            EXPECT_EQ(n, 3) << c.text;
            EXPECT_FALSE(fits(3));
        }
    }
}

// BT.601 studio range.
int y601(int r, int g, int b) { return static_cast<int>(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255 + 0.5); }
// Adding 0.5 before the cast rounds to nearest, as the sums are positive for components from 0 to
// 255.
int cb601(int r, int g, int b) { return static_cast<int>(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255 + 0.5); }
int cr601(int r, int g, int b) { return static_cast<int>(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255 + 0.5); }

TEST(LumeralText, ColoursAreBt601InYuy2AndYv12) {
    // Red text (COLORREF 0x0000FF) on a blue box (0xFF0000).
    const int ty = y601(255, 0, 0), by = y601(0, 0, 255);
    // Blue gives Cb 240 and Cr 110; the lumas are 81 for red and 41 for blue. With the tolerance
    // of 2 these all stay clear of the 77 that marks untouched samples.
    const int bcb = cb601(0, 0, 255), bcr = cr601(0, 0, 255);
    const int W = 320, H = 240;
    for (std::uint32_t code : {4u, 5u}) {
        const Picture p = overlay(code, W, H, record({region(0, 0, 1000, 500, "Red on blue", 0x0000FF, 0xFF0000)}));
        const auto v = p.visible();  // Y V U for YV12
        std::map<int, int> lumas;
        std::map<std::pair<int, int>, int> chromas;  // (Cb, Cr)
        for (int j = 0; j < H; ++j)
            for (int i = 0; i < W; ++i) {
                // YUY2 interleaves luma with chroma, so luma sits at every second byte; YV12
                // starts with a whole luma plane.
                const int y = code == 4 ? v[(j * W + i) * 2] : v[j * W + i];
                if (y != 77) ++lumas[y];
            }
        if (code == 4) {
            for (int j = 0; j < H; ++j)
                for (int i = 0; i < W / 2; ++i) {
                    // Four bytes hold two pixels as Y, Cb, Y, Cr, so q[1] and q[3] are the chroma
                    // the pair shares.
                    const std::uint8_t* q = &v[(j * W + 2 * i) * 2];
                    if (q[1] != 77 || q[3] != 77) ++chromas[{q[1], q[3]}];
                }
        } else {
            // The V plane starts after 76800 luma bytes and the U plane after another 19200. The
            // map key is (Cb, Cr), hence U goes in first.
            const std::size_t vo = W * H, uo = vo + W * H / 4;
            for (int k = 0; k < W * H / 4; ++k)
                if (v[vo + k] != 77 || v[uo + k] != 77) ++chromas[{v[uo + k], v[vo + k]}];
        }
        // Each drawn luma must be close to pure text or pure box, so glyph edges blended between
        // the two would fail here.
        for (const auto& [y, count] : lumas)
            EXPECT_TRUE(std::abs(y - ty) <= 2 || std::abs(y - by) <= 2) << "code " << code << " luma " << y;
        ASSERT_FALSE(chromas.empty());
        // The box covers more samples than the letters, so the most frequent pair is its colour.
        // Chroma shared by text and box pixels may differ without failing the test.
        const auto common = std::max_element(chromas.begin(), chromas.end(),
                                             [](const auto& a, const auto& b) { return a.second < b.second; })->first;
        EXPECT_NEAR(common.first, bcb, 2) << "code " << code << ": Cb of the box";
        EXPECT_NEAR(common.second, bcr, 2) << "code " << code << ": Cr of the box (V plane first in YV12)";
        EXPECT_GT(lumas.size(), 0u);
    }
}

TEST(LumeralText, RecordsCutShortOrOutsideTheFrameAreReadSafely) {
    const int W = 320, H = 240;
    TextRegionProps unterminated = region(0, 0, 1000, 1000, "");
    // Filling both arrays to the last byte removes the terminators region() left. The filter is
    // expected to take all 256 text bytes but only 31 of the face name.
    std::memset(unterminated.text, 'A', sizeof unterminated.text);
    std::memset(unterminated.face, 'Z', sizeof unterminated.face);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> rec;
        std::size_t regions;
        int w, h;
    };
    std::vector<std::uint8_t> short_one = record({region(0, 0, 500, 500, "x")}, 3);  // count 3, one record
    // The expected sizes are in pixels after clipping: a region at 900 thousandths starts at
    // column 288 and row 216, which leaves 32 x 24 of the 320 x 240 frame. Regions with nothing
    // left are dropped from the list, not kept empty.
    const Case cases[] = {
        {"count 3 with one whole record", short_one, 1, 160, 120},
        {"one byte short of a record", std::vector<std::uint8_t>(short_one.begin(), short_one.end() - 1), 0, 0, 0},
        {"reaching past the right and bottom edges", record({region(900, 900, 500, 500, "edge")}), 1, 32, 24},
        {"starting outside the frame", record({region(1500, 0, 100, 100, "gone")}), 0, 0, 0},
        {"no width", record({region(0, 0, 0, 100, "thin")}), 0, 0, 0},
        {"no height", record({region(0, 0, 100, 0, "flat")}), 0, 0, 0},
        {"fields without terminators", record({unterminated}), 1, 320, 240},
        {"a negative count", record({region(0, 0, 500, 500, "x")}, -4), 0, 0, 0},
    };
    for (const Case& c : cases)
        for (std::uint32_t code : {0u, 4u, 5u}) {
            CVN_FITextOverlay f;
            overlay(code, W, H, c.rec, &f);
            ASSERT_EQ(f.regions().size(), c.regions) << c.what;
            if (!c.regions) continue;
            EXPECT_EQ(f.regions()[0].w, c.w) << c.what;
            EXPECT_EQ(f.regions()[0].h, c.h) << c.what;
            // This compares pointers, which works because c refers to the array element itself.
            // The index must follow if a case is inserted before the unterminated one.
            if (c.what == cases[6].what) {
                EXPECT_EQ(f.regions()[0].text.size(), 256u);
                EXPECT_EQ(f.regions()[0].face, std::string(31, 'Z'));
            }
        }
}

TEST(LumeralText, AHugePointSizeRendersOnlyWhatFallsInsideTheRegion) {
    // 20000 points: an em of about 26700 pixels. The first line's cell
    // covers the region and the first glyph starts far right of it; the
    // glyphs after it and the second line are never rendered.
    const auto rec = record({region(0, 0, 1000, 1000,
                                    "Hello there, a line of forty characters\nand a second one just as long as that\n"
                                    "a third one, for the glyphs of each line\nand the fourth to end the text with it",
                                    0xFFFFFF, 0x000000, 20000)});
    const auto t0 = std::chrono::steady_clock::now();
    CVN_FITextOverlay f;
    Picture p = overlay(0, 64, 48, rec, &f);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(f.regions().size(), 1u);
    // A size given explicitly is kept as it is; only size 0 is fitted to the region.
    EXPECT_EQ(f.regions()[0].drawn_points, 20000);
    const auto v = p.visible();
    // Black is 0 in all three bytes of this format, so one remaining 77 would show that the cell
    // does not cover the whole picture.
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; })) << "the black cell only";
    EXPECT_LT(seconds, 20.0) << "rendering every glyph at that size takes minutes";
}

TEST(LumeralText, PropertiesTakeEffectAtInitializeOrAtOnce) {
    const auto rec = record({region(0, 0, 1000, 1000, "Now", 0xFFFFFF, 0)});
    CVN_FITextOverlay f;
    f.SetFilterProps(const_cast<std::uint8_t*>(rec.data()), static_cast<int>(rec.size()));
    EXPECT_TRUE(f.regions().empty()) << "built by the next Initialize";
    // An empty call succeeds and leaves the stored record in place: the Initialize that follows
    // still builds the one region.
    EXPECT_EQ(f.SetFilterProps(nullptr, 0), 0);
    Picture p(0, 64, 48);
    ASSERT_EQ(apply(f, p), 0);
    ASSERT_EQ(f.regions().size(), 1u);
    const auto two = record({region(0, 0, 500, 500, "a"), region(500, 500, 500, 500, "b")});
    // The filter already knows the frame from the earlier Initialize, so it can turn thousandths
    // into pixels without another one.
    f.SetFilterProps(const_cast<std::uint8_t*>(two.data()), static_cast<int>(two.size()));
    EXPECT_EQ(f.regions().size(), 2u) << "rebuilt at once";
    BITMAPINFO bi = p.info();
    // Only the compression code differs from the header accepted above, so the 1 returned is the
    // refusal of that format.
    bi.bmiHeader.biCompression = 2;
    EXPECT_EQ(f.Initialize(&bi), 1);
}

}  // namespace
