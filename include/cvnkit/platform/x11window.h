// X11 windows for renderers and controls: a connection per user thread, a
// window (child of a given parent window id, or top-level) whose events are
// delivered to a handler on the thread that dispatches its connection, and
// X error handling that never ends the process.
//
// Xlib is not thread-safe unless XInitThreads was called first, which a
// library loaded into a host cannot ensure. So every Display is used by one
// thread at a time: a window's own thread creates, drives and dispatches it;
// a renderer drawing from another thread opens its own connection with
// x11_open_display() and draws into the same window id.
//
// This header does not include Xlib, so it can be included next to the
// Windows-shaped types without Xlib's macros (None, Bool, Status...).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

typedef struct _XDisplay Display;  // the same typedef as <X11/Xlib.h>

namespace cvn::platform {

using X11WindowId = unsigned long;  // an XID

// ---------------------------------------------------------------------------
// Connections and X errors
// ---------------------------------------------------------------------------

// X protocol error codes that callers act on (the values of <X11/X.h>).
constexpr int kX11BadWindow = 3;
constexpr int kX11BadDrawable = 9;

// One X protocol error as the server reported it.
struct X11Error {
    int error_code = 0;           // BadWindow, BadDrawable, BadMatch ...
    int request_code = 0;         // major opcode of the failed request
    int minor_code = 0;           // minor opcode (extension requests)
    unsigned long serial = 0;     // serial of the failed request
    unsigned long resource_id = 0;
};

// Opens a connection (name empty or null: $DISPLAY) with the process-wide
// error handlers installed and I/O errors turned from exit(1) into a lost
// connection, on which later calls fail at once. Null when the server cannot
// be reached. A connection that a resetting server drops while it is being
// made (its last client just left) is made again, a few times. Close it with
// x11_close_display().
Display* x11_open_display(const char* name);
void x11_close_display(Display* display);

// True once the connection to the server broke (server gone, socket error).
bool x11_display_lost(Display* display);

// The last error reported on this display since it was opened or cleared.
std::optional<X11Error> x11_last_error(Display* display);
void x11_clear_last_error(Display* display);

// Waits for the server to process every request sent so far and tells
// whether the last of them failed because its window is gone: BadWindow, or
// BadDrawable (drawing requests name the window as a drawable). Renderers
// turn a true answer into "set-up must be redone". Also true when the
// connection is lost.
bool x11_last_request_failed_bad_window(Display* display);

// Collects the errors of a group of requests: marks the next request on
// construction; check() waits for the server to process everything sent
// since and returns the code of the last error among those requests, 0 when
// all succeeded (and -1 when the connection is lost).
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(Display* display);
    int check();
    // check() gave BadWindow or BadDrawable, or the connection is lost.
    bool window_gone();

private:
    Display* display_;
    unsigned long first_serial_;
};

class X11Window;

// Held around calls that may write to an X connection. libxcb writes with
// writev, so the first write to a server that went away raises SIGPIPE in
// the writing thread, whose default action ends the whole host process.
// While held, SIGPIPE is blocked in this thread and one raised meanwhile is
// taken and dropped on release: the write fails with EPIPE instead, and the
// connection is lost like any other I/O error. A SIGPIPE already pending,
// or a guard already held by an outer call, is left as it is. The host's
// own SIGPIPE disposition is not touched.
class X11SigpipeGuard {
public:
    X11SigpipeGuard();
    ~X11SigpipeGuard();
    X11SigpipeGuard(const X11SigpipeGuard&) = delete;
    X11SigpipeGuard& operator=(const X11SigpipeGuard&) = delete;

private:
    bool blocked_here_ = false;  // this guard blocked SIGPIPE, and restores it
    bool was_pending_ = false;   // one was pending already: not ours to take
};

