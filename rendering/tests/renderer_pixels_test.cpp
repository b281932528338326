// Every renderer shows known pictures: colour bars in each pixel code it
// takes (for the GDI+-like one also 32-bit code 3 and 16-bit grey), odd and even sizes, in windows of the picture's size and larger and
// smaller ones, read back from the server with XGetImage.
//
// Tolerances (per channel, 0..255):
//   VRGDI          exact, also when stretched (nearest neighbour, the same
//                  pixel-centre rule as the check)
//   VRGDIPlus      exact 1:1; stretched within the colours of each pixel's
//                  footprint +-2 (bilinear / box filter)
//   VRDirectDraw   +-2 of the float BT.601 reference (16-bit fixed point),
//                  also stretched (nearest neighbour)
//   VRDirect3D     +-2 1:1; stretched within the footprint +-2 (GL nearest
//                  sampling may round a half-way centre the other way)
//   VRDirect2D     +-2 1:1 and within the footprint +-3 stretched (linear
//                  filtering), away from bar edges (2 pixels), where
//                  interpolated chroma mixes two bars by design
// The windows live on a server of the suite's own: pixels of a window that
// another test's window covers would not be there to read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <cvnkit/platform/x11window.h>

#include "render_test_support.h"
#include "xvfb.h"

using namespace cvn::trovik;
using namespace cvn::trovik::testing;
using cvn::platform::X11Window;
using cvn::platform::X11WindowOptions;

namespace {

constexpr unsigned long kBackground = 0x203040;

struct Case {
    int type;
    std::uint32_t code;
    int w, h;    // picture
    int ww, wh;  // window
    PixelCheck check;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    const char* name = "none";
    for (const RendererInfo& r : kRenderers)
        if (r.type == c.type) name = r.name;
    return std::string(name) + "_code" + std::to_string(c.code) + "_" + std::to_string(c.w) + "x" +
           std::to_string(c.h) + "_in_" + std::to_string(c.ww) + "x" + std::to_string(c.wh);
}

PixelCheck spec_for(int type, bool stretched) {
    switch (type) {
        case RT_GDI: return {Sampling::Nearest, 0, 0};
        case RT_GDIPLUS: return stretched ? PixelCheck{Sampling::Filtered, 2, 0} : PixelCheck{Sampling::Nearest, 0, 0};
        case RT_DIRECTDRAW: return {Sampling::Nearest, 2, 0};
        case RT_DIRECT3D: return stretched ? PixelCheck{Sampling::Filtered, 2, 0} : PixelCheck{Sampling::Nearest, 2, 0};
        case RT_DIRECT2D: return stretched ? PixelCheck{Sampling::Filtered, 3, 2} : PixelCheck{Sampling::Nearest, 2, 2};
        default: return {};
    }
}

std::vector<Case> all_cases() {
    struct Size {
        int w, h;
    };
    const Size pictures[] = {{64, 48}, {37, 29}};
    std::vector<Case> cases;
    for (const RendererInfo& r : kRenderers) {
        if (r.type == RT_NULL) continue;
        for (const KalvorColorEnum* f = r.accepted; *f != cvn::kalvor::KLR_COLOR_UNSUPPORTED; ++f)
            for (Size p : pictures) {
                const Size windows[] = {{p.w, p.h}, {p.w * 5 / 2, p.h * 5 / 2}, {p.w * 3 / 4, p.h * 2 / 3}};
                for (Size win : windows) {
                    const bool stretched = win.w != p.w || win.h != p.h;
                    cases.push_back({r.type, *f, p.w, p.h, win.w, win.h, spec_for(r.type, stretched)});
                }
            }
    }
    return cases;
}

class RendererPixels : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        server_ = own_server(1024, 768);
    }
    static void TearDownTestSuite() { server_.reset(); }

    std::unique_ptr<X11Window> window(int w, int h) {
        return make_window(server_->display(), 10, 10, w, h, kBackground);
    }

    static inline std::unique_ptr<OwnServer> server_;
};

TEST_P(RendererPixels, ShowsColourBars) {
    ASSERT_TRUE(server_->ok()) << server_->log();
    const Case& c = GetParam();
    auto win = window(c.ww, c.wh);
    ASSERT_NE(win, nullptr);
    std::unique_ptr<CVN_Trovik, void (*)(CVN_Trovik*)> r(CreateRender(c.type, win->id()), DeleteRender);
    ASSERT_NE(r, nullptr);
    BITMAPINFO bi = cvn::frame::make_info(c.code, c.w, c.h);
    ASSERT_EQ(r->Initialize(&bi, 1), 0);
    std::unique_ptr<Expected> want;
    ASSERT_TRUE(present_bars(*r, c.code, c.w, c.h, want));
    ASSERT_EQ(r->UpdateView(), 0);

    Image got = read_window(server_->display(), win->id());
    ASSERT_EQ(got.width, c.ww);
    std::string report;
    const int wrong = compare(got, 0, 0, c.ww, c.wh, *want, 0, 0, c.w, c.h, c.check, report);
    EXPECT_EQ(wrong, 0) << report;

    // A repaint without a new picture shows the same.
    ASSERT_EQ(r->UpdateView(), 0);
    Image again = read_window(server_->display(), win->id());
    EXPECT_EQ(compare(again, 0, 0, c.ww, c.wh, *want, 0, 0, c.w, c.h, c.check, report), 0) << report;

    // Screenshots of the documentation, when asked for.
    if (const char* dir = std::getenv("CVN_RENDER_SHOTS"))
        save_png(got, std::string(dir) + "/" + case_name({c, 0}) + ".png");
}

INSTANTIATE_TEST_SUITE_P(All, RendererPixels, ::testing::ValuesIn(all_cases()), case_name);

// The null renderer holds the picture and leaves the window alone.
TEST_F(RendererPixels, NullRendererDrawsNothing) {
    ASSERT_TRUE(server_->ok()) << server_->log();
    auto win = window(40, 30);
    ASSERT_NE(win, nullptr);
    std::unique_ptr<CVN_Trovik, void (*)(CVN_Trovik*)> r(CreateRender(RT_NULL, win->id()), DeleteRender);
    for (const KalvorColorEnum* f = kFormatsNULL; *f != cvn::kalvor::KLR_COLOR_UNSUPPORTED; ++f) {
        BITMAPINFO bi = cvn::frame::make_info(*f, 40, 30);
        ASSERT_EQ(r->Initialize(&bi, 0), 0);
        std::unique_ptr<Expected> want;
        ASSERT_TRUE(present_bars(*r, *f, 40, 30, want));
        EXPECT_EQ(r->UpdateView(), 0);
    }
    Image got = read_window(server_->display(), win->id());
    ASSERT_EQ(got.width, 40);
    for (const Rgb& p : got.px) ASSERT_EQ((p.r << 16) | (p.g << 8) | p.b, static_cast<int>(kBackground));
}

}  // namespace
