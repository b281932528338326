// The 2D renderer: 24-bit pictures converted to the window's pixels and
// stretched by nearest neighbour onto its whole client area, put with
// MIT-SHM. A picture costs the server one request: the window's size comes
// from its events, and nothing waits for the server.
#pragma once

#include "RendererBase.h"
#include "X11Output.h"

namespace cvn::trovik {

class VRGDI final : public BufferedRenderer {
public:
    VRGDI();
    ~VRGDI() override;

    // The connection (tests count the requests of a picture).
    const DisplayLink& link() const { return link_; }
    // Pictures go through shared memory (the server answers each put with
    // a completion event).
    bool uses_shm() const { return blitter_.uses_shm(); }

protected:
    int prepare_locked(DWORD flags) override;
    int present_locked() override;
    void window_changed_locked() override;

private:
    DisplayLink link_;        // before blitter_: it outlives what is made on it
    WindowWatch watch_;
    WindowBlitter blitter_;
};

}  // namespace cvn::trovik
