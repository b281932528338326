// X11 windows under a real X server (a private Xvfb): a child window
// embedded in a host's window, its events, drawing into it from another
// connection, X errors that must not end the process, and a server that
// goes away.
#include <cvnkit/platform/x11window.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "xvfb.h"

using namespace cvn::platform;
using namespace std::chrono_literals;

namespace {

// Dispatches the window's connection until pred() holds or 3 s passed.
template <class Pred>
bool pump_until(X11Connection& c, Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (c.wait_and_dispatch(50) < 0) return false;
    }
    return true;
}

struct Recorder {
    std::vector<X11Event> events;
    void attach(X11Window& w) {
        w.set_handler([this](X11Window&, const X11Event& e) { events.push_back(e); });
    }
    const X11Event* last(X11EventType t) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->type == t) return &*it;
        return nullptr;
    }
    std::size_t count(X11EventType t) const {
        std::size_t n = 0;
        for (auto& e : events) n += e.type == t;
        return n;
    }
};

// The embedding host: another client with a top-level window that our
// window becomes a child of; it also plays the user's mouse and keyboard.
class Host {
public:
    explicit Host(const std::string& name) : d_(x11_open_display(name.c_str())) {
        if (!d_) return;
        XSetWindowAttributes a{};
        a.background_pixel = WhitePixel(d_, DefaultScreen(d_));
        parent_ = XCreateWindow(d_, DefaultRootWindow(d_), 10, 10, 640, 480, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWBackPixel, &a);
        XMapWindow(d_, parent_);
        XSync(d_, False);
    }
    ~Host() { x11_close_display(d_); }
    Display* display() const { return d_; }
    Window parent() const { return parent_; }

    void send_button(Window w, int type, unsigned button, int x, int y, unsigned state,
                     unsigned long time) {
        XEvent ev{};
        ev.xbutton.type = type;
        ev.xbutton.window = w;
        ev.xbutton.root = DefaultRootWindow(d_);
        ev.xbutton.time = time;
        ev.xbutton.x = x;
        ev.xbutton.y = y;
        ev.xbutton.x_root = x + 1000;
        ev.xbutton.y_root = y + 2000;
        ev.xbutton.state = state;
        ev.xbutton.button = button;
        ev.xbutton.same_screen = True;
        XSendEvent(d_, w, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &ev);
        XFlush(d_);
    }
    void send_motion(Window w, int x, int y, unsigned state) {
        XEvent ev{};
        ev.xmotion.type = MotionNotify;
        ev.xmotion.window = w;
        ev.xmotion.root = DefaultRootWindow(d_);
        ev.xmotion.x = x;
        ev.xmotion.y = y;
        ev.xmotion.state = state;
        ev.xmotion.same_screen = True;
        XSendEvent(d_, w, False, PointerMotionMask, &ev);
        XFlush(d_);
    }
    void send_key(Window w, int type, KeySym sym, unsigned state) {
        XEvent ev{};
        ev.xkey.type = type;
        ev.xkey.window = w;
        ev.xkey.root = DefaultRootWindow(d_);
        ev.xkey.keycode = XKeysymToKeycode(d_, sym);
        ev.xkey.state = state;
        ev.xkey.x = 5;
        ev.xkey.y = 6;
        ev.xkey.same_screen = True;
        XSendEvent(d_, w, False, type == KeyPress ? KeyPressMask : KeyReleaseMask, &ev);
        XFlush(d_);
    }

private:
    Display* d_;
    Window parent_ = 0;
};

// The code of the last error recorded on the display, -1 when none.
int last_code(Display* d) {
    auto e = x11_last_error(d);
    return e ? e->error_code : -1;
}

// Lets the server process everything the host sent, then takes every event
// it generated for the window's connection: a round trip on each, in order.
void settle(Host& host, X11Connection& c) {
    XSync(host.display(), False);
    XSync(c.display(), False);
    ASSERT_GE(c.dispatch_pending(), 0);
}

