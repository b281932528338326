// Counts what the clients of an X server ask of it, with the RECORD
// extension: every request of every client but core PutImage (whose pixels
// would travel to this program too), and among them MIT-SHM's ShmPutImage,
// the one request that shows a picture for both our renderers and
// GStreamer's ximagesink.
//
//   xrequest_count            (on $DISPLAY)
//
// Prints "READY" once recording, then for each line read on standard input
// one line "COUNT <shm puts> <requests>" with the totals so far. Ends at the
// end of its input.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>

namespace {

int g_shm_major = -1;
unsigned long long g_puts = 0, g_requests = 0;

constexpr int kShmPutImage = 3;  // X_ShmPutImage

void on_data(XPointer, XRecordInterceptData* d) {
    if (d->category == XRecordFromClient && d->data && d->data_len > 0) {
        ++g_requests;
        const auto* req = reinterpret_cast<const unsigned char*>(d->data);
        if (req[0] == g_shm_major && req[1] == kShmPutImage) ++g_puts;
    }
    XRecordFreeData(d);
}

}  // namespace

int main() {
    Display* control = XOpenDisplay(nullptr);
    Display* data = XOpenDisplay(nullptr);
    if (!control || !data) {
        std::fprintf(stderr, "xrequest_count: cannot open the display\n");
        return 1;
    }
    int event, error, major, minor;
    if (!XQueryExtension(control, "MIT-SHM", &g_shm_major, &event, &error)) {
        std::fprintf(stderr, "xrequest_count: the server has no MIT-SHM\n");
        return 1;
    }
    if (!XRecordQueryVersion(control, &major, &minor)) {
        std::fprintf(stderr, "xrequest_count: the server has no RECORD extension\n");
        return 1;
    }
    XRecordRange* ranges[2] = {XRecordAllocRange(), XRecordAllocRange()};
    ranges[0]->core_requests.first = 1;
    ranges[0]->core_requests.last = X_PutImage - 1;
    ranges[1]->core_requests.first = X_PutImage + 1;
    ranges[1]->core_requests.last = 127;
    ranges[1]->ext_requests.ext_major.first = 128;
    ranges[1]->ext_requests.ext_major.last = 255;
    ranges[1]->ext_requests.ext_minor.first = 0;
    ranges[1]->ext_requests.ext_minor.last = 65535;
    XRecordClientSpec clients = XRecordAllClients;
    XRecordContext context = XRecordCreateContext(control, 0, &clients, 1, ranges, 2);
    if (!context) {
        std::fprintf(stderr, "xrequest_count: no recording context\n");
        return 1;
    }
    XSync(control, False);
    if (!XRecordEnableContextAsync(data, context, on_data, nullptr)) {
        std::fprintf(stderr, "xrequest_count: recording refused\n");
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(data), POLLIN, 0}};
    char line[256];
    for (;;) {
        XRecordProcessReplies(data);
        if (poll(fds, 2, 200) < 0) break;
        if (fds[1].revents) XRecordProcessReplies(data);
        if (fds[0].revents) {
            if (!fgets(line, sizeof line, stdin)) break;
            XRecordProcessReplies(data);
            std::printf("COUNT %llu %llu\n", g_puts, g_requests);
            std::fflush(stdout);
        }
    }
    XRecordDisableContext(control, context);
    XRecordFreeContext(control, context);
    XCloseDisplay(data);
    XCloseDisplay(control);
    return 0;
}
