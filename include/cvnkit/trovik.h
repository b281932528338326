// Renderers: draw decoded pictures into an X11 window.
//
// A renderer owns the picture memory that the decoder and the filter chain
// write into. Its user asks which pixel formats it takes (GetFormatList, a
// list of KalvorColorEnum codes ended by KLR_COLOR_UNSUPPORTED), initialises
// it with a frame format, and per frame locks the memory (GetPTR), reads its
// row pitch (GetPitch), writes the picture, unlocks it (ReleasePTR) and shows
// it (UpdateView).
//
// X11 specifics:
// - The output window is an X11 window id on the display named by $DISPLAY;
//   every renderer opens its own connection to it, so it may be called from
//   any thread (the frame thread and the window's own thread) while the
//   window's owner drives its connection elsewhere.
// - Every call takes the renderer's own lock; GetPTR keeps it until
//   ReleasePTR on the same thread, so a repaint never shows a half-written
//   picture. GetPTR returns null without keeping the lock when there is no
//   picture memory (before a successful Initialize).
// - UpdateView returns -1 only when the output window is gone (destroyed, or
//   the connection to the display lost) or, for the overlay renderer, the
//   monitor layout changed: the caller then sets the renderer up again.
#pragma once

#include <cstdint>

#include <cvnkit/frameformat.h>
#include <cvnkit/platform/wintypes.h>
#include <cvnkit/platform/x11window.h>

namespace cvn::trovik {

using cvn::kalvor::KalvorColorEnum;
using cvn::platform::X11WindowId;

class CVN_Trovik {
public:
    CVN_Trovik() = default;
    CVN_Trovik(const CVN_Trovik&) = delete;
    CVN_Trovik& operator=(const CVN_Trovik&) = delete;

    virtual void SetOutputWindow(X11WindowId window);
    // 0 ready; 1 or 2 failure (see the renderer table).
    virtual int Initialize(BITMAPINFO* format, DWORD flags);
    virtual void* GetPTR();
    virtual void ReleasePTR();
    virtual int GetPitch();
    // 0 shown (or nothing to show); -1 the set-up must be redone.
    virtual int UpdateView();
    virtual const KalvorColorEnum* GetFormatList();
    virtual ~CVN_Trovik();

protected:
    const KalvorColorEnum* m_formats = nullptr;
    X11WindowId m_window = 0;
};

// Factory type codes.
enum RenderType : int {
    RT_GDIPLUS = 0,     // VRGDIPlus: cairo, bilinear scaling
    RT_DIRECTDRAW = 1,  // VRDirectDraw: XVideo, or YUV converted and scaled on the CPU
    RT_NONE = 2,        // no renderer
    RT_GDI = 3,         // VRGDI: Xlib with MIT-SHM, nearest-neighbour scaling
    RT_DIRECT2D = 4,    // VRDirect2D: EGL + OpenGL ES 2, YUV converted on the CPU
    RT_DIRECT3D = 5,    // VRDirect3D: GLX + OpenGL, YUV converted in a fragment shader
    RT_NULL = 6,        // VRNULL: holds pictures, draws nothing
};

// Format lists in order of preference, each ended by KLR_COLOR_UNSUPPORTED.
// Initialize takes the codes of a renderer's accepted list (below), which for
// the GDI+-like and null renderers holds more than they offer.
inline constexpr KalvorColorEnum kFormatsYUV[] = {
    cvn::kalvor::KLR_COLOR_YV12, cvn::kalvor::KLR_COLOR_YUY2, cvn::kalvor::KLR_COLOR_UNSUPPORTED};
inline constexpr KalvorColorEnum kFormatsGDI[] = {
    cvn::kalvor::KLR_COLOR_BGR, cvn::kalvor::KLR_COLOR_RGB, cvn::kalvor::KLR_COLOR_UNSUPPORTED};
inline constexpr KalvorColorEnum kFormatsGDIPlus[] = {
    cvn::kalvor::KLR_COLOR_BGR, cvn::kalvor::KLR_COLOR_RGB, cvn::kalvor::KLR_COLOR_RGB32,
    cvn::kalvor::KLR_COLOR_UNSUPPORTED};
inline constexpr KalvorColorEnum kFormatsNULL[] = {
    cvn::kalvor::KLR_COLOR_YV12, cvn::kalvor::KLR_COLOR_YUY2, cvn::kalvor::KLR_COLOR_BGR,
    cvn::kalvor::KLR_COLOR_RGB,  cvn::kalvor::KLR_COLOR_RGB32, cvn::kalvor::KLR_COLOR_UNSUPPORTED};

// What Initialize takes besides the offered list: the GDI+-like renderer
// also 32-bit code 3 and 16-bit grey (6); the null renderer every code up
// to YV12.
inline constexpr KalvorColorEnum kAcceptedGDIPlus[] = {
    cvn::kalvor::KLR_COLOR_RGB,   cvn::kalvor::KLR_COLOR_BGR,  cvn::kalvor::KLR_COLOR_RGB32,
    cvn::kalvor::KLR_COLOR_BGR32, cvn::kalvor::KLR_COLOR_GRAY, cvn::kalvor::KLR_COLOR_UNSUPPORTED};
inline constexpr KalvorColorEnum kAcceptedNULL[] = {
    cvn::kalvor::KLR_COLOR_RGB,  cvn::kalvor::KLR_COLOR_BGR,  cvn::kalvor::KLR_COLOR_RGB32,
    cvn::kalvor::KLR_COLOR_BGR32, cvn::kalvor::KLR_COLOR_YUY2, cvn::kalvor::KLR_COLOR_YV12,
    cvn::kalvor::KLR_COLOR_UNSUPPORTED};

struct RendererInfo {
    int type;
    const char* name;
    const KalvorColorEnum* formats;   // what GetFormatList offers
    const KalvorColorEnum* accepted;  // what Initialize takes
    int init_failure;  // what Initialize returns for a code or size it does not take
};

// Every type CreateRender makes; types not listed (RT_NONE, 7 and up,
// negatives) make none.
inline constexpr RendererInfo kRenderers[] = {
    {RT_GDIPLUS, "VRGDIPlus", kFormatsGDIPlus, kAcceptedGDIPlus, 2},
    {RT_DIRECTDRAW, "VRDirectDraw", kFormatsYUV, kFormatsYUV, 1},
    {RT_GDI, "VRGDI", kFormatsGDI, kFormatsGDI, 2},
    {RT_DIRECT2D, "VRDirect2D", kFormatsYUV, kFormatsYUV, 2},
    {RT_DIRECT3D, "VRDirect3D", kFormatsYUV, kFormatsYUV, 2},
    {RT_NULL, "VRNULL", kFormatsNULL, kAcceptedNULL, 2},
};

// Makes the renderer of `type` with its output window set; null for a type
// without one. Destroy it with DeleteRender.
CVN_Trovik* CreateRender(int type, X11WindowId window);
// Null is ignored.
void DeleteRender(CVN_Trovik* renderer);

}  // namespace cvn::trovik
