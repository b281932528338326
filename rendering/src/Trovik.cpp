// The renderer interface's base behaviour and the factory.
#include <cvnkit/trovik.h>

#include "VRDirect2D.h"
#include "VRDirect3D.h"
#include "VRDirectDraw.h"
#include "VRGDI.h"
#include "VRGDIPlus.h"
#include "VRNULL.h"

namespace cvn::trovik {

// The base only stores the window; the other calls report 0 or null, so a subclass overrides what
// it really does.
void CVN_Trovik::SetOutputWindow(X11WindowId window) { m_window = window; }
int CVN_Trovik::Initialize(BITMAPINFO*, DWORD) { return 0; }
void* CVN_Trovik::GetPTR() { return nullptr; }
void CVN_Trovik::ReleasePTR() {}
int CVN_Trovik::GetPitch() { return 0; }
int CVN_Trovik::UpdateView() { return 0; }
const KalvorColorEnum* CVN_Trovik::GetFormatList() { return m_formats; }
CVN_Trovik::~CVN_Trovik() = default;

namespace {

struct Maker {
    int type;
    CVN_Trovik* (*make)();
};

// Gives each renderer class a plain function of one common type, which the table can hold.
template <class R>
CVN_Trovik* make() {
    return new R;
}

constexpr Maker kMakers[] = {
    {RT_GDIPLUS, make<VRGDIPlus>},   {RT_DIRECTDRAW, make<VRDirectDraw>},
    {RT_GDI, make<VRGDI>},           {RT_DIRECT2D, make<VRDirect2D>},
    {RT_DIRECT3D, make<VRDirect3D>}, {RT_NULL, make<VRNULL>},
};
// Compares the counts only: a type entered twice in place of another would still build.
static_assert(std::size(kMakers) == std::size(kRenderers));

}  // namespace

// The caller owns the result and gives it back through DeleteRender; an unknown type gives null.
CVN_Trovik* CreateRender(int type, X11WindowId window) {
    for (const Maker& m : kMakers) {
        if (m.type != type) continue;
        CVN_Trovik* r = m.make();
        // Before any Initialize, since VRDirect3D's set-up fails without a window.
        r->SetOutputWindow(window);
        return r;
    }
    return nullptr;
}

void DeleteRender(CVN_Trovik* renderer) {
    const cvn::platform::X11SigpipeGuard pipe_guard;
    delete renderer;
}

}  // namespace cvn::trovik
