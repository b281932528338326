/*
 * Wraps the libXv and MIT-SHM calls that show YUV images through an XVideo port. A caller opens a
 * port, creates an image for it, writes the pixels through the returned XvFrame, puts the image as
 * often as needed, then destroys it and closes the port. The XvLib object keeps no state: what an
 * image needs later travels in XvFrame::impl, and each call gets its display and port from the
 * caller. Images live in shared memory where the server accepts it and in the process's own memory
 * otherwise, and both putting and destroying branch on which it was.
 */
#include "XvApi.h"

#include <cstring>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xvlib.h>

#include "RendererBase.h"

namespace cvn::trovik {

namespace {

using cvn::platform::X11ErrorTrap;

bool port_takes(Display* d, XvPortID port, std::uint32_t fourcc) {
    int n = 0;
    XvImageFormatValues* formats = XvListImageFormats(d, port, &n);
    bool found = false;
    // Xvlib declares id as a signed int, so the cast makes this a comparison of the same 32 bits.
    for (int i = 0; i < n && !found; ++i) found = static_cast<std::uint32_t>(formats[i].id) == fourcc;
    if (formats) XFree(formats);
    return found;
}

bool port_has_attribute(Display* d, XvPortID port, const char* name) {
    int n = 0;
    XvAttribute* attrs = XvQueryPortAttributes(d, port, &n);
    bool found = false;
    for (int i = 0; i < n && !found; ++i) found = std::strcmp(attrs[i].name, name) == 0;
    if (attrs) XFree(attrs);
    return found;
}

// Shared memory of an image, or our own memory when the server cannot
// attach segments.
struct FrameImpl {
    XvImage* image = nullptr;
    XShmSegmentInfo shm{};
    // True only after the server has accepted the segment; it decides how the image is put and how
    // it is freed.
    bool attached = false;
    PixelMemory memory;
};

class XvLib final : public XvApi {
public:
    std::optional<XvPortInfo> open_port(Display* d, unsigned long root, std::uint32_t fourcc) override {
        unsigned version, release, request, event, error;
        if (XvQueryExtension(d, &version, &release, &request, &event, &error) != Success)
            return std::nullopt;
        unsigned count = 0;
        XvAdaptorInfo* adaptors = nullptr;
        if (XvQueryAdaptors(d, root, &count, &adaptors) != Success) return std::nullopt;
        std::optional<XvPortInfo> found;
        for (unsigned a = 0; a < count && !found; ++a) {
            const XvAdaptorInfo& info = adaptors[a];
            // The adaptor must both take input from the client and accept XvImages.
            if (!(info.type & XvInputMask) || !(info.type & XvImageMask)) continue;
            // An adaptor's ports have consecutive ids: base_id 70 with 4 ports gives 70 to 73. The
            // test on found ends both loops, so at most one port stays grabbed.
            for (unsigned long p = info.base_id; p < info.base_id + info.num_ports && !found; ++p) {
                if (!port_takes(d, p, fourcc)) continue;
                // A port held by another client fails to grab, and the search goes on to the next
                // one.
                if (XvGrabPort(d, p, CurrentTime) != Success) continue;
                // The name is copied into a std::string because the adaptor list is freed before
                // the return.
                found = XvPortInfo{p, port_has_attribute(d, p, "XV_COLORKEY"), info.name ? info.name : ""};
            }
        }
        XvFreeAdaptorInfo(adaptors);
        return found;
    }

    void close_port(Display* d, unsigned long port) override {
        XvStopVideo(d, port, DefaultRootWindow(d));
        XvUngrabPort(d, port, CurrentTime);
        XSync(d, False);
    }

    int set_color_key(Display* d, unsigned long port, unsigned long key) override {
        X11ErrorTrap trap(d);
        XvSetPortAttribute(d, port, XInternAtom(d, "XV_COLORKEY", False), static_cast<int>(key));
        return trap.check();
    }

