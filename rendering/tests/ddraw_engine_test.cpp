// The overlay renderer's decisions: which monitor shows the window and which
// part of the picture, overlay or CPU path, the colour key, the server's
// image layout, the bounded set-up wait, lost surfaces. XVideo is played by
// a stand-in (Xvfb has no adaptors); windows, monitors (XRandR 1.5 through
// xrandr --setmonitor) and the CPU path are real, on servers of the tests'
// own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <brevik_capture.h>
#include <cvnkit/platform/x11window.h>

#include "DDrawEngine.h"
#include "VRDirectDraw.h"
#include "render_test_support.h"
#include "xvfb.h"

using namespace cvn::trovik;
using namespace cvn::trovik::testing;
using namespace std::chrono_literals;
using cvn::platform::X11Window;
using cvn::platform::X11WindowOptions;

namespace {

// ---------------------------------------------------------------------------
// Geometry
// ---------------------------------------------------------------------------

std::vector<MonitorDevice> two_monitors() {
    return {MonitorDevice{RECT{0, 0, 960, 1080}, "L"}, MonitorDevice{RECT{960, 0, 1920, 1080}, "R"}};
}

bool same(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST(DDrawGeometry, MonitorWithTheLargerPartShowsItsPartOfThePicture) {
    struct Row {
        const char* what;
        RECT window;
        int device;
        RECT source;       // of a 640 x 480 surface
        RECT dest;         // on the monitor
        RECT dest_window;  // in the window
    };
    const Row rows[] = {
        {"inside the left", {100, 100, 420, 340}, 0, {0, 0, 640, 480}, {100, 100, 420, 340}, {0, 0, 320, 240}},
        {"inside the right", {1000, 10, 1320, 250}, 1, {0, 0, 640, 480}, {40, 10, 360, 250}, {0, 0, 320, 240}},
        {"mostly right", {860, 0, 1180, 240}, 1, {200, 0, 640, 480}, {0, 0, 220, 240}, {100, 0, 320, 240}},
        {"mostly left", {700, 0, 1020, 240}, 0, {0, 0, 520, 480}, {700, 0, 960, 240}, {0, 0, 260, 240}},
        {"half and half: the earlier", {800, 0, 1120, 240}, 0, {0, 0, 320, 480}, {800, 0, 960, 240}, {0, 0, 160, 240}},
        {"off every monitor: the first", {3000, 0, 3320, 240}, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"partly above the screen", {100, -120, 420, 120}, 0, {0, 240, 640, 480}, {100, 0, 420, 120}, {0, 120, 320, 240}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        DDrawGeometry g = ddraw_geometry(r.window, two_monitors(), 640, 480);
        EXPECT_EQ(g.device, r.device);
        EXPECT_TRUE(same(g.source, r.source)) << g.source.left << "," << g.source.top << "," << g.source.right << "," << g.source.bottom;
        EXPECT_TRUE(same(g.dest, r.dest)) << g.dest.left << "," << g.dest.right;
        EXPECT_TRUE(same(g.dest_window, r.dest_window));
    }
    // Coordinates are truncated, not rounded.
    DDrawGeometry g = ddraw_geometry(RECT{959, 0, 962, 3}, two_monitors(), 10, 10);
    EXPECT_EQ(g.device, 1);
    EXPECT_EQ(g.source.left, 3);  // 1 * 10 / 3
    EXPECT_EQ(g.source.right, 10);
    EXPECT_EQ(ddraw_geometry(RECT{0, 0, 10, 10}, {}, 10, 10).device, -1);
}

TEST(DDrawGeometry, HiddenMinimisedOrEmptyWindowsAreTwoByTwo) {
    WindowState s;
    s.root_x = 50;
    s.root_y = 60;
    s.width = 320;
    s.height = 240;
    s.viewable = true;
    EXPECT_TRUE(same(ddraw_window_rect(s), RECT{50, 60, 370, 300}));
    s.viewable = false;
    EXPECT_TRUE(same(ddraw_window_rect(s), RECT{0, 0, 2, 2}));
    // Not minimised but of no width: no division by zero follows.
    s.viewable = true;
    s.width = 0;
    EXPECT_TRUE(same(ddraw_window_rect(s), RECT{0, 0, 2, 2}));
    DDrawGeometry g = ddraw_geometry(ddraw_window_rect(s), two_monitors(), 640, 480);
    EXPECT_EQ(g.device, 0);
    EXPECT_TRUE(same(g.source, RECT{0, 0, 640, 480}));
}

// ---------------------------------------------------------------------------
// An XVideo stand-in
// ---------------------------------------------------------------------------

struct FakeXvState {
    bool has_port = true;
    bool color_key = true;
    int put_result = 0;
    std::string error = "BadAlloc (insufficient resources for operation)";
    // open_port waits until released (a set-up that takes its time).
    std::promise<void> release_open;
    bool block_open = false;
    std::promise<void> open_entered;

    std::mutex m;
    int opens = 0, closes = 0, images = 0, frees = 0, puts = 0;
    unsigned long key = 0;
    XvRect last_src, last_dst;
    std::uint32_t fourcc = 0;
    std::vector<std::uint8_t> memory;
    XvFrame frame;
};

class FakeXv final : public XvApi {
public:
    explicit FakeXv(std::shared_ptr<FakeXvState> s) : s_(std::move(s)) {}

    std::optional<XvPortInfo> open_port(Display*, unsigned long, std::uint32_t fourcc) override {
        if (s_->block_open) {
            s_->open_entered.set_value();
            s_->release_open.get_future().wait();
        }
        std::lock_guard l(s_->m);
        ++s_->opens;
        s_->fourcc = fourcc;
        if (!s_->has_port) return std::nullopt;
        return XvPortInfo{77, s_->color_key, "fake overlay"};
    }
    void close_port(Display*, unsigned long port) override {
        EXPECT_EQ(port, 77u);
        ++s_->closes;
    }
    int set_color_key(Display*, unsigned long, unsigned long key) override {
        s_->key = key;
        return 0;
    }
    // Lays the image out as a server might: width and height rounded up to
    // even, padded pitches, gaps between the planes.
    bool create_image(Display*, unsigned long, std::uint32_t fourcc, int w, int h, XvFrame& f) override {
        ++s_->images;
        f.width = (w + 1) & ~1;
        f.height = (h + 1) & ~1;
        if (fourcc == kFourccYUY2) {
            f.planes = 1;
            f.pitches[0] = f.width * 2 + 16;
            f.offsets[0] = 8;
            s_->memory.assign(static_cast<std::size_t>(8 + f.pitches[0] * f.height), 0xEE);
        } else {
            f.planes = 3;
            f.pitches[0] = (f.width + 7) / 8 * 8 + 16;
            f.pitches[1] = f.pitches[2] = (f.width / 2 + 7) / 8 * 8 + 8;
            f.offsets[0] = 32;
            f.offsets[1] = f.offsets[0] + f.pitches[0] * f.height + 16;
            f.offsets[2] = f.offsets[1] + f.pitches[1] * (f.height / 2) + 16;
            s_->memory.assign(static_cast<std::size_t>(f.offsets[2] + f.pitches[2] * (f.height / 2)), 0xEE);
        }
        f.data = s_->memory.data();
        f.impl = this;
        return true;
    }
    void destroy_image(Display*, XvFrame& f) override {
        ++s_->frees;
        f = XvFrame{};
    }
    int put_image(Display*, unsigned long, X11WindowId, GC, XvFrame& f, XvRect src, XvRect dst) override {
        ++s_->puts;
        s_->last_src = src;
        s_->last_dst = dst;
        s_->frame = f;
        return s_->put_result;
    }
    std::string error_text(Display*, int) override { return s_->error; }

private:
    std::shared_ptr<FakeXvState> s_;
};

// ---------------------------------------------------------------------------
// Fixture: a server of the suite's own, a window on it
// ---------------------------------------------------------------------------

constexpr unsigned long kBackground = 0x203040;

class DDrawOnServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = own_server(1920, 1080);
    }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(server_->ok()) << server_->log();
        cvn::log::set_capture_sink([this](const std::string& line) {
            std::lock_guard l(log_mutex_);
            log_ += line + "\n";
        });
    }
    void TearDown() override { cvn::log::set_capture_sink(nullptr); }

