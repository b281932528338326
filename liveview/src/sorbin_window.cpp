// The control window: its private messages, timers, mouse events and
// painting.
#include "CSorbin.h"

#include <cvnkit/trovik.h>

#include <cvnkit/platform/msgwindow.h>

#include <X11/Xlib.h>
#include <cairo.h>

namespace cvn::sorbin {

using namespace cvn::platform;
using cvn::com::Variant;

namespace {

constexpr int kPaintWaitMs = 5000;

}  // namespace

// A destination window set by the host goes before the control's own. The result is 0 while
// neither exists, which the visibility check treats as hidden.
unsigned long CSorbin::RenderTarget() const {
    return m_destWnd ? m_destWnd : static_cast<unsigned long>(m_window.load());
}

LRESULT CSorbin::on_message(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
    handled = true;
    switch (msg) {
    case WM_CREATE:
        m_window = hwnd();
        if (m_oleDropMode) RegisterDrop();
        // Worker threads open their own X connection by this name, since they may not share the
        // window's display.
        if (Display* d = display()) m_renderDisplay = DisplayString(d);
        handled = false;
        return 0;
    case WM_DESTROY:
        RevokeDrop();
        // The stop must come before the window handle is cleared: it kills the timers and drains
        // the queued messages through that handle, and would skip both if it were 0.
        StopPipeline();
        m_window = 0;
        handled = false;
        return 0;
    case WM_PAINT: return OnPaint(handled);
    case WM_TIMER:
        switch (wParam) {
        case kTimerReconnect: StartStreaming(); break;
        case kTimerTalkback:
            // A timer set with SetTimer repeats until killed, so it is ended first to make this a
            // single shot. The PTZ follow-up does the same in its own handler.
            KillTimer(hwnd(), wParam);
            RestartTalkBack();
            break;
        case kTimerPtzFollowUp: OnPtzFollowUp(); break;
        default: break;
        }
        return 0;
    case WM_LBUTTONDOWN:
        FireMouse(DISPID_OnMouseDown, 1, wParam, lParam);
        // The host gets its event first, and the camera is steered only in user mode, so clicks in
        // a design view do not move it.
        if (ambient_user_mode()) OnPtzClick(lParam);
        return 0;
    case WM_RBUTTONDOWN: FireMouse(DISPID_OnMouseDown, 2, wParam, lParam); return 0;
    case WM_LBUTTONUP: FireMouse(DISPID_OnMouseUp, 1, wParam, lParam); return 0;
    case WM_RBUTTONUP: FireMouse(DISPID_OnMouseUp, 2, wParam, lParam); return 0;
    case WM_LBUTTONDBLCLK: FireMouse(DISPID_OnDoubleClick, 1, wParam, lParam); return 0;
    case WM_RBUTTONDBLCLK: FireMouse(DISPID_OnDoubleClick, 2, wParam, lParam); return 0;
    case WM_MOUSEMOVE: {
        // The held buttons add up as bits: left and middle together give 1 + 4 = 5. Shift counts 1
        // and Ctrl 2 in this event, while button and wheel events report Shift as 4.
        const LONG buttons = ((wParam & MK_LBUTTON) ? 1 : 0) + ((wParam & MK_RBUTTON) ? 2 : 0) +
                             ((wParam & MK_MBUTTON) ? 4 : 0);
        const LONG shift = ((wParam & MK_SHIFT) ? 1 : 0) + ((wParam & MK_CONTROL) ? 2 : 0);
        fire_event(DISPID_OnMouseMove, {Variant(buttons), Variant(shift), Variant(static_cast<LONG>(LOWORD(lParam))),
                                        Variant(static_cast<LONG>(HIWORD(lParam)))});
        return 0;
    }
    case WM_MOUSEWHEEL: {
        const LONG shift = (GET_KEYSTATE_WPARAM(wParam) & MK_SHIFT) ? 4 : 0;
        fire_event(DISPID_OnMouseWheel,
                   {Variant(shift), Variant(static_cast<LONG>(GET_WHEEL_DELTA_WPARAM(wParam))),
                    Variant(static_cast<LONG>(LOWORD(lParam))), Variant(static_cast<LONG>(HIWORD(lParam)))});
        if (ambient_user_mode()) OnPtzWheel(wParam);
        return 0;
    }
    case WM_CONNECTION_FAILED: HandleConnectionFailed(wParam); return 0;
    case WM_CONNECTION_BROKEN: HandleConnectionBroken(wParam); return 0;
    // The wParam is the generation of the pipeline that posted the message, and one from a retired
    // pipeline is ignored. Decoder info carries it in lParam, as its wParam holds the info type.
    case WM_NEW_IMAGE: HandleNewImage(wParam); return 0;
    case WM_DECODER_INFO: HandleDecoderInfo(wParam, lParam); return 0;
    case WM_AUDIO_RECONNECT: HandleAudioReconnect(wParam); return 0;
    case WM_NEW_AUDIO: HandleNewAudio(wParam); return 0;
    case WM_METADATA: HandleMetaData(wParam); return 0;
    default:
        handled = false;
        return 0;
    }
}

void CSorbin::FireMouse(DISPID event, LONG button, WPARAM wParam, LPARAM lParam) {
    const LONG shift = (wParam & MK_SHIFT) ? 4 : 0;
    fire_event(event, {Variant(button), Variant(shift), Variant(static_cast<LONG>(LOWORD(lParam))),
                       Variant(static_cast<LONG>(HIWORD(lParam)))});
}

// The render mutex keeps a repaint from meeting a frame being decoded or a teardown. If it cannot
// be had in time, the message counts as handled and this paint is skipped.
LRESULT CSorbin::OnPaint(bool& handled) {
    if (!m_renderMutex.lock(kPaintWaitMs)) {
        handled = true;
        return 0;
    }
    MutexHold render(m_renderMutex);
    // Without a renderer the framework paints; on_draw does the drawing.
    handled = m_video.Repaint();
    return 0;
}

// Draws nothing while streaming, so the renderer's picture is not painted over. Otherwise it fills
// the bounds with the still, or with black if there is none.
void CSorbin::on_draw(cairo_t* cr, const RECT& bounds) {
    if (m_streaming) return;
    const int w = bounds.right - bounds.left;
    const int h = bounds.bottom - bounds.top;
    cairo_save(cr);
    cairo_translate(cr, bounds.left, bounds.top);
    if (!m_still.empty()) {
        m_still.draw(cr, w, h);
    } else {
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_rectangle(cr, 0, 0, w, h);
        cairo_fill(cr);
    }
    cairo_restore(cr);
}

}  // namespace cvn::sorbin
