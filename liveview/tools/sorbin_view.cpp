// sorbin-view: a camera in the live view control, hosted by the test
// container.
//
//   sorbin-view [--size WxH] [--user U --password P] [--brand N]
//               [--png FILE] [--pictures N] [--timeout S] URL
//
// Credentials in the URL (rtsp://user:password@host/...) are split off,
// percent-decoded, and set as MediaUserName and MediaPassword (the control
// sends only those, and only when the camera asks); MediaURL gets the URL
// without them. --user and --password win over the URL's.
//
// With --png it waits for N pictures (25 by default, at most --timeout
// seconds), writes the control's window as PNG, prints the file's path and
// exits 0 when at least one picture was shown. Without --png it shows the
// camera until the window is closed (or SIGINT/SIGTERM).
#include <platform/msgwindow.h>
#include <platform/x11window.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <jorvel.h>

#include "container.h"
#include "sorbin.h"
#include "url_mapping.h"

namespace {

volatile std::sig_atomic_t g_quit = 0;

void on_signal(int) { g_quit = 1; }

int usage() {
    std::fprintf(stderr,
                 "usage: sorbin-view [--size WxH] [--user U --password P] [--brand N] [--png FILE] [--pictures N] "
                 "[--timeout S] URL\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int width = 640, height = 480, pictures = 25, timeout = 30;
    long brand = cvn::sorbin::CB_AXIS;
    std::string url, user, password, png;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--size") {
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
    if (cvn::sorbin::SplitUrl(url, &parts) && (!parts.user.empty() || !parts.password.empty())) {
        // A "%" that starts no escape stands for itself.
        if (user.empty()) user = cvn::jorvel::PercentDecode(parts.user).value_or(parts.user);
        if (password.empty()) password = cvn::jorvel::PercentDecode(parts.password).value_or(parts.password);
        url = cvn::sorbin::ConnectUrl(parts.scheme, parts);
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    cvn::container::Options options;
    options.width = width;
    options.height = height;
    options.print = [](const std::string&) {};
    cvn::container::Container host(options);
    if (FAILED(host.create("Sorbin.Sorbin.1"))) {
        std::fprintf(stderr, "sorbin-view: cannot create the live view control (is it registered in $CVN_REGISTRY?)\n");
        return 1;
    }
    host.set("Brand", cvn::com::Variant(static_cast<LONG>(brand)));
    if (!user.empty()) host.set("MediaUserName", cvn::com::Variant(user));
    if (!password.empty()) host.set("MediaPassword", cvn::com::Variant(password));
    host.set("Reconnect", cvn::com::Variant(png.empty()));
    host.set("MediaURL", cvn::com::Variant(url));
    std::vector<cvn::com::Variant> none;
    cvn::com::Variant result;
    host.call("Play", none, &result);

    auto shown = [&] {
        std::size_t n = 0;
        for (const auto& e : host.events())
            if (e.name == "OnNewImage") ++n;
        return n;
    };
    int status = 0;
    if (!png.empty()) {
        for (int waited = 0; waited < timeout * 10 && !g_quit && shown() < static_cast<std::size_t>(pictures); ++waited)
            host.pump(100);
        if (shown() == 0) {
            std::fprintf(stderr, "sorbin-view: no picture from %s within %d s\n", url.c_str(), timeout);
            status = 1;
        } else if (!host.write_png(png)) {
            std::fprintf(stderr, "sorbin-view: cannot write %s\n", png.c_str());
            status = 1;
        } else {
            std::printf("%s\n", png.c_str());
            std::fprintf(stderr, "sorbin-view: %zu pictures shown\n", shown());
        }
    } else {
        std::fprintf(stderr, "sorbin-view: showing %s; close the window to end\n", url.c_str());
        // Closing the window ends the container's X connection (no
        // WM_DELETE_WINDOW is offered, so the window manager drops the client).
        Display* d = host.display();
        while (!g_quit && d && !cvn::platform::x11_display_lost(d)) host.pump(100);
    }
    host.call("Stop", none, &result);
    host.release();
    return status;
}
