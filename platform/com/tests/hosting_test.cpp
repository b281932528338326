// A windowed control hosted in the test container under Xvfb: activated in
// place as a child of the container's window, resized, clicked, drawn
// (pixels read back with XGetImage), persisted and reloaded.
#include "testcomponent/testcomponent.h"

#include <container.h>
#include <cvnkit/platform/control.h>
#include <cvnkit/platform/msgwindow.h>
#include <cvnkit/platform/x11window.h>

#include <gtest/gtest.h>
#include <testsupport.h>
#include <xvfb.h>

#include <cairo.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>

using namespace cvn::com;
using namespace cvn::testing;
using cvn::container::Container;
using cvn::container::EventRecord;

namespace {

// Drives a real control through the test container and checks the outcome from outside, reading
// windows and pixels over the test's own X connection, d_. The suite starts one X server and
// publishes it in $DISPLAY; each test then opens d_ and builds a container, through host() or with
// options of its own. Lines printed by a container from host() collect in printed_, while events
// are read from the container's list. Input and painting pass through the message loop, so tests
// pump or call wait_event before they check the result.
class Hosting : public ::testing::Test {
protected:
    // Pixels read back depend on what covers the window, and the runner's
    // display is shared with tests running at the same time: the suite gets
    // a server of its own, which the thread's X11 connection opens through
    // $DISPLAY.
    static void SetUpTestSuite() {
        server_ = std::make_unique<XvfbServer>(1024, 768);
        // Set before any test opens a connection, since the server is chosen at that moment. If
        // the start failed, $DISPLAY stays as it was and SetUp reports the server's log.
        if (server_->ok()) setenv("DISPLAY", server_->display().c_str(), 1);
    }
    static void TearDownTestSuite() { server_.reset(); }
    static inline std::unique_ptr<XvfbServer> server_;

