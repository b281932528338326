// Play, a random wait of 0 to 300 ms, Stop, over and over against the test
// camera, on random mounts and transports: no hang, no event after a Stop,
// and no thread left behind (the sanitizer builds add leaks and races).
#include <gtest/gtest.h>

#include <dirent.h>

#include <random>

#include "harness.h"

using namespace cvn::sorbin;
using namespace cvn::sorbin::test;
using cvn::com::Variant;

namespace {

int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

int iterations() {
    const char* v = std::getenv("SORBIN_STRESS_ITERATIONS");
    return v ? std::atoi(v) : 20;
}

TEST(SorbinStress, PlayWaitStop) {
    Environment::get().set_render_setting(std::nullopt, true);
    Camera camera({"--fps", "30", "--no-shared"});
    Host host;
    host.set("Reconnect", Variant(true));
    host.pump(200);
    const int threads = thread_count();
    std::mt19937 rng(12345);
    const char* mounts[] = {"h264v", "jpeg", "mpeg4", "h264"};
    const char* schemes[] = {"rtsp", "rtpu", "rhttp"};
    const int n = iterations();
    for (int i = 0; i < n; ++i) {
        host.play(camera.url(mounts[rng() % 4], schemes[rng() % 3]));
        host.pump(static_cast<int>(rng() % 301));
        host.sorbin()->Stop();
        const std::size_t events = host.container().events().size();
        host.pump(5);
        ASSERT_EQ(host.container().events().size(), events) << "an event after Stop, iteration " << i;
    }
    // The last start still shows a picture.
    host.play(camera.url("jpeg"));
    EXPECT_TRUE(host.wait_more("OnNewImage", 5, 10000));
    host.sorbin()->Stop();
    host.pump(300);
    // Threads of streamers and parsers all ended (the renderers' and the
    // X connection's may come and go, so allow a few).
    EXPECT_LE(thread_count(), threads + 2);
    EXPECT_GT(host.count("OnNewImage"), 0u);
}

}  // namespace
