// The 3D renderer: the YUY2 or YV12 picture uploaded as textures (a luma and
// two chroma planes, or the packed pairs) and converted to RGB in a fragment
// shader while it is stretched, by nearest neighbour, over the window with
// desktop OpenGL through GLX. The context is current only during a call.
#pragma once

#include "RendererBase.h"
#include "X11Output.h"

namespace cvn::trovik {

struct GlxState;

class VRDirect3D final : public BufferedRenderer {
public:
    VRDirect3D();
    ~VRDirect3D() override;

protected:
    int prepare_locked(DWORD flags) override;
    void release_locked() override;
    int present_locked() override;

private:
    bool make_current();
    void done_current();
    void upload();

    DisplayLink link_;
    WindowWatch watch_;
    std::unique_ptr<GlxState> gl_;
};

}  // namespace cvn::trovik