    std::string log() {
        std::lock_guard l(log_mutex_);
        return log_;
    }

    static std::unique_ptr<X11Window> window(int x, int y, int w, int h) {
        return make_window(server_->display(), x, y, w, h, kBackground);
    }

    static void xrandr(const std::string& args) {
        auto r = cvn::testing::run_command("DISPLAY=" + server_->display() + " xrandr " + args);
        ASSERT_EQ(r.status, 0) << r.out;
    }

    static inline std::unique_ptr<OwnServer> server_;
    std::mutex log_mutex_;
    std::string log_;
};

std::unique_ptr<VRDirectDraw> make_ddraw(std::shared_ptr<FakeXvState> s, X11WindowId win,
                                         std::chrono::milliseconds wait = 5000ms) {
    auto r = std::make_unique<VRDirectDraw>(std::make_unique<FakeXv>(std::move(s)), wait);
    r->SetOutputWindow(win);
    return r;
}

// The overlay: an adaptor that takes the format, the overlay wished (flags
// bit 0 clear): the window is filled with the key colour, the picture goes
// to the port plane by plane in the server's layout.
TEST_F(DDrawOnServer, OverlayKeysTheWindowAndHandsThePlanesToThePort) {
    for (std::uint32_t code : {5u, 4u}) {
        for (int w : {64, 37}) {
            SCOPED_TRACE(std::to_string(code) + " " + std::to_string(w));
            const int h = w == 64 ? 48 : 29;
            auto win = window(10, 10, 200, 150);
            auto s = std::make_shared<FakeXvState>();
            auto r = make_ddraw(s, win->id());
            BITMAPINFO bi = cvn::frame::make_info(code, w, h);
            ASSERT_EQ(r->Initialize(&bi, 0), 0);
            EXPECT_TRUE(r->engine().overlay_active());
            EXPECT_EQ(s->fourcc, code == 5 ? kFourccYV12 : kFourccYUY2);
            EXPECT_EQ(s->key, kColorKey);
            std::unique_ptr<Expected> want;
            ASSERT_TRUE(present_bars(*r, code, w, h, want));
            ASSERT_EQ(r->UpdateView(), 0);
            ASSERT_EQ(s->puts, 1);
            EXPECT_EQ(s->last_src.x, 0);
            EXPECT_EQ(s->last_src.width, w);
            EXPECT_EQ(s->last_src.height, h);
            EXPECT_EQ(s->last_dst.width, 200);
            EXPECT_EQ(s->last_dst.height, 150);

            // The key colour where the overlay shows.
            Image got = read_window(server_->display(), win->id());
            int not_key = 0;
            for (const Rgb& p : got.px) not_key += ((p.r << 16) | (p.g << 8) | p.b) != static_cast<int>(kColorKey);
            EXPECT_EQ(not_key, 0);

            // The planes as the server laid them out.
            const XvFrame& f = s->frame;
            // Decode the port's image with the reference and compare with
            // the picture the renderer was given.
            std::vector<std::uint8_t> ours(cvn::frame::frame_bytes(code, w, h));
            auto l = *cvn::frame::layout(code, w, h);
            for (int y = 0; y < h; ++y) {
                if (code == 4)
                    std::memcpy(ours.data() + y * l.pitch, f.data + f.offsets[0] + y * f.pitches[0], l.row_bytes);
                else
                    std::memcpy(ours.data() + y * l.pitch, f.data + f.offsets[0] + y * f.pitches[0], w);
            }
            if (code == 5)
                for (std::size_t cy = 0; cy < l.chroma_height; ++cy) {
                    std::memcpy(ours.data() + l.v_offset + cy * l.chroma_pitch, f.data + f.offsets[1] + cy * f.pitches[1], l.chroma_width);
                    std::memcpy(ours.data() + l.u_offset + cy * l.chroma_pitch, f.data + f.offsets[2] + cy * f.pitches[2], l.chroma_width);
                    // An odd width: the server's extra column repeats the last sample.
                    if (w % 2) {
                        EXPECT_EQ(f.data[f.offsets[1] + cy * f.pitches[1] + l.chroma_width],
                                  f.data[f.offsets[1] + cy * f.pitches[1] + l.chroma_width - 1]);
                    }
                }
            Expected port_image(code, w, h, ours.data(), l.pitch);
            int wrong = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    Rgb a = port_image.at(x, y), b = want->at(x, y);
                    wrong += a.r != b.r || a.g != b.g || a.b != b.b;
                }
            EXPECT_EQ(wrong, 0);
            r.reset();
            EXPECT_EQ(s->closes, 1);
            EXPECT_EQ(s->frees, 1);
        }
    }
}

