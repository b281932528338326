// The control object: created by ProgID in the test container, its
// properties and defaults, the persisted property stream, AutoStart and the
// ambient UserMode, and the mouse events.
#include <gtest/gtest.h>

#include <cvnkit/platform/dispatch.h>
#include <cvnkit/platform/persist.h>
#include <cvnkit/platform/unicode.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <cstring>
#include <poll.h>

#include "harness.h"

using namespace cvn::sorbin;
using namespace cvn::sorbin::test;
using cvn::com::Bstr;
using cvn::com::Variant;

namespace {

LONG as_long(const Variant& v) {
    LONG out = -12345;
    v.to_long(&out);
    return out;
}

TEST(SorbinObject, FreshControlDefaults) {
    Host host;
    struct Case {
        const char* name;
        LONG value;
    } cases[] = {
        {"Volume", 100},        {"TransmitVolume", 100}, {"NetworkTimeout", 30000}, {"RenderMode", RM_DDRAW},
        {"Overlay", 1},         {"AudioPlayback", 1},    {"AutoStart", 0},          {"Reconnect", 0},
        {"Brand", CB_AXIS},     {"Audio", 0},            {"Mute", 0},               {"OLEDropMode", 0},
        {"FlipVertical", 0},    {"Buffering", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(as_long(host.get(c.name)), c.value) << c.name;
    // Never-set strings come back null; the relay chain and proxy start empty.
    for (const char* name : {"MediaURL", "MediaUserName", "MediaPassword", "PTZControlURL", "AudioReceiveURL"}) {
        Variant v = host.get(name);
        EXPECT_EQ(v.vt, VT_BSTR) << name;
        EXPECT_EQ(v.bstrVal, nullptr) << name;
    }
    for (const char* name : {"Dispatcher", "HTTPProxy"}) {
        Variant v = host.get(name);
        ASSERT_EQ(v.vt, VT_BSTR) << name;
        EXPECT_NE(v.bstrVal, nullptr) << name;
        EXPECT_EQ(SysStringLen(v.bstrVal), 0u) << name;
    }
    // The camera query object is not registered: the control works on.
    SHORT format = -1;
    EXPECT_EQ(host.sorbin()->GetAudioFormat(&format), S_OK);
    EXPECT_EQ(format, AF_UNKNOWN);
}

TEST(SorbinObject, PropertiesByNameAndDispid) {
    Host host;
    IDispatch* d = host.dispatch();
    // By DISPID through IDispatch, read back early-bound.
    Variant result;
    ASSERT_EQ(cvn::com::invoke(d, DISPID_MediaURL, DISPATCH_PROPERTYPUT, {Variant("rtsp://cam/live")}, &result), S_OK);
    Bstr url;
    ASSERT_EQ(host.sorbin()->get_MediaURL(url.put()), S_OK);
    EXPECT_EQ(url.utf8(), "rtsp://cam/live");
    // Scalars are stored unchanged, BOOLs as 16-bit values.
    EXPECT_EQ(host.set("Volume", Variant(LONG(-7))), S_OK);
    EXPECT_EQ(as_long(host.get("Volume")), -7);
    EXPECT_EQ(host.sorbin()->put_AutoStart(static_cast<VARIANT_BOOL>(5)), S_OK);
    VARIANT_BOOL b{};
    host.sorbin()->get_AutoStart(&b);
    EXPECT_EQ(b, 5);
    host.sorbin()->put_AutoStart(VARIANT_FALSE);
    // OLEDropMode reads 1 (not -1) after TRUE.
    host.sorbin()->put_OLEDropMode(-1);
    SHORT drop = 0;
    host.sorbin()->get_OLEDropMode(&drop);
    EXPECT_EQ(drop, 1);
    // Putting the string the control holds changes nothing.
    BSTR same = nullptr;
    host.sorbin()->get_MediaUserName(&same);
    EXPECT_EQ(host.sorbin()->put_MediaUserName(same), S_OK);
    host.sorbin()->put_MediaUserName(Bstr("viewer"));
    Bstr user;
    host.sorbin()->get_MediaUserName(user.put());
    EXPECT_EQ(user.utf8(), "viewer");
    // The relay chain reads back as written; an empty one reads back empty.
    host.set("Dispatcher", Variant("relay1|relay2:81"));
    EXPECT_EQ(cvn::com::utf8_from_bstr(host.get("Dispatcher").bstrVal), "relay1|relay2:81");
    host.set("Dispatcher", Variant(""));
    EXPECT_EQ(cvn::com::utf8_from_bstr(host.get("Dispatcher").bstrVal), "");
}

// The stream layout: version, extent, then each property with its type, in
// the property map's order.
TEST(SorbinObject, PersistedStreamLayoutAndRoundTrip) {
    std::vector<BYTE> saved;
    {
        Host host;
        host.set("MediaUserName", Variant("viewer"));
        host.set("MediaPassword", Variant("pw"));
        host.set("MediaURL", Variant("rtsp://cam/x"));
        host.set("NetworkTimeout", Variant(LONG(1234)));
        host.set("Reconnect", Variant(true));
        host.set("Brand", Variant(LONG(CB_SONY)));
        host.set("Volume", Variant(LONG(40)));
        host.set("RenderMode", Variant(LONG(RM_NULL)));
        ASSERT_EQ(host.container().save(&saved), S_OK);
    }
    // Parse it: DWORD version, two raw DWORDs, then VARTYPE + value.
    std::size_t at = 0;
    auto u16 = [&] {
        std::uint16_t v;
        std::memcpy(&v, &saved[at], 2);
        at += 2;
        return v;
    };
    auto u32 = [&] {
        std::uint32_t v;
        std::memcpy(&v, &saved[at], 4);
        at += 4;
        return v;
    };
    auto text = [&] {
        const std::uint32_t bytes = u32();
        std::u16string s(bytes / 2, u'\0');
        std::memcpy(s.data(), &saved[at], bytes);
        at += bytes;
        if (!s.empty()) s.pop_back();  // the stored NUL
        return cvn::platform::utf16_to_utf8(s);
    };
    ASSERT_GE(saved.size(), 12u);
    EXPECT_EQ(u32(), cvn::com::kPropertyStreamVersion);
    u32();  // _cx
    u32();  // _cy
    struct Entry {
        VARTYPE vt;
        std::string value;
    } want[] = {
        {VT_BSTR, "viewer"}, {VT_BSTR, "pw"}, {VT_BSTR, "rtsp://cam/x"}, {VT_I4, "1234"}, {VT_BSTR, ""},
        {VT_BOOL, "0"},      {VT_BOOL, "-1"}, {VT_I4, "2"},              {VT_BOOL, "0"},  {VT_BSTR, ""},
        {VT_BOOL, "0"},      {VT_I4, "40"},   {VT_BOOL, "0"},            {VT_BOOL, "1"},  {VT_I4, "5"},
        {VT_BOOL, "1"},
    };
    for (const Entry& e : want) {
        ASSERT_LT(at + 2, saved.size());
        const VARTYPE vt = u16();
        // A string never set is written as a BSTR too, of length 0.
        EXPECT_EQ(vt, e.vt);
        std::string got;
        if (vt == VT_BSTR || vt == VT_EMPTY) got = text();
        else if (vt == VT_BOOL) got = std::to_string(static_cast<std::int16_t>(u16()));
        else if (vt == VT_I4) got = std::to_string(static_cast<std::int32_t>(u32()));
        EXPECT_EQ(got, e.value);
    }
    EXPECT_EQ(at, saved.size());

    // Loaded into a fresh control, every value comes back.
    Host other;
    ASSERT_EQ(other.container().load(saved), S_OK);
    EXPECT_EQ(cvn::com::utf8_from_bstr(other.get("MediaURL").bstrVal), "rtsp://cam/x");
    EXPECT_EQ(cvn::com::utf8_from_bstr(other.get("MediaPassword").bstrVal), "pw");
    EXPECT_EQ(as_long(other.get("NetworkTimeout")), 1234);
    EXPECT_EQ(as_long(other.get("Brand")), CB_SONY);
    EXPECT_EQ(as_long(other.get("RenderMode")), RM_NULL);
    EXPECT_EQ(as_long(other.get("Reconnect")), -1);

    // A cut stream is refused whole: nothing changes.
    Host third;
    std::vector<BYTE> cut(saved.begin(), saved.begin() + static_cast<long>(saved.size() / 2));
    EXPECT_TRUE(FAILED(third.container().load(cut)));
    EXPECT_EQ(third.get("MediaURL").bstrVal, nullptr);
    EXPECT_EQ(as_long(third.get("NetworkTimeout")), 30000);
}

// A TCP listener standing in for a camera: tells whether anyone connected.
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 4);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { close(fd_); }
    int port() const { return port_; }
    bool connected(Host& host, int ms) {
        for (int waited = 0; waited < ms; waited += 50) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                close(accept(fd_, nullptr, nullptr));
                return true;
            }
            host.pump(50);
        }
        return false;
    }

