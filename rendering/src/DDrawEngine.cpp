/*
 * Sets up an X11 window for YUV pictures and shows them through an XVideo port or, without one, by
 * converting them on the CPU. initialize() must succeed first: it takes a process-wide lock, drops
 * the previous set-up, lists the monitors, allocates one black surface and tries for a port.
 * Callers then write between lock() and unlock(), and present() works out which part of the
 * surface goes where and sends it down one of the two paths. A result of -1 from present() asks
 * the caller to run initialize() again, and reset() undoes everything in dependency order.
 */
#include "DDrawEngine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <brevik.h>

#include "PixelConvert.h"

namespace cvn::trovik {

namespace {

// Several renderers in one process set up one at a time; the bounded wait
// keeps one stuck set-up from blocking the others for ever. (A flag under a
// condition variable rather than std::timed_mutex, whose timed wait some
// thread checkers cannot see.)
class SetupLock {
public:
    // The predicate form of wait_for rechecks busy_ after spurious wake-ups and once more at the
    // deadline, so false means the lock was still taken when the time ran out.
    bool acquire(std::chrono::milliseconds wait) {
        std::unique_lock l(m_);
        if (!cv_.wait_for(l, wait, [this] { return !busy_; })) return false;
        busy_ = true;
        return true;
    }
    void release() {
        {
            std::lock_guard l(m_);
            busy_ = false;
        }
        // Notifying after the guard's scope has ended means the woken thread does not at once
        // block on a mutex still held here. One waiter is enough, since one can take the flag.
        cv_.notify_one();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool busy_ = false;
};

// A function-local static gives every engine the same lock, and its first construction is
// thread-safe by the language rules.
SetupLock& setup_lock() {
    static SetupLock lock;
    return lock;
}

// Holds the set-up lock for one scope once acquired.
struct SetupHold {
    // Set from the result of acquire(), so a timed-out wait does not release a lock that another
    // thread holds.
    bool held = false;
    ~SetupHold() {
        if (held) setup_lock().release();
    }
};

// Empty and inverted rectangles count as 0. Without the test, two negative extents would multiply
// to a positive area.
long area(const RECT& r) {
    return r.right > r.left && r.bottom > r.top
               ? static_cast<long>(r.right - r.left) * (r.bottom - r.top)
               : 0;
}

RECT intersect(const RECT& a, const RECT& b) {
    RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
           std::min(a.bottom, b.bottom)};
    // Rectangles that do not overlap yield right < left or bottom < top here; they are normalised
    // to all zeros.
    if (area(r) == 0) r = RECT{0, 0, 0, 0};
    return r;
}

RECT offset(RECT r, int dx, int dy) {
    return RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

XvRect to_xv(const RECT& r) { return XvRect{r.left, r.top, r.right - r.left, r.bottom - r.top}; }

// Any code other than YV12 is treated as YUY2.
std::uint32_t fourcc_of(std::uint32_t code) {
    return code == cvn::kalvor::KLR_COLOR_YV12 ? kFourccYV12 : kFourccYUY2;
}

}  // namespace

RECT ddraw_window_rect(const WindowState& s) {
    if (!s.viewable || s.width <= 0 || s.height <= 0) return RECT{0, 0, 2, 2};
    return RECT{s.root_x, s.root_y, s.root_x + s.width, s.root_y + s.height};
}

// Example: a window spanning x 1600 to 2400 over monitors 0 to 1920 and 1920 to 3840 shares 320
// columns with the first and 480 with the second, so device 1 wins. Its part is 320 to 800 within
// the window; with a surface 704 wide the source runs from 320 * 704 / 800 = 281 to 704, and dest
// from 0 to 480 on that monitor.
DDrawGeometry ddraw_geometry(const RECT& window, const std::vector<MonitorDevice>& devices,
                             int surface_width, int surface_height) {
    DDrawGeometry g;
    g.window = window;
    if (devices.empty()) return g;
    long best = 0;
    RECT part{};
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const RECT p = intersect(window, devices[i].rect);
        // Starting from 0 with a strict comparison skips monitors without overlap and keeps the
        // earlier of two equal ones.
        if (area(p) > best) {
            best = area(p);
            part = p;
            g.device = static_cast<int>(i);
        }
    }
    if (g.device < 0) g.device = 0;
    const long ww = window.right - window.left, wh = window.bottom - window.top;
    // With no overlap the source and destination stay empty, which present() takes as nothing to
    // draw. The test also keeps the divisions below from a zero divisor.
    if (best == 0 || ww <= 0 || wh <= 0) return g;
    const RECT rel = offset(part, -window.left, -window.top);
    // The products are formed in long long before dividing, so large coordinates do not overflow
    // where long has 32 bits.
    g.source = RECT{static_cast<LONG>(static_cast<long long>(rel.left) * surface_width / ww),
                    static_cast<LONG>(static_cast<long long>(rel.top) * surface_height / wh),
                    static_cast<LONG>(static_cast<long long>(rel.right) * surface_width / ww),
                    static_cast<LONG>(static_cast<long long>(rel.bottom) * surface_height / wh)};
    const RECT& m = devices[static_cast<std::size_t>(g.device)].rect;
    g.dest = offset(part, -m.left, -m.top);
    g.dest_window = rel;
    return g;
}

DDrawEngine::DDrawEngine(std::unique_ptr<XvApi> xv, std::chrono::milliseconds setup_wait)
    : xv_(std::move(xv)), setup_wait_(setup_wait) {}

DDrawEngine::~DDrawEngine() {
    const cvn::platform::X11SigpipeGuard pipe_guard;
    reset();
}

bool DDrawEngine::reset() {
    // Must be read before the teardown clears both. initialize() pauses for 100 ms when it is
    // true.
    const bool released = layout_.has_value() || port_.has_value();
    locked_ = false;
    Display* d = link_.get();
    if (port_) {
        // The image goes before its port, and both need the display and port_->port, so port_ is
        // cleared last.
        if (frame_.impl) xv_->destroy_image(d, frame_);
        xv_->close_port(d, port_->port);
        port_.reset();
    }
    blitter_.release();
    watch_.forget();
    watch_.also_watch(0);
    // Ends the root window's events that initialize() asked for; root_ must still hold the window
    // here and is cleared just after.
    if (d && root_) XSelectInput(d, root_, NoEventMask);
    root_ = 0;
    surface_.release();
    layout_.reset();
    devices_.clear();
    geometry_ = DDrawGeometry{};
    window_ = 0;
    return released;
}

void DDrawEngine::enumerate_devices(Display* d) {
    devices_.clear();
    int event_base, error_base, major = 0, minor = 0;
    // XRRGetMonitors belongs to RandR 1.5, so extension and version are checked before it is
    // called.
    if (XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int n = 0;
        XRRMonitorInfo* m = XRRGetMonitors(d, root_, True, &n);
        // Fewer than two monitors leave the list empty, and the whole-screen entry below is used
        // instead. The list therefore ends up with at least one device.
        if (n >= 2) {
            for (int i = 0; i < n; ++i) {
                char* name = XGetAtomName(d, m[i].name);
                MonitorDevice dev{RECT{m[i].x, m[i].y, m[i].x + m[i].width, m[i].y + m[i].height},
                                  name ? name : ""};
                if (name) XFree(name);
                cvn::log::ilog_info("Monitor: %s\nArea: %dx%d+%d+%d\nPrimary: %s\n\n", dev.name.c_str(),
                                    m[i].width, m[i].height, m[i].x, m[i].y, m[i].primary ? "yes" : "no");
                devices_.push_back(std::move(dev));
            }
        }
        if (m) XRRFreeMonitors(m);
    }
    if (!devices_.empty()) return;
    // One monitor, or a server without XRandR 1.5: the whole screen.
    Window root;
    int x, y;
    unsigned w = 0, h = 0, border, depth;
    XGetGeometry(d, root_, &root, &x, &y, &w, &h, &border, &depth);
    devices_.push_back(MonitorDevice{RECT{0, 0, static_cast<LONG>(w), static_cast<LONG>(h)}, "screen"});
    cvn::log::ilog_info("Single Device Configuration\n");
}

bool DDrawEngine::initialize(X11WindowId window, int width, int height, std::uint32_t code,
                             bool overlay, cvn::frame::Colorimetry colour) {
    SetupHold setup;
    // The hold lasts until the function returns on any path, including the pause below. A timeout
    // returns before reset(), so an earlier set-up stays usable.
    if (!(setup.held = setup_lock().acquire(setup_wait_))) {
        cvn::log::ilog_error("Trovik: VRDirectDraw: the set-up lock was not free within %lld ms",
                             static_cast<long long>(setup_wait_.count()));
        return false;
    }
    // Let what the previous set-up held go before taking it again.
    if (reset()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A dead connection is closed only after reset(), which still works through the link's
    // display.
    if (link_.lost()) link_.close();
    Display* d = link_.open();
    if (!d) return false;

    window_ = window;
    code_ = code;
    colour_ = colour;
    width_ = width;
    height_ = height;
    overlay_wish_ = overlay;
    if (window) {
        WindowState ws;
        if (query_window(d, window, ws) != WindowQuery::Ok) {
            cvn::log::ilog_error("Trovik: VRDirectDraw: window 0x%lx cannot be used", window);
            reset();
            return false;
        }
        root_ = ws.root;
    } else {
        root_ = DefaultRootWindow(d);
    }
    // Needs root_, which is set just above from the window's own screen or the default one.
    enumerate_devices(d);

    layout_ = cvn::frame::layout(code, width, height, cvn::frame::dib_pitch(code, width));
    // Failing here resets the engine, so lock() returns null and present() returns 0 until a later
    // set-up succeeds.
    if (!layout_ || !surface_.allocate(layout_->frame_bytes)) {
        cvn::log::ilog_error("Trovik: VRDirectDraw: no memory for %dx%d surfaces", width, height);
        reset();
        return false;
    }
    // A presentation before the first picture then shows black; YUV bytes that are all zero would
    // come out green.
    pixels::fill_black(*layout_, surface_.data(), colour_);

    // A port that cannot be had is no failure: port_ stays empty and present() takes the CPU path.
    if (overlay && (port_ = xv_->open_port(d, root_, fourcc_of(code)))) {
        if (!xv_->create_image(d, port_->port, fourcc_of(code), width, height, frame_)) {
            cvn::log::ilog_error("Trovik: VRDirectDraw: port %lu (%s) made no %dx%d image", port_->port,
                                 port_->adaptor.c_str(), width, height);
            xv_->close_port(d, port_->port);
            // Emptying port_ is what switches present() to the CPU path after the image could not
            // be made.
            port_.reset();
        } else if (port_->has_color_key) {
            if (int e = xv_->set_color_key(d, port_->port, kColorKey))
                cvn::log::ilog_error("Trovik: VRDirectDraw: XV_COLORKEY: %s", xv_->error_text(d, e).c_str());
        }
    }
    // A changed monitor layout or screen size arrives as the root window's
    // ConfigureNotify: the surfaces' geometry is then lost.
    XSelectInput(d, root_, StructureNotifyMask);
    // The round trip makes the server handle the selection and brings in events already under way,
    // so the loop below can discard them. One left over would make present() return -1 straight
    // after the set-up.
    XSync(d, False);
    XEvent ev;
    while (XCheckTypedWindowEvent(d, root_, ConfigureNotify, &ev)) {
    }
    watch_.also_watch(root_);
    return true;
}

std::uint8_t* DDrawEngine::lock() {
    // A second lock() without unlock() counts the picture written so far as finished, and so marks
    // it as new.
    if (locked_) unlock();
    if (!layout_) return nullptr;
    locked_ = true;
    return surface_.data();
}

void DDrawEngine::unlock() {
    // Without a preceding lock() nothing was written, so fresh_ must not be set.
    if (!locked_) return;
    locked_ = false;
    fresh_ = true;
}

int DDrawEngine::present() {
    if (!layout_) return 0;
    Display* d = link_.get();
    if (cvn::platform::x11_display_lost(d)) return -1;
    if (!window_) {
        // Without a window there is nothing of ours to draw into; the
        // monitors are still watched.
        XEvent ev;
        bool changed = false;
        // The queue is emptied before returning, so several layout changes in a row are reported
        // as one.
        while (XPending(d)) {
            XNextEvent(d, &ev);
            if (ev.type == ConfigureNotify && ev.xconfigure.window == root_) changed = true;
        }
        return changed ? -1 : 0;
    }
    const bool repaint = !fresh_;
    // Cleared even if this presentation is then skipped. The picture is still in surface_, so the
    // next call can show it as a repaint.
    fresh_ = false;
    WindowState ws;
    const Presentable p = watch_.check(link_, window_, ws, repaint);
    // A changed monitor layout or screen size loses the surfaces' geometry.
    if (watch_.take_other_configured()) return -1;
    switch (p) {
        case Presentable::Gone: return -1;
        case Presentable::Skip:
            // Minimised or hidden: nothing to see, no error.
            geometry_ = ddraw_geometry(ddraw_window_rect(WindowState{}), devices_, width_, height_);
            return 0;
        case Presentable::Draw: break;
    }
    ws.viewable = true;
    if (devices_.size() > 1) {
        // Which monitor shows the window depends on where it is: one round
        // trip, only where there is a choice.
        cvn::platform::X11ErrorTrap trap(d);
        Window child;
        const bool ok = XTranslateCoordinates(d, window_, root_, 0, 0, &ws.root_x, &ws.root_y, &child);
        const int code = trap.check();
        // The window may be destroyed between the check above and this request; that asks for a
        // new set-up, while any other failure just skips this picture.
        if (window_gone_code(code)) return -1;
        if (!ok || code) return 0;
        geometry_ = ddraw_geometry(ddraw_window_rect(ws), devices_, width_, height_);
    } else {
        // One monitor: the whole picture onto the whole window, which the
        // server clips to the screen.
        const RECT whole{0, 0, ws.width, ws.height};
        // The window rectangle starts at 0, 0 rather than at its place on the root, which spares
        // the translation round trip.
        geometry_ = DDrawGeometry{0, whole, RECT{0, 0, width_, height_}, whole, whole};
    }
    const XvRect src = to_xv(geometry_.source), dst = to_xv(geometry_.dest_window);
    // Catches a window outside all monitors, and a visible strip so narrow that truncation leaves
    // no source: 300 of 800 window columns on a surface 2 wide give 300 * 2 / 800 = 0.
    if (src.width <= 0 || src.height <= 0 || dst.width <= 0 || dst.height <= 0) return 0;
    if (!blitter_.attach(d, window_, ws)) return 0;
    const std::uint8_t* front = surface_.data();
    const int code = port_ ? present_overlay(d, front, src, dst) : present_cpu(front, src, dst);
    if (window_gone_code(code)) return -1;
    // Other X errors are logged but still return 0, so they do not make the caller redo the
    // set-up.
    if (code) {
        char head[80];
        std::snprintf(head, sizeof head, "Trovik: VRDirectDraw: presenting into window 0x%lx: ", window_);
        cvn::log::ilog_error("%s%s", head, xv_->error_text(d, code).c_str());
    }
    return 0;
}

// The buffer is just as large as the destination: conversion stretches the source part into it,
// and it is put from its own 0, 0 to the place in the window.
int DDrawEngine::present_cpu(const std::uint8_t* front, XvRect src, XvRect dst) {
    std::uint8_t* px = blitter_.pixels(dst.width, dst.height);
    if (!px) return 0;
    pixels::yuv_to_bgrx(*layout_, front, pixels::Region{src.x, src.y, src.width, src.height}, px,
                        blitter_.pitch(), dst.width, dst.height, colour_);
    return blitter_.put(0, 0, dst.x, dst.y, dst.width, dst.height);
}

int DDrawEngine::present_overlay(Display* d, const std::uint8_t* front, XvRect src, XvRect dst) {
    if (port_->has_color_key) {
        // The key colour has to be in the window before the image is put, because a keyed port
        // shows video only where it finds that colour. If the fill fails, the picture is not put.
        if (int e = blitter_.fill(kColorKey, dst.x, dst.y, dst.width, dst.height)) return e;
    }
    copy_into_frame(front);
    return xv_->put_image(d, port_->port, window_, blitter_.gc(), frame_, src, dst);
}

// The server lays the image out as it likes (pitches, plane offsets, a
// width rounded up): copy plane by plane, and give the chroma column or row
// that an odd size has beyond ours the last of our samples.
void DDrawEngine::copy_into_frame(const std::uint8_t* front) {
    const cvn::frame::Layout& l = *layout_;
    if (code_ == cvn::kalvor::KLR_COLOR_YUY2) {
        // The smaller of the two row lengths keeps the copy inside both our row and the server's.
        const std::size_t n = std::min(l.row_bytes, static_cast<std::size_t>(frame_.pitches[0]));
        for (int y = 0; y < std::min(l.height, frame_.height); ++y)
            std::memcpy(frame_.data + frame_.offsets[0] + static_cast<std::size_t>(y) * frame_.pitches[0],
                        front + static_cast<std::size_t>(y) * l.pitch, n);
        return;
    }
    const std::size_t yn = std::min(static_cast<std::size_t>(l.width), static_cast<std::size_t>(frame_.pitches[0]));
    for (int y = 0; y < std::min(l.height, frame_.height); ++y)
        std::memcpy(frame_.data + frame_.offsets[0] + static_cast<std::size_t>(y) * frame_.pitches[0],
                    front + static_cast<std::size_t>(y) * l.pitch, yn);
    if (frame_.planes < 3) return;
    // Rounded up, so a frame 705 wide has 353 chroma columns.
    const int fcw = (frame_.width + 1) / 2, fch = (frame_.height + 1) / 2;
    const std::size_t planes[2] = {l.v_offset, l.u_offset};  // YV12: V, then U, in both
    for (int p = 0; p < 2; ++p) {
        for (int cy = 0; cy < fch; ++cy) {
            std::uint8_t* out = frame_.data + frame_.offsets[p + 1] + static_cast<std::size_t>(cy) * frame_.pitches[p + 1];
            const int w = std::min(fcw, frame_.pitches[p + 1]);
            // A picture too small to have chroma samples gets 128, the neutral value, and so shows
            // as grey. This also keeps the subtractions of 1 below from going under zero.
            if (l.chroma_width == 0 || l.chroma_height == 0) {
                std::memset(out, 128, static_cast<std::size_t>(w));
                continue;
            }
            // Rows past our last one read that last row again.
            const std::uint8_t* in = front + planes[p] +
                std::min<std::size_t>(static_cast<std::size_t>(cy), l.chroma_height - 1) * l.chroma_pitch;
            const int have = static_cast<int>(l.chroma_width);
            std::memcpy(out, in, static_cast<std::size_t>(std::min(w, have)));
            // With 353 columns to fill and 352 of ours, out[352] takes in[351].
            for (int cx = have; cx < w; ++cx) out[cx] = in[have - 1];
        }
    }
}

}  // namespace cvn::trovik
