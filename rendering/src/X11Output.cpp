#include "X11Output.h"

#include <cstring>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <brevik.h>

namespace cvn::trovik {

using cvn::platform::X11ErrorTrap;

Display* DisplayLink::open() {
    if (display_) return display_;
    display_ = cvn::platform::x11_open_display(nullptr);
    if (!display_) cvn::log::ilog_error("Trovik: cannot open the X display \"%s\"",
                                        std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
    return display_;
}

bool DisplayLink::lost() const { return display_ && cvn::platform::x11_display_lost(display_); }

unsigned long DisplayLink::last_request() const { return display_ ? NextRequest(display_) - 1 : 0; }

void DisplayLink::close() {
    if (!display_) return;
    const cvn::platform::X11SigpipeGuard pipe_guard;
    cvn::platform::x11_close_display(display_);
    display_ = nullptr;
}

bool window_gone_code(int code) { return code == -1 || code == BadWindow || code == BadDrawable; }

WindowQuery query_window(Display* display, X11WindowId window, WindowState& out,
                         bool with_position) {
    if (!display || !window || cvn::platform::x11_display_lost(display)) return WindowQuery::Gone;
    X11ErrorTrap trap(display);
    XWindowAttributes a;
    Status ok = XGetWindowAttributes(display, window, &a);
    int rx = 0, ry = 0;
    if (ok && with_position) {
        Window child;
        ok = XTranslateCoordinates(display, window, a.root, 0, 0, &rx, &ry, &child);
    }
    const int code = trap.check();
    if (window_gone_code(code)) return WindowQuery::Gone;
    if (!ok || code) return WindowQuery::Failed;
    out.width = a.width;
    out.height = a.height;
    out.depth = a.depth;
    out.visual = a.visual;
    out.root = a.root;
    out.screen = XScreenNumberOfScreen(a.screen);
    out.viewable = a.map_state == IsViewable;
    out.mapped = a.map_state != IsUnmapped;
    out.root_x = rx;
    out.root_y = ry;
    return WindowQuery::Ok;
}

Presentable WindowWatch::check(DisplayLink& link, X11WindowId window, WindowState& out,
                               bool repaint) {
    Display* d = link.get();
    if (!d) return Presentable::Skip;
    if (!window || cvn::platform::x11_display_lost(d)) return Presentable::Gone;
    if (d != display_ || window != window_) {
        forget();
        // Selected before the window is asked, so that no change between
        // the answer and the first event goes unseen. StructureNotify may
        // be selected by any number of clients besides the window's owner.
        XSelectInput(d, window, StructureNotifyMask);
        switch (query_window(d, window, state_)) {
            case WindowQuery::Gone: return Presentable::Gone;
            case WindowQuery::Failed: return Presentable::Skip;
            case WindowQuery::Ok: break;
        }
        display_ = d;
        window_ = window;
        errors_from_ = NextRequest(d);
    } else if (!gone_) {
        if (repaint) XSync(d, False);
        // XPending reads what the socket holds without blocking and sends
        // nothing; the errors it reads reach the process-wide handler.
        XEvent ev;
        while (!cvn::platform::x11_display_lost(d) && XPending(d) > 0) {
            XNextEvent(d, &ev);
            take(&ev);
        }
        if (cvn::platform::x11_display_lost(d)) {
            gone_ = true;
        } else if (auto e = cvn::platform::x11_last_error(d); e && e->serial >= errors_from_) {
            if (e->error_code == BadWindow || e->error_code == BadDrawable)
                gone_ = true;
            else
                cvn::log::ilog_error("Trovik: X error %d on request %d.%d drawing into window 0x%lx",
                                     e->error_code, e->request_code, e->minor_code, window_);
        }
        // Requests not answered yet are looked at next time.
        errors_from_ = LastKnownRequestProcessed(d) + 1;
    }
    if (gone_) return Presentable::Gone;
    out = state_;
    if (!state_.mapped || state_.width <= 0 || state_.height <= 0) return Presentable::Skip;
    return Presentable::Draw;
}

void WindowWatch::take(const void* xevent) {
    const XEvent& ev = *static_cast<const XEvent*>(xevent);
    switch (ev.type) {
        case ConfigureNotify:
            if (ev.xconfigure.window == window_) {
                state_.width = ev.xconfigure.width;
                state_.height = ev.xconfigure.height;
            } else if (other_ && ev.xconfigure.window == other_) {
                other_configured_ = true;
            }
            break;
        case MapNotify:
            if (ev.xmap.window == window_) state_.mapped = true;
            break;
        case UnmapNotify:
            if (ev.xunmap.window == window_) state_.mapped = false;
            break;
        case DestroyNotify:
            if (ev.xdestroywindow.window == window_) gone_ = true;
            break;
        default:  // shared-memory completions, events of a window watched before
            break;
    }
}

bool WindowBlitter::attach(Display* display, X11WindowId window, const WindowState& state) {
    if (display == display_ && window == window_ && state.visual == visual_ &&
        state.depth == depth_ && gc_)
        return true;
    release();
    X11ErrorTrap trap(display);
    XGCValues v{};
    v.graphics_exposures = False;
    GC gc = XCreateGC(display, window, GCGraphicsExposures, &v);
    if (trap.check() != 0) {
        if (gc) XFreeGC(display, gc);
        return false;
    }
    display_ = display;
    window_ = window;
    visual_ = state.visual;
    depth_ = state.depth;
    gc_ = gc;
    return true;
}

void WindowBlitter::free_image() {
    if (!image_) return;
    auto* info = static_cast<XShmSegmentInfo*>(shm_info_);
    if (shm_attached_) {
        // A lost server let go of the segment with the connection.
        if (!cvn::platform::x11_display_lost(display_)) {
            XShmDetach(display_, info);
            XSync(display_, False);  // the server lets go of the segment first
        }
        shm_attached_ = false;
    }
    if (info) {
        shmdt(info->shmaddr);
        delete info;
        shm_info_ = nullptr;
    }
    image_->data = nullptr;  // ours (shared memory or memory_), not Xlib's to free
    XDestroyImage(image_);
    image_ = nullptr;
    memory_.release();
    pitch_ = 0;
}

void WindowBlitter::release() {
    free_image();
    put_serial_ = 0;
    // A refusal holds for one server: the next window may be on another.
    shm_refused_ = false;
    staging_.release();
    if (gc_) XFreeGC(display_, gc_);
    gc_ = nullptr;
    display_ = nullptr;
    window_ = 0;
    visual_ = nullptr;
    depth_ = 0;
}

bool WindowBlitter::make_image(int width, int height) {
    free_image();
    if (cvn::platform::x11_display_lost(display_)) return false;
    if (allow_shm_ && !shm_refused_ && XShmQueryExtension(display_)) {
        auto* info = new XShmSegmentInfo{};
        XImage* img = XShmCreateImage(display_, static_cast<Visual*>(visual_), static_cast<unsigned>(depth_), ZPixmap,
                                      nullptr, info, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height));
        if (img) {
            const std::size_t bytes =
                static_cast<std::size_t>(img->bytes_per_line) * static_cast<std::size_t>(height);
            info->shmid = shmget(IPC_PRIVATE, bytes + PixelMemory::kSlack, IPC_CREAT | 0600);
            void* addr = info->shmid >= 0 ? shmat(info->shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
            if (addr != reinterpret_cast<void*>(-1)) {
                info->shmaddr = img->data = static_cast<char*>(addr);
                info->readOnly = False;
                X11ErrorTrap trap(display_);
                XShmAttach(display_, info);
                const int code = trap.check();
                const bool attached = code == 0;
                // Marked for removal now: it goes when both sides detach,
                // also when this process dies.
                shmctl(info->shmid, IPC_RMID, nullptr);
                if (attached) {
                    image_ = img;
                    shm_info_ = info;
                    shm_attached_ = true;
                    completion_type_ = XShmGetEventBase(display_) + ShmCompletion;
                } else {
                    // A remote server, or one that may not attach our
                    // segments: send the pixels in the requests from now on.
                    // (A lost connection refuses nothing.)
                    if (code > 0) shm_refused_ = true;
                    shmdt(addr);
                }
            } else if (info->shmid >= 0) {
                shmctl(info->shmid, IPC_RMID, nullptr);
            }
            if (!image_) {
                img->data = nullptr;
                XDestroyImage(img);
            }
        }
        if (!image_) delete info;
    }
    if (!image_) {
        XImage* img = XCreateImage(display_, static_cast<Visual*>(visual_), static_cast<unsigned>(depth_), ZPixmap, 0,
                                   nullptr, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 32, 0);
        if (!img) return false;
        if (!memory_.allocate(static_cast<std::size_t>(img->bytes_per_line) *
                              static_cast<std::size_t>(height))) {
            XDestroyImage(img);
            return false;
        }
        img->data = reinterpret_cast<char*>(memory_.data());
        image_ = img;
    }
    direct_ = image_->bits_per_pixel == 32 && image_->byte_order == LSBFirst &&
              image_->red_mask == 0xFF0000ul && image_->green_mask == 0xFF00ul &&
              image_->blue_mask == 0xFFul;
    if (direct_) {
        pitch_ = static_cast<std::size_t>(image_->bytes_per_line);
        staging_.release();
    } else {
        pitch_ = static_cast<std::size_t>(width) * 4;
        if (!staging_.allocate(pitch_ * static_cast<std::size_t>(height))) {
            free_image();
            return false;
        }
    }
    return true;
}

void WindowBlitter::wait_for_put() {
    if (!put_serial_) return;
    if (LastKnownRequestProcessed(display_) < put_serial_) {
        // Its completion event may have come already.
        XEventsQueued(display_, QueuedAfterReading);
        if (LastKnownRequestProcessed(display_) < put_serial_) XSync(display_, False);
    }
    // The completions only said so; nobody else wants them.
    XEvent ev;
    while (XCheckTypedEvent(display_, completion_type_, &ev)) {
    }
    put_serial_ = 0;
}

std::uint8_t* WindowBlitter::pixels(int width, int height) {
    if (!gc_ || width <= 0 || height <= 0) return nullptr;
    wait_for_put();
    if (!image_ || image_->width != width || image_->height != height) {
        if (!make_image(width, height)) {
            cvn::log::ilog_error("Trovik: no memory for a %dx%d window image", width, height);
            return nullptr;
        }
    }
    return direct_ ? reinterpret_cast<std::uint8_t*>(image_->data) : staging_.data();
}

namespace {

// Scales an 8-bit channel into the bits of `mask`.
unsigned long channel(unsigned value, unsigned long mask) {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    int bits = 0;
    while ((mask >> (shift + bits)) & 1) ++bits;
    const unsigned long v = bits >= 8 ? static_cast<unsigned long>(value) << (bits - 8)
                                      : static_cast<unsigned long>(value) >> (8 - bits);
    return (v << shift) & mask;
}

}  // namespace

void WindowBlitter::pack_into_image(int sx, int sy, int w, int h) {
    for (int y = sy; y < sy + h; ++y) {
        const std::uint8_t* row = staging_.data() + static_cast<std::size_t>(y) * pitch_;
        for (int x = sx; x < sx + w; ++x) {
            const std::uint8_t* p = row + 4 * static_cast<std::size_t>(x);
            XPutPixel(image_, x, y,
                      channel(p[2], image_->red_mask) | channel(p[1], image_->green_mask) |
                          channel(p[0], image_->blue_mask));
        }
    }
}

int WindowBlitter::put(int sx, int sy, int x, int y, int w, int h) {
    if (!image_ || !gc_) return 0;
    if (!direct_) {
        wait_for_put();
        pack_into_image(sx, sy, w, h);
    }
    // The connection may have been lost since the window was checked (in
    // the wait for the last put): Xlib then has no room for a request, and
    // the put would write through a null request.
    if (cvn::platform::x11_display_lost(display_)) return -1;
    if (shm_attached_) {
        // With a completion event: the server tells when it has read the
        // segment, and the next frame finds that out without asking.
        XShmPutImage(display_, window_, gc_, image_, sx, sy, x, y, static_cast<unsigned>(w),
                     static_cast<unsigned>(h), True);
        put_serial_ = NextRequest(display_) - 1;
    } else {
        // Xlib copies the pixels into the request.
        XPutImage(display_, window_, gc_, image_, sx, sy, x, y, static_cast<unsigned>(w),
                  static_cast<unsigned>(h));
    }
    XFlush(display_);
    return cvn::platform::x11_display_lost(display_) ? -1 : 0;
}

int WindowBlitter::fill(unsigned long pixel, int x, int y, int w, int h) {
    if (!gc_) return 0;
    if (cvn::platform::x11_display_lost(display_)) return -1;
    X11ErrorTrap trap(display_);
    XSetForeground(display_, gc_, pixel);
    XFillRectangle(display_, window_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    return trap.check();
}

}  // namespace cvn::trovik
