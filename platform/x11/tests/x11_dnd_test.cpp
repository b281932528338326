// XDND target side against the test drag source (xdnd_source, another
// process): which registered window hears the drag, the data through the
// selection, refusals, and the top-level's marks going with the last
// registration.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <string>
#include <vector>

#include <cvnkit/platform/x11dnd.h>

#include "testsupport.h"
#include "xdnd_drag.h"
#include "xvfb.h"

using namespace cvn::platform;
namespace tst = cvn::testing;

namespace {

struct Recorder : X11DropHandler {
    std::vector<std::string> calls;
    std::string fetch_type = "text/plain;charset=utf-8";
    std::optional<std::string> dropped;
    unsigned answer = kX11DropCopy;  // what over() answers
    void enter(X11DragData& data, int, int, unsigned* action) override {
        calls.push_back("enter " + std::to_string(*action) + " " + std::to_string(data.types().size()));
    }
    void over(int, int, unsigned* action) override {
        calls.push_back("over " + std::to_string(*action));
        *action = answer;
    }
    void leave() override { calls.push_back("leave"); }
    void drop(X11DragData& data, int, int, unsigned* action) override {
        calls.push_back("drop " + std::to_string(*action));
        dropped = data.fetch(fetch_type);
    }
};

// The drag source picks the window under a screen point, and the runner's
// display is shared with tests running at the same time, whose windows may
// lie over ours there: the suite gets a server of its own, which this
// process's connections and the source (a child) reach through $DISPLAY.
class X11Dnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!tst::ambient_display().empty()) server_ = std::make_unique<tst::OwnServer>(1024, 768);
    }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        if (server_) {
            ASSERT_TRUE(server_->ok()) << server_->log();
        }
    }
    static inline std::unique_ptr<tst::OwnServer> server_;
};

struct Windows {
    std::shared_ptr<X11Connection> conn = X11Connection::open();
    std::unique_ptr<X11Window> top, outer, inner;
    Windows() {
        top = X11Window::create(conn, {.width = 400, .height = 300, .visible = true});
        outer = X11Window::create(conn, {.parent = top->id(), .width = 400, .height = 300, .visible = true});
        inner = X11Window::create(
            conn, {.parent = outer->id(), .x = 100, .y = 100, .width = 100, .height = 100, .visible = true});
        conn->flush();
        XSync(conn->display(), False);
    }
    // Screen point of a window's client point.
    std::pair<int, int> on_screen(const X11Window& w, int x, int y) {
        int rx = 0, ry = 0;
        Window child;
        XTranslateCoordinates(conn->display(), w.id(), conn->root(), x, y, &rx, &ry, &child);
        return {rx, ry};
    }
    bool aware(X11WindowId w) {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, rest = 0;
        unsigned char* p = nullptr;
        XGetWindowProperty(conn->display(), w, XInternAtom(conn->display(), "XdndAware", False), 0, 1, False,
                           XA_ATOM, &type, &format, &n, &rest, &p);
        if (p) XFree(p);
        return n == 1;
    }
    // Runs the source to its end while this side dispatches; its output.
    std::string drag(std::pair<int, int> at, std::vector<std::string> extra) {
        return tst::run_xdnd_source(at, extra, [this] { conn->wait_and_dispatch(20); });
    }
};

