// sorbin-view: a camera in the live view control, hosted by the test
// container.
//
//   sorbin-view [--size WxH] [--user U --password P] [--brand N]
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
// exits 0 when at least one picture was shown. Without --png it shows the
// camera until the window is closed (or SIGINT/SIGTERM), reconnecting after
// breaks. Either way a connection that failed for a reason another try
// cannot change (the camera refused the credentials, nothing listens at its
// port, its host name is unknown) ends it at once, with one line naming the
// cause; the control tells only that the connection failed, so the cause is
// read from the log library's lines of that attempt.
#include <platform/msgwindow.h>
#include <platform/x11window.h>

#include <brevik_capture.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include <X11/Xlib.h>

#include <urltext.h>

#include "container.h"
#include "sorbin.h"
#include "url_mapping.h"

namespace {

volatile std::sig_atomic_t g_quit = 0;

void on_signal(int) { g_quit = 1; }

constexpr const char* kUsage =
    "usage: sorbin-view [--size WxH] [--user U --password P] [--brand N] [--png FILE] [--pictures N] "
    "[--timeout S] URL\n";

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
    "--png FILE       no window to look at: wait for --pictures pictures, write the control's window\n"
    "                 to FILE as PNG, print its path and exit (0 when a picture was shown)\n"
    "--pictures N     with --png: the pictures to wait for (default 25)\n"
    "--timeout S      with --png: wait at most S seconds for them (default 30)\n"
    "--help           this text\n"
    "\n"
    "Without --png the window stays until it is closed (or SIGINT or SIGTERM), and a broken\n"
    "connection is started again. A camera that refuses for good (its credentials refused,\n"
    "connection refused, unknown host) ends it at once, with the cause (read from the log's lines:\n"
    "not with CVN_LOG_LEVEL=off).\n"
    "\n"
    "Needs an X display ($DISPLAY; without one run it under xvfb-run -a) and the control\n"
    "registered in the settings store ($CVN_REGISTRY: a build registers it in build/registry;\n"
    "or cvnregsvr build/lib/libSorbin.so into the default store).\n"
    "Exit status: 0 a picture was shown (or the window closed); 1 no picture, a refused\n"
    "connection or another failure; 2 bad arguments.\n";

int usage() {
    std::fputs(kUsage, stderr);
    std::fputs("(sorbin-view --help explains each option)\n", stderr);
    return 2;
}

// Log lines that tell a refusal another try cannot change, and the cause
// as the viewer names it ("%s": the camera's host). The network library
// logs a Windows Sockets code with "system error <code> (<text>)".
struct Refusal {
    const char* line;
    const char* cause;
};
constexpr Refusal kRefusals[] = {
    {"answered 401", "the camera refused the credentials"},
    {"system error 10061 ", "connection refused"},
    {"system error 11001 ", "unknown host %s"},
    {"system error 11004 ", "unknown host %s"},
};

// The cause of the last final refusal the log told of, until taken.
class RefusalWatch {
public:
    explicit RefusalWatch(std::string host) : m_host(std::move(host)) {
        cvn::log::set_capture_sink([this](const std::string& line) { Note(line); });
    }
    ~RefusalWatch() { cvn::log::set_capture_sink(nullptr); }
    RefusalWatch(const RefusalWatch&) = delete;
    RefusalWatch& operator=(const RefusalWatch&) = delete;

    // The cause seen since the last call (empty: none).
    std::string Take() {
        std::lock_guard lk(m_lock);
        return std::exchange(m_cause, std::string());
    }

private:
    void Note(const std::string& line) {
        for (const Refusal& r : kRefusals) {
            if (line.find(r.line) == std::string::npos) continue;
            char cause[512];
            std::snprintf(cause, sizeof cause, r.cause, m_host.c_str());
            std::lock_guard lk(m_lock);
            m_cause = cause;
            return;
        }
    }

    const std::string m_host;
    std::mutex m_lock;
    std::string m_cause;
};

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
    if (!have_display()) return 1;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    RefusalWatch refusals(split ? parts.host : std::string());
    cvn::container::Options options;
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
    if (Display* d = host.display()) {
        XStoreName(d, host.container_window(), url.c_str());
        XFlush(d);
    }
    host.set("Brand", cvn::com::Variant(static_cast<LONG>(brand)));
    if (!user.empty()) host.set("MediaUserName", cvn::com::Variant(user));
    if (!password.empty()) host.set("MediaPassword", cvn::com::Variant(password));
    host.set("Reconnect", cvn::com::Variant(png.empty()));
    host.set("MediaURL", cvn::com::Variant(url));
    std::vector<cvn::com::Variant> none;
    cvn::com::Variant result;
    host.call("Play", none, &result);

    auto count = [&](const char* name) { return host.event_count(name); };
    // Each failed connection: a final refusal ends the viewer, any other
    // failure waits for the reconnect (or the time-out).
    std::size_t failures = 0;
    std::string refused;
    auto refused_for_good = [&] {
        const std::size_t now = count("OnConnectionFailed");
        if (now == failures) return false;
        failures = now;
        refused = refusals.Take();
        return !refused.empty();
    };
    int status = 0;
    if (!png.empty()) {
        for (int waited = 0; waited < timeout * 10 && !g_quit && count("OnNewImage") < static_cast<std::size_t>(pictures);
             ++waited) {
            host.pump(100);
            if (refused_for_good()) break;
        }
        const std::size_t shown = count("OnNewImage");
        if (!refused.empty()) {
            std::fprintf(stderr, "sorbin-view: %s: %s\n", url.c_str(), refused.c_str());
            status = 1;
        } else if (shown == 0) {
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
        // Closing the window ends the container's X connection (no
        // WM_DELETE_WINDOW is offered, so the window manager drops the client).
        Display* d = host.display();
        while (!g_quit && d && !cvn::platform::x11_display_lost(d)) {
            host.pump(100);
            if (refused_for_good()) {
                std::fprintf(stderr, "sorbin-view: %s: %s\n", url.c_str(), refused.c_str());
                status = 1;
                break;
            }
        }
    }
    host.call("Stop", none, &result);
    host.release();
    return status;
}
