/*
 * Uploads the YUV samples as they are and lets a fragment shader do both the scaling and the
 * conversion to RGB. Unlike VRDirect2D, prepare_locked() makes the whole target, so the output
 * window must be set before Initialize. The context, program and textures then belong to that
 * window and that picture format until the next set-up. A presentation uploads a newly written
 * picture, draws one quad and swaps; make_current() and done_current() enclose the OpenGL work.
 */
#include "VRDirect3D.h"

// Has to stand before the OpenGL headers, as glext.h declares its functions only when this is
// defined.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>

#include <brevik.h>

#include "GlProgram.h"
#include "PixelConvert.h"

namespace cvn::trovik {

namespace {

const char* const kVertex = R"(#version 130
in vec2 pos;
out vec2 uv;
void main() {
    // Picture row 0 (the first uploaded) at the top of the window.
    uv = vec2(pos.x + 1.0, 1.0 - pos.y) * 0.5;
    gl_Position = vec4(pos, 0.0, 1.0);
}
)";

// The picture's matrix and range (set up from its frame format): luma
// scale and offset in `luma`, the chroma factors rv, gu, gv, bu in `chroma`;
// samples arrive as 0..1 from 8-bit textures.
const char* const kConvert = R"(
uniform vec2 luma;
uniform vec4 chroma;
vec4 yuv_to_rgb(float y, float u, float v) {
    float yy = luma.x * (y * 255.0 - luma.y);
    float uu = u * 255.0 - 128.0, vv = v * 255.0 - 128.0;
    vec3 rgb = vec3(yy + chroma.x * vv, yy - chroma.y * uu - chroma.z * vv, yy + chroma.w * uu);
    return vec4(clamp(rgb / 255.0, 0.0, 1.0), 1.0);
}
ivec2 source_pixel() {
    // The source pixel under the centre of this window pixel.
    return clamp(ivec2(floor(uv * vec2(size))), ivec2(0), size - 1);
}
)";

// Chroma planes of (w / 2) x (h / 2): the last column or row of an odd size
// takes the last sample; without samples (a side of 1) chroma is neutral.
const char* const kFragmentYV12 = R"(#version 130
uniform sampler2D ytex, utex, vtex;
uniform ivec2 size, csize;
in vec2 uv;
out vec4 color;
%CONVERT%
void main() {
    ivec2 p = source_pixel();
    float y = texelFetch(ytex, p, 0).r;
    float u = 128.0 / 255.0, v = 128.0 / 255.0;
    if (csize.x > 0 && csize.y > 0) {
        ivec2 c = min(p / 2, csize - 1);
        u = texelFetch(utex, c, 0).r;
        v = texelFetch(vtex, c, 0).r;
    }
    color = yuv_to_rgb(y, u, v);
}
)";

// Y0 U Y1 V as two-channel texels (Y, U) (Y, V): an odd width ends with a
// pair of Y U and takes the V of the pair before.
const char* const kFragmentYUY2 = R"(#version 130
uniform sampler2D ytex;
uniform ivec2 size;
in vec2 uv;
out vec4 color;
%CONVERT%
void main() {
    ivec2 p = source_pixel();
    int base = p.x - p.x % 2;
    float y = texelFetch(ytex, p, 0).r;
    float u = texelFetch(ytex, ivec2(base, p.y), 0).g;
    float v = 128.0 / 255.0;
    if (base + 1 < size.x) v = texelFetch(ytex, ivec2(base + 1, p.y), 0).g;
    else if (base > 0) v = texelFetch(ytex, ivec2(base - 1, p.y), 0).g;
    color = yuv_to_rgb(y, u, v);
}
)";

// Puts the shared conversion code in place of the 9-character mark. The source must contain the
// mark, or replace() throws. The mark stands below the declarations of uv and size, because
// source_pixel() uses both.
std::string with_convert(const char* source) {
    std::string s(source);
    s.replace(s.find("%CONVERT%"), 9, kConvert);
    return s;
}

}  // namespace

// What one set-up made. The window is the one the context was made for, and presentations keep
// drawing into it even when m_window has changed since. Texture slots a YUY2 picture does not use
// stay 0.
struct GlxState {
    GLXContext context = nullptr;
    X11WindowId window = 0;
    GLuint program = 0;
    GLuint textures[3] = {};
};

VRDirect3D::VRDirect3D() : BufferedRenderer(kFormatsYUV, 2, PitchRule::Dib) {}

