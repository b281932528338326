// PTZ by mouse on the live control: clicks and wheel turns made with XTest
// on the control window under Xvfb, the command URLs arriving at an HTTP
// peer that records request lines (tests/peers/brisel_http.py).
//
// The makers' rows run through a stand-in for the camera query object that
// notes the brand the control sets and hands everything else to a real
// query object with the generic HTTP back end, so every make's URL reaches
// the peer as the control built it. One row runs through the real query
// object as the control creates it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <cvnkit/platform/dispatch.h>

#include "harness.h"
#include "test_seams.h"

using namespace cvn::sorbin;
using namespace cvn::sorbin::test;
using cvn::com::Variant;

namespace {

namespace tst = cvn::testing;

constexpr DISPID kBriselBrand = 1;

// Brands the control gave the stand-in, in order.
std::vector<LONG> g_brands;

// Notes Brand puts and sets the generic back end instead; passes every other
// call to the real object.
class QueryRecorder : public IDispatch {
public:
    using interfaces = cvn::com::Interfaces<IDispatch>;
    explicit QueryRecorder(cvn::com::ComPtr<IDispatch> real) : real_(std::move(real)) {}
    HRESULT GetTypeInfoCount(UINT* count) override { return real_->GetTypeInfoCount(count); }
    HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override {
        return real_->GetTypeInfo(index, lcid, info);
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
        return real_->GetIDsOfNames(riid, names, count, lcid, ids);
    }
    HRESULT Invoke(DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, UINT* arg_err) override {
        if (member == kBriselBrand && (flags & DISPATCH_PROPERTYPUT) && params && params->cArgs == 1) {
            Variant v(params->rgvarg[0]);
            VariantChangeType(&v, &v, 0, VT_I4);
            g_brands.push_back(static_cast<const VARIANT&>(v).lVal);
            Variant generic(LONG(0));
            DISPID put = DISPID_PROPERTYPUT;
            DISPPARAMS p{&generic, &put, 1, 1};
            return real_->Invoke(member, riid, lcid, flags, &p, result, excep, arg_err);
        }
        return real_->Invoke(member, riid, lcid, flags, params, result, excep, arg_err);
    }

private:
    cvn::com::ComPtr<IDispatch> real_;
};

IDispatch* make_recorder() {
    cvn::com::ComPtr<IDispatch> real;
    if (FAILED(cvn::com::create_instance("Brisel.Brisel.1", IID_IDispatch, real.put_void()))) return nullptr;
    cvn::com::ComPtr<QueryRecorder> rec;
    if (FAILED(cvn::com::ComObject<QueryRecorder>::create(&rec, real))) return nullptr;
    return static_cast<IDispatch*>(rec.detach());
}

void set_query_factory(SorbinQueryFactory factory) {
    // Loaded here already, so the control created next sees the factory.
    void* lib = dlopen((tst::binary_dir() + "/lib/libSorbin.so").c_str(), RTLD_NOW);
    ASSERT_TRUE(lib) << dlerror();
    auto fn = reinterpret_cast<SorbinSetQueryFactoryFn>(dlsym(lib, kSorbinQueryFactorySeam));
    ASSERT_TRUE(fn) << "the component was built without its test seams";
    fn(factory);
}

// tests/peers/brisel_http.py: every request line into its log.
struct HttpPeer {
    tst::TempDir dir;
    int port = -1;
    std::string log = dir.file("requests.log");
    std::unique_ptr<tst::Process> proc = tst::start_standin(
        {tst::python(), tst::source_dir() + "/tests/peers/brisel_http.py", "--log", log}, dir.file("port"), port);
    HttpPeer() { EXPECT_GT(port, 0); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string s = tst::read_file(log), line;
        for (char c : s) {
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return out;
    }
};

// Runs the host's loop until the peer has logged `count` lines.
std::vector<std::string> await_lines(Host& host, const HttpPeer& peer, std::size_t count, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<std::string> lines;
    while ((lines = peer.lines()).size() < count && std::chrono::steady_clock::now() < end) host.pump(20);
    return lines;
}

// The pointer and buttons as a user works them, at client (x, y) of the
// control window.
class Mouse {
public:
    explicit Mouse(Host& host) : host_(host), d_(host.container().display()) {
        int ev, err, major, minor;
        ok_ = XTestQueryExtension(d_, &ev, &err, &major, &minor);
    }
    bool ok() const { return ok_; }
    void move(int x, int y) {
        Window child;
        int rx = 0, ry = 0;
        XTranslateCoordinates(d_, host_.container().control_window(), DefaultRootWindow(d_), x, y, &rx, &ry,
                              &child);
        XTestFakeMotionEvent(d_, DefaultScreen(d_), rx, ry, CurrentTime);
        XFlush(d_);
        host_.pump(30);
    }
    // Two presses within the double-click time near one spot make a double
    // click (two rows click almost the same point): presses keep apart.
    void press(unsigned button) {
        const auto since = std::chrono::steady_clock::now() - last_press_;
        if (since < kApart)
            host_.pump(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kApart - since).count()));
        last_press_ = std::chrono::steady_clock::now();
        XTestFakeButtonEvent(d_, button, True, CurrentTime);
        XTestFakeButtonEvent(d_, button, False, CurrentTime);
        XFlush(d_);
    }
    void click(int x, int y) {
        move(x, y);
        press(1);
    }
    // +1: one notch away from the user (zoom in), -1 towards.
    void wheel(int x, int y, int notches) {
        move(x, y);
        press(notches > 0 ? 4 : 5);
    }

private:
    // Beyond the window layer's double-click time of 500 ms.
    static constexpr std::chrono::milliseconds kApart{600};
    Host& host_;
    Display* d_;
    bool ok_ = false;
    std::chrono::steady_clock::time_point last_press_{};
};

