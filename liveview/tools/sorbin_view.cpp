// sorbin-view: a camera in the live view control, hosted by the test
// container.
//
//   sorbin-view [--size WxH] [--user U --password P] [--brand N] [--audio]
//               [--png FILE] [--pictures N] [--timeout S] URL
//   sorbin-view --help
//
// Credentials in the URL (rtsp://user:password@host/...) are split off,
// percent-decoded, and set as MediaUserName and MediaPassword (the control
// sends only those, and only when the camera asks); MediaURL gets the URL
// without them, and so does the window's title. --user and --password win
// over the URL's.
//
// With --png it waits for N pictures (25 by default, at most --timeout
// seconds), writes the control's window as PNG, prints the file's path and
// exits 0 when at least one picture was shown; a still (snap... schemes)
// is one picture. Without --png it shows the camera until the window is
// closed (its close button, or SIGINT/SIGTERM), reconnecting after breaks.
// The cause of a failure comes from the control itself (ISorbinFailure),
// not from the log, so it is told with CVN_LOG_LEVEL=off too. A final one
// (a URL that names no camera, credentials refused or missing, no such
// stream, nothing at the port...) ends --png at once with one line naming
// the cause and the address; in a window the line is printed, the title
// says it, and the control tries again after its back-off.
#include <cvnkit/platform/msgwindow.h>
#include <cvnkit/platform/x11window.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <X11/Xlib.h>

#include <urltext.h>

#include "container.h"
#include <cvnkit/sorbin.h>
#include <cvnkit/sorbin_failure.h>
#include "url_mapping.h"

