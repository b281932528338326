// The engine of the overlay renderer: one device per monitor (XRandR 1.5
// monitors of the window's screen), a YUV surface in the frame-format
// layout, and per presentation the monitor that shows the largest part of
// the window. The surface goes out through an XVideo port
// (the overlay, keyed into the window with a colour where the port has a
// colour key) when an overlay is wished and a port takes the format, else
// it is converted and stretched on the CPU and put with MIT-SHM.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cvnkit/platform/wintypes.h>

#include "RendererBase.h"
#include "X11Output.h"
#include "XvApi.h"

namespace cvn::trovik {

struct MonitorDevice {
    RECT rect{};  // on the root window
    std::string name;
};

struct DDrawGeometry {
    int device = -1;      // the current device; -1 without devices
    RECT window{};        // the window rectangle on the root window
    RECT source{};        // the part of the surface shown
    RECT dest{};          // where, relative to the current device's monitor
    RECT dest_window{};   // the same, relative to the window
};

// The window rectangle: the client area on the root window; 0, 0, 2, 2 for
// a window that is hidden or minimised or has no area (no division by a
// zero size follows).
RECT ddraw_window_rect(const WindowState& state);

// The current device is the one whose monitor shares the largest area with
// `window` (the earlier of equal ones); without any such device the first.
// The source is that shared part in surface coordinates (truncated).
DDrawGeometry ddraw_geometry(const RECT& window, const std::vector<MonitorDevice>& devices,
                             int surface_width, int surface_height);

class DDrawEngine {
public:
    explicit DDrawEngine(std::unique_ptr<XvApi> xv = make_xv_api(),
                         std::chrono::milliseconds setup_wait = std::chrono::milliseconds(5000));
    ~DDrawEngine();
    DDrawEngine(const DDrawEngine&) = delete;
    DDrawEngine& operator=(const DDrawEngine&) = delete;

    // False when the process-wide set-up lock was not had in time, the
    // display or window cannot be used, or there is no memory.
    bool initialize(X11WindowId window, int width, int height, std::uint32_t code, bool overlay,
                    cvn::frame::Colorimetry colour = {});
    // The surface to write the next picture into; null before a set-up.
    std::uint8_t* lock();
    // The picture written becomes the one shown.
    void unlock();
    int pitch() const { return layout_ ? static_cast<int>(layout_->pitch) : 0; }
    // 0 shown or nothing to show; -1 the window is gone or the monitors
    // changed, so the set-up must be redone.
    int present();
    // Releases everything; true when there was something to release.
    bool reset();

    bool overlay_active() const { return port_.has_value(); }
    // The connection (tests count the requests of a picture), and whether
    // the CPU path's pictures go through shared memory.
    const DisplayLink& link() const { return link_; }
    bool uses_shm() const { return blitter_.uses_shm(); }
    const std::vector<MonitorDevice>& devices() const { return devices_; }
    const DDrawGeometry& geometry() const { return geometry_; }

private:
    void enumerate_devices(Display* d);
    int present_overlay(Display* d, const std::uint8_t* front, XvRect src, XvRect dst);
    int present_cpu(const std::uint8_t* front, XvRect src, XvRect dst);
    void copy_into_frame(const std::uint8_t* front);

    std::unique_ptr<XvApi> xv_;
    const std::chrono::milliseconds setup_wait_;

    DisplayLink link_;  // first: outlives what is made on it
    // The window's size and state from its events, and the root window's
    // changes: a picture costs no request to learn them.
    WindowWatch watch_;
    WindowBlitter blitter_;
    std::vector<MonitorDevice> devices_;
    DDrawGeometry geometry_;
    unsigned long root_ = 0;

    X11WindowId window_ = 0;
    std::uint32_t code_ = 0;
    cvn::frame::Colorimetry colour_;
    int width_ = 0, height_ = 0;
    bool overlay_wish_ = false;

    std::optional<cvn::frame::Layout> layout_;
    // The picture callers write (between lock and unlock) and presentations
    // show; the renderer's lock keeps the two apart, so one surface serves
    // both and always holds the last picture written.
    PixelMemory surface_;
    bool locked_ = false;
    // A new picture was unlocked since the last presentation (else the
    // presentation is a repaint).
    bool fresh_ = false;

    std::optional<XvPortInfo> port_;
    XvFrame frame_;
};

}  // namespace cvn::trovik