TEST_F(X11Dnd, TheDeepestRegisteredWindowUnderThePointerTakesTheDrop) {
    CVN_DISPLAY_OR_SKIP(display);
    Windows w;
    Recorder outer, inner;
    ASSERT_TRUE(x11_register_drop(*w.conn, w.outer->id(), &outer));
    ASSERT_TRUE(x11_register_drop(*w.conn, w.inner->id(), &inner));
    EXPECT_FALSE(x11_register_drop(*w.conn, w.inner->id(), &inner));  // once only
    EXPECT_TRUE(w.aware(w.top->id()));

    const std::vector<std::string> text{"--offer", "text/plain;charset=utf-8", "h\xC3\xA9llo", "--offer",
                                        "text/uri-list", "file:///tmp/a%20b\r\n"};
    std::string out = w.drag(w.on_screen(*w.inner, 50, 50), text);
    EXPECT_EQ(out, "status 1 XdndActionCopy\nstatus 1 XdndActionCopy\nrequest text/plain;charset=utf-8\n"
                   "finished 1 XdndActionCopy\n");
    EXPECT_EQ(inner.calls, (std::vector<std::string>{"enter 1 2", "over 1", "drop 1"}));
    EXPECT_EQ(inner.dropped.value_or("-"), "h\xC3\xA9llo");
    EXPECT_TRUE(outer.calls.empty());

    // Outside the inner window the outer one takes it; a move stays a move.
    w.drag(w.on_screen(*w.outer, 10, 290), {"--offer", "text/uri-list", "file:///x\r\n", "--action", "move"});
    ASSERT_FALSE(outer.calls.empty());
    EXPECT_EQ(outer.calls.front(), "enter 2 1");
}

TEST_F(X11Dnd, ARefusedDragIsNotDroppedAndMissingTypesFetchNothing) {
    CVN_DISPLAY_OR_SKIP(display);
    Windows w;
    Recorder r;
    r.answer = kX11DropNone;
    ASSERT_TRUE(x11_register_drop(*w.conn, w.outer->id(), &r));
    std::string out = w.drag(w.on_screen(*w.outer, 5, 5), {"--offer", "text/plain", "x"});
    EXPECT_EQ(out, "status 1 XdndActionCopy\nstatus 0 None\nfinished 0 None\n");
    EXPECT_EQ(r.calls, (std::vector<std::string>{"enter 1 1", "over 1", "leave"}));

    // A type the source does not have: the source refuses the conversion.
    r.answer = kX11DropCopy;
    r.calls.clear();
    r.fetch_type = "image/png";
    out = w.drag(w.on_screen(*w.outer, 5, 5), {"--offer", "text/plain", "x"});
    EXPECT_EQ(out, "status 1 XdndActionCopy\nstatus 1 XdndActionCopy\nrequest image/png\nfinished 1 XdndActionCopy\n");
    EXPECT_FALSE(r.dropped);
}

TEST_F(X11Dnd, ManyTypesComeFromTheTypeList) {
    CVN_DISPLAY_OR_SKIP(display);
    Windows w;
    Recorder r;
    ASSERT_TRUE(x11_register_drop(*w.conn, w.outer->id(), &r));
    w.drag(w.on_screen(*w.outer, 5, 5),
           {"--offer", "a/a", "1", "--offer", "b/b", "2", "--offer", "c/c", "3", "--offer", "text/plain;charset=utf-8",
            "four"});
    ASSERT_FALSE(r.calls.empty());
    EXPECT_EQ(r.calls.front(), "enter 1 4");
    EXPECT_EQ(r.dropped.value_or("-"), "four");
}

TEST_F(X11Dnd, TheTopLevelIsNoLongerAwareAfterTheLastRevoke) {
    CVN_DISPLAY_OR_SKIP(display);
    Windows w;
    Recorder a, b;
    ASSERT_TRUE(x11_register_drop(*w.conn, w.outer->id(), &a));
    ASSERT_TRUE(x11_register_drop(*w.conn, w.inner->id(), &b));
    EXPECT_TRUE(x11_revoke_drop(*w.conn, w.inner->id()));
    EXPECT_FALSE(x11_revoke_drop(*w.conn, w.inner->id()));
    EXPECT_TRUE(w.aware(w.top->id()));
    EXPECT_TRUE(x11_revoke_drop(*w.conn, w.outer->id()));
    EXPECT_FALSE(w.aware(w.top->id()));
    EXPECT_FALSE(x11_drop_registered(*w.conn, w.outer->id()));
    EXPECT_EQ(w.drag(w.on_screen(*w.outer, 5, 5), {"--offer", "text/plain", "x"}), "no XdndAware window\n");
}

}  // namespace
