// Renderer set-up: RenderMode and the settings value choose the renderer
// (each shows the bars), RM_DIRECT3D falls back to the 2D renderer after its
// first start, decoder information reaches the host, and a hidden window
// stops decoding until it is shown again.
#include <gtest/gtest.h>


#include <X11/Xlib.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <regex>

#include <cvnkit/platform/msgwindow.h>

#include "harness.h"
#include "render_choice.h"

using namespace cvn::sorbin;
using namespace cvn::sorbin::test;
using cvn::com::Variant;

namespace {

// The renderer type of the last "initialized" line of the log, -1 when none.
int last_renderer(LogCapture& log) {
    static const std::regex re("CRTL initialized: renderer ([0-9]+)");
    const std::string text = log.text();
    int found = -1;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) found = std::stoi((*it)[1]);
    return found;
}

LONG as_long(const Variant& v) {
    LONG out = -1;
    v.to_long(&out);
    return out;
}

class SorbinRender : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Environment::get();
        camera_ = new Camera({"--fps", "30", "--no-shared"});
    }
    static void TearDownTestSuite() {
        delete camera_;
        camera_ = nullptr;
        Environment::get().set_render_setting(std::nullopt, true);
    }
    static Camera* camera_;
};
Camera* SorbinRender::camera_ = nullptr;

TEST_F(SorbinRender, EachRenderModeGivesItsRenderer) {
    struct Case {
        RenderModesEnum mode;
        std::optional<std::uint32_t> setting;  // nullopt: no settings key
        int renderer;
        LONG overlay_after;
        LONG mode_after;
        bool draws;
    } cases[] = {
        {RM_DDRAW, std::nullopt, RC_DIRECTDRAW, 0, RM_DDRAW, true},
        {RM_DDRAW, 0, RC_DIRECTDRAW, 0, RM_DDRAW, true},
        {RM_DDRAW, 3, RC_DIRECTDRAW, 1, RM_DDRAW, true},
        {RM_DDRAW, 1, RC_GDIPLUS, 0, RM_GDI, true},
        {RM_DDRAW, 4, RC_GDI, 0, RM_GDI, true},
        {RM_DDRAW, 5, RC_DIRECT2D, 0, RM_GDI, true},
        {RM_DDRAW, 6, RC_DIRECT3D, 0, RM_GDI, true},
        {RM_GDI, std::nullopt, RC_GDIPLUS, 0, RM_GDI, true},
        {RM_GDI, 4, RC_GDI, 0, RM_GDI, true},
        {RM_DIRECTDRAW, std::nullopt, RC_DIRECTDRAW, 0, RM_DDRAW, true},
        {RM_DIRECT2D, std::nullopt, RC_DIRECT2D, 0, RM_GDI, true},
        {RM_DIRECT3D, std::nullopt, RC_DIRECT3D, 0, RM_GDI, true},
        {RM_NULL, std::nullopt, RC_NULL, 0, RM_GDI, false},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE("RenderMode " + std::to_string(c.mode) + ", setting " +
                     (c.setting ? std::to_string(*c.setting) : std::string("none")));
        if (c.setting) Environment::get().set_render_setting(c.setting);
        else Environment::get().set_render_setting(std::nullopt, true);
        log.clear();
        Host host;
        host.set("RenderMode", Variant(LONG(c.mode)));
        host.play(camera_->url("jpeg"));
        ASSERT_TRUE(host.wait_more("OnNewImage", 10, 10000));
        EXPECT_EQ(last_renderer(log), c.renderer);
        EXPECT_EQ(as_long(host.get("Overlay")), c.overlay_after);
        EXPECT_EQ(as_long(host.get("RenderMode")), c.mode_after);
        const Host::Pixels shown = host.capture();
        if (c.draws) {
            EXPECT_EQ(check_bars(shown), "");
        }
        // Every renderer holds the picture the snapshot reads.
        EXPECT_EQ(check_bars(host.current_image()), "");
        host.sorbin()->Stop();
    }
}