// Resets while link_ and gl_ still exist; the base destructor could no longer reach this class's
// release_locked().
VRDirect3D::~VRDirect3D() {
    const cvn::platform::X11SigpipeGuard pipe_guard;
    std::lock_guard lock(lock_);
    reset_locked();
}

// Needs gl_ and an open connection. A window that has vanished can show up as an X error and not
// in the return value, so both are checked.
bool VRDirect3D::make_current() {
    cvn::platform::X11ErrorTrap trap(link_.get());
    const bool ok = glXMakeCurrent(link_.get(), gl_->window, gl_->context);
    return trap.check() == 0 && ok;
}

// Releases the context after each use, so that a presentation from another thread can bind it.
void VRDirect3D::done_current() { glXMakeCurrent(link_.get(), 0, nullptr); }

int VRDirect3D::prepare_locked(DWORD) {
    watch_.forget();
    if (link_.lost()) link_.close();
    Display* d = link_.open();
    // The context is made for the window's visual, so without a window there is nothing to set up.
    if (!d || !m_window) return 2;
    WindowState ws;
    if (query_window(d, m_window, ws) != WindowQuery::Ok) {
        cvn::log::ilog_error("Trovik: VRDirect3D: window 0x%lx cannot be used", m_window);
        return 2;
    }
    // A context for the window's own visual: GLX draws only into windows
    // whose visual matches the frame buffer configuration.
    const VisualID visual = XVisualIDFromVisual(static_cast<Visual*>(ws.visual));
    // Double buffered, because present_locked() shows the finished picture with glXSwapBuffers.
    const int attrs[] = {GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT,
                         GLX_DOUBLEBUFFER, True, None};
    int n = 0;
    GLXFBConfig* configs = glXChooseFBConfig(d, ws.screen, attrs, &n);
    GLXFBConfig chosen = nullptr;
    for (int i = 0; i < n && !chosen; ++i) {
        XVisualInfo* vi = glXGetVisualFromFBConfig(d, configs[i]);
        if (vi && vi->visualid == visual) chosen = configs[i];
        // Each visual description is a separate allocation, freed whether it matched or not.
        if (vi) XFree(vi);
    }
    if (configs) XFree(configs);
    if (!chosen) {
        cvn::log::ilog_error("Trovik: VRDirect3D: no GLX configuration for visual 0x%lx", visual);
        return 2;
    }
    gl_ = std::make_unique<GlxState>();
    gl_->window = m_window;
    cvn::platform::X11ErrorTrap trap(d);
    gl_->context = glXCreateNewContext(d, chosen, GLX_RGBA_TYPE, nullptr, True);
    if (trap.check() != 0 || !gl_->context || !make_current()) {
        cvn::log::ilog_error("Trovik: VRDirect3D: no GLX context for window 0x%lx", m_window);
        // The caller's reset_locked() calls this again, which then returns at once because gl_ is
        // empty.
        release_locked();
        return 2;
    }
    const bool yv12 = layout_->code == cvn::kalvor::KLR_COLOR_YV12;
    // The shader follows the layout: three planes for YV12, one texture of pairs for YUY2. With 5
    // YUY2 pixels, the last one (4) reads its U at texel 4 and, as there is no texel 5, its V at
    // texel 3.
    gl_->program = gl::build_program(kVertex, with_convert(yv12 ? kFragmentYV12 : kFragmentYUY2).c_str(),
                                     "VRDirect3D");
    if (!gl_->program) {
        // Unbound first, since GLX puts off destroying a context for as long as it is current.
        done_current();
        release_locked();
        return 2;
    }
    glUseProgram(gl_->program);
    const int w = layout_->width, h = layout_->height;
    const int cw = static_cast<int>(layout_->chroma_width), ch = static_cast<int>(layout_->chroma_height);
    glUniform2i(glGetUniformLocation(gl_->program, "size"), w, h);
    const pixels::YuvFactors f = pixels::yuv_factors(colour_);
    // The shader computes scale * (sample - offset): at video range a luma of 235 gives 255 / 219
    // * (235 - 16) = 255, which is white.
    glUniform2f(glGetUniformLocation(gl_->program, "luma"), static_cast<float>(f.luma_scale),
                static_cast<float>(f.luma_offset));
    glUniform4f(glGetUniformLocation(gl_->program, "chroma"), static_cast<float>(f.rv), static_cast<float>(f.gu),
                static_cast<float>(f.gv), static_cast<float>(f.bu));
    const int planes = yv12 ? 3 : 1;
    glGenTextures(planes, gl_->textures);
    const char* names[3] = {"ytex", "utex", "vtex"};
    // Texture i sits on unit i and feeds the sampler names[i]; upload() relies on this order.
    for (int i = 0; i < planes; ++i) {
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, gl_->textures[i]);
        // The default minification filter expects mipmaps, and a texture without them would count
        // as incomplete.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        // A YUY2 pixel is one two-byte texel, so the texture is as wide as the picture. For YV12,
        // chroma sides of 0 are raised to 1 to get a valid texture, which the shader does not read
        // because csize keeps the real 0.
        if (!yv12) glTexImage2D(GL_TEXTURE_2D, 0, GL_RG8, w, h, 0, GL_RG, GL_UNSIGNED_BYTE, nullptr);
        else if (i == 0) glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
        else glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, std::max(cw, 1), std::max(ch, 1), 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
        glUniform1i(glGetUniformLocation(gl_->program, names[i]), i);
    }
    if (yv12) glUniform2i(glGetUniformLocation(gl_->program, "csize"), cw, ch);
    const GLenum err = glGetError();
    done_current();
    if (err != GL_NO_ERROR) {
        cvn::log::ilog_error("Trovik: VRDirect3D: OpenGL error 0x%x setting up", err);
        release_locked();
        return 2;
    }
    return 0;
}

