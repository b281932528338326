/*
 * Converts the YUV picture to B,G,R,X on the CPU and lets OpenGL ES stretch it over the window.
 * Initialize prepares just the X connection and the conversion buffer; present_locked() makes the
 * EGL target when it first has a window to draw into, and again after the window was replaced.
 * While written_ is set, a presentation converts and uploads the picture, otherwise it redraws the
 * texture it has. Each use of the context is bracketed by current() and done(), under the
 * renderer's lock.
 */
#include "VRDirect2D.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <X11/Xlib.h>

#include <brevik.h>

#include "GlProgram.h"
#include "PixelConvert.h"

namespace cvn::trovik {

namespace {

// Maps the corner (-1, 1) to uv (0, 0) and (1, -1) to (1, 1), so the first uploaded row lands at
// the top of the window.
const char* const kVertex = R"(
attribute vec2 pos;
varying vec2 uv;
void main() {
    uv = vec2(pos.x + 1.0, 1.0 - pos.y) * 0.5;
    gl_Position = vec4(pos, 0.0, 1.0);
}
)";

// The texture holds B,G,R,X bytes uploaded as RGBA.
const char* const kFragment = R"(
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D tex;
varying vec2 uv;
void main() {
    vec4 t = texture2D(tex, uv);
    gl_FragColor = vec4(t.b, t.g, t.r, 1.0);
}
)";

}  // namespace

// The EGL objects of one target. They start at their "none" values, so drop_target() can take down
// a target that was only partly made. The window is kept to notice when m_window has moved on to
// another one.
struct EglState {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLSurface surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;
    GLuint program = 0;
    GLuint texture = 0;
    X11WindowId window = 0;

    bool current() { return eglMakeCurrent(display, surface, surface, context) == EGL_TRUE; }
    // Unbinds the context, so that the next call may come from a different thread: a context can
    // be current in one thread at a time.
    void done() { eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT); }
};

VRDirect2D::VRDirect2D() : BufferedRenderer(kFormatsYUV, 2, PitchRule::Tight) {}

// The reset has to happen here and not in a base destructor: it reaches release_locked(), which
// needs link_ and egl_ alive.
VRDirect2D::~VRDirect2D() {
    const cvn::platform::X11SigpipeGuard pipe_guard;
    std::lock_guard lock(lock_);
    reset_locked();
}

unsigned VRDirect2D::texture() const { return egl_ ? egl_->texture : 0; }

// Needs no window yet, as the target is left to present_locked(). A result of 2 makes
// initialize_locked() free the picture again and is what Initialize returns.
int VRDirect2D::prepare_locked(DWORD) {
    watch_.forget();
    if (link_.lost()) link_.close();
    if (!link_.open()) return 2;
    // Holds the converted picture at 4 bytes a pixel, rows without padding; 640x480 takes 1228800
    // bytes.
    if (!bgra_.allocate(cvn::frame::frame_bytes(cvn::kalvor::KLR_COLOR_RGB32, layout_->width, layout_->height))) {
        cvn::log::ilog_error("Trovik: VRDirect2D: no memory for a %dx%d picture", layout_->width, layout_->height);
        return 2;
    }
    return 0;
}

void VRDirect2D::release_locked() {
    drop_target();
    bgra_.release();
    // A new set-up gets a fresh try at making the target.
    target_failed_ = false;
}

void VRDirect2D::drop_target() {
    if (!egl_) return;
    if (egl_->display != EGL_NO_DISPLAY) {
        // The context takes its program and texture with it; it is not made
        // current on a window that may be gone.
        if (egl_->context != EGL_NO_CONTEXT) eglDestroyContext(egl_->display, egl_->context);
        if (egl_->surface != EGL_NO_SURFACE) eglDestroySurface(egl_->display, egl_->surface);
        eglTerminate(egl_->display);
    }
    egl_.reset();
    target_w_ = target_h_ = 0;
}

