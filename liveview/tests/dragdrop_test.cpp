// OLE drops on the live control under Xvfb: a drag source program (XDND)
// drops text and a file list on the control; the host hears OLEDragOver
// and OLEDragDrop and reads the data through the CDataObj they carry.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstring>

#include <cvnkit/platform/dragdrop.h>

#include "harness.h"
#include "xdnd_drag.h"

using namespace cvn::sorbin;
using namespace cvn::sorbin::test;
using cvn::com::Variant;

namespace {

namespace tst = cvn::testing;

constexpr DISPID kDataGetData = 2, kDataGetFormat = 3;

std::string text_of(const VARIANT& v) {
    return v.vt == VT_BSTR ? cvn::com::utf8_from_bstr(v.bstrVal, SysStringLen(v.bstrVal)) : "(not text)";
}

// What the host's handlers saw and read.
struct Seen {
    std::vector<std::string> events;
    std::string text;
    std::string files;  // the CF_HDROP block's bytes
    bool has_text = false, has_files = false, has_bitmap = true;
    LONG effect_seen = -1;
    std::pair<float, float> point{-1, -1};
    LONG set_effect = -1;  // what OLEDragOver answers; -1 leaves it
};

void watch(Host& host, Seen& seen) {
    host.on_event([&seen](const cvn::container::EventRecord& e) {
        if (e.name != "OLEDragOver" && e.name != "OLEDragDrop") return;
        seen.events.push_back(e.name);
        IDispatch* data = static_cast<const VARIANT&>(e.args[0]).pdispVal;
        const VARIANT& effect = e.args[1];
        seen.effect_seen = *effect.plVal;
        seen.point = {static_cast<const VARIANT&>(e.args[4]).fltVal, static_cast<const VARIANT&>(e.args[5]).fltVal};
        auto has = [&](SHORT format) {
            Variant r;
            cvn::com::invoke(data, kDataGetFormat, DISPATCH_METHOD, {Variant(format)}, &r);
            return static_cast<const VARIANT&>(r).vt == VT_BOOL && static_cast<const VARIANT&>(r).boolVal != 0;
        };
        seen.has_text = has(1);
        seen.has_files = has(15);
        seen.has_bitmap = has(2);
        if (e.name == "OLEDragOver") {
            if (seen.set_effect >= 0) *effect.plVal = seen.set_effect;
            return;
        }
        Variant text, files;
        cvn::com::invoke(data, kDataGetData, DISPATCH_METHOD, {Variant(SHORT(1))}, &text);
        seen.text = text_of(text);
        cvn::com::invoke(data, kDataGetData, DISPATCH_METHOD, {Variant(SHORT(15))}, &files);
        cvn::com::ByteArrayView bytes(files);
        if (bytes.valid()) seen.files.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
}

std::pair<int, int> on_screen(Host& host, int x, int y) {
    Display* d = host.container().display();
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(d, host.container().control_window(), DefaultRootWindow(d), x, y, &rx, &ry, &child);
    return {rx, ry};
}

std::string drag(Host& host, std::pair<int, int> at, const std::vector<std::string>& offers) {
    return tst::run_xdnd_source(at, offers, [&host] { host.pump(20); });
}

const std::vector<std::string> kTextAndFiles{
    "--offer", "text/plain;charset=utf-8", "Kamera 7 \xE2\x80\x93 Tor",
    "--offer", "text/uri-list", "# two files\r\nfile:///srv/clips/a%20b.avi\r\nfile://localhost/srv/c.avi\r\n"};

TEST(SorbinDragDrop, ADropOfTextAndFilesReachesTheHostWithItsData) {
    Host host(320, 240);
    Seen seen;
    watch(host, seen);
    ASSERT_EQ(host.set("OLEDropMode", Variant(SHORT(-1))), S_OK);
    EXPECT_EQ(static_cast<const VARIANT&>(host.get("OLEDropMode")).iVal, 1);
    const auto at = on_screen(host, 100, 80);
    const std::string out = drag(host, at, kTextAndFiles);
    // The host left the effect alone: the source's copy stands.
    EXPECT_EQ(out, "status 1 XdndActionCopy\nstatus 1 XdndActionCopy\nrequest text/plain;charset=utf-8\n"
                   "request text/uri-list\nfinished 1 XdndActionCopy\n");
    EXPECT_EQ(seen.events, (std::vector<std::string>{"OLEDragOver", "OLEDragDrop"}));
    EXPECT_EQ(seen.effect_seen, 1);
    EXPECT_EQ(seen.point, (std::pair<float, float>(at.first, at.second)));
    EXPECT_TRUE(seen.has_text);
    EXPECT_TRUE(seen.has_files);
    EXPECT_FALSE(seen.has_bitmap);
    EXPECT_EQ(seen.text, "Kamera 7 \xE2\x80\x93 Tor");
    // DROPFILES: names at 20, wide, each ended by a NUL and one more at the end.
    ASSERT_GE(seen.files.size(), 20u);
    DROPFILES head;
    std::memcpy(&head, seen.files.data(), sizeof head);
    EXPECT_EQ(head.pFiles, 20u);
    EXPECT_EQ(head.fWide, TRUE);
    const std::u16string names(reinterpret_cast<const char16_t*>(seen.files.data() + 20), (seen.files.size() - 20) / 2);
    EXPECT_EQ(names, std::u16string(u"/srv/clips/a b.avi\0/srv/c.avi\0\0", 31));
}

TEST(SorbinDragDrop, AHostThatRefusesInDragOverGetsNoDrop) {
    Host host(320, 240);
    Seen seen;
    seen.set_effect = 0;
    watch(host, seen);
    ASSERT_EQ(host.set("OLEDropMode", Variant(SHORT(1))), S_OK);
    const std::string out = drag(host, on_screen(host, 10, 10), kTextAndFiles);
    EXPECT_EQ(out, "status 1 XdndActionCopy\nstatus 0 None\nfinished 0 None\n");
    EXPECT_EQ(seen.events, (std::vector<std::string>{"OLEDragOver"}));
}

TEST(SorbinDragDrop, WithoutOLEDropModeTheWindowTakesNoDrops) {
    Host host(320, 240);
    Seen seen;
    watch(host, seen);
    EXPECT_EQ(drag(host, on_screen(host, 10, 10), kTextAndFiles), "no XdndAware window\n");
    EXPECT_TRUE(seen.events.empty());
    EXPECT_FALSE(IsDropTargetRegistered(host.container().control_window()));
}

// A put of FALSE leaves the registration; the window's end still revokes
// it, so no registration outlives the window (nor keeps the control alive).
TEST(SorbinDragDrop, TheRegistrationGoesWithTheWindowWhateverOLEDropModeIsNow) {
    Host host(320, 240);
    ASSERT_EQ(host.set("OLEDropMode", Variant(SHORT(1))), S_OK);
    const HWND window = host.container().control_window();
    EXPECT_TRUE(IsDropTargetRegistered(window));
    ASSERT_EQ(host.set("OLEDropMode", Variant(SHORT(1))), S_OK);  // twice: harmless
    ASSERT_EQ(host.set("OLEDropMode", Variant(SHORT(0))), S_OK);
    EXPECT_TRUE(IsDropTargetRegistered(window));
    ASSERT_EQ(host.container().deactivate(), S_OK);
    EXPECT_FALSE(IsDropTargetRegistered(window));
    // Activated again without OLEDropMode: no registration.
    ASSERT_EQ(host.container().activate(), S_OK);
    EXPECT_FALSE(IsDropTargetRegistered(host.container().control_window()));
    // With it set before the window exists, WM_CREATE registers.
    ASSERT_EQ(host.container().deactivate(), S_OK);
    ASSERT_EQ(host.set("OLEDropMode", Variant(SHORT(1))), S_OK);
    ASSERT_EQ(host.container().activate(), S_OK);
    EXPECT_TRUE(IsDropTargetRegistered(host.container().control_window()));
}

}  // namespace
