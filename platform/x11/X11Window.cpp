/*
 * Creates one X window, sends its requests and turns raw Xlib events into X11Event values. An
 * event enters at handle(), passes through translate(), which may swallow it or merge it with
 * later ones, and goes to the handler only when translate() returns true. Requests check usable()
 * first and flush afterwards; what they changed is learnt from the events that come back.
 * destroyed_, set by destroy() or by a DestroyNotify, stops further requests for the id. The free
 * functions need just a display and an id, so they also serve windows made on another connection.
 */
#include <cvnkit/platform/x11window.h>

#include <algorithm>
#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cvnkit/platform/trace.h>

namespace cvn::platform {

// copy_pointer() hands the X state on unconverted, so these masks must equal Xlib's bit for bit.
static_assert(kX11ShiftMask == ShiftMask && kX11LockMask == LockMask &&
              kX11ControlMask == ControlMask && kX11Mod1Mask == Mod1Mask &&
              kX11Button1Mask == Button1Mask && kX11Button2Mask == Button2Mask &&
              kX11Button3Mask == Button3Mask);
static_assert(kX11ButtonLeft == Button1 && kX11ButtonMiddle == Button2 &&
              kX11ButtonRight == Button3);

namespace {

// StructureNotifyMask brings the configure, map, unmap and destroy events. ExposureMask must stay:
// x11_invalidate() addresses its Expose to clients that selected it.
constexpr long kEventMask = ExposureMask | StructureNotifyMask | ButtonPressMask |
                            ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                            KeyReleaseMask;

// Windows' defaults for a double click: the second press within 500 ms,
// inside a 4 x 4 pixel box centred on the first.
constexpr unsigned long kDoubleClickMs = 500;
// Allowed either way, inclusive: after a press at x = 10, one at 12 still pairs and one at 13 does
// not.
constexpr int kDoubleClickSlack = 2;

// X reports the wheel as buttons 4 (away from the user) and 5; 6 and 7 are
// the horizontal wheel, which nothing here takes.
bool is_wheel_button(unsigned b) { return b >= Button4 && b <= 7; }

// Button, motion and key events share the pointer's place, modifiers and time.
template <class XPointerEvent>
void copy_pointer(const XPointerEvent& p, X11Event& out) {
    out.x = p.x;
    out.y = p.y;
    out.root_x = p.x_root;
    out.root_y = p.y_root;
    out.state = p.state;
    out.time = p.time;
}

}  // namespace

// Asks the server, at the cost of a round trip. The size is without the border.
std::optional<X11Size> x11_client_size(Display* display, X11WindowId id) {
    if (!display || !id || x11_display_lost(display)) return std::nullopt;
    Window root;
    int x, y;
    unsigned w, h, border, depth;
    // A failed XGetGeometry returns 0; its BadWindow goes to the recording
    // handler instead of ending the process.
    if (!XGetGeometry(display, id, &root, &x, &y, &w, &h, &border, &depth)) return std::nullopt;
    return X11Size{static_cast<int>(w), static_cast<int>(h)};
}

// True means the Expose was sent and the connection was not seen lost. It does not prove that the
// window still exists: that error would arrive later, at the recording handler.
bool x11_invalidate(Display* display, X11WindowId id, int x, int y, int width, int height) {
    if (!display || !id || x11_display_lost(display)) return false;
    // An empty or negative extent stands for the whole window, and the given x and y are dropped:
    // (3, 4, 0, 6) on a 210 x 160 window becomes (0, 0, 210, 160).
    if (width <= 0 || height <= 0) {
        auto size = x11_client_size(display, id);
        if (!size) return false;
        x = y = 0;
        width = size->width;
        height = size->height;
    }
    // A sent Expose instead of XClearArea(..., True): the server would clear
    // the area to the background first, and a video window would flicker.
    XEvent ev{};
    ev.xexpose.type = Expose;
    ev.xexpose.display = display;
    ev.xexpose.window = id;
    ev.xexpose.x = x;
    ev.xexpose.y = y;
    ev.xexpose.width = width;
    ev.xexpose.height = height;
    // Zero marks the end of a series, so translate() reports the paint at once instead of waiting
    // for more rectangles.
    ev.xexpose.count = 0;
    // Flushing to a socket the server has closed raises SIGPIPE, which by default ends the
    // process. The guard has to live past XFlush.
    X11SigpipeGuard pipe;
    if (!XSendEvent(display, id, False, ExposureMask, &ev)) return false;
    XFlush(display);
    return !x11_display_lost(display);
}

std::unique_ptr<X11Window> X11Window::create(const X11WindowOptions& options,
                                             const std::string& display) {
    auto connection = X11Connection::open(display);
    if (!connection) return nullptr;
    return create(std::move(connection), options);
}

std::unique_ptr<X11Window> X11Window::create(std::shared_ptr<X11Connection> connection,
                                             const X11WindowOptions& options) {
    if (!connection || connection->lost()) return nullptr;
    Display* d = connection->display();
    const X11WindowId parent = options.parent ? options.parent : connection->root();
    XSetWindowAttributes attrs{};
    attrs.background_pixel = options.background;
    attrs.event_mask = kEventMask;
    // Must come before XCreateWindow: the trap notes the next serial and ignores errors of earlier
    // requests. XCreateWindow returns an id without waiting for the server, so only the round trip
    // in check() tells whether the window exists.
    X11ErrorTrap trap(d);
    // Depth, visual and colormap follow the parent, which an embedding host
    // may have chosen differently from the default screen's.
    Window id = XCreateWindow(d, parent, options.x, options.y,
                              static_cast<unsigned>(std::max(1, options.width)),
                              static_cast<unsigned>(std::max(1, options.height)), 0,
                              CopyFromParent, InputOutput, CopyFromParent,
                              CWBackPixel | CWEventMask, &attrs);
    if (int err = trap.check(); err != 0) {
        trace("X11: cannot create a window in parent 0x%lx (error %d)", parent, err);
        return nullptr;
    }
    auto window = std::make_unique<X11Window>(Private{}, connection, id, options);
    // With this protocol set, a window manager asks by a ClientMessage, which translate() reports
    // as CloseRequest, instead of cutting the client off.
    if (options.close_request) {
        window->delete_atom_ = XInternAtom(d, "WM_DELETE_WINDOW", False);
        Atom protocols[] = {static_cast<Atom>(window->delete_atom_)};
        XSetWMProtocols(d, id, protocols, 1);
    }
    // The connection is handed a bare pointer, so the id has to be detached before the object
    // goes; destroy() does that, also for the destructor.
    connection->attach(id, window.get());
    if (options.visible) XMapWindow(d, id);
    connection->flush();
    return window;
}

X11Window::X11Window(Private, std::shared_ptr<X11Connection> connection, X11WindowId id,
                     const X11WindowOptions& options)
    : connection_(std::move(connection)),
      id_(id),
      width_(std::max(1, options.width)),
      height_(std::max(1, options.height)) {}

X11Window::~X11Window() { destroy(); }

// A window that went with its parent still counts as usable until its DestroyNotify has been
// dispatched.
bool X11Window::usable() const { return !destroyed_ && !connection_->lost(); }

bool X11Window::alive() const { return usable(); }

// Setting the flag first makes a second call do nothing, such as the destructor's after an
// explicit destroy() or a DestroyNotify. Detaching is needed even on a lost connection; only the X
// request is left out there.
void X11Window::destroy() {
    if (destroyed_) return;
    destroyed_ = true;
    connection_->detach(id_);
    if (!connection_->lost()) {
        XDestroyWindow(display(), id_);
        connection_->flush();
    }
}

// True means the request went out, not that the window is on screen; the Map event tells that.
bool X11Window::show() {
    if (!usable()) return false;
    XMapWindow(display(), id_);
    connection_->flush();
    return true;
}

bool X11Window::hide() {
    if (!usable()) return false;
    XUnmapWindow(display(), id_);
    connection_->flush();
    return true;
}

bool X11Window::move(int x, int y) {
    if (!usable()) return false;
    XMoveWindow(display(), id_, x, y);
    connection_->flush();
    return true;
}

// X refuses a zero size, and a negative one would turn huge as unsigned, so resize(0, -5) asks for
// 1 x 1. width_ and height_ stay as they are until the ConfigureNotify, or translate() would take
// the change for a mere move.
bool X11Window::resize(int width, int height) {
    if (!usable()) return false;
    XResizeWindow(display(), id_, static_cast<unsigned>(std::max(1, width)),
                  static_cast<unsigned>(std::max(1, height)));
    connection_->flush();
    return true;
}

bool X11Window::move_resize(int x, int y, int width, int height) {
    if (!usable()) return false;
    XMoveResizeWindow(display(), id_, x, y, static_cast<unsigned>(std::max(1, width)),
                      static_cast<unsigned>(std::max(1, height)));
    connection_->flush();
    return true;
}

std::optional<X11Size> X11Window::client_size() const {
    if (!usable()) return std::nullopt;
    return x11_client_size(display(), id_);
}

bool X11Window::invalidate(int x, int y, int width, int height) {
    if (!usable()) return false;
    return x11_invalidate(display(), id_, x, y, width, height);
}

// Translation runs even without a handler, because it also keeps the size, expose and destroyed
// state current.
void X11Window::handle(void* xevent) {
    X11Event e;
    if (!translate(xevent, e)) return;
    // A copy: the handler may destroy this window and its handler with it.
    Handler handler = handler_;
    // No member may be touched after this call, since the window may be gone by then.
    if (handler) handler(*this, e);
}

// Returns whether `out` is to be delivered. A false return may still have changed state, as with
// an Expose that is only collected.
bool X11Window::translate(void* xevent, X11Event& out) {
    auto* ev = static_cast<XEvent*>(xevent);
    switch (ev->type) {
    case Expose: {
        const XExposeEvent& x = ev->xexpose;
        // Collects a series into its bounding box: 10 x 10 rectangles at (0, 0) and (50, 20) give
        // one Paint at (0, 0) of 60 x 30, including area between them that was not exposed.
        if (!expose_pending_) {
            expose_x0_ = x.x;
            expose_y0_ = x.y;
            expose_x1_ = x.x + x.width;
            expose_y1_ = x.y + x.height;
            expose_pending_ = true;
        } else {
            expose_x0_ = std::min(expose_x0_, x.x);
            expose_y0_ = std::min(expose_y0_, x.y);
            expose_x1_ = std::max(expose_x1_, x.x + x.width);
            expose_y1_ = std::max(expose_y1_, x.y + x.height);
        }
        if (x.count > 0) return false;
        expose_pending_ = false;
        out.type = X11EventType::Paint;
        out.x = expose_x0_;
        out.y = expose_y0_;
        out.width = expose_x1_ - expose_x0_;
        out.height = expose_y1_ - expose_y0_;
        return true;
    }
    case ConfigureNotify: {
        const XConfigureEvent& c = ev->xconfigure;
        // Moves alone are not resizes.
        if (c.width == width_ && c.height == height_) return false;
        width_ = c.width;
        height_ = c.height;
        out.type = X11EventType::Resize;
        out.x = c.x;
        out.y = c.y;
        out.width = c.width;
        out.height = c.height;
        return true;
    }
    case MapNotify:
        out.type = X11EventType::Map;
        return true;
    // delete_atom_ is zero unless create() was asked for close requests. The longs in data.l are
    // meaningful only for format 32. Nothing is destroyed here; that is left to the handler.
    case ClientMessage:
        // WM_PROTOCOLS carries the protocol atom in its first word.
        if (!delete_atom_ || ev->xclient.format != 32 ||
            static_cast<unsigned long>(ev->xclient.data.l[0]) != delete_atom_)
            return false;
        out.type = X11EventType::CloseRequest;
        return true;
    case UnmapNotify:
        out.type = X11EventType::Unmap;
        return true;
    case DestroyNotify:
        // Set before the handler runs, so alive() is already false there and the destructor sends
        // no XDestroyWindow for an id that no longer exists.
        destroyed_ = true;
        connection_->detach(id_);
        out.type = X11EventType::Destroyed;
        return true;
    case ButtonPress:
    case ButtonRelease: {
        const XButtonEvent& b = ev->xbutton;
        copy_pointer(b, out);
        if (is_wheel_button(b.button)) {
            // One press and one release per notch; the press counts.
            if (ev->type == ButtonRelease || b.button > Button5) return false;
            out.type = X11EventType::Wheel;
            out.wheel_delta = b.button == Button4 ? kX11WheelDelta : -kX11WheelDelta;
            return true;
        }
        out.button = b.button;
        if (ev->type == ButtonRelease) {
            out.type = X11EventType::MouseUp;
            return true;
        }
        // Presses of button 1 at 1000 ms, x = 10 and 1200 ms, x = 11 make a double click; presses
        // at 5100 and 5700 ms are 600 ms apart and do not. DoubleClick replaces the second
        // MouseDown, and its release is still a MouseUp. A press of another button in between
        // breaks the pair.
        const bool dbl = b.button == last_press_button_ &&
                         b.time - last_press_time_ <= kDoubleClickMs &&
                         std::abs(b.x - last_press_x_) <= kDoubleClickSlack &&
                         std::abs(b.y - last_press_y_) <= kDoubleClickSlack;
        out.type = dbl ? X11EventType::DoubleClick : X11EventType::MouseDown;
        // After a double click the next press starts a new pair.
        last_press_button_ = dbl ? 0 : b.button;
        last_press_time_ = b.time;
        last_press_x_ = b.x;
        last_press_y_ = b.y;
        return true;
    }
    case MotionNotify: {
        // Only the latest position of a run of moves already queued matters,
        // as with Windows' coalesced mouse moves.
        Display* d = display();
        // QueuedAlready reads nothing from the socket, and the check keeps XPeekEvent from
        // blocking on an empty queue. Only the directly following event is compared, so for move,
        // move, key, move the second and the last move are reported, in order with the key.
        if (XEventsQueued(d, QueuedAlready) > 0) {
            XEvent next;
            XPeekEvent(d, &next);
            if (next.type == MotionNotify && next.xmotion.window == id_) return false;
        }
        out.type = X11EventType::MouseMove;
        copy_pointer(ev->xmotion, out);
        return true;
    }
    case KeyPress:
    case KeyRelease: {
        XKeyEvent& k = ev->xkey;
        KeySym sym = NoSymbol;
        char text[8];
        // Called for the keysym, to which it applies Shift and Lock: the A key gives XK_a, or XK_A
        // with Shift. The text is dropped. The keycode names the physical key and is the same in
        // both cases.
        XLookupString(&k, text, sizeof text, &sym, nullptr);
        out.type = ev->type == KeyPress ? X11EventType::KeyDown : X11EventType::KeyUp;
        out.keycode = k.keycode;
        out.keysym = sym;
        copy_pointer(k, out);
        return true;
    }
    default:
        return false;
    }
}

}  // namespace cvn::platform
