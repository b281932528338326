// How hard the X server works per picture: the 2D renderer (VRGDI) against
// GStreamer's ximagesink, both drawing 704x576 pictures at 25 frames per
// second 1:1 into windows of that size, four streams at once, on a private
// Xvfb. The server's CPU time over each run (utime + stime of
// /proc/<pid>/stat, whose clock ticks are coarse for a few seconds, and the
// nanosecond on-CPU time of /proc/<pid>/schedstat) is divided by the
// pictures shown. A few seconds per side.
//
//   trovik_xload_bench [seconds per side, default 4]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include <cvnkit/platform/x11window.h>
#include <cvnkit/trovik.h>

#include "testsupport.h"
#include "xvfb.h"

using namespace cvn::trovik;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 704, kHeight = 576, kFps = 25, kStreams = 4;

// The Xvfb that this process started (XvfbServer runs it as a child).
pid_t find_child_xvfb() {
    DIR* dir = opendir("/proc");
    if (!dir) return -1;
    pid_t found = -1;
    while (dirent* e = readdir(dir)) {
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (pid <= 0) continue;
        std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (line.substr(open + 1, close - open - 1) == "Xvfb" && ppid == getpid()) found = pid;
    }
    closedir(dir);
    return found;
}

struct Cpu {
    double stat = 0;   // utime + stime of /proc/<pid>/stat, in clock ticks' resolution
    double sched = 0;  // on-CPU time of /proc/<pid>/schedstat (ns resolution); 0 without it
};

// utime + stime in seconds.
double stat_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Cpu cpu_seconds(pid_t pid) {
    Cpu c;
    c.stat = stat_seconds(pid);
    std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long ns = 0;
    if (f >> ns) c.sched = static_cast<double>(ns) / 1e9;
    return c;
}

struct PerPicture {
    double stat = -1, sched = -1;  // seconds per picture
};

PerPicture per_picture(Cpu before, Cpu after, int frames) {
    const double n = static_cast<double>(frames) * kStreams;
    return {(after.stat - before.stat) / n, (after.sched - before.sched) / n};
}

// Four renderers, each into its own window, paced at the frame rate. The
// windows are stacked at 0, 0 like ximagesink's (there is no window manager
// to place them), so the server clips both sides alike.
PerPicture ours(const std::string& display, pid_t server, int frames) {
    std::vector<std::unique_ptr<cvn::platform::X11Window>> windows;
    std::vector<std::unique_ptr<CVN_Trovik, void (*)(CVN_Trovik*)>> renderers;
    BITMAPINFO bi = cvn::frame::make_info(1, kWidth, kHeight);
    for (int i = 0; i < kStreams; ++i) {
        cvn::platform::X11WindowOptions o;
        o.width = kWidth;
        o.height = kHeight;
        o.visible = true;
        auto w = cvn::platform::X11Window::create(o, display);
        if (!w) return {};
        w->client_size();
        renderers.emplace_back(CreateRender(RT_GDI, w->id()), DeleteRender);
        if (renderers.back()->Initialize(&bi, 0) != 0) return {};
        windows.push_back(std::move(w));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Cpu before = cpu_seconds(server);
    auto next = Clock::now();
    for (int f = 0; f < frames; ++f) {
        for (auto& r : renderers) {
            auto* p = static_cast<std::uint8_t*>(r->GetPTR());
            if (!p) return {};
            const std::size_t pitch = static_cast<std::size_t>(r->GetPitch());
            for (int y = 0; y < kHeight; ++y)
                std::memset(p + static_cast<std::size_t>(y) * pitch, (y + f) & 0xFF, kWidth * 3);
            r->ReleasePTR();
            if (r->UpdateView() != 0) return {};
        }
        next += std::chrono::microseconds(1000000 / kFps);
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return per_picture(before, cpu_seconds(server), frames);
}

// Four ximagesink pipelines in one gst-launch, each its own window.
PerPicture gstreamer(const std::string& display, pid_t server, int frames) {
    std::vector<std::string> argv{"gst-launch-1.0", "-q"};
    for (int i = 0; i < kStreams; ++i) {
        for (const std::string& a :
             {std::string("videotestsrc"), "num-buffers=" + std::to_string(frames), std::string("!"),
              "video/x-raw,format=BGRx,width=" + std::to_string(kWidth) + ",height=" + std::to_string(kHeight) +
                  ",framerate=" + std::to_string(kFps) + "/1",
              std::string("!"), std::string("ximagesink"), "display=" + display})
            argv.push_back(a);
    }
    const Cpu before = cpu_seconds(server);
    cvn::testing::Process gst(argv);
    const int status = gst.wait(std::chrono::seconds(frames / kFps + 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (status != 0) return {};
    return per_picture(before, cpu_seconds(server), frames);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    const int frames = seconds * kFps;
    cvn::testing::XvfbServer server(1920, 1080);
    if (!server.ok()) {
        std::fprintf(stderr, "no Xvfb: %s\n", server.log().c_str());
        return 1;
    }
    setenv("DISPLAY", server.display().c_str(), 1);
    const pid_t xvfb = find_child_xvfb();
    if (xvfb <= 0) {
        std::fprintf(stderr, "cannot find the Xvfb process\n");
        return 1;
    }
    const PerPicture g = gstreamer(server.display(), xvfb, frames);
    const PerPicture o = ours(server.display(), xvfb, frames);
    std::printf("X server CPU per picture, %d streams of %dx%d at %d fps, %d s each:\n", kStreams, kWidth,
                kHeight, kFps, seconds);
    std::printf("                        /proc/stat   /proc/schedstat\n");
    std::printf("  GStreamer ximagesink: %8.1f us   %8.1f us\n", g.stat * 1e6, g.sched * 1e6);
    std::printf("  VRGDI:                %8.1f us   %8.1f us\n", o.stat * 1e6, o.sched * 1e6);
    const bool ok = g.stat > 0 && o.stat >= 0;
    if (ok) {
        std::printf("  ratio VRGDI / ximagesink: %.2f (stat)", o.stat / g.stat);
        if (g.sched > 0) std::printf(", %.2f (schedstat)", o.sched / g.sched);
        std::printf("  (goal <= 1.0)\n");
    }
    return ok ? 0 : 1;
}