class X11WindowTest : public ::testing::Test {
protected:
    // What a window shows and which exposures it gets depend on what covers
    // it, and the runner's display is shared with other tests running at
    // the same time: the suite gets a screen of its own.
    static void SetUpTestSuite() { server_ = std::make_unique<cvn::testing::XvfbServer>(1280, 800); }
    static void TearDownTestSuite() { server_.reset(); }
    static std::string screen() { return server_ && server_->ok() ? server_->display() : ""; }
    static inline std::unique_ptr<cvn::testing::XvfbServer> server_;

    // A visible w x h child of a host's window, at (20, 30), on a connection
    // of its own, recorded into rec_, its first events taken.
    void embed(const std::string& display, int w = 160, int h = 120) {
        host_ = std::make_unique<Host>(display);
        ASSERT_NE(host_->display(), nullptr);
        X11WindowOptions o;
        o.parent = host_->parent();
        o.x = 20;
        o.y = 30;
        o.width = w;
        o.height = h;
        o.visible = true;
        win_ = X11Window::create(o, display);
        ASSERT_NE(win_, nullptr);
        rec_.attach(*win_);
        settle(*host_, win_->connection());
    }

    std::unique_ptr<Host> host_;
    std::unique_ptr<X11Window> win_;
    Recorder rec_;
};

TEST_F(X11WindowTest, ChildWindowGetsExposeResizeMapAndKeyEvents) {
    const std::string display = screen();
    ASSERT_FALSE(display.empty()) << server_->log();
    ASSERT_NO_FATAL_FAILURE(embed(display));
    Host& host = *host_;
    auto& win = win_;
    Recorder& rec = rec_;
    auto& c = win->connection();

    // Mapped inside a mapped parent: viewable, so the whole window is exposed.
    ASSERT_EQ(rec.count(X11EventType::Map), 1u);
    ASSERT_EQ(rec.count(X11EventType::Paint), 1u);
    const X11Event* ex = rec.last(X11EventType::Paint);
    EXPECT_EQ(ex->x, 0);
    EXPECT_EQ(ex->y, 0);
    EXPECT_EQ(ex->width, 160);
    EXPECT_EQ(ex->height, 120);

    // The host resizes its child, as an embedding player does with its layout.
    rec.events.clear();
    XResizeWindow(host.display(), win->id(), 200, 150);
    settle(host, c);
    ASSERT_EQ(rec.count(X11EventType::Resize), 1u);
    EXPECT_EQ(rec.last(X11EventType::Resize)->width, 200);
    EXPECT_EQ(rec.last(X11EventType::Resize)->height, 150);
    auto size = win->client_size();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 200);
    EXPECT_EQ(size->height, 150);

    // A move alone is no resize.
    rec.events.clear();
    ASSERT_TRUE(win->move(40, 50));
    settle(host, c);
    EXPECT_EQ(rec.count(X11EventType::Resize), 0u);
    ASSERT_TRUE(win->move_resize(45, 55, 210, 160));
    settle(host, c);
    ASSERT_EQ(rec.count(X11EventType::Resize), 1u);
    EXPECT_EQ(rec.last(X11EventType::Resize)->x, 45);
    EXPECT_EQ(rec.last(X11EventType::Resize)->y, 55);
    EXPECT_EQ(rec.last(X11EventType::Resize)->width, 210);

    // invalidate() is one Expose of the whole client area.
    rec.events.clear();
    ASSERT_TRUE(win->invalidate());
    settle(host, c);
    ASSERT_EQ(rec.count(X11EventType::Paint), 1u);
    EXPECT_EQ(rec.last(X11EventType::Paint)->width, 210);
    EXPECT_EQ(rec.last(X11EventType::Paint)->height, 160);
    // ... or of a part of it, asked from another connection.
    rec.events.clear();
    ASSERT_TRUE(x11_invalidate(host.display(), win->id(), 3, 4, 5, 6));
    settle(host, c);
    ASSERT_EQ(rec.count(X11EventType::Paint), 1u);
    EXPECT_EQ(rec.last(X11EventType::Paint)->x, 3);
    EXPECT_EQ(rec.last(X11EventType::Paint)->y, 4);
    EXPECT_EQ(rec.last(X11EventType::Paint)->width, 5);
    EXPECT_EQ(rec.last(X11EventType::Paint)->height, 6);

    // Keys, with Shift applied to the keysym.
    rec.events.clear();
    host.send_key(win->id(), KeyPress, XK_a, 0);
    host.send_key(win->id(), KeyPress, XK_a, ShiftMask);
    host.send_key(win->id(), KeyRelease, XK_a, 0);
    settle(host, c);
    ASSERT_EQ(rec.events.size(), 3u);
    EXPECT_EQ(rec.events[0].type, X11EventType::KeyDown);
    EXPECT_EQ(rec.events[0].keysym, static_cast<unsigned long>(XK_a));
    EXPECT_EQ(rec.events[0].x, 5);
    EXPECT_EQ(rec.events[1].keysym, static_cast<unsigned long>(XK_A));
    EXPECT_EQ(rec.events[1].state, kX11ShiftMask);
    EXPECT_EQ(rec.events[2].type, X11EventType::KeyUp);
    EXPECT_EQ(rec.events[2].keycode, rec.events[0].keycode);

    // Hide and show.
    rec.events.clear();
    ASSERT_TRUE(win->hide());
    settle(host, c);
    EXPECT_EQ(rec.count(X11EventType::Unmap), 1u);
    ASSERT_TRUE(win->show());
    settle(host, c);
    EXPECT_EQ(rec.count(X11EventType::Map), 1u);
    EXPECT_EQ(rec.count(X11EventType::Paint), 1u);
}