    void SetUp() override {
        ASSERT_TRUE(server_->ok()) << server_->log();
        display_ = server_->display();
        setenv("CVN_REGISTRY", (binary_dir() + "/registry").c_str(), 1);
        d_ = XOpenDisplay(display_.c_str());
        ASSERT_NE(d_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when an ASSERT in SetUp has failed, and d_ may then still be null.
        if (d_) XCloseDisplay(d_);
    }

    // The print callback captures this, so the container must not outlive the fixture. A failed
    // create is recorded as a test failure, but the container is returned all the same.
    std::unique_ptr<Container> host(int w = 200, int h = 120, bool user_mode = true, bool quick = false) {
        cvn::container::Options o;
        o.width = w;
        o.height = h;
        o.user_mode = user_mode;
        o.quick_activate = quick;
        o.print = [this](const std::string& line) { printed_.push_back(line); };
        auto c = std::make_unique<Container>(o);
        EXPECT_EQ(c->create("CvnTest.Control.1"), S_OK);
        return c;
    }

    // The pixel as 0xRRGGBB, through this test's own connection.
    unsigned long pixel(HWND w, int x, int y) {
        XImage* img = XGetImage(d_, w, x, y, 1, 1, AllPlanes, ZPixmap);
        // The normal result is masked to 24 bits, so this value can't be mistaken for a colour and
        // a failed read matches no expectation.
        if (!img) return ~0ul;
        unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
        XDestroyImage(img);
        return p;
    }

    // Sends a synthetic button event straight to the window, so the real pointer plays no part.
    // The root position is the window position plus (1000, 2000), which keeps screen and client
    // coordinates apart: (10, 20) in the window is (1010, 2020) on the screen.
    void button(HWND w, int x, int y, unsigned b, unsigned state, bool press) {
        XEvent ev{};
        ev.xbutton.type = press ? ButtonPress : ButtonRelease;
        ev.xbutton.window = w;
        ev.xbutton.root = DefaultRootWindow(d_);
        ev.xbutton.x = x;
        ev.xbutton.y = y;
        ev.xbutton.x_root = x + 1000;
        ev.xbutton.y_root = y + 2000;
        ev.xbutton.button = b;
        ev.xbutton.state = state;
        ev.xbutton.same_screen = True;
        XSendEvent(d_, w, False, press ? ButtonPressMask : ButtonReleaseMask, &ev);
        // Xlib buffers requests; without the flush the event could stay in this process while the
        // test waits for its effect.
        XFlush(d_);
    }

    // Returns the latest event of that name, or null if there is none. The pointer leads into the
    // container's own list, so read it before further events arrive.
    static const EventRecord* last(const Container& c, const std::string& name) {
        const EventRecord* found = nullptr;
        for (const auto& e : c.events())
            if (e.name == name) found = &e;
        return found;
    }

    // Reads lVal from each argument, so it suits events that carry LONGs. A null event gives an
    // empty vector, and the comparison fails instead of crashing.
    static std::vector<LONG> args(const EventRecord* e) {
        std::vector<LONG> out;
        if (e)
            for (const auto& a : e->args) out.push_back(a.lVal);
        return out;
    }

    std::string display_;
    Display* d_ = nullptr;
    std::vector<std::string> printed_;
};

}  // namespace

TEST_F(Hosting, InPlaceChildResizedClickedAndDrawn) {
    auto c = host(200, 120);
    const HWND control = c->control_window();
    ASSERT_NE(control, 0u);
    EXPECT_TRUE(c->is_control());
    ASSERT_NE(last(*c, "OnCreate"), nullptr) << "WM_CREATE reached the control";

    Window root, parent, *children = nullptr;
    unsigned n = 0;
    ASSERT_TRUE(XQueryTree(d_, control, &root, &parent, &children, &n));
    if (children) XFree(children);
    EXPECT_EQ(parent, c->container_window()) << "a child of the site's window";
    EXPECT_EQ(args(last(*c, "OnResize")), (std::vector<LONG>{200, 120})) << "the first WM_SIZE";

    ASSERT_EQ(c->resize(300, 150), S_OK);
    // The count runs from creation: the first OnResize reported 200x120, so this resize is the
    // second.
    ASSERT_TRUE(c->wait_event("OnResize", 2, 3000));
    EXPECT_EQ(args(last(*c, "OnResize")), (std::vector<LONG>{300, 150}));
    auto size = cvn::platform::x11_client_size(d_, control);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 300);
    EXPECT_EQ(size->height, 150);

    c->pump(200);
    EXPECT_EQ(pixel(control, 150, 100), 0x2040C0u) << "filled with Color";
    EXPECT_EQ(pixel(control, 4, 4), 0xFFFFFFu) << "the white corner square";
    // The last pixel of 300x150 lies outside the first 200x120, so it shows that the painted area
    // grew with the window.
    EXPECT_EQ(pixel(control, 299, 149), 0x2040C0u) << "the whole resized window";

    // Left press with Shift, its release, a right click, a wheel notch.
    button(control, 30, 40, 1, ShiftMask, true);
    // X gives the state as it was just before the event, so a release still carries the mask of
    // its own button and a press does not.
    button(control, 30, 40, 1, ShiftMask | Button1Mask, false);
    button(control, 50, 60, 3, 0, true);
    button(control, 50, 60, 3, Button3Mask, false);
    // X has no wheel event in its core protocol: a notch upwards is a press and release of button
    // 4.
    button(control, 10, 20, 4, 0, true);
    button(control, 10, 20, 4, 0, false);
    // The notch was sent last on this connection, so once it has arrived the clicks before it have
    // arrived too.
    ASSERT_TRUE(c->wait_event("OnMouseWheel", 1, 3000));
    std::vector<std::vector<LONG>> downs, ups;
    for (const auto& e : c->events()) {
        if (e.name == "OnMouseDown") downs.push_back(args(&e));
        if (e.name == "OnMouseUp") ups.push_back(args(&e));
    }
    // Each entry is button, shift state, x and y. X button 3 is reported as 2, and Shift as 4; the
    // first release still gives 4 although Button1Mask was set in its state.
    EXPECT_EQ(downs, (std::vector<std::vector<LONG>>{{1, 4, 30, 40}, {2, 0, 50, 60}}));
    EXPECT_EQ(ups, (std::vector<std::vector<LONG>>{{1, 4, 30, 40}, {2, 0, 50, 60}}));
    EXPECT_EQ(args(last(*c, "OnMouseWheel")), (std::vector<LONG>{0, 120, 1010, 2020}))
        << "wheel positions are screen coordinates";

