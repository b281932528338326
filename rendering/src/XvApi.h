// The few XVideo calls of the overlay renderer, behind an interface: the
// renderer's decisions (port or CPU path, colour key, rectangles, errors)
// are tested with a stand-in, since Xvfb has no XVideo adaptors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <cvnkit/platform/x11window.h>

typedef struct _XGC* GC;

namespace cvn::trovik {

using cvn::platform::X11WindowId;

// FOURCC codes of the two YUV formats.
constexpr std::uint32_t kFourccYV12 = 0x32315659;  // "YV12": Y, then V, then U
constexpr std::uint32_t kFourccYUY2 = 0x32595559;  // "YUY2": Y0 U Y1 V

// The colour the window is filled with where an overlay shows through.
constexpr unsigned long kColorKey = 0x160016;

struct XvPortInfo {
    unsigned long port = 0;
    bool has_color_key = false;  // an overlay that shows where the key colour is
    std::string adaptor;
};

// An image of the port's format; the server chooses pitches and plane
// offsets.
struct XvFrame {
    int width = 0, height = 0;
    std::uint8_t* data = nullptr;
    int planes = 0;
    int pitches[3] = {};
    int offsets[3] = {};
    void* impl = nullptr;  // what the implementation needs to free it
};

struct XvRect {
    int x = 0, y = 0, width = 0, height = 0;
};

class XvApi {
public:
    virtual ~XvApi() = default;
    // A grabbed port of an adaptor on the screen of `root` that shows images
    // of `fourcc`; none when no adaptor can.
    virtual std::optional<XvPortInfo> open_port(Display* d, unsigned long root,
                                                std::uint32_t fourcc) = 0;
    virtual void close_port(Display* d, unsigned long port) = 0;
    // 0 or the X error code.
    virtual int set_color_key(Display* d, unsigned long port, unsigned long key) = 0;
    virtual bool create_image(Display* d, unsigned long port, std::uint32_t fourcc, int width,
                              int height, XvFrame& out) = 0;
    virtual void destroy_image(Display* d, XvFrame& frame) = 0;
    // Shows `src` of the image in `dst` of the window and waits for the
    // server: 0, the X error code, or -1 when the connection is lost.
    virtual int put_image(Display* d, unsigned long port, X11WindowId window, GC gc,
                          XvFrame& frame, XvRect src, XvRect dst) = 0;
    // The text of an X error code, for the log.
    virtual std::string error_text(Display* d, int code) = 0;
};

// libXv itself.
std::unique_ptr<XvApi> make_xv_api();

}  // namespace cvn::trovik