private:
    int fd_;
    int port_ = 0;
};

TEST(SorbinObject, AutoStartOnlyInUserMode) {
    Listener camera;
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(camera.port()) + "/live";
    {
        Host design(320, 240, false);
        design.set("AutoStart", Variant(true));
        design.set("MediaURL", Variant(url));
        EXPECT_FALSE(camera.connected(design, 1000));
        design.sorbin()->Stop();
    }
    Host user;
    user.set("AutoStart", Variant(true));
    user.set("MediaURL", Variant(url));
    EXPECT_TRUE(camera.connected(user, 5000));
    user.sorbin()->Stop();
}

TEST(SorbinObject, MouseEvents) {
    Host host;
    Display* d = host.container().display();
    const unsigned long w = host.container().control_window();
    ASSERT_NE(w, 0u);
    host.pump(100);

    send_button(d, w, 10, 20, Button1, false, true);
    send_button(d, w, 10, 20, Button1, false, false);
    send_button(d, w, 30, 40, Button3, true, true);
    ASSERT_TRUE(host.container().wait_event("OnMouseDown", 2, 3000));
    send_button(d, w, 30, 40, Button3, true, false);
    ASSERT_TRUE(host.container().wait_event("OnMouseUp", 2, 3000));
    // Double click with Shift: nShiftState 4.
    for (int i = 0; i < 2; ++i) {
        send_button(d, w, 50, 60, Button1, true, true);
        send_button(d, w, 50, 60, Button1, true, false);
    }
    ASSERT_TRUE(host.container().wait_event("OnDoubleClick", 1, 3000));
    // A move with Shift and the left button held: nButton 1, nShiftState 1.
    send_motion(d, w, 70, 80, ShiftMask | Button1Mask);
    ASSERT_TRUE(host.container().wait_event("OnMouseMove", 1, 3000));

    auto args = [&](const std::string& name, std::size_t nth) {
        std::vector<LONG> out;
        std::size_t seen = 0;
        for (const auto& e : host.container().events()) {
            if (e.name != name || seen++ != nth) continue;
            for (const auto& a : e.args) out.push_back(as_long(a));
        }
        return out;
    };
    EXPECT_EQ(args("OnMouseDown", 0), (std::vector<LONG>{1, 0, 10, 20}));
    EXPECT_EQ(args("OnMouseDown", 1), (std::vector<LONG>{2, 4, 30, 40}));
    EXPECT_EQ(args("OnMouseUp", 1), (std::vector<LONG>{2, 4, 30, 40}));
    EXPECT_EQ(args("OnDoubleClick", 0), (std::vector<LONG>{1, 4, 50, 60}));
    EXPECT_EQ(args("OnMouseMove", 0), (std::vector<LONG>{1, 1, 70, 80}));
}

TEST(SorbinObject, StoppedControlAnswers) {
    Host host;
    // Stop on a stopped control returns at once, twice.
    EXPECT_EQ(host.sorbin()->Stop(), S_OK);
    EXPECT_EQ(host.sorbin()->Stop(), S_OK);
    // No frame yet: no snapshot.
    Variant buffer;
    LONG size = -1;
    EXPECT_EQ(host.sorbin()->GetCurrentImageRegion(0, &buffer, &size, 0, 0, -1, -1), S_FALSE);
    // After a stop the compressed frame is not handed out.
    EXPECT_EQ(host.sorbin()->GetCurrentImage(0, &buffer, &size), S_OK);
    EXPECT_EQ(buffer.vt, VT_EMPTY);
    EXPECT_EQ(size, 0);
    // Decoding outside decode-only mode is refused.
    LONG ret = 0;
    EXPECT_EQ(host.sorbin()->Decode(Variant::bytes("\x00\x00\x01", 3), 0, &ret), S_OK);
    EXPECT_EQ(ret, -1);
    // A scheme the control does not know fails the connection.
    host.play("ftp://127.0.0.1/x");
    EXPECT_TRUE(host.wait_more("OnConnectionFailed", 1, 3000));
}

}  // namespace
