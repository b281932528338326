// live_view: a camera in the live view control "Sorbin.Sorbin.1", placed in
// a window of this program's own; every event of the control is printed.
//
//   live_view [--size WxH] [--user U --password P] [--brand N]
//             [--png FILE [--pictures N] [--timeout S]] URL
//
// URL is the control's MediaURL (rtsp://camera/stream, rtpu://..., http://...),
// the user name and password go to MediaUserName and MediaPassword (sent
// only when the camera asks), --brand sets Brand (the control's own
// numbering, sorbin.h). With --png it waits for N pictures (default 25, at
// most S seconds, default 30), writes the control's picture as PNG and exits
// 0 when a picture was shown. Without --png it runs until the window closes.
// Either way it stops when the control fires OnConnectionFailed and says
// why, as the control tells it through ISorbinFailure (sorbin_failure.h):
// the cause and the address that failed.
//
// The control is found through the settings store ($CVN_REGISTRY, else
// $XDG_CONFIG_HOME/cvnkit/registry), where `cmake --install` registers it;
// the window goes to the X display of $DISPLAY.
#include <cvnkit/platform/container.h>
#include <cvnkit/platform/x11window.h>
#include <cvnkit/sorbin.h>
#include <cvnkit/sorbin_failure.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: live_view [--size WxH] [--user U --password P] [--brand N] "
    "[--png FILE [--pictures N] [--timeout S]] URL\n"
    "Shows URL (rtsp://CAMERA-ADDRESS/stream and the other schemes of the live\n"
    "view control) in a window; with --png writes the control's picture after N\n"
    "pictures (default 25) and exits, or exits 1 after S seconds (default 30).\n"
    "It stops at once, with the cause, when the camera cannot be shown.\n"
    "  -h, --help  this text\n";

int usage(int status = 2) {
    std::fputs(kUsage, status == 0 ? stdout : stderr);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    using cvn::com::Variant;
    using namespace cvn::platform;
    int width = 640, height = 480, pictures = 25, timeout = 30;
    LONG brand = cvn::sorbin::CB_AXIS;
    std::string url, user, password, png;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--help" || a == "-h") return usage(0);
        if (a == "--size" && next && std::sscanf(next, "%dx%d", &width, &height) == 2) ++i;
        else if (a == "--user" && next) user = argv[++i];
        else if (a == "--password" && next) password = argv[++i];
        else if (a == "--brand" && next) brand = std::atoi(argv[++i]);
        else if (a == "--png" && next) png = argv[++i];
        else if (a == "--pictures" && next) pictures = std::atoi(argv[++i]);
        else if (a == "--timeout" && next) timeout = std::atoi(argv[++i]);
        else if (a[0] != '-' && url.empty()) url = a;
        else return usage();
    }
    if (url.empty() || width <= 0 || height <= 0) return usage();

    // The program's own window, on this thread's connection to the X server:
    // the loop that brings the control's events dispatches the window's too.
    std::shared_ptr<X11Connection> connection = cvn::com::thread_x11_connection();
    if (!connection) {
        std::fprintf(stderr, "live_view: no X display (is $DISPLAY set?)\n");
        return 1;
    }
    X11WindowOptions wo;
    wo.width = width;
    wo.height = height;
    wo.visible = true;
    std::unique_ptr<X11Window> window = X11Window::create(connection, wo);
    if (!window) return 1;

    // The control in that window.
    cvn::container::Options options;
    options.parent = window->id();
    options.width = width;
    options.height = height;
    options.print = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    cvn::container::Container host(options);
    if (HRESULT hr = host.create("Sorbin.Sorbin.1"); FAILED(hr)) {
        std::fprintf(stderr, "live_view: cannot create Sorbin.Sorbin.1 (0x%08X): is it registered?\n",
                     static_cast<unsigned>(hr));
        return 1;
    }
    bool closed = false;
    window->set_handler([&](X11Window&, const X11Event& e) {
        if (e.type == X11EventType::Resize) host.resize(e.width, e.height);
        if (e.type == X11EventType::Destroyed) closed = true;
    });
    host.set("Brand", Variant(brand));
    if (!user.empty()) host.set("MediaUserName", Variant(user));
    if (!password.empty()) host.set("MediaPassword", Variant(password));
    host.set("MediaURL", Variant(url));
    std::vector<Variant> none;
    host.call("Play", none, nullptr);

    // Why the connection failed, once the control fired OnConnectionFailed
    // (empty before).
    auto failed = [&]() -> std::string {
        if (host.event_count("OnConnectionFailed") == 0) return {};
        cvn::ConnectFailure f;
        cvn::com::ComPtr<cvn::sorbin::ISorbinFailure> failure;
        if (SUCCEEDED(host.object()->QueryInterface(cvn::sorbin::IID_ISorbinFailure, failure.put_void())) && failure)
            failure->GetLastFailure(&f);
        return f ? cvn::failure_text(f) : url + ": the connection failed";
    };

    int status = 0;
    std::string why;
    if (!png.empty()) {
        for (int waited = 0; waited < timeout * 10 && host.event_count("OnNewImage") < static_cast<std::size_t>(pictures);
             ++waited) {
            host.pump(100);
            if (!(why = failed()).empty()) break;
        }
        if (!why.empty()) {
            std::fprintf(stderr, "live_view: %s\n", why.c_str());
            status = 1;
        } else if (!host.wait_event("OnNewImage", 1, 0)) {
            std::fprintf(stderr, "live_view: no picture from %s within %d s\n", url.c_str(), timeout);
            status = 1;
        } else if (!host.write_png(png)) {
            std::fprintf(stderr, "live_view: cannot write %s\n", png.c_str());
            status = 1;
        }
    } else {
        // Closing the window ends this program's X connection: the window
        // manager drops the client.
        while (!closed && !connection->lost()) {
            host.pump(100);
            if (!(why = failed()).empty()) {
                std::fprintf(stderr, "live_view: %s\n", why.c_str());
                status = 1;
                break;
            }
        }
    }
    host.call("Stop", none, nullptr);
    host.release();
    return status;
}