// One Display connection, used by one thread at a time, with the windows
// created on it. dispatch_pending() and wait_and_dispatch() hand their events
// to the windows' handlers on the calling thread. A run loop that also waits
// for its own messages polls fd() for POLLIN next to its own descriptors,
// after prepare_wait() said nothing is queued yet.
class X11Connection : public std::enable_shared_from_this<X11Connection> {
    struct Private {};

public:
    // name empty: $DISPLAY. Null when the server cannot be reached.
    static std::shared_ptr<X11Connection> open(const std::string& name = {});

    X11Connection(Private, Display* display);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    Display* display() const { return display_; }
    int fd() const { return fd_; }
    int screen() const;
    X11WindowId root() const;
    bool lost() const;

    // Sends buffered requests; true when events are queued in Xlib, which
    // any Xlib call (this flush too) may have read from the socket: then
    // polling fd() could block with work waiting, so dispatch first. Call it
    // last before polling, with no Xlib call on this display in between.
    bool prepare_wait();
    // Handles every event already received or readable without blocking.
    // Returns the number of events taken, or -1 when the connection is lost.
    int dispatch_pending();
    // Waits up to timeoutMs (-1 without limit) for events and handles them.
    // Returns the number taken (> 0), 0 on time-out, -1 when the connection
    // is lost.
    int wait_and_dispatch(int timeoutMs);
    // Sends buffered requests without waiting.
    void flush();

    // The XDND target side of this connection (x11dnd.h); made by the first
    // registration, and only then are drag messages looked at.
    struct DropSite;
    DropSite& drop_site();

private:
    friend class X11Window;
    // True when the event was a drag message or selection reply taken by
    // the drop site.
    static bool drop_site_event(DropSite& site, void* xevent);
    std::shared_ptr<DropSite> drop_site_;
    void attach(X11WindowId id, X11Window* window);
    void detach(X11WindowId id);
    void route(void* xevent);

    Display* display_;
    int fd_;
    bool hung_up_ = false;
    std::unordered_map<X11WindowId, X11Window*> windows_;
};

// ---------------------------------------------------------------------------
// Windows
// ---------------------------------------------------------------------------

// Named after the Windows messages they stand for, which also keeps them
// clear of Xlib's macros (Expose, KeyPress, ButtonPress...).
enum class X11EventType {
    Paint,          // an Expose run: x, y, width, height of its bounding box
    Resize,         // ConfigureNotify with a new size: x, y in the parent, width, height
    Map,            // shown (MapNotify)
    Unmap,          // hidden (UnmapNotify)
    MouseDown,      // button, x, y, root_x, root_y, state
    MouseUp,
    DoubleClick,    // replaces the second press of a quick double click
    MouseMove,      // x, y, root_x, root_y, state (buttons held)
    Wheel,          // wheel_delta, x, y, root_x, root_y, state
    KeyDown,        // keycode, keysym, x, y, state
    KeyUp,
    Destroyed,      // destroyed by someone else (e.g. with its parent)
    CloseRequest,   // the window manager's close button (WM_DELETE_WINDOW), with close_request
};

// Buttons as X numbers them.
constexpr unsigned kX11ButtonLeft = 1;
constexpr unsigned kX11ButtonMiddle = 2;
constexpr unsigned kX11ButtonRight = 3;

// Bits of X11Event::state (the values of <X11/X.h>).
constexpr unsigned kX11ShiftMask = 1u << 0;
constexpr unsigned kX11LockMask = 1u << 1;
constexpr unsigned kX11ControlMask = 1u << 2;
constexpr unsigned kX11Mod1Mask = 1u << 3;  // usually Alt
constexpr unsigned kX11Button1Mask = 1u << 8;
constexpr unsigned kX11Button2Mask = 1u << 9;
constexpr unsigned kX11Button3Mask = 1u << 10;

// One wheel notch, as Windows counts it.
constexpr int kX11WheelDelta = 120;

struct X11Event {
    X11EventType type = X11EventType::Paint;
    int x = 0, y = 0;
    int width = 0, height = 0;
    int root_x = 0, root_y = 0;  // screen coordinates of the pointer
    unsigned button = 0;
    // +120 per notch turned away from the user (X button 4), -120 towards
    // the user (button 5).
    int wheel_delta = 0;
    unsigned state = 0;          // modifiers and buttons held before the event
    unsigned keycode = 0;
    unsigned long keysym = 0;    // with Shift and Lock applied, as XLookupString
    unsigned long time = 0;      // server time in ms
};