// An adaptor without a colour key (textured video): no key colour painted.
TEST_F(DDrawOnServer, PortWithoutColourKeyIsNotKeyed) {
    auto win = window(10, 10, 64, 48);
    auto s = std::make_shared<FakeXvState>();
    s->color_key = false;
    auto r = make_ddraw(s, win->id());
    BITMAPINFO bi = cvn::frame::make_info(5, 64, 48);
    ASSERT_EQ(r->Initialize(&bi, 0), 0);
    EXPECT_EQ(s->key, 0u);
    std::unique_ptr<Expected> want;
    ASSERT_TRUE(present_bars(*r, 5, 64, 48, want));
    ASSERT_EQ(r->UpdateView(), 0);
    EXPECT_EQ(s->puts, 1);
    Image got = read_window(server_->display(), win->id());
    for (const Rgb& p : got.px) ASSERT_EQ((p.r << 16) | (p.g << 8) | p.b, static_cast<int>(kBackground));
}

// No overlay wished, or no port for the format: the CPU path draws.
TEST_F(DDrawOnServer, WithoutOverlayOrPortTheCpuPathDraws) {
    struct Row {
        const char* what;
        bool has_port;
        DWORD flags;
        int opens;
    };
    const Row rows[] = {{"flags bit 0 set", true, 1, 0}, {"no port takes the format", false, 0, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto win = window(10, 10, 96, 72);
        auto s = std::make_shared<FakeXvState>();
        s->has_port = row.has_port;
        auto r = make_ddraw(s, win->id());
        BITMAPINFO bi = cvn::frame::make_info(4, 64, 48);
        ASSERT_EQ(r->Initialize(&bi, row.flags), 0);
        EXPECT_EQ(s->opens, row.opens);
        EXPECT_FALSE(r->engine().overlay_active());
        std::unique_ptr<Expected> want;
        ASSERT_TRUE(present_bars(*r, 4, 64, 48, want));
        ASSERT_EQ(r->UpdateView(), 0);
        EXPECT_EQ(s->puts, 0);
        Image got = read_window(server_->display(), win->id());
        std::string report;
        EXPECT_EQ(compare(got, 0, 0, 96, 72, *want, 0, 0, 64, 48, {Sampling::Nearest, 2, 0}, report), 0) << report;
    }
}

// A failed overlay update is logged with its error text (never used as a
// format) and reported as shown; a drawable the server says is gone is -1.
TEST_F(DDrawOnServer, FailedOverlayUpdateIsLoggedAndLostDrawableAsksForSetUp) {
    auto win = window(10, 10, 64, 48);
    auto s = std::make_shared<FakeXvState>();
    s->put_result = 11;  // BadAlloc
    s->error = "BadAlloc %s%n%s";
    auto r = make_ddraw(s, win->id());
    BITMAPINFO bi = cvn::frame::make_info(5, 64, 48);
    ASSERT_EQ(r->Initialize(&bi, 0), 0);
    EXPECT_EQ(r->UpdateView(), 0);
    EXPECT_NE(log().find("BadAlloc %s%n%s"), std::string::npos) << log();
    s->put_result = 9;  // BadDrawable
    EXPECT_EQ(r->UpdateView(), -1);
}

// A window across two monitors is shown on the one with its larger part,
// with the picture cut to that part.
TEST_F(DDrawOnServer, WindowAcrossTwoMonitorsShowsOnTheLargerPart) {
    ASSERT_NO_FATAL_FAILURE(xrandr("--setmonitor L 960/254x1080/286+0+0 screen"));
    ASSERT_NO_FATAL_FAILURE(xrandr("--setmonitor R 960/254x1080/286+960+0 none"));
    auto win = window(860, 100, 300, 150);
    auto s = std::make_shared<FakeXvState>();
    auto r = make_ddraw(s, win->id());
    BITMAPINFO bi = cvn::frame::make_info(5, 64, 48);
    ASSERT_EQ(r->Initialize(&bi, 1), 0);
    ASSERT_EQ(r->engine().devices().size(), 2u);
    EXPECT_NE(log().find("Monitor: L"), std::string::npos) << log();
    EXPECT_NE(log().find("Monitor: R"), std::string::npos);
    std::unique_ptr<Expected> want;
    ASSERT_TRUE(present_bars(*r, 5, 64, 48, want));
    ASSERT_EQ(r->UpdateView(), 0);
    const DDrawGeometry& g = r->engine().geometry();
    EXPECT_EQ(g.device, 1);
    EXPECT_EQ(g.source.left, 21);  // 100 * 64 / 300
    EXPECT_EQ(g.dest.left, 0);
    Image got = read_window(server_->display(), win->id());
    std::string report;
    EXPECT_EQ(compare(got, 100, 0, 200, 150, *want, 21, 0, 43, 48, {Sampling::Nearest, 2, 0}, report), 0) << report;
    // The part on the other monitor is not drawn.
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 100; ++x) {
            const Rgb p = got.at(x, y);
            ASSERT_EQ((p.r << 16) | (p.g << 8) | p.b, static_cast<int>(kBackground)) << x << "," << y;
        }

    // A changed monitor layout loses the surfaces; a new set-up sees it.
    ASSERT_NO_FATAL_FAILURE(xrandr("--delmonitor R"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(r->UpdateView(), -1);
    ASSERT_EQ(r->Initialize(&bi, 1), 0);
    EXPECT_EQ(r->engine().devices().size(), 1u);
    ASSERT_TRUE(present_bars(*r, 5, 64, 48, want));
    ASSERT_EQ(r->UpdateView(), 0);
    got = read_window(server_->display(), win->id());
    EXPECT_EQ(compare(got, 0, 0, 300, 150, *want, 0, 0, 64, 48, {Sampling::Nearest, 2, 0}, report), 0) << report;
    ASSERT_NO_FATAL_FAILURE(xrandr("--delmonitor L"));
}

TEST_F(DDrawOnServer, SingleMonitorIsOneDeviceForTheScreen) {
    auto win = window(10, 10, 64, 48);
    auto r = make_ddraw(std::make_shared<FakeXvState>(), win->id());
    BITMAPINFO bi = cvn::frame::make_info(5, 64, 48);
    ASSERT_EQ(r->Initialize(&bi, 1), 0);
    ASSERT_EQ(r->engine().devices().size(), 1u);
    EXPECT_TRUE(same(r->engine().devices()[0].rect, RECT{0, 0, 1920, 1080}));
    EXPECT_NE(log().find("Single Device Configuration\n"), std::string::npos) << log();
}

// A minimised (unmapped) window: the 2 x 2 rectangle, nothing drawn, no error.
TEST_F(DDrawOnServer, HiddenWindowIsNoError) {
    auto win = window(10, 10, 64, 48);
    auto r = make_ddraw(std::make_shared<FakeXvState>(), win->id());
    BITMAPINFO bi = cvn::frame::make_info(5, 64, 48);
    ASSERT_EQ(r->Initialize(&bi, 1), 0);
    ASSERT_TRUE(win->hide());
    ASSERT_TRUE(win->client_size());  // a round trip: the server has unmapped it
    EXPECT_EQ(r->UpdateView(), 0);
    EXPECT_TRUE(same(r->engine().geometry().window, RECT{0, 0, 2, 2}));
}

// Set-ups run one at a time in a process, and a stuck one does not block
// the others for ever: the second gives up after its wait, untouched.
TEST_F(DDrawOnServer, SetUpWaitsForAnotherSetUpOnlySoLong) {
    auto win = window(10, 10, 64, 48);
    auto slow = std::make_shared<FakeXvState>();
    slow->block_open = true;
    auto first = make_ddraw(slow, win->id());
    BITMAPINFO bi = cvn::frame::make_info(5, 64, 48);
    auto entered = slow->open_entered.get_future();
    std::thread t([&] { EXPECT_EQ(first->Initialize(&bi, 0), 0); });
    entered.wait();
    auto second = make_ddraw(std::make_shared<FakeXvState>(), win->id(), 200ms);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(second->Initialize(&bi, 0), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
    EXPECT_EQ(second->GetPTR(), nullptr);
    slow->release_open.set_value();
    t.join();
    EXPECT_TRUE(first->engine().overlay_active());
    // Free again: the second sets up now.
    EXPECT_EQ(second->Initialize(&bi, 0), 0);
}

// The pause after releasing a previous set-up is taken only when there was one.
TEST_F(DDrawOnServer, SetUpPausesOnlyAfterReleasingAnother) {
    auto win = window(10, 10, 64, 48);
    auto r = make_ddraw(std::make_shared<FakeXvState>(), win->id());
    BITMAPINFO bi = cvn::frame::make_info(5, 64, 48);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(r->Initialize(&bi, 1), 0);
    const auto first = std::chrono::steady_clock::now() - t0;
    t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(r->Initialize(&bi, 1), 0);
    const auto second = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(second, 100ms);
    EXPECT_LT(first, second - 50ms);
}

}  // namespace
