// The 2D renderer with filtered scaling: the picture as a cairo image
// surface painted onto the window's cairo-xlib surface, scaled with cairo's
// GOOD (bilinear, box-filtered when shrinking far) filter.
#pragma once

#include "RendererBase.h"
#include "X11Output.h"

typedef struct _cairo_surface cairo_surface_t;

namespace cvn::trovik {

class VRGDIPlus final : public BufferedRenderer {
public:
    VRGDIPlus();
    ~VRGDIPlus() override;

protected:
    int prepare_locked(DWORD flags) override;
    void release_locked() override;
    int present_locked() override;
    void window_changed_locked() override;

private:
    void drop_window_surface();

    DisplayLink link_;
    WindowWatch watch_;
    // 32-bit pictures are the caller's memory itself; 24-bit and 16-bit grey ones are
    // widened into a surface of cairo's own.
    cairo_surface_t* picture_surface_ = nullptr;
    cairo_surface_t* window_surface_ = nullptr;
    X11WindowId surface_window_ = 0;
    void* surface_visual_ = nullptr;  // Visual*
};

}  // namespace cvn::trovik