namespace {

volatile std::sig_atomic_t g_quit = 0;

void on_signal(int) { g_quit = 1; }

constexpr const char* kUsage =
    "usage: sorbin-view [--size WxH] [--user U --password P] [--brand N] [--audio] [--png FILE] "
    "[--pictures N] [--timeout S] URL\n";

constexpr const char* kHelp =
    "Shows a camera in the live view control (Sorbin.Sorbin.1) in a window of the test container.\n"
    "\n"
    "URL              the camera's stream; the scheme chooses the transport: rtsp:// (RTP inside the\n"
    "                 RTSP connection), rtpu:// (RTP over UDP), rtpm:// (UDP multicast), rhttp:// (RTSP\n"
    "                 tunnelled over HTTP), http:// (multipart JPEG), file:// (a stream file, --brand 6);\n"
    "                 snap in front of any (snaprtsp://) shows the first picture as a still.\n"
    "                 rtsp://user:password@camera/stream: the credentials, percent-decoded (p%40ss for\n"
    "                 p@ss), are sent only when the camera asks for them.\n"
    "--size WxH       size of the window and the control in pixels (default 640x480)\n"
    "--user U         user name for the camera, in place of the URL's\n"
    "--password P     password for the camera, in place of the URL's\n"
    "--brand N        the control's Brand: the camera's make (0 Axis, the default; 6 stream file; the\n"
    "                 numbers of CameraBrandsEnum)\n"
    "--audio          play the camera's sound too (the control's Audio and AudioPlayback)\n"
    "--png FILE       no window to look at: wait for --pictures pictures, write the control's window\n"
    "                 to FILE as PNG, print its path and exit (0 when a picture was shown)\n"
    "--pictures N     with --png: the pictures to wait for (default 25; a still is one)\n"
    "--timeout S      with --png: wait at most S seconds for them (default 30)\n"
    "--help           this text\n"
    "\n"
    "Without --png the window stays until it is closed (or SIGINT or SIGTERM), and a broken\n"
    "connection is started again. A failure no other try can change (not a camera URL, a bad\n"
    "port, credentials refused or missing, no such stream, RTP over TCP refused, unknown host,\n"
    "connection refused) is told at once in one line with the address: with --png it ends the\n"
    "viewer, in a window the title says it too and the control tries again later. Once pictures\n"
    "were shown, a refusal is a camera on its way back: the viewer goes on.\n"
    "\n"
    "Needs an X display ($DISPLAY; without one run it under xvfb-run -a) and the control\n"
    "registered in the settings store ($CVN_REGISTRY: a build registers it in build/registry;\n"
    "or cvnregsvr build/lib/libSorbin.so into the default store).\n"
    "Exit status: 0 a picture was shown (or the window closed with no final failure told);\n"
    "1 no picture, a final failure or another failure; 2 bad arguments.\n";

int usage() {
    std::fputs(kUsage, stderr);
    std::fputs("(sorbin-view --help explains each option)\n", stderr);
    return 2;
}

// The control's reason for its last failed or broken connection.
cvn::ConnectFailure last_failure(const cvn::container::Container& host) {
    cvn::ConnectFailure f;
    cvn::com::ComPtr<cvn::sorbin::ISorbinFailure> failure;
    if (host.object() &&
        SUCCEEDED(host.object()->QueryInterface(cvn::sorbin::IID_ISorbinFailure, failure.put_void())) && failure)
        failure->GetLastFailure(&f);
    return f;
}

// Whether an X display can be opened; says why not.
bool have_display() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) {
        std::fprintf(stderr,
                     "sorbin-view: no X display ($DISPLAY is not set): run it where there is one, or under "
                     "xvfb-run -a\n");
        return false;
    }
    Display* d = cvn::platform::x11_open_display(name);
    if (!d) {
        std::fprintf(stderr, "sorbin-view: cannot open the X display %s\n", name);
        return false;
    }
    cvn::platform::x11_close_display(d);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int width = 640, height = 480, pictures = 25, timeout = 30;
    long brand = cvn::sorbin::CB_AXIS;
    bool audio = false;
    std::string url, user, password, png;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            return 0;
        } else if (a == "--size") {
            if (std::sscanf(next().c_str(), "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) return usage();
        } else if (a == "--user") {
            user = next();
        } else if (a == "--password") {
            password = next();
        } else if (a == "--brand") {
            brand = std::strtol(next().c_str(), nullptr, 10);
        } else if (a == "--audio") {
            audio = true;
        } else if (a == "--png") {
            png = next();
        } else if (a == "--pictures") {
            pictures = std::atoi(next().c_str());
        } else if (a == "--timeout") {
            timeout = std::atoi(next().c_str());
        } else if (!a.empty() && a[0] != '-' && url.empty()) {
            url = a;
        } else {
            return usage();
        }
    }
    if (url.empty()) return usage();
    cvn::sorbin::SplitUrlParts parts;
    const bool split = cvn::sorbin::SplitUrl(url, &parts);
    if (split && (!parts.user.empty() || !parts.password.empty())) {
        // A "%" that starts no escape stands for itself.
        if (user.empty()) user = cvn::percent_decode_lenient(parts.user);
        if (password.empty()) password = cvn::percent_decode_lenient(parts.password);
        url = cvn::sorbin::ConnectUrl(parts.scheme, parts);
    }
    // A still is one picture: the control stops after it.
    if (url.compare(0, 4, "snap") == 0) pictures = 1;
    if (!have_display()) return 1;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    // The viewer's own top-level window, which offers WM_DELETE_WINDOW: its
    // close button asks, and the viewer stops the control before the window
    // goes (a window manager would otherwise drop the whole X connection
    // under a running control).
    std::shared_ptr<cvn::platform::X11Connection> connection = cvn::com::thread_x11_connection();
    cvn::platform::X11WindowOptions wo;
    wo.width = width;
    wo.height = height;
    wo.visible = true;
    wo.close_request = true;
    std::unique_ptr<cvn::platform::X11Window> window =
        connection ? cvn::platform::X11Window::create(connection, wo) : nullptr;
    if (!window) {
        std::fprintf(stderr, "sorbin-view: cannot open a window on the X display\n");
        return 1;
    }
    bool closed = false;
    window->set_handler([&](cvn::platform::X11Window&, const cvn::platform::X11Event& e) {
        if (e.type == cvn::platform::X11EventType::CloseRequest || e.type == cvn::platform::X11EventType::Destroyed)
            closed = true;
    });

    cvn::container::Options options;
    options.parent = window->id();
    options.width = width;
    options.height = height;
    options.print = [](const std::string&) {};
    cvn::container::Container host(options);
    if (FAILED(host.create("Sorbin.Sorbin.1"))) {
        const char* store = std::getenv("CVN_REGISTRY");
        std::fprintf(stderr, "sorbin-view: cannot create the live view control Sorbin.Sorbin.1: it is not "
                             "registered in %s\n",
                     store && *store ? store : "the default settings store ($CVN_REGISTRY is not set)");
        return 1;
    }
    Display* d = connection->display();
    auto title = [&](const std::string& text) {
        XStoreName(d, window->id(), text.c_str());
        XFlush(d);
    };
    title(url);
    host.set("Brand", cvn::com::Variant(static_cast<LONG>(brand)));
    if (!user.empty()) host.set("MediaUserName", cvn::com::Variant(user));
    if (!password.empty()) host.set("MediaPassword", cvn::com::Variant(password));
    if (audio) {
        host.set("Audio", cvn::com::Variant(true));
        host.set("AudioPlayback", cvn::com::Variant(true));
    }
    host.set("Reconnect", cvn::com::Variant(png.empty()));
    host.set("MediaURL", cvn::com::Variant(url));
    std::vector<cvn::com::Variant> none;
    cvn::com::Variant result;
    host.call("Play", none, &result);

    auto count = [&](const char* name) { return host.event_count(name); };
    // After each failed or broken connection: the control's reason, when
    // it is final (empty otherwise).
    std::size_t ends = 0;
    std::string told;  // the last final cause printed
    std::string causeWords;  // its cause alone, for the title
    auto final_cause = [&]() -> std::string {
        const std::size_t now = count("OnConnectionFailed") + count("OnConnectionBroken");
        if (now == ends) return {};
        ends = now;
        const cvn::ConnectFailure f = last_failure(host);
        if (!cvn::is_final(f)) return {};
        causeWords = cvn::cause_text(f);
        return cvn::failure_text(f);
    };
    int status = 0;
    if (!png.empty()) {
        std::fprintf(stderr, "sorbin-view: waiting for %d picture%s from %s (at most %d s)\n", pictures,
                     pictures == 1 ? "" : "s", url.c_str(), timeout);
        std::string cause;
        for (int waited = 0; waited < timeout * 10 && !g_quit && !closed &&
                             count("OnNewImage") < static_cast<std::size_t>(pictures);
             ++waited) {
            host.pump(100);
            if (!(cause = final_cause()).empty()) break;
        }
        const std::size_t shown = count("OnNewImage");
        if (!cause.empty()) {
            std::fprintf(stderr, "sorbin-view: %s\n", cause.c_str());
            status = 1;
        } else if (shown == 0) {
            // The control's reason, when it gave one (a passing one).
            const cvn::ConnectFailure f = last_failure(host);
            if (f)
                std::fprintf(stderr, "sorbin-view: no picture from %s within %d s: %s\n", url.c_str(), timeout,
                             cvn::failure_text(f).c_str());
            else
                std::fprintf(stderr, "sorbin-view: no picture from %s within %d s\n", url.c_str(), timeout);
            status = 1;
        } else if (!host.write_png(png)) {
            std::fprintf(stderr, "sorbin-view: cannot write %s\n", png.c_str());
            status = 1;
        } else {
            std::printf("%s\n", png.c_str());
            std::fprintf(stderr, "sorbin-view: %zu pictures shown\n", shown);
        }
    } else {
        std::fprintf(stderr, "sorbin-view: showing %s; close the window to end\n", url.c_str());
        while (!g_quit && !closed && !connection->lost()) {
            host.pump(100);
            const std::string cause = final_cause();
            if (cause.empty() || cause == told) continue;
            // Told once; the control tries again after its back-off.
            told = cause;
            std::fprintf(stderr, "sorbin-view: %s\n", cause.c_str());
            title(url + " - " + causeWords);
            status = 1;
        }
        // A picture after the cause was told: the camera came back.
        if (status == 1 && count("OnNewImage") > 0) status = 0;
    }
    host.call("Stop", none, &result);
    host.release();
    window.reset();
    return status;
}