    // A new colour: a property notice, then the repaint.
    ASSERT_EQ(c->set("Color", Variant(LONG(0x00FF00))), S_OK);
    // Nothing is pumped between set() and this check, so the notice has to come during the call
    // itself.
    EXPECT_NE(std::find(printed_.begin(), printed_.end(), "changed 2 Color"), printed_.end());
    c->pump(200);
    EXPECT_EQ(pixel(control, 150, 100), 0x00FF00u);

    std::vector<std::uint32_t> all;
    int w = 0, h = 0;
    ASSERT_TRUE(c->capture(&all, &w, &h));
    EXPECT_EQ(w, 300);
    // The picture is stored row by row, w values to a row: (150, 100) is at 100 * 300 + 150 =
    // 30150.
    EXPECT_EQ(all[static_cast<std::size_t>(100) * w + 150], 0x00FF00u);
}

// A host that runs for days gets an event per picture: it keeps only the
// latest ones, and still counts every one by its name (in any case).
TEST_F(Hosting, AHostKeepsOnlyItsLatestEventsButCountsThemAll) {
    // A kept value of 0 means no limit on stored events; ticks is the number of OnTick events the
    // control is asked to fire.
    struct Case {
        std::size_t kept;
        LONG ticks;
    };
    for (const Case k : {Case{0, 300}, Case{5, 300}, Case{1000, 30}}) {
        SCOPED_TRACE("kept_events " + std::to_string(k.kept));
        cvn::container::Options o;
        o.kept_events = k.kept;
        auto c = std::make_unique<Container>(o);
        ASSERT_EQ(c->create("CvnTest.Control.1"), S_OK);
        const std::size_t before = c->event_count("OnCreate") + c->event_count("OnResize");
        ASSERT_EQ(before, c->events().size()) << "nothing dropped yet";
        Variant v;
        std::vector<Variant> n = {Variant(k.ticks)};
        ASSERT_EQ(c->call("Notify", n, &v), S_OK);
        // Waiting goes by the running count and not by the stored list, so it can reach 300 while
        // only 5 events are kept.
        ASSERT_TRUE(c->wait_event("ontick", static_cast<std::size_t>(k.ticks), 5000));
        EXPECT_EQ(c->event_count("OnTick"), static_cast<std::size_t>(k.ticks));
        EXPECT_EQ(c->event_count("ONTICK"), static_cast<std::size_t>(k.ticks));
        const std::size_t all = before + static_cast<std::size_t>(k.ticks);
        EXPECT_EQ(c->events().size(), k.kept ? std::min(k.kept, all) : all);
        EXPECT_EQ(c->events().back().args[0].lVal, k.ticks) << "the latest is kept";
        if (k.kept && k.kept < all) {
            // With 5 kept of 300 ticks, the front event must carry 300 - 5 + 1 = 296, leaving 296
            // to 300 in the list.
            EXPECT_EQ(c->events().front().args[0].lVal, k.ticks - static_cast<LONG>(k.kept) + 1)
                << "the oldest went first";
        }
        c->release();
    }
}