    bool create_image(Display* d, unsigned long port, std::uint32_t fourcc, int width, int height,
                      XvFrame& out) override {
        auto impl = std::make_unique<FrameImpl>();
        if (XShmQueryExtension(d)) {
            impl->image = XvShmCreateImage(d, port, static_cast<int>(fourcc), nullptr, width, height, &impl->shm);
            if (impl->image) {
                // The size comes from the image, since the server chooses pitches and plane
                // offsets and may need more than width and height suggest.
                impl->shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(impl->image->data_size), IPC_CREAT | 0600);
                void* addr = impl->shm.shmid >= 0 ? shmat(impl->shm.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
                if (addr != reinterpret_cast<void*>(-1)) {
                    impl->shm.shmaddr = impl->image->data = static_cast<char*>(addr);
                    impl->shm.readOnly = False;
                    // XShmAttach fails asynchronously, for example on a remote display, so only
                    // the trap's check tells whether the server has the segment.
                    X11ErrorTrap trap(d);
                    XShmAttach(d, &impl->shm);
                    impl->attached = trap.check() == 0;
                    // Marked for removal only after the server's attempt to attach. The kernel
                    // keeps the segment until the last detach, so it cannot outlive a crashed
                    // process.
                    shmctl(impl->shm.shmid, IPC_RMID, nullptr);
                    if (!impl->attached) shmdt(addr);
                } else if (impl->shm.shmid >= 0) {
                    shmctl(impl->shm.shmid, IPC_RMID, nullptr);
                }
                // Any shared memory failure drops this image, and the null pointer leads into the
                // plain path below.
                if (!impl->attached) {
                    XFree(impl->image);
                    impl->image = nullptr;
                }
            }
        }
        if (!impl->image) {
            impl->image = XvCreateImage(d, port, static_cast<int>(fourcc), nullptr, width, height);
            if (!impl->image) return false;
            if (!impl->memory.allocate(static_cast<std::size_t>(impl->image->data_size))) {
                XFree(impl->image);
                return false;
            }
            impl->image->data = reinterpret_cast<char*>(impl->memory.data());
        }
        XvImage* img = impl->image;
        // The size the server settled on, which can exceed the one asked for, such as 38 for a
        // width of 37.
        out.width = img->width;
        out.height = img->height;
        out.data = reinterpret_cast<std::uint8_t*>(img->data);
        out.planes = std::min(img->num_planes, 3);
        for (int i = 0; i < out.planes; ++i) {
            out.pitches[i] = img->pitches[i];
            out.offsets[i] = img->offsets[i];
        }
        // Ownership passes to the frame; destroy_image takes it back.
        out.impl = impl.release();
        return true;
    }

    void destroy_image(Display* d, XvFrame& frame) override {
        auto* impl = static_cast<FrameImpl*>(frame.impl);
        if (!impl) return;
        if (impl->attached) {
            XShmDetach(d, &impl->shm);
            // Lets the server process the detach before the mapping goes away on this side.
            XSync(d, False);
            shmdt(impl->shm.shmaddr);
        }
        // Frees the image header only; the pixels were in the segment or belong to impl.
        XFree(impl->image);
        delete impl;
        // Clears impl too, so a second call returns at the null check.
        frame = XvFrame{};
    }

    int put_image(Display* d, unsigned long port, X11WindowId window, GC gc, XvFrame& frame,
                  XvRect s, XvRect t) override {
        // The frame must come from a successful create_image and not have been destroyed.
        auto* impl = static_cast<FrameImpl*>(frame.impl);
        X11ErrorTrap trap(d);
        if (impl->attached)
            XvShmPutImage(d, port, window, gc, impl->image, s.x, s.y, static_cast<unsigned>(s.width),
                          static_cast<unsigned>(s.height), t.x, t.y, static_cast<unsigned>(t.width),
                          static_cast<unsigned>(t.height), False);
        else
            XvPutImage(d, port, window, gc, impl->image, s.x, s.y, static_cast<unsigned>(s.width),
                       static_cast<unsigned>(s.height), t.x, t.y, static_cast<unsigned>(t.width),
                       static_cast<unsigned>(t.height));
        return trap.check();
    }

    std::string error_text(Display* d, int code) override {
        // Not an X error code but the trap's value for a lost connection, so the server's error
        // table is not consulted.
        if (code == -1) return "connection to the X server lost";
        char text[128] = {};
        XGetErrorText(d, code, text, sizeof text);
        return text;
    }
};

}  // namespace

std::unique_ptr<XvApi> make_xv_api() { return std::make_unique<XvLib>(); }

}  // namespace cvn::trovik
