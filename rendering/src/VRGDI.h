// The 2D renderer: 24-bit pictures converted to the window's pixels and
// stretched by nearest neighbour onto its whole client area, put with
// MIT-SHM.
#pragma once

#include "RendererBase.h"
#include "X11Output.h"

namespace cvn::trovik {

class VRGDI final : public BufferedRenderer {
public:
    VRGDI();
    ~VRGDI() override;

protected:
    int prepare_locked(DWORD flags) override;
    int present_locked() override;
    void window_changed_locked() override;

private:
    DisplayLink link_;        // before blitter_: it outlives what is made on it
    WindowBlitter blitter_;
};

}  // namespace cvn::trovik