// A host that has a window of its own (made on its own X connection) gets
// the control as that window's child; the window stays the host's.
TEST_F(Hosting, AControlShowsInAWindowItsHostMade) {
    const Window own = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 400, 300, 0, 0, 0x808080);
    XMapWindow(d_, own);
    // The window is made on one connection and used from another, so the server must have
    // processed its creation before the container is given its id.
    XSync(d_, False);
    cvn::container::Options o;
    o.parent = own;
    o.width = 240;
    o.height = 160;
    auto c = std::make_unique<Container>(o);
    ASSERT_EQ(c->create("CvnTest.Control.1"), S_OK);
    const HWND control = c->control_window();
    ASSERT_NE(control, 0u);
    EXPECT_EQ(c->container_window(), own);

    Window root, parent, *children = nullptr;
    unsigned n = 0;
    ASSERT_TRUE(XQueryTree(d_, control, &root, &parent, &children, &n));
    if (children) XFree(children);
    EXPECT_EQ(parent, own) << "a child of the host's window";
    EXPECT_EQ(args(last(*c, "OnResize")), (std::vector<LONG>{240, 160}));
    c->pump(200);
    EXPECT_EQ(pixel(control, 120, 80), 0x2040C0u) << "drawn";

    ASSERT_EQ(c->resize(300, 200), S_OK);
    ASSERT_TRUE(c->wait_event("OnResize", 2, 3000));
    auto size = cvn::platform::x11_client_size(d_, own);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 400) << "the host's window keeps its size";
    EXPECT_EQ(size->height, 300);

    c->release();
    XSync(d_, False);
    EXPECT_TRUE(cvn::platform::x11_client_size(d_, own)) << "and outlives the control";
    // The test made this window and so destroys it, but only after the container has been
    // released.
    XDestroyWindow(d_, own);
    XSync(d_, False);
}

TEST_F(Hosting, PersistedStreamReloadsAndATruncatedOneChangesNothing) {
    auto a = host(250, 100);
    ASSERT_EQ(a->set("Caption", Variant("camera 7")), S_OK);
    ASSERT_EQ(a->set("Color", Variant(LONG(0x123456))), S_OK);
    ASSERT_EQ(a->set("Flag", Variant(true)), S_OK);
    ASSERT_EQ(a->set("Level", Variant(2.5)), S_OK);
    std::vector<BYTE> bytes;
    ASSERT_EQ(a->save(&bytes), S_OK);

    // Puts the four properties and the extent into one string, so a load that applied just part of
    // a stream shows up whichever value it touched.
    auto state = [](Container& c) {
        std::string s;
        for (const char* name : {"Caption", "Color", "Flag", "Level"}) {
            Variant v;
            c.get(name, &v);
            s += describe(v) + "|";
        }
        SIZEL extent{};
        ComPtr<IOleObject> ole = ComPtr<IUnknown>(c.object()).as<IOleObject>();
        ole->GetExtent(DVASPECT_CONTENT, &extent);
        return s + std::to_string(extent.cx) + "x" + std::to_string(extent.cy);
    };
    // The size differs from a's 250x100, so the extent too has to come from the stream, and a cut
    // stream that changed it would be noticed.
    auto b = host(80, 60);
    const std::string fresh = state(*b);
    // Tries every proper prefix on the same control, from the empty stream to one byte short. The
    // state check is an ASSERT because once the state has changed, the later cuts can't be judged
    // against fresh.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        std::vector<BYTE> part(bytes.begin(), bytes.begin() + cut);
        EXPECT_TRUE(FAILED(b->load(part))) << "cut at " << cut;
        ASSERT_EQ(state(*b), fresh) << "cut at " << cut;
    }
    ASSERT_EQ(b->load(bytes), S_OK);
    EXPECT_EQ(state(*b), state(*a));
    // 0x123456 is 1193046 in decimal. Extents are in HIMETRIC units, so a's pixel size is
    // converted before comparing.
    EXPECT_EQ(state(*b), "\"camera 7\"|1193046|TRUE|2.5|" + std::to_string(pixels_to_himetric(250)) + "x" +
                             std::to_string(pixels_to_himetric(100)));
}

