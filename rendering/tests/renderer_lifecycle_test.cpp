// Renderers across the life of their window and display: a window destroyed
// between frames asks for a new set-up (-1) and the next set-up works; a
// set-up that failed draws nothing and asks for nothing; a server that goes
// away is reported, not crashed on. Two threads presenting to one renderer
// never show a half-written picture and never deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <poll.h>

#include <cvnkit/platform/x11window.h>

#include <X11/Xlib.h>

#include "render_test_support.h"
#include "VRDirect2D.h"
#include "VRDirectDraw.h"
#include "VRGDI.h"
#include "xvfb.h"

using namespace cvn::trovik;
using namespace cvn::trovik::testing;
using namespace std::chrono_literals;
using cvn::platform::X11Window;
using cvn::platform::X11WindowOptions;

namespace {

using RendererPtr = std::unique_ptr<CVN_Trovik, void (*)(CVN_Trovik*)>;

// The renderers that draw into a window.
constexpr int kDrawing[] = {RT_GDI, RT_GDIPLUS, RT_DIRECTDRAW, RT_DIRECT3D, RT_DIRECT2D};

const char* name_of(int type) {
    for (const RendererInfo& r : kRenderers)
        if (r.type == type) return r.name;
    return "?";
}

std::unique_ptr<X11Window> window_on(const std::string& display, int w = 96, int h = 72) {
    return make_window(display, 5, 5, w, h);
}

void fill(CVN_Trovik& r, std::uint32_t code, int w, int h, std::uint8_t value) {
    auto* p = static_cast<std::uint8_t*>(r.GetPTR());
    ASSERT_NE(p, nullptr);
    std::memset(p, value, cvn::frame::frame_bytes(code, w, h, static_cast<std::size_t>(r.GetPitch())));
    r.ReleasePTR();
}

// On the runner's display: nothing here reads pixels.
TEST(RendererLifecycle, DestroyedWindowAsksForSetUpAndTheNextSetUpWorks) {
    CVN_DISPLAY_OR_SKIP(display);
    for (int type : kDrawing) {
        SCOPED_TRACE(name_of(type));
        auto a = window_on(display);
        ASSERT_NE(a, nullptr);
        RendererPtr r(CreateRender(type, a->id()), DeleteRender);
        const std::uint32_t code = r->GetFormatList()[0];
        BITMAPINFO bi = cvn::frame::make_info(code, 64, 48);
        ASSERT_EQ(r->Initialize(&bi, 1), 0);
        fill(*r, code, 64, 48, 0x80);
        ASSERT_EQ(r->UpdateView(), 0);

        a->destroy();
        XSync(a->display(), False);  // gone before the renderer looks
        fill(*r, code, 64, 48, 0x40);
        EXPECT_EQ(r->UpdateView(), -1);
        EXPECT_EQ(r->UpdateView(), -1);  // until set up again

        auto b = window_on(display);
        ASSERT_NE(b, nullptr);
        r->SetOutputWindow(b->id());
        ASSERT_EQ(r->Initialize(&bi, 1), 0);
        fill(*r, code, 64, 48, 0x90);
        EXPECT_EQ(r->UpdateView(), 0);
        EXPECT_EQ(r->UpdateView(), 0);
    }
}

// A set-up that failed (here: its window is already gone, or the format is
// not taken) leaves UpdateView drawing nothing and answering 0, so the
// caller is not made to set up again on every frame.
TEST(RendererLifecycle, AfterAFailedSetUpUpdateViewIsZero) {
    CVN_DISPLAY_OR_SKIP(display);
    for (int type : {int{RT_DIRECT3D}, int{RT_DIRECTDRAW}}) {
        SCOPED_TRACE(name_of(type));
        auto a = window_on(display);
        ASSERT_NE(a, nullptr);
        const X11WindowId gone = a->id();
        a->destroy();
        XSync(a->display(), False);
        RendererPtr r(CreateRender(type, gone), DeleteRender);
        BITMAPINFO bi = cvn::frame::make_info(5, 64, 48);
        EXPECT_NE(r->Initialize(&bi, 1), 0);
        EXPECT_EQ(r->GetPTR(), nullptr);
        EXPECT_EQ(r->UpdateView(), 0);
    }
    for (int type : kDrawing) {
        SCOPED_TRACE(name_of(type));
        auto a = window_on(display);
        ASSERT_NE(a, nullptr);
        RendererPtr r(CreateRender(type, a->id()), DeleteRender);
        BITMAPINFO bi = cvn::frame::make_info(r->GetFormatList()[0], 64, 48);
        ASSERT_EQ(r->Initialize(&bi, 1), 0);
        bi.bmiHeader.biCompression = 7;  // taken by none
        EXPECT_NE(r->Initialize(&bi, 1), 0);
        EXPECT_EQ(r->UpdateView(), 0);
        EXPECT_EQ(r->GetPTR(), nullptr);
    }
}

// 24-bit rows are padded to four bytes, like a device-independent bitmap's:
// an odd width is not sheared, and a caller reading the memory as a bitmap
// (snapshots) steps by the same pitch.
TEST(RendererLifecycle, TwentyFourBitRowsArePaddedToFourBytes) {
    CVN_DISPLAY_OR_SKIP(display);
    auto win = window_on(display);
    ASSERT_NE(win, nullptr);
    for (int type : {int{RT_GDI}, int{RT_GDIPLUS}}) {
        SCOPED_TRACE(name_of(type));
        RendererPtr r(CreateRender(type, win->id()), DeleteRender);
        for (std::uint32_t code : {0u, 1u}) {
            BITMAPINFO bi = cvn::frame::make_info(code, 37, 5);
            ASSERT_EQ(r->Initialize(&bi, 0), 0);
            EXPECT_EQ(r->GetPitch(), 112);  // 37 * 3 = 111
        }
    }
}

// The 2D GPU renderer keeps its texture when the window changes size and
// follows the new size once.
TEST(RendererLifecycle, Direct2DFollowsAResizeOnceAndKeepsItsTexture) {
    CVN_DISPLAY_OR_SKIP(display);
    auto win = window_on(display, 120, 90);
    ASSERT_NE(win, nullptr);
    VRDirect2D r;
    r.SetOutputWindow(win->id());
    BITMAPINFO bi = cvn::frame::make_info(5, 352, 288);
    ASSERT_EQ(r.Initialize(&bi, 0), 0);
    EXPECT_EQ(r.GetPitch(), 352);  // plane steps 352, 176, 176 follow from the layout
    auto l = cvn::frame::layout(5, 352, 288, 352);
    EXPECT_EQ(l->chroma_pitch, 176u);
    EXPECT_EQ(r.texture(), 0u);  // made at the first presentation
    fill(r, 5, 352, 288, 0x80);
    ASSERT_EQ(r.UpdateView(), 0);
    const unsigned texture = r.texture();
    EXPECT_NE(texture, 0u);
    ASSERT_TRUE(win->resize(200, 150));
    ASSERT_TRUE(win->client_size());  // a round trip: the server has resized it
    ASSERT_EQ(r.UpdateView(), 0);
    ASSERT_EQ(r.UpdateView(), 0);
    EXPECT_EQ(r.target_resizes(), 1);
    EXPECT_EQ(r.texture(), texture);
}

// Until the server has answered (processed) every request sent on `d`, seen
// from what it sent back, without sending anything on `d` itself: the
// shared-memory put asks for a completion event, which carries its serial.
bool server_caught_up(Display* d, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const unsigned long sent = NextRequest(d) - 1;
    for (;;) {
        XEventsQueued(d, QueuedAfterReading);  // reads, never writes
        if (LastKnownRequestProcessed(d) >= sent) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

// A picture of the 2D renderer, and of the overlay renderer's CPU path,
// costs the server one request (the put): the window's size comes from its
// events, and nothing waits for the server.
void expect_one_request_per_picture(CVN_Trovik& r, const DisplayLink& link, const std::function<bool()>& uses_shm,
                                    std::uint32_t code) {
    BITMAPINFO bi = cvn::frame::make_info(code, 64, 48);
    ASSERT_EQ(r.Initialize(&bi, 1), 0);
    fill(r, code, 64, 48, 0x80);
    ASSERT_EQ(r.UpdateView(), 0);  // the first one takes the window
    constexpr int kFrames = 20;
    const unsigned long before = link.last_request();
    ASSERT_TRUE(uses_shm());
    for (int i = 0; i < kFrames; ++i) {
        // Paced like a stream: the server has read the last picture before
        // the next one is written. A picture written while the server still
        // reads the last one rightly waits for it, a round trip (XSync);
        // that is the server's pace, not the renderer's cost, so the test
        // waits for the server's answer instead of a fixed time, which a
        // loaded machine overruns.
        ASSERT_TRUE(server_caught_up(link.get(), 10s)) << "frame " << i;
        fill(r, code, 64, 48, static_cast<std::uint8_t>(i * 10));
        ASSERT_EQ(r.UpdateView(), 0);
    }
    EXPECT_EQ(link.last_request() - before, static_cast<unsigned long>(kFrames));
}

TEST(RendererLifecycle, TwoDAndOverlayRenderersSendOneRequestPerPicture) {
    CVN_DISPLAY_OR_SKIP(display);
    auto win = window_on(display);
    ASSERT_NE(win, nullptr);
    {
        SCOPED_TRACE("VRGDI");
        VRGDI r;
        r.SetOutputWindow(win->id());
        expect_one_request_per_picture(r, r.link(), [&] { return r.uses_shm(); }, 1);
    }
    {
        SCOPED_TRACE("VRDirectDraw without overlay");
        VRDirectDraw r;
        r.SetOutputWindow(win->id());
        expect_one_request_per_picture(r, r.engine().link(), [&] { return r.engine().uses_shm(); }, 5);
    }
}

// The 2D renderers follow a resize made by the window's owner, from the
// events they got, and fill the new size with the picture.
TEST(RendererLifecycleOwnServer, TwoDRenderersFollowAResize) {
    auto own = own_server(320, 240);
    ASSERT_TRUE(own->ok()) << own->log();
    struct Row {
        int type;
        PixelCheck check;
    };
    for (Row row : {Row{RT_GDI, {Sampling::Nearest, 0, 0}}, Row{RT_GDIPLUS, {Sampling::Filtered, 2, 0}}}) {
        SCOPED_TRACE(name_of(row.type));
        auto win = make_window(own->display(), 0, 0, 64, 48, 0x203040);
        ASSERT_NE(win, nullptr);
        RendererPtr r(CreateRender(row.type, win->id()), DeleteRender);
        BITMAPINFO bi = cvn::frame::make_info(1, 64, 48);
        ASSERT_EQ(r->Initialize(&bi, 0), 0);
        std::unique_ptr<Expected> want;
        ASSERT_TRUE(present_bars(*r, 1, 64, 48, want));
        ASSERT_EQ(r->UpdateView(), 0);
        for (cvn::platform::X11Size size : {cvn::platform::X11Size{150, 100}, cvn::platform::X11Size{40, 30}}) {
            ASSERT_TRUE(win->resize(size.width, size.height));
            ASSERT_TRUE(win->client_size());  // a round trip: the server has resized it
            ASSERT_EQ(r->UpdateView(), 0);
            Image got = read_window(own->display(), win->id());
            ASSERT_EQ(got.width, size.width);
            std::string report;
            EXPECT_EQ(compare(got, 0, 0, size.width, size.height, *want, 0, 0, 64, 48, row.check, report), 0)
                << size.width << "x" << size.height << "\n" << report;
        }
        r.reset();
        win.reset();
    }
}

// Each renderer has its own connection and GL objects: destroying one
// leaves another of the same kind working.
TEST(RendererLifecycle, DestroyingOneRendererLeavesAnotherWorking) {
    CVN_DISPLAY_OR_SKIP(display);
    for (int type : {int{RT_DIRECT2D}, int{RT_DIRECT3D}, int{RT_GDIPLUS}}) {
        SCOPED_TRACE(name_of(type));
        auto w1 = window_on(display), w2 = window_on(display);
        ASSERT_NE(w1, nullptr);
        ASSERT_NE(w2, nullptr);
        RendererPtr a(CreateRender(type, w1->id()), DeleteRender), b(CreateRender(type, w2->id()), DeleteRender);
        const std::uint32_t code = a->GetFormatList()[0];
        BITMAPINFO bi = cvn::frame::make_info(code, 64, 48);
        ASSERT_EQ(a->Initialize(&bi, 0), 0);
        ASSERT_EQ(b->Initialize(&bi, 0), 0);
        fill(*a, code, 64, 48, 0x70);
        fill(*b, code, 64, 48, 0x70);
        ASSERT_EQ(a->UpdateView(), 0);
        ASSERT_EQ(b->UpdateView(), 0);
        a.reset();
        fill(*b, code, 64, 48, 0x30);
        EXPECT_EQ(b->UpdateView(), 0);
    }
}

// A server that goes away: the renderers report a lost window and go on.
// It may go between two pictures, or while a thread presents: then the
// first to notice can be a write, whose SIGPIPE would end the process
// unless the renderer keeps it from the host.
TEST(RendererLifecycleOwnServer, LostServerIsALostWindow) {
    enum class When { BetweenPictures, WhilePresenting };
    for (When when : {When::BetweenPictures, When::WhilePresenting}) {
        for (int type : kDrawing) {
            SCOPED_TRACE(std::string(name_of(type)) +
                         (when == When::BetweenPictures ? " between pictures" : " while presenting"));
            auto own = own_server(640, 480);
            cvn::testing::XvfbServer& server = *own;
            ASSERT_TRUE(server.ok()) << server.log();
            auto win = window_on(server.display());
            ASSERT_NE(win, nullptr);
            RendererPtr r(CreateRender(type, win->id()), DeleteRender);
            const std::uint32_t code = r->GetFormatList()[0];
            BITMAPINFO bi = cvn::frame::make_info(code, 64, 48);
            ASSERT_EQ(r->Initialize(&bi, 1), 0);
            fill(*r, code, 64, 48, 0x55);
            ASSERT_EQ(r->UpdateView(), 0);
            if (when == When::BetweenPictures) {
                server.kill();
                std::this_thread::sleep_for(100ms);
                fill(*r, code, 64, 48, 0x66);
                EXPECT_EQ(r->UpdateView(), -1);
            } else {
                // New pictures as fast as they go, and repaints beside
                // them, until one reports the lost window.
                const std::size_t bytes =
                    cvn::frame::frame_bytes(code, 64, 48, static_cast<std::size_t>(r->GetPitch()));
                std::atomic<int> shown{0};
                std::atomic<bool> lost{false};
                const auto deadline = std::chrono::steady_clock::now() + 20s;
                auto present = [&](bool write) {
                    for (int i = 0; !lost && std::chrono::steady_clock::now() < deadline; ++i) {
                        if (write) {
                            if (auto* p = static_cast<std::uint8_t*>(r->GetPTR())) {
                                std::memset(p, i & 0xff, bytes);
                                r->ReleasePTR();
                            }
                        }
                        const int v = r->UpdateView();
                        if (v == -1) lost = true;
                        else if (v == 0) ++shown;
                    }
                };
                std::thread frames(present, true), repaints(present, false);
                while (shown < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
                EXPECT_GE(shown.load(), 10);
                server.kill();
                frames.join();
                repaints.join();
                EXPECT_TRUE(lost.load());
            }
            EXPECT_EQ(r->UpdateView(), -1);
            // (No new set-up here: another server may take the display number
            // at once, and the window id would name a window of someone else.)
            r.reset();
            win.reset();
        }
    }
}

// A server that resets when its last client leaves (the X default, and
// xvfb-run's): every renderer, made afresh after each reset, sets up and
// draws again, and windows are made again. Connections opened while the
// server resets are dropped by it; they are tried again, not failed.
TEST(RendererLifecycleResettingServer, EveryRendererWorksAgainAfterTheServerResets) {
    // Each step takes seconds on a loaded machine; one that has not ended
    // within a minute waits for something that is not coming, and says so.
    StepWatch watch(60s);
    watch.step("server start");
    OwnServer server(320, 240, {"-reset"});
    ASSERT_TRUE(server.ok()) << server.log();
    for (int cycle = 0; cycle < 3; ++cycle) {
        for (int type : kDrawing) {
            const std::string where = std::string(name_of(type)) + " cycle " + std::to_string(cycle);
            SCOPED_TRACE(where);
            {
                watch.step(where + ": window");
                auto win = make_window(server.display(), 0, 0, 64, 48, 0x203040);
                ASSERT_NE(win, nullptr);
                watch.step(where + ": set-up");
                RendererPtr r(CreateRender(type, win->id()), DeleteRender);
                const std::uint32_t code = r->GetFormatList()[0];
                BITMAPINFO bi = cvn::frame::make_info(code, 64, 48);
                ASSERT_EQ(r->Initialize(&bi, 1), 0);
                watch.step(where + ": picture");
                std::unique_ptr<Expected> want;
                ASSERT_TRUE(present_bars(*r, code, 64, 48, want));
                ASSERT_EQ(r->UpdateView(), 0);
                watch.step(where + ": read back");
                Image got = read_window(server.display(), win->id());
                ASSERT_EQ(got.width, 64);
                // The first bar (light grey) at the top left, not the background.
                EXPECT_GT(got.at(2, 2).r, 150);
                EXPECT_GT(got.at(2, 2).b, 150);
                watch.step(where + ": teardown");
            }
            // Every client is gone now: the server resets while the next
            // round connects.
        }
    }
    watch.step("server end");
}

// Two threads present to one renderer, each writing its own flat picture
// slowly (a pause half-way); a third reads the window: it only ever shows
// whole pictures, and both threads get through.
class RendererThreads : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        server_ = own_server(640, 480);
    }
    static void TearDownTestSuite() { server_.reset(); }
    static inline std::unique_ptr<OwnServer> server_;
};

TEST_P(RendererThreads, NeverTearNorDeadlock) {
    ASSERT_TRUE(server_->ok()) << server_->log();
    const int type = GetParam();
    auto win = window_on(server_->display(), 64, 48);
    ASSERT_NE(win, nullptr);
    RendererPtr r(CreateRender(type, win->id()), DeleteRender);
    const std::uint32_t code = r->GetFormatList()[0];
    const int w = 64, h = 48;
    BITMAPINFO bi = cvn::frame::make_info(code, w, h);
    ASSERT_EQ(r->Initialize(&bi, 1), 0);

    // Flat pictures: grey levels for 24-bit, luma levels with neutral
    // chroma for YUV, so any mix of two is visible as two levels.
    auto writer = [&](std::uint8_t level, std::atomic<int>& done) {
        for (int i = 0; i < 25; ++i) {
            auto* p = static_cast<std::uint8_t*>(r->GetPTR());
            if (!p) continue;
            const std::size_t pitch = static_cast<std::size_t>(r->GetPitch());
            auto l = *cvn::frame::layout(code, w, h, pitch);
            auto rows = [&](int y0, int y1) {
                for (int y = y0; y < y1; ++y) {
                    std::uint8_t* row = p + static_cast<std::size_t>(y) * pitch;
                    if (code == 4)
                        for (std::size_t x = 0; x < l.row_bytes; x += 2) {
                            row[x] = level;
                            row[x + 1] = 128;
                        }
                    else
                        std::memset(row, level, l.row_bytes);
                }
            };
            rows(0, h / 2);
            std::this_thread::sleep_for(2ms);  // a repaint now would show half of each
            rows(h / 2, h);
            if (code == 5) std::memset(p + l.v_offset, 128, l.frame_bytes - l.v_offset);
            r->ReleasePTR();
            EXPECT_EQ(r->UpdateView(), 0);
            ++done;
        }
    };
    std::atomic<int> done_a{0}, done_b{0};
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!stop) {
            Image img = read_window(server_->display(), win->id());
            if (img.px.empty()) continue;
            ++reads;
            const Rgb first = img.px.front();
            for (const Rgb& p : img.px)
                if (std::abs(p.r - first.r) > 2 || std::abs(p.g - first.g) > 2 || std::abs(p.b - first.b) > 2) {
                    ++torn;
                    break;
                }
        }
    });
    std::thread a(writer, std::uint8_t{60}, std::ref(done_a));
    std::thread b(writer, std::uint8_t{200}, std::ref(done_b));
    // A repainting window thread besides the frame threads.
    std::thread painter([&] {
        while (done_a < 25 || done_b < 25) {
            r->UpdateView();
            std::this_thread::sleep_for(1ms);
        }
    });
    a.join();
    b.join();
    painter.join();
    stop = true;
    reader.join();
    EXPECT_EQ(done_a.load(), 25);
    EXPECT_EQ(done_b.load(), 25);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(All, RendererThreads, ::testing::ValuesIn(kDrawing),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(name_of(i.param)); });

}  // namespace