class SorbinPtz : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Environment::get();
        Environment::get().set_render_setting(std::nullopt, true);
        camera_ = new Camera({"--fps", "15", "--no-shared"});
    }
    static void TearDownTestSuite() {
        delete camera_;
        camera_ = nullptr;
    }
    void TearDown() override { set_query_factory(nullptr); }
    // A control of 640 x 480 (right and bottom edges 640, 480) showing the
    // 320 x 240 test camera.
    static std::unique_ptr<Host> playing_host() {
        auto host = std::make_unique<Host>(640, 480);
        host->play(camera_->url("jpeg"));
        EXPECT_TRUE(host->wait_more("OnNewImage", 2, 15000));
        return host;
    }
    static Camera* camera_;
};
Camera* SorbinPtz::camera_ = nullptr;

struct MouseRow {
    int brand;
    const char* path;  // PTZControlURL after the peer's address
    bool wheel;        // else a click
    int x, y;          // client point
    int notches;
    LONG query_brand;  // -1: no Brand put
    std::vector<const char*> requests;  // logged request lines, in order
};

const MouseRow kRows[] = {
    {CB_AXIS, "/axis-cgi/com/ptz.cgi", false, 100, 50, 0, 1,
     {"GET /axis-cgi/com/ptz.cgi?imagewidth=641&imageheight=481&center=100,50"}},
    {CB_3S, "/ptz.cgi", true, 10, 10, 1, 1, {"GET /ptz.cgi?rzoom=1000"}},
    {CB_PANASONIC, "/cgi-bin/camctrl2", false, 480, 360, 0, 3, {"GET /cgi-bin/camctrl?PAN=2&TILT=1"}},
    {CB_SONY, "/command/ptzf.cgi", false, 320, 240, 0, 2, {"GET /command/ptzf.cgi?AreaZoom=-1,-1,0,0,jpeg"}},
    {CB_CANON, "/-wvhttp-01-", true, 10, 10, -1, 5, {"GET /-wvhttp-01-/OperateCamera?zoom=D1000"}},
    {CB_MOBOTIX, "/control/rcontrol", false, 320, 240, 0, 6, {"GET /control/rcontrol?x=159&y=119&mode=0"}},
    {CB_PELCO, "/ptz/SetPosition", false, 319, 239, 0, 7, {"GET /ptz/OnScreenPTZ?x=0&y=0"}},
    {CB_VIVOTEK, "/cgi-bin/camctrl/camctrl.cgi", true, 10, 10, -1, 0,
     {"GET /cgi-bin/camctrl/camctrl.cgi?zoom=wide&delta=1"}},
    {CB_DLINK, "/cgi/ptz_move_rel.cgi", false, 0, 479, 0, 0, {"GET /cgi/ptz_move_rel.cgi?p=-32&t=-32"}},
    {CB_CISCO, "/ptz", false, 0, 0, 0, 9, {"GET /ptz?position=-320,240"}},
    {CB_HONEYWELL, "/ptz", false, 600, 241, 0, 10,
     {"GET /ptz?09A00000023100AF3C", "GET /ptz?09A00000000000AF0F"}},
    {CB_SAMSUNG, "/cgi-bin/ptz.cgi", true, 10, 10, 1, 14,
     {"GET /cgi-bin/ptz.cgi?zoom=in&speed=1", "GET /cgi-bin/ptz.cgi?zoom=stop"}},
    {CB_TRUEN, "/cgi-bin/ptz.cgi?ch=0", false, 64, 48, 0, 0, {"GET /cgi-bin/ptz.cgi?ch=0&PTZ_PRESETGOTO=4099099"}},
    {CB_HIKVISION, "/ptz", false, 639, 0, 0, 15, {"GET /ptz?x=256&y=255"}},
};

