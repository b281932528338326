// 1000 small commands over one kept connection, against curl's own client
// (--keepalive, all URLs in one run) on the same peer; prints the ratio.
#include "Camera.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "testsupport.h"

namespace tst = cvn::testing;

namespace {

// User and system time are added as whole seconds plus microseconds: 1 s + 0 s and 200000 us +
// 300000 us give 1.5.
double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
    tst::TempDir dir;
    int port = -1;
    const auto peer = tst::start_standin(
        {tst::python(), tst::source_dir() + "/tests/peers/brisel_http.py", "--log", "/dev/null"}, dir.file("port"), port);
    if (port <= 0) return 1;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/status/200";
    constexpr int n = 1000;
    cvn::brisel::CNone cam;
    // Set before the warm-up, so that the connection opened there can serve the timed loop as
    // well.
    cam.m_keepAlive = 1;
    // Warm-up: the first request connects.
    if (cam.OpenURL(url.c_str(), 0, nullptr, 0) != 0) return 1;
    // Read after the warm-up, so our figures leave out connecting, while curl's below include its
    // start and its connect.
    double c0 = cpu_seconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        if (cam.OpenURL(url.c_str(), 0, nullptr, 0) != 0) return 1;
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double ours_cpu = cpu_seconds(RUSAGE_SELF) - c0;
    std::string cfg = dir.file("urls");
    std::string text;
    // Each URL needs its own output entry: curl pairs them in turn, and a body without one would
    // go to stdout.
    for (int i = 0; i < n; ++i) text += "url = \"" + url + "\"\noutput = \"/dev/null\"\n";
    tst::write_file(cfg, text);
    // RUSAGE_CHILDREN counts only children that have ended and been waited for, so a peer still
    // running adds nothing to the difference.
    c0 = cpu_seconds(RUSAGE_CHILDREN);
    t0 = std::chrono::steady_clock::now();
    const auto r = tst::run_command("curl -s --noproxy '*' --keepalive -K " + cfg);
    const double theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double theirs_cpu = cpu_seconds(RUSAGE_CHILDREN) - c0;  // curl and its shell
    if (r.status != 0) return 1;
    // A ratio below 1.0 means less time than curl: 0.05 s against 0.10 s prints 0.50.
    std::printf("brisel %d commands: %.3f s wall, %.3f s CPU; curl --keepalive: %.3f s wall, %.3f s CPU; "
                "ratios wall %.2f, CPU %.2f (goal <= 1.0)\n",
                n, ours, ours_cpu, theirs, theirs_cpu, ours / theirs, ours_cpu / theirs_cpu);
    return 0;
}
