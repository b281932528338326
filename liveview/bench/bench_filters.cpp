// What motion analysis costs the live view: one control on the test
// camera's 1920x1080 H.264 (a moving ball, 25 pictures per second), its
// process's CPU per second with the motion filter at 5 analyses per second
// against the same stream without it, in alternating phases on the same
// connection (goal: ratio at most 1.15; the analysis works on a picture at
// most 160 pixels wide, a few times per second).
//
// Run: build/bin/bench_filters (some 20 seconds).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.h"
#include <cvnkit/sorbin.h>

namespace {

using namespace cvn::sorbin::test;
using cvn::com::Variant;
using Clock = std::chrono::steady_clock;

constexpr int kPhaseMs = 4000;
constexpr int kRounds = 2;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Phase {
    double cpu = 0;      // seconds
    double wall = 0;     // seconds
    std::size_t pictures = 0, records = 0;
};

void measure(Host& host, Phase& into) {
    const std::size_t pictures = host.count("OnNewImage"), records = host.count("OnMetaData");
    const double cpu = cpu_seconds();
    const Clock::time_point start = Clock::now();
    host.pump(kPhaseMs);
    into.cpu += cpu_seconds() - cpu;
    into.wall += std::chrono::duration<double>(Clock::now() - start).count();
    into.pictures += host.count("OnNewImage") - pictures;
    into.records += host.count("OnMetaData") - records;
}

}  // namespace

int main() {
    setenv("CVN_BINARY_DIR", CVN_BENCH_BINARY_DIR, 0);
    setenv("CVN_SOURCE_DIR", CVN_BENCH_SOURCE_DIR, 0);
    setenv("CVN_LOG_LEVEL", "error", 0);
    Environment::get();
    Camera camera({"--hd", "--fps", "25", "--pattern", "ball", "--mounts", "h264", "--no-shared"});
    Host host(960, 540);
    host.play(camera.url("h264"));
    if (!host.wait_more("OnNewImage", 50, 20000)) {
        std::printf("no pictures from the camera\n");
        return 1;
    }
    Phase without, with;
    for (int round = 0; round < kRounds; ++round) {
        measure(host, without);
        SHORT r = 0;
        host.sorbin()->AddFilter(7, &r);
        // Rate byte 5: five analyses per second.
        host.sorbin()->SetFilterProps(7, Variant(static_cast<LONG>(5u << 24)), &r);
        host.pump(500);  // the set-up again with the filter
        measure(host, with);
        host.sorbin()->RemoveFilter(7, &r);
        host.pump(500);
    }
    host.sorbin()->Stop();
    const double a = without.cpu / without.wall, b = with.cpu / with.wall;
    std::printf("1920x1080 H.264, CPU seconds per second: without motion analysis %.3f (%.1f pictures/s), "
                "with %.3f (%.1f pictures/s, %.1f records/s); ratio %.3f (goal <= 1.15)\n",
                a, without.pictures / without.wall, b, with.pictures / with.wall, with.records / with.wall,
                a > 0 ? b / a : 0.0);
    return 0;
}
