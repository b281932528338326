// The 2D GPU renderer: the YUY2 or YV12 picture converted on the CPU to
// B,G,R,X (chroma interpolated), uploaded into one texture and drawn over the
// window with linear filtering by OpenGL ES 2 through EGL. The render target
// (surface, context, texture) is made at the first presentation after a
// set-up and kept until the next set-up; the context is current only during
// a call.
#pragma once

#include "RendererBase.h"
#include "X11Output.h"

namespace cvn::trovik {

struct EglState;

class VRDirect2D final : public BufferedRenderer {
public:
    VRDirect2D();
    ~VRDirect2D() override;

    // How often the render target followed a new window size (tests).
    int target_resizes() const { return resizes_; }
    // The texture the picture goes into (tests: kept across resizes).
    unsigned texture() const;

protected:
    int prepare_locked(DWORD flags) override;
    void release_locked() override;
    int present_locked() override;

private:
    bool make_target(const WindowState& ws);
    void drop_target();

    DisplayLink link_;
    WindowWatch watch_;
    PixelMemory bgra_;
    std::unique_ptr<EglState> egl_;
    bool target_failed_ = false;  // not tried again before the next set-up
    int target_w_ = 0, target_h_ = 0;
    int resizes_ = 0;
};

}  // namespace cvn::trovik
