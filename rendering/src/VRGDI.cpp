#include "VRGDI.h"

#include <brevik.h>

#include "PixelConvert.h"

namespace cvn::trovik {

// Rows padded to 4 bytes like a device-independent bitmap: callers that
// hand the picture on as a bitmap (snapshots) get rows they can use as they
// are, and odd widths are not sheared.
VRGDI::VRGDI() : BufferedRenderer(kFormatsGDI, 2, PitchRule::Dib) {}

VRGDI::~VRGDI() {
    const cvn::platform::X11SigpipeGuard pipe_guard;
    blitter_.release();
}

void VRGDI::window_changed_locked() {
    blitter_.release();
    watch_.forget();
}

int VRGDI::prepare_locked(DWORD) {
    watch_.forget();
    // A connection lost with its server is opened again for the new set-up.
    if (link_.lost()) {
        blitter_.release();
        link_.close();
    }
    return link_.open() ? 0 : 2;
}

int VRGDI::present_locked() {
    if (!ready() || !m_window) return 0;
    WindowState ws;
    switch (watch_.check(link_, m_window, ws, !written_)) {
        case Presentable::Gone: blitter_.release(); return -1;
        case Presentable::Skip: return 0;
        case Presentable::Draw: break;
    }
    if (!blitter_.attach(link_.get(), m_window, ws)) return 0;
    std::uint8_t* px = blitter_.pixels(ws.width, ws.height);
    if (!px) return 0;
    pixels::bgr24_to_bgrx(picture_.data(), layout_->pitch,
                          pixels::Region{0, 0, layout_->width, layout_->height}, px,
                          blitter_.pitch(), ws.width, ws.height);
    written_ = false;
    // Errors of the put (the window destroyed meanwhile) come with the
    // next presentation's check.
    if (blitter_.put(0, 0, 0, 0, ws.width, ws.height) != 0) {
        blitter_.release();
        return -1;
    }
    return 0;
}

}  // namespace cvn::trovik