struct X11Size {
    int width = 0;
    int height = 0;
};

struct X11WindowOptions {
    X11WindowId parent = 0;  // 0: a top-level window on the root window
    int x = 0;
    int y = 0;
    int width = 320;
    int height = 240;
    bool visible = false;    // map right after creation
    unsigned long background = 0;  // pixel value the server clears to
    // A top-level window offers WM_DELETE_WINDOW (ICCCM 4.1.2.7): the close
    // button then sends CloseRequest instead of the window manager ending
    // the X connection. Its owner must close the window itself.
    bool close_request = false;
};

// Asks window `id` to repaint: sends it an Expose event for the rectangle
// (all of it when width or height is 0) on the caller's own connection, so
// any thread may ask a window owned by another thread through its own
// Display. False when the request failed.
bool x11_invalidate(Display* display, X11WindowId id, int x = 0, int y = 0, int width = 0,
                    int height = 0);

// Client size of any window on the caller's own connection; nullopt when the
// window is gone (BadWindow) or the connection is lost.
std::optional<X11Size> x11_client_size(Display* display, X11WindowId id);

class X11Window {
    struct Private {};

public:
    using Handler = std::function<void(X11Window&, const X11Event&)>;

    // On a shared connection (several windows of one thread).
    static std::unique_ptr<X11Window> create(std::shared_ptr<X11Connection> connection,
                                             const X11WindowOptions& options);
    // With a connection of its own to `display` (empty: $DISPLAY).
    static std::unique_ptr<X11Window> create(const X11WindowOptions& options,
                                             const std::string& display = {});

    X11Window(Private, std::shared_ptr<X11Connection> connection, X11WindowId id,
              const X11WindowOptions& options);
    ~X11Window();  // destroys the X window
    X11Window(const X11Window&) = delete;
    X11Window& operator=(const X11Window&) = delete;

    // Called for each event of this window during dispatch; may destroy the
    // window (even delete this object) from inside.
    void set_handler(Handler handler) { handler_ = std::move(handler); }

    X11WindowId id() const { return id_; }
    Display* display() const { return connection_->display(); }
    X11Connection& connection() const { return *connection_; }
    // False after destroy(), after someone else destroyed it, or when the
    // connection is lost.
    bool alive() const;

    bool show();
    bool hide();
    bool move(int x, int y);
    bool resize(int width, int height);
    bool move_resize(int x, int y, int width, int height);
    // Asks the server (so a resize by the parent's owner is seen at once).
    std::optional<X11Size> client_size() const;
    // An Expose for the rectangle (all of the window when width or height is 0).
    bool invalidate(int x = 0, int y = 0, int width = 0, int height = 0);
    void destroy();

    // The connection's dispatch, for a thread with this one window.
    int dispatch_pending() { return connection_->dispatch_pending(); }
    int wait_and_dispatch(int timeoutMs) { return connection_->wait_and_dispatch(timeoutMs); }

private:
    friend class X11Connection;
    void handle(void* xevent);
    bool translate(void* xevent, X11Event& out);
    bool usable() const;

    std::shared_ptr<X11Connection> connection_;
    X11WindowId id_;
    bool destroyed_ = false;
    unsigned long delete_atom_ = 0;  // WM_DELETE_WINDOW when offered
    Handler handler_;
    int width_;
    int height_;
    // Expose events come in runs (count > 0 means more follow); one event with
    // their bounding box is delivered at the end of a run.
    bool expose_pending_ = false;
    int expose_x0_ = 0, expose_y0_ = 0, expose_x1_ = 0, expose_y1_ = 0;
    // The previous press, to tell a double click.
    unsigned last_press_button_ = 0;
    unsigned long last_press_time_ = 0;
    int last_press_x_ = 0, last_press_y_ = 0;
};

}  // namespace cvn::platform