// Builds the surface, context, program and texture for m_window. After a failure egl_ may hold a
// half-made target, which the caller has to take down with drop_target(). On success the context
// is left unbound and written_ is set.
bool VRDirect2D::make_target(const WindowState& ws) {
    Display* d = link_.get();
    auto s = std::make_unique<EglState>();
    s->window = m_window;
    const EGLAttrib display_attrs[] = {EGL_PLATFORM_X11_SCREEN_KHR, ws.screen, EGL_NONE};
    s->display = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, d, display_attrs);
    EGLint major, minor;
    if (s->display == EGL_NO_DISPLAY || !eglInitialize(s->display, &major, &minor)) {
        cvn::log::ilog_error("Trovik: VRDirect2D: no EGL display (0x%x)", eglGetError());
        // This state does not reach egl_, so drop_target() will not terminate a display that was
        // not initialized.
        s->display = EGL_NO_DISPLAY;
        return false;
    }
    egl_ = std::move(s);
    const EGLint attrs[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
                            EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_NONE};
    EGLint n = 0;
    // The first call only counts the matches; the second fills the list and sets n to the number
    // really returned.
    eglChooseConfig(egl_->display, attrs, nullptr, 0, &n);
    std::vector<EGLConfig> configs(static_cast<std::size_t>(std::max(n, 0)));
    if (n > 0) eglChooseConfig(egl_->display, attrs, configs.data(), n, &n);
    // Only a configuration of the window's own visual draws into it.
    const VisualID visual = XVisualIDFromVisual(static_cast<Visual*>(ws.visual));
    EGLConfig chosen = nullptr;
    for (EGLint i = 0; i < n && !chosen; ++i) {
        EGLint id = 0;
        eglGetConfigAttrib(egl_->display, configs[static_cast<std::size_t>(i)], EGL_NATIVE_VISUAL_ID, &id);
        if (static_cast<VisualID>(id) == visual) chosen = configs[static_cast<std::size_t>(i)];
    }
    if (!chosen) {
        cvn::log::ilog_error("Trovik: VRDirect2D: no EGL configuration for visual 0x%lx", visual);
        return false;
    }
    // X reports a bad window asynchronously, and without a trap the default error handler would
    // end the process.
    cvn::platform::X11ErrorTrap trap(d);
    egl_->surface = eglCreateWindowSurface(egl_->display, chosen, static_cast<EGLNativeWindowType>(m_window), nullptr);
    eglBindAPI(EGL_OPENGL_ES_API);
    const EGLint context_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    if (egl_->surface != EGL_NO_SURFACE)
        egl_->context = eglCreateContext(egl_->display, chosen, EGL_NO_CONTEXT, context_attrs);
    if (egl_->context == EGL_NO_CONTEXT || !egl_->current()) {
        cvn::log::ilog_error("Trovik: VRDirect2D: no EGL surface or context for window 0x%lx (0x%x)", m_window,
                             eglGetError());
        trap.check();
        return false;
    }
    egl_->program = gl::build_program(kVertex, kFragment, "VRDirect2D");
    const bool linked = egl_->program != 0;
    if (linked) {
        glUseProgram(egl_->program);
        glUniform1i(glGetUniformLocation(egl_->program, "tex"), 0);
        glGenTextures(1, &egl_->texture);
        glBindTexture(GL_TEXTURE_2D, egl_->texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // Reserves storage of the picture's size, not the window's; present_locked() fills it with
        // glTexSubImage2D, so a window resize needs no new texture.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, layout_->width, layout_->height, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, nullptr);
    }
    // Read while the context is still current; after done() there would be no context to ask.
    const GLenum err = glGetError();
    egl_->done();
    if (!linked || err != GL_NO_ERROR) {
        cvn::log::ilog_error("Trovik: VRDirect2D: drawing program not made (OpenGL error 0x%x)", err);
        return false;
    }
    target_w_ = ws.width;
    target_h_ = ws.height;
    written_ = true;  // the new texture has no picture yet
    return trap.check() == 0;
}

// Returns -1 when the window or its connection is gone, and 0 otherwise, also when nothing was
// drawn.
int VRDirect2D::present_locked() {
    if (!ready() || !m_window) return 0;
    WindowState ws;
    switch (watch_.check(link_, m_window, ws, !written_)) {
        case Presentable::Gone: return -1;
        case Presentable::Skip: return 0;
        case Presentable::Draw: break;
    }
    // SetOutputWindow does not touch the target, so a replaced window is noticed here and gets a
    // surface of its own.
    if (egl_ && egl_->window != m_window) drop_target();
    if (!egl_) {
        // A target that could not be made is not tried on every frame.
        if (target_failed_) return 0;
        if (!make_target(ws)) {
            drop_target();
            target_failed_ = true;
            return 0;
        }
    }
    Display* d = link_.get();
    cvn::platform::X11ErrorTrap trap(d);
    if (!egl_->current()) return trap.window_gone() ? -1 : 0;
    if (ws.width != target_w_ || ws.height != target_h_) {
        // The surface follows the window; the drawing follows the surface.
        target_w_ = ws.width;
        target_h_ = ws.height;
        ++resizes_;
    }
    // A repaint without a new picture skips the conversion and upload and draws the texture again.
    if (written_) {
        pixels::yuv_to_bgrx_filtered(*layout_, picture_.data(), bgra_.data(),
                                     static_cast<std::size_t>(layout_->width) * 4, colour_);
        glBindTexture(GL_TEXTURE_2D, egl_->texture);
        // Rows are width * 4 bytes, so they are aligned to 4 without padding: 3 pixels take 12
        // bytes.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, layout_->width, layout_->height, GL_RGBA,
                        GL_UNSIGNED_BYTE, bgra_.data());
        written_ = false;
    }
    glViewport(0, 0, target_w_, target_h_);
    glUseProgram(egl_->program);
    glBindTexture(GL_TEXTURE_2D, egl_->texture);
    gl::draw_quad();
    // Mesa's software swap on a broken connection spins for a minute and
    // more in xcb_put_image (most likely its pieces, sized by a maximum
    // request length that xcb gives as 0 once the connection has failed,
    // run away in count). So a server that went away during this picture
    // is looked for just before the swap: reading what the socket holds (no
    // request, no wait) meets its end of file, and the window is lost.
    XEventsQueued(d, QueuedAfterReading);
    if (cvn::platform::x11_display_lost(d)) {
        egl_->done();
        return -1;
    }
    eglSwapBuffers(egl_->display, egl_->surface);
    egl_->done();
    // Checked after the swap, so that errors from the drawing and from the swap are both seen.
    const int code = trap.check();
    if (window_gone_code(code)) return -1;
    if (code) cvn::log::ilog_error("Trovik: VRDirect2D: X error %d presenting into window 0x%lx", code, m_window);
    return 0;
}

}  // namespace cvn::trovik