// After its first start RM_DIRECT3D reads RM_GDI, and the next start uses
// the 2D (cairo) renderer.
TEST_F(SorbinRender, Direct3DFallsBackAfterTheFirstStart) {
    Environment::get().set_render_setting(std::nullopt, true);
    LogCapture log;
    Host host;
    host.set("RenderMode", Variant(LONG(RM_DIRECT3D)));
    host.play(camera_->url("jpeg"));
    ASSERT_TRUE(host.wait_more("OnNewImage", 5, 10000));
    EXPECT_EQ(last_renderer(log), RC_DIRECT3D);
    EXPECT_EQ(as_long(host.get("RenderMode")), RM_GDI);
    log.clear();
    host.sorbin()->Play();
    ASSERT_TRUE(host.wait_more("OnNewImage", 5, 10000));
    EXPECT_EQ(last_renderer(log), RC_GDIPLUS);
    EXPECT_EQ(check_bars(host.capture()), "");
    host.sorbin()->Stop();
}

TEST_F(SorbinRender, DecoderInformationReachesTheHost) {
    Environment::get().set_render_setting(std::nullopt, true);
    Host host;
    host.play(camera_->url("h264v"));
    ASSERT_TRUE(host.wait_more("OnInfo", 1, 10000));
    for (const auto& e : host.container().events()) {
        if (e.name != "OnInfo") continue;
        ASSERT_EQ(e.args.size(), 2u);
        EXPECT_EQ(as_long(e.args[0]), 0);
        ASSERT_EQ(e.args[1].vt, VT_BSTR);
        EXPECT_NE(cvn::com::utf8_from_bstr(e.args[1].bstrVal).find("320x240"), std::string::npos);
    }
    host.sorbin()->Stop();
}

// Hidden, the control keeps telling the host about frames but decodes
// none; shown again, pictures come back from the next key frame on, in the
// same session (no new Play, no new request to the camera).
TEST(SorbinHidden, HiddenWindowStopsDecoding) {
    Environment::get().set_render_setting(std::nullopt, true);
    Camera moving({"--fps", "30", "--no-shared", "--pattern", "ball"});
    Host host;
    host.play(moving.url("h264v"));
    ASSERT_TRUE(host.wait_more("OnNewImage", 10, 10000));
    Display* d = host.container().display();
    XUnmapWindow(d, host.container().container_window());
    XFlush(d);
    host.pump(300);
    const Host::Pixels hidden = host.current_image();
    ASSERT_TRUE(host.wait_more("OnNewImage", 30, 10000));  // more than a second of frames
    EXPECT_EQ(host.current_image().rgb, hidden.rgb) << "a hidden window decoded";
    auto asked = [&] {
        const std::string log = moving.log();
        std::size_t n = 0;
        for (std::size_t at = 0; (at = log.find("REQ PLAY", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    const std::size_t plays = asked();
    ASSERT_GE(plays, 1u);

    XMapWindow(d, host.container().container_window());
    XFlush(d);
    // Until the next key frame the control only tells the host of frames,
    // one at a time: a host busy for a second finds one new-image message
    // waiting, not thirty. The host then handles it, as its loop would.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    constexpr UINT kNewImage = cvn::platform::WM_USER + 98;
    std::vector<cvn::platform::MSG> queued;
    cvn::platform::MSG msg;
    while (cvn::platform::PeekMessage(&msg, host.container().control_window(), kNewImage, kNewImage,
                                      cvn::platform::PM_REMOVE))
        queued.push_back(msg);
    EXPECT_EQ(queued.size(), 1u);
    for (const cvn::platform::MSG& m : queued) cvn::platform::DispatchMessage(&m);
    // The ball moves: once decoding resumes the picture differs. Key frames
    // come every second.
    bool changed = false;
    for (int i = 0; i < 60 && !changed; ++i) {
        host.wait_more("OnNewImage", 1, 1000);
        changed = host.current_image().rgb != hidden.rgb;
    }
    EXPECT_TRUE(changed);
    EXPECT_EQ(asked(), plays) << "the camera was asked to play again";
    host.sorbin()->Stop();
}

}  // namespace