TEST_F(Hosting, AmbientUserModeTimersAndWorkerMessages) {
    auto c = host(100, 80, false);
    Variant v;
    std::vector<Variant> none;
    ASSERT_EQ(c->call("UserMode", none, &v), S_OK);
    EXPECT_EQ(v.boolVal, VARIANT_FALSE) << "design mode";
    ASSERT_EQ(c->set_user_mode(true), S_OK);
    ASSERT_EQ(c->call("UserMode", none, &v), S_OK);
    EXPECT_EQ(v.boolVal, VARIANT_TRUE) << "OnAmbientPropertyChange re-read it";

    std::vector<Variant> ticks = {Variant(LONG(3)), Variant(LONG(20))};
    ASSERT_EQ(c->call("Ticks", ticks, &v), S_OK);
    ASSERT_TRUE(c->wait_event("OnTick", 3, 3000)) << "window timer";
    // Keeps the loop running past the third tick, so that a timer still alive could add a fourth
    // and change the last event.
    c->pump(100);
    EXPECT_EQ(c->events().back().args[0].lVal, 3) << "the timer was killed after three ticks";
    std::vector<Variant> five = {Variant(LONG(5))};
    ASSERT_EQ(c->call("Notify", five, &v), S_OK);
    // The count includes the earlier timer ticks: 3 + 5 = 8.
    ASSERT_TRUE(c->wait_event("OnTick", 8, 3000)) << "posts from a worker thread";

    // Deactivation destroys the window; activation makes a new one.
    const HWND first = c->control_window();
    ASSERT_EQ(c->deactivate(), S_OK);
    EXPECT_EQ(c->control_window(), 0u);
    EXPECT_FALSE(cvn::platform::IsWindow(first));
    XSync(d_, False);
    EXPECT_FALSE(cvn::platform::x11_client_size(d_, first)) << "the X window is gone";
    ASSERT_EQ(c->activate(), S_OK);
    EXPECT_NE(c->control_window(), 0u);
    std::size_t creates = 0;
    for (const auto& e : c->events()) creates += e.name == "OnCreate";
    // One comes from host() and one from activate(), so the event connection has also lasted
    // through the deactivation.
    EXPECT_EQ(creates, 2u);
}

TEST_F(Hosting, QuickActivationHandsOverSiteSinksAndAmbients) {
    auto c = host(120, 90, false, true);
    ASSERT_NE(c->control_window(), 0u);
    // OnCreate fires while the control is being activated; a sink connected only after that would
    // miss it.
    ASSERT_NE(last(*c, "OnCreate"), nullptr) << "the event sink came with QuickActivate";
    Variant v;
    std::vector<Variant> none;
    ASSERT_EQ(c->call("UserMode", none, &v), S_OK);
    EXPECT_EQ(v.boolVal, VARIANT_FALSE) << "from the ambient flags";
    ASSERT_EQ(c->set("Flag", Variant(true)), S_OK);
    EXPECT_NE(std::find(printed_.begin(), printed_.end(), "changed 3 Flag"), printed_.end())
        << "the property-notify sink came with QuickActivate";
    ComPtr<ISpecifyPropertyPages> pages = ComPtr<IUnknown>(c->object()).as<ISpecifyPropertyPages>();
    ASSERT_TRUE(pages);
    // The count starts at 7 so that the 0 below proves GetPages wrote it.
    CAUUID ids{7, nullptr};
    EXPECT_EQ(pages->GetPages(&ids), S_OK);
    EXPECT_EQ(ids.cElems, 0u);
}

