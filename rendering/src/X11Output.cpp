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

void DisplayLink::close() {
    if (!display_) return;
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
    out.root_x = rx;
    out.root_y = ry;
    return WindowQuery::Ok;
}

Presentable check_window(DisplayLink& link, X11WindowId window, WindowState& state,
                         bool with_position) {
    Display* d = link.get();
    if (!d) return Presentable::Skip;
    switch (query_window(d, window, state, with_position)) {
        case WindowQuery::Gone: return Presentable::Gone;
        case WindowQuery::Failed: return Presentable::Skip;
        case WindowQuery::Ok: break;
    }
    if (!state.viewable || state.width <= 0 || state.height <= 0) return Presentable::Skip;
    return Presentable::Draw;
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
        XShmDetach(display_, info);
        XSync(display_, False);  // the server lets go of the segment first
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
                const bool attached = trap.check() == 0;
                // Marked for removal now: it goes when both sides detach,
                // also when this process dies.
                shmctl(info->shmid, IPC_RMID, nullptr);
                if (attached) {
                    image_ = img;
                    shm_info_ = info;
                    shm_attached_ = true;
                } else {
                    // A remote server, or one that may not attach our
                    // segments: send the pixels in the requests from now on.
                    shm_refused_ = true;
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

std::uint8_t* WindowBlitter::pixels(int width, int height) {
    if (!gc_ || width <= 0 || height <= 0) return nullptr;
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
    if (!direct_) pack_into_image(sx, sy, w, h);
    X11ErrorTrap trap(display_);
    if (shm_attached_)
        XShmPutImage(display_, window_, gc_, image_, sx, sy, x, y, static_cast<unsigned>(w),
                     static_cast<unsigned>(h), False);
    else
        XPutImage(display_, window_, gc_, image_, sx, sy, x, y, static_cast<unsigned>(w),
                  static_cast<unsigned>(h));
    // The round trip also tells that the server has read the shared image,
    // so the next picture may be written into it.
    return trap.check();
}

int WindowBlitter::fill(unsigned long pixel, int x, int y, int w, int h) {
    if (!gc_) return 0;
    X11ErrorTrap trap(display_);
    XSetForeground(display_, gc_, pixel);
    XFillRectangle(display_, window_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    return trap.check();
}

}  // namespace cvn::trovik
