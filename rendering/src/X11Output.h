// The X11 side the renderers share: their own display connection, what a
// window looks like right now, and drawing 32-bit pictures into it with
// MIT-SHM (or in the request when the server cannot share memory).
#pragma once

#include <cstddef>
#include <cstdint>

#include <cvnkit/platform/x11window.h>

#include "RendererBase.h"

typedef struct _XImage XImage;  // as <X11/Xlib.h>
typedef struct _XGC* GC;


namespace cvn::trovik {

using cvn::platform::X11WindowId;

// A renderer's own connection to $DISPLAY: Xlib displays are driven by one
// thread at a time, and the renderer is called from threads that are not
// the window owner's.
class DisplayLink {
public:
    DisplayLink() = default;
    ~DisplayLink() { close(); }
    DisplayLink(const DisplayLink&) = delete;
    DisplayLink& operator=(const DisplayLink&) = delete;

    // The open connection, opened now when there is none; null when the
    // display cannot be reached.
    Display* open();
    Display* get() const { return display_; }
    // The server went away; everything made on the connection is void.
    bool lost() const;
    // Whoever made X resources on the connection frees them first.
    void close();
    // Serial of the last request sent on the connection, 0 without one
    // (tests count the requests of a picture).
    unsigned long last_request() const;

private:
    Display* display_ = nullptr;
};

struct WindowState {
    int width = 0;
    int height = 0;
    int depth = 0;
    void* visual = nullptr;  // Visual*
    unsigned long root = 0;
    int screen = 0;
    // Mapped with all its ancestors (not minimised, not hidden).
    bool viewable = false;
    // Mapped itself, whatever its ancestors.
    bool mapped = false;
    // The client area's origin on the root window (with_position only).
    int root_x = 0;
    int root_y = 0;
};

enum class WindowQuery {
    Ok,
    Gone,    // BadWindow, or the connection is lost
    Failed,  // another error: nothing to draw this time
};

WindowQuery query_window(Display* display, X11WindowId window, WindowState& out,
                         bool with_position = false);

// What a presentation does with the window it found.
enum class Presentable { Draw, Skip, Gone };


// True for the X error codes (and -1, lost connection) that mean the window
// is gone.
bool window_gone_code(int code);

// The output window as its StructureNotify events on the renderer's own
// connection tell it, so that a presentation sends no request to learn the
// window's size and state: the window is asked once when it is taken, then
// each check only takes the events (and errors) already received, without
// blocking. The window is gone after its DestroyNotify, or when one of the
// connection's requests naming it failed with BadWindow or BadDrawable
// (errors of a frame's drawing are thus seen by the next check).
//
// Viewable here means mapped itself: a window under an unmapped ancestor
// sends no event when the ancestor is mapped again, and drawing into it
// meanwhile costs the server nothing.
class WindowWatch {
public:
    // Draw, Skip (hidden, no area, no connection, or the first query
    // failed) or Gone; `state` is filled for Draw.
    //
    // `repaint`: the same picture is asked for again, which the window's
    // owner does after an Expose, as a resize brings. X orders nothing
    // across connections, so the resize's ConfigureNotify may not have
    // reached this one yet, and with no next picture to follow (a paused
    // stream) the window would keep a picture of the old size. A repaint
    // therefore waits for the server once (a round trip), by which all its
    // events to this connection have arrived; a new picture takes only what
    // has arrived, and a stale size is put right by the next one.
    Presentable check(DisplayLink& link, X11WindowId window, WindowState& state, bool repaint);
    // The next check asks the window again (a new set-up).
    void forget() { display_ = nullptr; window_ = 0; gone_ = false; }
    // A window whose ConfigureNotify (selected by the caller on the same
    // connection) the checks note too: the root window, whose changes move
    // monitors. 0: none.
    void also_watch(unsigned long other) {
        other_ = other;
        other_configured_ = false;
    }
    // Whether that window was configured since the last call.
    bool take_other_configured() {
        const bool was = other_configured_;
        other_configured_ = false;
        return was;
    }

private:
    void take(const void* xevent);

    Display* display_ = nullptr;
    X11WindowId window_ = 0;
    WindowState state_;
    bool gone_ = false;
    // Errors of requests from this serial on are looked at by the next check.
    unsigned long errors_from_ = 0;
    unsigned long other_ = 0;
    bool other_configured_ = false;
};

// Draws 32-bit B,G,R,X pictures into one window: an XImage of the window's
// visual in shared memory, sent with XShmPutImage; without MIT-SHM (a remote
// server) the pixels travel in the request. Pictures go straight into the
// image when the visual is 8-bit-per-channel TrueColor in 32-bit pixels (the
// usual depth 24); other visuals get them packed per pixel.
class WindowBlitter {
public:
    explicit WindowBlitter(bool allow_shm = true) : allow_shm_(allow_shm) {}
    ~WindowBlitter() { release(); }
    WindowBlitter(const WindowBlitter&) = delete;
    WindowBlitter& operator=(const WindowBlitter&) = delete;

    // Draws into `window` described by `state`; remakes what depends on a
    // change of window or visual. False when the window's GC cannot be made.
    bool attach(Display* display, X11WindowId window, const WindowState& state);
    // B,G,R,X rows of an image of width x height to fill before put(); null
    // when there is no memory for it.
    std::uint8_t* pixels(int width, int height);
    std::size_t pitch() const { return pitch_; }
    // Draws the w x h part at (sx, sy) of the image at (x, y) of the window
    // and sends it without waiting: errors come later, to whoever watches
    // the window. The server reads shared memory after the request, so the
    // next pixels() waits until it has (normally long done by then).
    // 0, or -1 when the connection is lost.
    int put(int sx, int sy, int x, int y, int w, int h);
    // Fills a rectangle of the window with a pixel value.
    int fill(unsigned long pixel, int x, int y, int w, int h);
    // Frees the X resources; the display must still be open.
    void release();
    bool uses_shm() const { return shm_attached_; }
    GC gc() const { return gc_; }

private:
    bool make_image(int width, int height);
    void free_image();
    void pack_into_image(int sx, int sy, int w, int h);
    // Until the server has processed the last shared-memory put.
    void wait_for_put();

    const bool allow_shm_;
    bool shm_refused_ = false;  // the server would not attach a segment
    Display* display_ = nullptr;
    X11WindowId window_ = 0;
    void* visual_ = nullptr;  // Visual*
    int depth_ = 0;
    GC gc_ = nullptr;
    XImage* image_ = nullptr;
    bool direct_ = false;  // the image's pixels are B,G,R,X
    // The XShmSegmentInfo of the image (Xlib keeps a pointer to it).
    void* shm_info_ = nullptr;
    bool shm_attached_ = false;
    // Serial of a shared-memory put the server may still be reading, 0 none.
    unsigned long put_serial_ = 0;
    int completion_type_ = 0;  // the ShmCompletion event of the display
    PixelMemory memory_;   // pixels of an image without MIT-SHM
    PixelMemory staging_;  // B,G,R,X for a visual that needs packing
    std::size_t pitch_ = 0;
};

}  // namespace cvn::trovik