TEST_F(SorbinPtz, ClicksAndWheelTurnsSendEachMakersCommand) {
    set_query_factory(&make_recorder);
    auto host = playing_host();
    Mouse mouse(*host);
    ASSERT_TRUE(mouse.ok()) << "no XTest on the X server";
    for (const MouseRow& r : kRows) {
        SCOPED_TRACE(r.path);
        HttpPeer peer;
        g_brands.clear();
        ASSERT_EQ(host->set("Brand", Variant(LONG(r.brand))), S_OK);
        ASSERT_EQ(host->set("PTZControlURL", Variant(peer.base() + r.path)), S_OK);
        if (r.wheel)
            mouse.wheel(r.x, r.y, r.notches);
        else
            mouse.click(r.x, r.y);
        const auto lines = await_lines(*host, peer, r.requests.size());
        ASSERT_EQ(lines.size(), r.requests.size());
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], r.requests[i]);
        ASSERT_FALSE(g_brands.empty());
        EXPECT_EQ(g_brands.front(), r.query_brand);
        // Nothing more follows.
        host->pump(300);
        EXPECT_EQ(peer.lines().size(), r.requests.size());
    }
}

TEST_F(SorbinPtz, AClickReachesTheCameraThroughTheRealQueryObject) {
    auto host = playing_host();
    Mouse mouse(*host);
    ASSERT_TRUE(mouse.ok());
    HttpPeer peer;
    ASSERT_EQ(host->set("Brand", Variant(LONG(CB_AXIS))), S_OK);
    ASSERT_EQ(host->set("PTZControlURL", Variant(peer.base() + "/axis-cgi/com/ptz.cgi")), S_OK);
    ASSERT_EQ(host->set("FlipVertical", Variant(VARIANT_TRUE)), S_OK);
    mouse.click(10, 50);
    const auto lines = await_lines(*host, peer, 1);
    ASSERT_EQ(lines.size(), 1u);
    // FlipVertical mirrors the click: x 10 of 640 aims at 630.
    EXPECT_EQ(lines[0], "GET /axis-cgi/com/ptz.cgi?imagewidth=641&imageheight=481&center=630,50");
    EXPECT_EQ(host->count("OnMouseDown"), 1u);
}

TEST_F(SorbinPtz, BeforeTheFirstPictureAndInDesignModeOnlyTheEventsFire) {
    set_query_factory(&make_recorder);
    g_brands.clear();
    HttpPeer peer;
    {
        // No picture yet: the click has nothing to divide by.
        Host host(640, 480);
        Mouse mouse(host);
        ASSERT_TRUE(mouse.ok());
        ASSERT_EQ(host.set("PTZControlURL", Variant(peer.base() + "/ptz")), S_OK);
        mouse.click(100, 100);
        mouse.wheel(100, 100, 1);
        ASSERT_TRUE(host.wait_more("OnMouseWheel", 1, 5000));
        EXPECT_EQ(host.count("OnMouseDown"), 1u);
    }
    {
        Host host(640, 480, false);
        host.play(camera_->url("jpeg"));
        Mouse mouse(host);
        ASSERT_EQ(host.set("PTZControlURL", Variant(peer.base() + "/ptz")), S_OK);
        host.pump(2000);
        mouse.click(100, 100);
        ASSERT_TRUE(host.wait_more("OnMouseDown", 1, 5000));
    }
    EXPECT_TRUE(g_brands.empty());
    EXPECT_TRUE(peer.lines().empty());
}

}  // namespace