TEST_F(X11WindowTest, MouseButtonsWheelAndMotion) {
    const std::string display = screen();
    ASSERT_FALSE(display.empty()) << server_->log();
    ASSERT_NO_FATAL_FAILURE(embed(display));
    Host& host = *host_;
    auto& win = win_;
    Recorder& rec = rec_;
    ASSERT_EQ(rec.count(X11EventType::Paint), 1u);

    struct Case {
        const char* what;
        int xtype;
        unsigned button;
        unsigned state;
        unsigned long time;
        int x;
        bool delivered;
        X11EventType type;
        int wheel;
    };
    const Case cases[] = {
        {"left press with Shift", ButtonPress, 1, ShiftMask, 1000, 10, true, X11EventType::MouseDown, 0},
        {"left release", ButtonRelease, 1, Button1Mask | ShiftMask, 1050, 10, true, X11EventType::MouseUp, 0},
        {"second left press in 500 ms", ButtonPress, 1, 0, 1200, 11, true, X11EventType::DoubleClick, 0},
        {"release after double click", ButtonRelease, 1, Button1Mask, 1250, 11, true, X11EventType::MouseUp, 0},
        {"third press is a press again", ButtonPress, 1, 0, 1300, 11, true, X11EventType::MouseDown, 0},
        {"right press", ButtonPress, 3, ControlMask, 5000, 10, true, X11EventType::MouseDown, 0},
        {"left press after the right one", ButtonPress, 1, 0, 5100, 10, true, X11EventType::MouseDown, 0},
        {"left press too late for a double", ButtonPress, 1, 0, 5700, 10, true, X11EventType::MouseDown, 0},
        {"left press too far for a double", ButtonPress, 1, 0, 5800, 20, true, X11EventType::MouseDown, 0},
        {"wheel away (button 4)", ButtonPress, 4, 0, 6000, 10, true, X11EventType::Wheel, 120},
        {"its release is no event", ButtonRelease, 4, 0, 6001, 10, false, X11EventType::Wheel, 0},
        {"wheel towards (button 5) with Shift", ButtonPress, 5, ShiftMask, 6100, 10, true, X11EventType::Wheel, -120},
        {"horizontal wheel is ignored", ButtonPress, 6, 0, 6200, 10, false, X11EventType::Wheel, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        rec.events.clear();
        host.send_button(win->id(), k.xtype, k.button, k.x, 20, k.state, k.time);
        // A marker key press after it shows that everything before was handled.
        host.send_key(win->id(), KeyPress, XK_z, 0);
        ASSERT_TRUE(pump_until(win->connection(), [&] { return rec.last(X11EventType::KeyDown); }));
        ASSERT_EQ(rec.events.size(), k.delivered ? 2u : 1u);
        if (!k.delivered) continue;
        const X11Event& e = rec.events[0];
        EXPECT_EQ(e.type, k.type);
        EXPECT_EQ(e.wheel_delta, k.wheel);
        EXPECT_EQ(e.button, k.type == X11EventType::Wheel ? 0u : k.button);
        EXPECT_EQ(e.state, k.state);
        EXPECT_EQ(e.x, k.x);
        EXPECT_EQ(e.y, 20);
        EXPECT_EQ(e.root_x, k.x + 1000);
        EXPECT_EQ(e.root_y, 2020);
        EXPECT_EQ(e.time, k.time);
    }

    // A run of queued moves is one Motion with the latest position.
    rec.events.clear();
    for (int i = 0; i < 5; ++i) host.send_motion(win->id(), 30 + i, 40, Button1Mask);
    XSync(host.display(), False);
    host.send_key(win->id(), KeyPress, XK_z, 0);
    ASSERT_TRUE(pump_until(win->connection(), [&] { return rec.last(X11EventType::KeyDown); }));
    ASSERT_GE(rec.count(X11EventType::MouseMove), 1u);
    EXPECT_LE(rec.count(X11EventType::MouseMove), 5u);
    EXPECT_EQ(rec.last(X11EventType::MouseMove)->x, 34);
    EXPECT_EQ(rec.last(X11EventType::MouseMove)->state, kX11Button1Mask);
}

// Reads the window back through `reader` and compares every pixel.
static void expect_pixels(Display* reader, Window w, int width, int height,
                          const std::function<unsigned long(int, int)>& want) {
    XImage* img = XGetImage(reader, w, 0, 0, width, height, AllPlanes, ZPixmap);
    ASSERT_NE(img, nullptr);
    int wrong = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if ((XGetPixel(img, x, y) & 0xFFFFFF) != want(x, y) && wrong++ < 5)
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex
                              << XGetPixel(img, x, y) << " want " << want(x, y);
    XDestroyImage(img);
    EXPECT_EQ(wrong, 0);
}

TEST_F(X11WindowTest, PixelsDrawnFromAnotherConnectionReadBackExactly) {
    const std::string display = screen();
    ASSERT_FALSE(display.empty()) << server_->log();
    const int W = 96, H = 64;
    ASSERT_NO_FATAL_FAILURE(embed(display, W, H));
    auto& win = win_;
    ASSERT_EQ(rec_.count(X11EventType::Paint), 1u);

    // A renderer's own connection, drawing into the window by id.
    Display* r = x11_open_display(display.c_str());
    ASSERT_NE(r, nullptr);
    Visual* visual = DefaultVisual(r, DefaultScreen(r));
    ASSERT_EQ(DefaultDepth(r, DefaultScreen(r)), 24);
    ASSERT_EQ(visual->red_mask, 0xFF0000ul);

    auto pattern = [](int x, int y) -> unsigned long {
        return (static_cast<unsigned long>(x * 2) << 16) | (static_cast<unsigned long>(y * 3) << 8) |
               static_cast<unsigned long>((x ^ y) & 0xFF);
    };
    std::vector<std::uint32_t> pixels(W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) pixels[y * W + x] = static_cast<std::uint32_t>(pattern(x, y));
    XImage* img = XCreateImage(r, visual, 24, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                               W, H, 32, W * 4);
    ASSERT_NE(img, nullptr);
    GC gc = XCreateGC(r, win->id(), 0, nullptr);
    X11ErrorTrap trap(r);
    XPutImage(r, win->id(), gc, img, 0, 0, 0, 0, W, H);
    XSetForeground(r, gc, 0x00FF8040);
    XFillRectangle(r, win->id(), gc, 8, 8, 16, 10);
    EXPECT_EQ(trap.check(), 0);
    img->data = nullptr;  // the pixels are the vector's
    XDestroyImage(img);

    auto want = [&](int x, int y) -> unsigned long {
        if (x >= 8 && x < 24 && y >= 8 && y < 18) return 0xFF8040;
        return pattern(x, y);
    };
    // Read back both through the drawing connection and the window's own.
    expect_pixels(r, win->id(), W, H, want);
    expect_pixels(win->display(), win->id(), W, H, want);
    EXPECT_FALSE(x11_last_request_failed_bad_window(r));
    XFreeGC(r, gc);
    x11_close_display(r);
}

TEST_F(X11WindowTest, DrawingIntoADestroyedWindowIsBadWindowNotExit) {
    const std::string display = screen();
    ASSERT_FALSE(display.empty()) << server_->log();
    ASSERT_NO_FATAL_FAILURE(embed(display));
    Host& host = *host_;
    auto& win = win_;
    const X11WindowId id = win->id();
    Display* r = x11_open_display(display.c_str());
    ASSERT_NE(r, nullptr);
    GC gc = XCreateGC(r, id, 0, nullptr);
    XFillRectangle(r, id, gc, 0, 0, 4, 4);
    EXPECT_FALSE(x11_last_request_failed_bad_window(r));

    win->destroy();
    XSync(win->display(), False);  // destroyed before the renderer's next request
    EXPECT_FALSE(win->alive());
    EXPECT_FALSE(win->show());
    EXPECT_FALSE(win->invalidate());

    // The window id is gone: drawing reports BadDrawable, queries BadWindow.
    XFillRectangle(r, id, gc, 0, 0, 4, 4);
    EXPECT_TRUE(x11_last_request_failed_bad_window(r));
    EXPECT_EQ(last_code(r), kX11BadDrawable);
    EXPECT_FALSE(x11_client_size(r, id));
    XWindowAttributes wa;
    EXPECT_FALSE(XGetWindowAttributes(r, id, &wa));
    EXPECT_EQ(last_code(r), kX11BadWindow);
    {
        X11ErrorTrap trap(r);
        XMapWindow(r, id);
        XMoveWindow(r, id, 1, 1);
        EXPECT_TRUE(trap.window_gone());
    }
    // A request that succeeds after the failures is answered as such.
    XFillRectangle(r, host.parent(), gc, 0, 0, 4, 4);
    EXPECT_FALSE(x11_last_request_failed_bad_window(r));
    {
        X11ErrorTrap trap(r);
        XFillRectangle(r, host.parent(), gc, 0, 0, 4, 4);
        EXPECT_EQ(trap.check(), 0);
    }
    x11_clear_last_error(r);
    EXPECT_FALSE(x11_last_error(r));
    EXPECT_FALSE(x11_display_lost(r));
    XFreeGC(r, gc);
    x11_close_display(r);
}

TEST_F(X11WindowTest, DestroyedWithItsParentOrFromItsOwnHandler) {
    const std::string display = screen();
    ASSERT_FALSE(display.empty()) << server_->log();
    auto host = std::make_unique<Host>(display);
    ASSERT_NE(host->display(), nullptr);
    auto conn = X11Connection::open(display);
    ASSERT_NE(conn, nullptr);
    X11WindowOptions o;
    o.parent = host->parent();
    o.visible = true;
    auto child = X11Window::create(conn, o);
    auto other = X11Window::create(conn, o);
    ASSERT_TRUE(child && other);
    Recorder rec;
    rec.attach(*child);
    // The second window deletes itself on a key press.
    other->set_handler([&](X11Window&, const X11Event& e) {
        if (e.type == X11EventType::KeyDown) other.reset();
    });
    host->send_key(other->id(), KeyPress, XK_q, 0);
    ASSERT_TRUE(pump_until(*conn, [&] { return !other; }));

    // The host closes its window: the child goes with it.
    XDestroyWindow(host->display(), host->parent());
    XFlush(host->display());
    ASSERT_TRUE(pump_until(*conn, [&] { return rec.last(X11EventType::Destroyed); }));
    EXPECT_FALSE(child->alive());
    EXPECT_FALSE(child->resize(10, 10));
    EXPECT_FALSE(child->client_size());
    child.reset();  // must not touch the id again
    EXPECT_FALSE(x11_last_error(conn->display()));
}

TEST_F(X11WindowTest, BadParentIsRefused) {
    const std::string display = screen();
    ASSERT_FALSE(display.empty()) << server_->log();
    auto conn = X11Connection::open(display);
    ASSERT_NE(conn, nullptr);
    X11WindowOptions o;
    o.parent = 0x7ffffff0;  // no such window
    EXPECT_EQ(X11Window::create(conn, o), nullptr);
    EXPECT_EQ(last_code(conn->display()), kX11BadWindow);
    // The connection stays usable.
    o.parent = 0;
    EXPECT_NE(X11Window::create(conn, o), nullptr);
    EXPECT_EQ(X11Window::create(o, ":9999"), nullptr);
}

TEST_F(X11WindowTest, RunLoopWaitsOnTheConnectionDescriptor) {
    const std::string display = screen();
    ASSERT_FALSE(display.empty()) << server_->log();
    X11WindowOptions o;
    o.visible = true;
    auto win = X11Window::create(o, display);
    ASSERT_NE(win, nullptr);
    Recorder rec;
    rec.attach(*win);
    ASSERT_TRUE(pump_until(win->connection(), [&] { return rec.last(X11EventType::Paint); }));
    auto& c = win->connection();

    // Nothing pending: a wait times out, having waited.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.wait_and_dispatch(60), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 55ms);
    EXPECT_EQ(c.dispatch_pending(), 0);

    // What another loop does: prepare, poll the descriptor, dispatch.
    rec.events.clear();
    Display* other = x11_open_display(display.c_str());
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(c.prepare_wait());
    ASSERT_TRUE(x11_invalidate(other, win->id()));
    pollfd p{c.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    EXPECT_EQ(c.dispatch_pending(), 1);
    EXPECT_EQ(rec.count(X11EventType::Paint), 1u);

    // Events Xlib already read from the socket (any round trip, even a
    // flush, reads) leave it unreadable: prepare_wait says so, and a wait
    // returns them at once.
    rec.events.clear();
    ASSERT_TRUE(x11_invalidate(other, win->id()));
    XSync(other, False);
    XSync(c.display(), False);  // reads the Expose into Xlib's queue
    EXPECT_TRUE(c.prepare_wait());
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.wait_and_dispatch(2000), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
    EXPECT_EQ(rec.count(X11EventType::Paint), 1u);
    x11_close_display(other);
}

// Two threads, each with its own window and connection, at the same time.
TEST_F(X11WindowTest, ThreadsEachWithTheirOwnConnection) {
    const std::string display = screen();
    ASSERT_FALSE(display.empty()) << server_->log();
    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    auto worker = [&](unsigned long colour, int x) {
        X11WindowOptions o;
        o.x = x;  // side by side: an overlapped window reads back the other's pixels
        o.width = 32;
        o.height = 32;
        o.visible = true;
        auto win = X11Window::create(o, display);
        if (!win) {
            ++failures;
            return;
        }
        int exposes = 0;
        win->set_handler([&](X11Window&, const X11Event& e) {
            exposes += e.type == X11EventType::Paint;
        });
        auto& c = win->connection();
        if (!pump_until(c, [&] { return exposes > 0; })) ++failures;
        Display* d = win->display();
        GC gc = XCreateGC(d, win->id(), 0, nullptr);
        for (int i = 0; i < kRounds; ++i) {
            const int before = exposes;
            XSetForeground(d, gc, colour + static_cast<unsigned long>(i));
            XFillRectangle(d, win->id(), gc, 0, 0, 32, 32);
            win->invalidate();
            if (!pump_until(c, [&] { return exposes > before; })) ++failures;
            XImage* img = XGetImage(d, win->id(), 5, 5, 1, 1, AllPlanes, ZPixmap);
            if (!img || (XGetPixel(img, 0, 0) & 0xFFFFFF) != colour + static_cast<unsigned long>(i))
                ++failures;
            if (img) XDestroyImage(img);
            // Errors are recorded per display while the other thread makes its own.
            XMapWindow(d, 0x7ffffff0ul - static_cast<unsigned long>(x));
            if (!x11_last_request_failed_bad_window(d)) ++failures;
            XFillRectangle(d, win->id(), gc, 0, 0, 1, 1);
            if (x11_last_request_failed_bad_window(d)) ++failures;
        }
        XFreeGC(d, gc);
    };
    std::thread a(worker, 0x100000ul, 0);
    std::thread b(worker, 0x200000ul, 100);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
}

// The runner's display, for tests that only need a server: an empty name
// means $DISPLAY.
TEST(X11AmbientDisplay, EmptyNameOpensTheRunnersDisplay) {
    CVN_DISPLAY_OR_SKIP(display);
    auto c = X11Connection::open();
    ASSERT_NE(c, nullptr);
    EXPECT_GE(c->fd(), 0);
    EXPECT_FALSE(c->lost());
    EXPECT_EQ(c->dispatch_pending(), 0);
}

// A server that goes away makes calls fail; the process goes on.
TEST(X11OwnServer, LostServerFailsCallsInsteadOfExiting) {
    cvn::testing::XvfbServer server(640, 480);
    ASSERT_TRUE(server.ok()) << server.log();
    X11WindowOptions o;
    o.visible = true;
    auto win = X11Window::create(o, server.display());
    ASSERT_NE(win, nullptr);
    Display* renderer = x11_open_display(server.display().c_str());
    ASSERT_NE(renderer, nullptr);
    EXPECT_FALSE(x11_last_request_failed_bad_window(renderer));

    server.kill();
    EXPECT_EQ(win->wait_and_dispatch(3000), -1);
    EXPECT_TRUE(win->connection().lost());
    EXPECT_FALSE(win->alive());
    EXPECT_FALSE(win->show());
    EXPECT_FALSE(win->invalidate());
    EXPECT_FALSE(win->client_size());
    EXPECT_EQ(win->dispatch_pending(), -1);

    // The renderer learns it on its next request.
    XFillRectangle(renderer, win->id(), DefaultGC(renderer, 0), 0, 0, 1, 1);
    EXPECT_TRUE(x11_last_request_failed_bad_window(renderer));
    EXPECT_TRUE(x11_display_lost(renderer));
    x11_close_display(renderer);
    win.reset();
}

// A server that resets when its last client leaves closes the connections
// that arrive meanwhile: their set-up meets an end of file, which sets no
// errno, so the errno XOpenDisplay leaves is that of an earlier call inside
// Xlib (here the refused connect to the abstract socket, before the socket
// file was taken). The open is made again all the same, as long as the
// server listens, and gets through.
TEST(X11OwnServer, AnOpenThatMetAResetIsMadeAgain) {
    cvn::testing::XvfbServer server(320, 200);
    ASSERT_TRUE(server.ok()) << server.log();
    {
        cvn::testing::DroppingFront front(server, 1);
        ASSERT_TRUE(front.ok());
        Display* d = x11_open_display(front.display().c_str());
        ASSERT_NE(d, nullptr);
        EXPECT_GT(front.connections(), 1);
        EXPECT_EQ(DisplayWidth(d, 0), 320);
        EXPECT_FALSE(x11_display_lost(d));
        x11_close_display(d);
    }
    {
        // A server that never lets one through is given up on after a
        // few attempts.
        cvn::testing::DroppingFront front(server, 1000);
        ASSERT_TRUE(front.ok());
        EXPECT_EQ(x11_open_display(front.display().c_str()), nullptr);
        EXPECT_GT(front.connections(), 1);
        EXPECT_LT(front.connections(), 20);
    }
}

TEST(X11OwnServer, ServersGetTheirOwnNumbersAndOptions) {
    cvn::testing::XvfbServer a(320, 200, {"+extension", "RANDR"});
    cvn::testing::XvfbServer b(800, 600);
    ASSERT_TRUE(a.ok()) << a.log();
    ASSERT_TRUE(b.ok()) << b.log();
    EXPECT_NE(a.number(), b.number());
    Display* d = x11_open_display(a.display().c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(DisplayWidth(d, 0), 320);
    EXPECT_EQ(DefaultDepth(d, 0), 24);
    int op, ev, err;
    EXPECT_TRUE(XQueryExtension(d, "RANDR", &op, &ev, &err));
    x11_close_display(d);
}

}  // namespace