TEST_F(Hosting, ViewObjectDrawsIntoACairoContext) {
    auto c = host(60, 40);
    ASSERT_EQ(c->set("Color", Variant(LONG(0x0000FF))), S_OK);
    ComPtr<IViewObjectEx> view = ComPtr<IUnknown>(c->object()).as<IViewObjectEx>();
    ASSERT_TRUE(view);
    // A new image surface is cleared, so untouched pixels read as 0. RGB24 leaves the top byte of
    // each 32-bit pixel unused, hence the mask in at().
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 50, 30);
    cairo_t* cr = cairo_create(s);
    // Left, top, right, bottom: the drawing has to fit 40x25 pixels at (10, 5) instead of the
    // control's own 60x40.
    RECTL bounds{10, 5, 50, 30};
    ASSERT_EQ(view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, cr, &bounds, nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(view->Draw(4, -1, nullptr, nullptr, nullptr, cr, &bounds, nullptr, nullptr, 0), DV_E_DVASPECT);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    auto at = [&](int x, int y) {
        // The stride is in bytes, so the row is found on the byte pointer before the cast lets x
        // count whole pixels.
        return reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s) +
                                                y * cairo_image_surface_get_stride(s))[x] & 0xFFFFFF;
    };
    EXPECT_EQ(at(40, 25), 0x0000FFu) << "inside the bounds";
    EXPECT_EQ(at(12, 7), 0xFFFFFFu) << "the corner square at the bounds' origin";
    EXPECT_EQ(at(5, 2), 0u) << "outside the bounds nothing is drawn";
    cairo_surface_destroy(s);
    DWORD status = 0;
    EXPECT_EQ(view->GetViewStatus(&status), S_OK);
    EXPECT_EQ(status, VIEWSTATUS_OPAQUE | VIEWSTATUS_SOLIDBKGND);
    // A starting value that is neither expected result, so a call that leaves it alone can't pass.
    DWORD hit = 9;
    RECT r{0, 0, 60, 40};
    EXPECT_EQ(view->QueryHitPoint(DVASPECT_CONTENT, &r, POINT{59, 39}, 0, &hit), S_OK);
    EXPECT_EQ(hit, HITRESULT_HIT);
    // The right edge is exclusive: with a width of 60, x = 59 is a hit and x = 60 is outside.
    EXPECT_EQ(view->QueryHitPoint(DVASPECT_CONTENT, &r, POINT{60, 10}, 0, &hit), S_OK);
    EXPECT_EQ(hit, HITRESULT_OUTSIDE);
}

TEST_F(Hosting, ContainerProgramWritesThePng) {
    TempDir dir;
    const std::string png = dir.file("control.png");
    // Each quoted argument is one command for the program, and their order matters: the pump lets
    // the control paint before the picture is written.
    CommandResult r = run_command("DISPLAY=" + display_ + " CVN_REGISTRY=" + binary_dir() + "/registry " + binary_dir() +
                                  "/bin/cvncontainer --size 64x48 'create CvnTest.Control.1' 'set Color 0xFF0000'"
                                  " 'pump 200' 'png " + png + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("png " + png + " 64x48"), std::string::npos) << r.out;
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(s), 64);
    EXPECT_EQ(cairo_image_surface_get_height(s), 48);
    auto* row = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s) + 40 * cairo_image_surface_get_stride(s));
    EXPECT_EQ(row[40] & 0xFFFFFF, 0xFF0000u);
    cairo_surface_destroy(s);
}

// Without $DISPLAY the container starts an X server of its own.
TEST(HostingOwnServer, ContainerStartsXvfbWithoutADisplay) {
    TempDir dir;
    const std::string png = dir.file("control.png");
    // The fixture's setenv changes the whole test process, so DISPLAY may still be set here; env
    // -u removes it for the child alone.
    CommandResult r = run_command("env -u DISPLAY CVN_REGISTRY=" + binary_dir() + "/registry " + binary_dir() +
                                  "/bin/cvncontainer 'create CvnTest.Control.1' 'pump 100' 'png " + png + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("(own Xvfb)"), std::string::npos) << r.out;
    // No --size is passed, so this is the container's default size.
    EXPECT_NE(r.out.find("png " + png + " 320x240"), std::string::npos) << r.out;
}
