// The overlay renderer: YUY2 or YV12 surfaces shown through XVideo, or
// converted and stretched on the CPU (DDrawEngine).
#pragma once

#include "DDrawEngine.h"
#include "RendererBase.h"

namespace cvn::trovik {

class VRDirectDraw final : public RendererBase {
public:
    VRDirectDraw() : RendererBase(kFormatsYUV, 1) {}
    // Tests stand in for libXv and shorten the set-up wait.
    VRDirectDraw(std::unique_ptr<XvApi> xv, std::chrono::milliseconds setup_wait)
        : RendererBase(kFormatsYUV, 1), engine_(std::move(xv), setup_wait) {}

    const DDrawEngine& engine() const { return engine_; }

protected:
    // Flags bit 0 set: no overlay.
    int initialize_locked(const BITMAPINFO& format, PictureSize size, DWORD flags) override {
        return engine_.initialize(m_window, size.width, size.height, format.bmiHeader.biCompression,
                                  !(flags & 1), yuv_colorimetry(format))
                   ? 0
                   : 1;
    }
    void reset_locked() override { engine_.reset(); }
    void* lock_picture() override { return engine_.lock(); }
    void unlock_picture() override { engine_.unlock(); }
    int pitch_locked() override { return engine_.pitch(); }
    int present_locked() override { return engine_.present(); }

private:
    DDrawEngine engine_;
};

}  // namespace cvn::trovik