void VRDirect3D::release_locked() {
    if (!gl_) return;
    // Destroying the context frees its program and textures. It is not made
    // current for that: its window may be gone, and Mesa's software path
    // then sizes a frame buffer from a failed geometry query.
    if (gl_->context && link_.get()) glXDestroyContext(link_.get(), gl_->context);
    gl_.reset();
}

// Copies the picture into the textures made by prepare_locked(). The context must be current. Row
// lengths are given in texels, so that padding at the end of a row is skipped.
void VRDirect3D::upload() {
    const cvn::frame::Layout& l = *layout_;
    const std::uint8_t* p = picture_.data();
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (l.code == cvn::kalvor::KLR_COLOR_YUY2) {
        glActiveTexture(GL_TEXTURE0);
        // Two bytes make a texel: 5 pixels take 10 bytes, padded to a pitch of 12, which is a row
        // length of 6.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(l.pitch / 2));
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, l.width, l.height, GL_RG, GL_UNSIGNED_BYTE, p);
    } else {
        glActiveTexture(GL_TEXTURE0);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(l.pitch));
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, l.width, l.height, GL_RED, GL_UNSIGNED_BYTE, p);
        // A picture one pixel wide or high has no chroma samples to upload; the shader uses
        // neutral grey for it.
        if (l.chroma_width && l.chroma_height) {
            glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(l.chroma_pitch));
            const std::size_t offsets[2] = {l.u_offset, l.v_offset};  // utex, vtex
            for (int i = 0; i < 2; ++i) {
                glActiveTexture(GL_TEXTURE1 + i);
                glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(l.chroma_width),
                                static_cast<GLsizei>(l.chroma_height), GL_RED, GL_UNSIGNED_BYTE, p + offsets[i]);
            }
        }
    }
    // The row length stays set in the context, so it goes back to 0, which means rows as long as
    // the upload is wide.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

int VRDirect3D::present_locked() {
    // Nothing set up (a failed Initialize): nothing to draw, and no reason
    // to ask for another set-up.
    if (!ready() || !gl_) return 0;
    WindowState ws;
    // Watches the window of the set-up and not m_window, as the context was made for that one.
    switch (watch_.check(link_, gl_->window, ws, !written_)) {
        case Presentable::Gone: return -1;
        case Presentable::Skip: return 0;
        case Presentable::Draw: break;
    }
    Display* d = link_.get();
    cvn::platform::X11ErrorTrap trap(d);
    if (!make_current()) return trap.window_gone() ? -1 : 0;
    if (written_) {
        upload();
        written_ = false;
    }
    // Set on each draw, so the picture follows the window's size. The shader picks the source
    // pixel: with 640 pixels over a window of 1280, window pixel 3 has its centre at 3.5 / 1280 *
    // 640 = 1.75 and shows source pixel 1.
    glViewport(0, 0, ws.width, ws.height);
    glUseProgram(gl_->program);
    gl::draw_quad();
    glXSwapBuffers(d, gl_->window);
    done_current();
    // After the swap and the unbinding, so that X errors from either are counted too; a vanished
    // window gives -1, others are only logged.
    const int code = trap.check();
    if (window_gone_code(code)) return -1;
    if (code) cvn::log::ilog_error("Trovik: VRDirect3D: X error %d presenting into window 0x%lx", code, gl_->window);
    return 0;
}

}  // namespace cvn::trovik
