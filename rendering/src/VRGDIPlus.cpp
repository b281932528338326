/*
 * Paints the held picture over the window's whole client area through cairo, without keeping its
 * aspect ratio. prepare_locked() opens the connection and makes the picture surface for the
 * layout, and present_locked() then draws it as often as asked. The window surface is made at the
 * first drawing and kept until the window, its visual or the connection changes. The written_ flag
 * links the writing of pictures to their drawing: set, the pixels are converted anew; clear, the
 * last ones are painted again.
 */
#include "VRGDIPlus.h"

#include <cairo-xlib.h>
#include <cairo.h>

#include <brevik.h>

#include "PixelConvert.h"

namespace cvn::trovik {

namespace {

bool is_32bit(std::uint32_t code) {
    return code == cvn::kalvor::KLR_COLOR_RGB32 || code == cvn::kalvor::KLR_COLOR_BGR32;
}

}  // namespace

VRGDIPlus::VRGDIPlus() : BufferedRenderer(kFormatsGDIPlus, 2, PitchRule::Dib, kAcceptedGDIPlus) {}

VRGDIPlus::~VRGDIPlus() {
    const cvn::platform::X11SigpipeGuard pipe_guard;
    std::lock_guard lock(lock_);
    // Done here because, in the base destructor, virtual calls no longer reach this class's
    // overrides. The window surface goes too while link_, destroyed after this body, is still
    // open.
    reset_locked();
    drop_window_surface();
}

void VRGDIPlus::drop_window_surface() {
    if (window_surface_) cairo_surface_destroy(window_surface_);
    window_surface_ = nullptr;
    surface_window_ = 0;
    surface_visual_ = nullptr;
}

void VRGDIPlus::window_changed_locked() {
    drop_window_surface();
    watch_.forget();
}

int VRGDIPlus::prepare_locked(DWORD) {
    watch_.forget();
    if (link_.lost()) {
        // The surface refers to the old Display, so it must go before the connection is closed.
        drop_window_surface();
        link_.close();
    }
    if (!link_.open()) return 2;
    const int w = layout_->width, h = layout_->height;
    // The surface borrows picture_'s memory, which must stay in place until release_locked()
    // destroys the surface.
    if (is_32bit(layout_->code)) {
        // B,G,R,X in memory is cairo's RGB24 on a little-endian machine.
        picture_surface_ = cairo_image_surface_create_for_data(
            picture_.data(), CAIRO_FORMAT_RGB24, w, h, static_cast<int>(layout_->pitch));
    } else {
        picture_surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    }
    // On failure cairo returns a surface in an error state, not null, so the status is what tells.
    if (cairo_surface_status(picture_surface_) != CAIRO_STATUS_SUCCESS) {
        cvn::log::ilog_error("Trovik: VRGDIPlus: %s", cairo_status_to_string(cairo_surface_status(picture_surface_)));
        return 2;
    }
    return 0;
}

void VRGDIPlus::release_locked() {
    if (picture_surface_) cairo_surface_destroy(picture_surface_);
    picture_surface_ = nullptr;
}

int VRGDIPlus::present_locked() {
    if (!ready() || !m_window) return 0;
    WindowState ws;
    switch (watch_.check(link_, m_window, ws, !written_)) {
        case Presentable::Gone: drop_window_surface(); return -1;
        case Presentable::Skip: return 0;
        case Presentable::Draw: break;
    }
    Display* d = link_.get();
    // A cairo-xlib surface is tied to one drawable and visual; a new size alone needs only the
    // set_size below.
    if (window_surface_ && (surface_window_ != m_window || surface_visual_ != ws.visual))
        drop_window_surface();
    if (!window_surface_) {
        window_surface_ = cairo_xlib_surface_create(d, m_window, static_cast<Visual*>(ws.visual), ws.width, ws.height);
        surface_window_ = m_window;
        surface_visual_ = ws.visual;
    } else {
        cairo_xlib_surface_set_size(window_surface_, ws.width, ws.height);
    }
    const int w = layout_->width, h = layout_->height;
    // Widening is done once per written picture, at its own size; the stretching is left to cairo.
    // A repaint finds the widened pixels still in the surface.
    if (written_ && !is_32bit(layout_->code)) {
        cairo_surface_flush(picture_surface_);
        std::uint8_t* out = cairo_image_surface_get_data(picture_surface_);
        const auto out_pitch = static_cast<std::size_t>(cairo_image_surface_get_stride(picture_surface_));
        if (layout_->code == cvn::kalvor::KLR_COLOR_GRAY)
            pixels::gray16_to_bgrx(picture_.data(), layout_->pitch, w, h, out, out_pitch);
        else
            pixels::bgr24_to_bgrx(picture_.data(), layout_->pitch, pixels::Region{0, 0, w, h}, out,
                                  out_pitch, w, h);
    }
    // Pixels were changed behind cairo's back, so anything it cached from them must be discarded.
    cairo_surface_mark_dirty(picture_surface_);
    written_ = false;

    cairo_t* cr = cairo_create(window_surface_);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    // A 640x480 picture in a 1280x720 window is scaled by 2.0 across and 1.5 down.
    cairo_scale(cr, static_cast<double>(ws.width) / w, static_cast<double>(ws.height) / h);
    cairo_set_source_surface(cr, picture_surface_, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    // Edge pixels stay whole instead of fading into transparent black.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    // Read before cairo_destroy(), which frees the context that holds it.
    const cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    cairo_surface_flush(window_surface_);
    // Sent without waiting: errors (the window destroyed meanwhile) come
    // with the next presentation's check.
    XFlush(d);
    if (cvn::platform::x11_display_lost(d)) {
        drop_window_surface();
        return -1;
    }
    // A failed drawing is logged but still returns 0; only a window gone or a lost connection
    // gives -1.
    if (status != CAIRO_STATUS_SUCCESS) {
        cvn::log::ilog_error("Trovik: VRGDIPlus: %s", cairo_status_to_string(status));
        // A surface in an error state stays in it: make a new one next time.
        drop_window_surface();
    }
    return 0;
}

}  // namespace cvn::trovik
