// The watermark check of a 10-minute 1080p recording (25 fps H.264, 15000
// signed frames) against `sha256sum` of the same stored frame bytes, in the
// same run, warm page cache for both; and how often the progress bar moved.
//
// The recording is made once into build/bench-cache/watermark/: a 10 s
// testsrc2 clip encoded by ffmpeg, its frames written 60 times over with
// CRecWriter and signed with Tamsek, and every stored frame appended to
// one file for sha256sum.
#include "nullview.h"
#include "tesselrecording.h"
#include "watermark.h"

#include <clips.h>
#include <tamsek.h>
#include <tessel_writer.h>
#include <testsupport.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

using namespace cvn::halvin;
namespace tst = cvn::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "bench-pw";
constexpr int kClipFrames = 250;  // 10 s
constexpr int kRepeats = 60;      // 10 minutes
// 250 * 60 = 15000 frames. Frame i takes clip picture i % 250, so frame 250 carries the bytes of
// frame 0 again under a later time.
constexpr int kFrames = kClipFrames * kRepeats;
constexpr cvn::tessel::FileTime kStart = 134100000000000000LL;  // 2025-12-12
constexpr cvn::tessel::FileTime kFrameTicks = 400000;           // 40 ms

// dir has to stay the first member: the other paths are built from it by initializers that run in
// declaration order.
struct Cache {
    std::string dir = tst::binary_dir() + "/bench-cache/watermark";
    std::string dsc = dir + "/ten-minutes.dsc";
    std::string payloads = dir + "/stored-frames.bin";
    // The marker is written last, so a run that broke off leaves none and the next run makes
    // everything again. Only its existence is tested: after a change to the clip, the password or
    // the frame count, the directory has to be deleted by hand.
    std::string done = dir + "/complete";
};

void make_cache(const Cache& c) {
    fs::create_directories(c.dir);
    const std::string clip = c.dir + "/clip.h264";
    const auto r = tst::run_command(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
        std::to_string(kClipFrames) + " -c:v libx264 -preset ultrafast -b:v 4M -g 50 -threads 3 -f h264 " + clip);
    if (r.status != 0) throw std::runtime_error("ffmpeg: " + r.out);
    const std::vector<std::string> frames = tst::split_h264(tst::read_file(clip));
    if (frames.size() != kClipFrames) throw std::runtime_error("the clip has " + std::to_string(frames.size()) + " frames");

    // The benchmark derives its key from the same password in the same way; the two must stay
    // alike, or the signatures will not match.
    const std::int32_t table =
        cvn::tamsek::InitCRCTable(cvn::tamsek::GetKey(cvn::tamsek::ToAnsiPassword(kPassword).c_str()));
    std::ofstream all(c.payloads, std::ios::binary | std::ios::trunc);
    cvn::tessel::CRecWriter w;
    cvn::tessel::RecordingInfo info;
    info.name = "ten minutes";
    info.codec = cvn::tessel::TSL_VC_H264;
    info.watermark = true;
    info.width = 1920;
    info.height = 1080;
    // The writer gets this callback in Create. It puts the frame and then its check bytes into the
    // payload file, so sha256sum reads the signatures too. It holds table and all by reference, so
    // both have to stay open until Finish has returned.
    auto sign = [&](const std::uint8_t* p, std::size_t n) {
        std::vector<std::uint8_t> v(cvn::tamsek::kCheckBytes);
        cvn::tamsek::SignFrame(p, static_cast<std::uint32_t>(n), table, v.data());
        all.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
        all.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
        return v;
    };
    const std::string config = tst::decoder_config(tst::ClipCodec::H264, frames);
    bool ok = w.Create(c.dsc, info, sign) == cvn::tessel::TSL_OK &&
              w.WriteConfig(reinterpret_cast<const std::uint8_t*>(config.data()), config.size()) == cvn::tessel::TSL_OK;
    for (int i = 0; ok && i < kFrames; ++i) {
        const std::string& f = frames[std::size_t(i % kClipFrames)];
        // The key flag follows the encoder's -g 50. Since 250 is a multiple of 50, each repeat of
        // the clip also starts on a flagged frame. The last time offset is 14999 * 400000, about
        // 6e9, which needs a 64-bit FileTime.
        ok = w.WriteFrame(reinterpret_cast<const std::uint8_t*>(f.data()), f.size(), kStart + i * kFrameTicks,
                          i % 50 == 0) == cvn::tessel::TSL_OK;
    }
    ok = ok && w.Finish() == cvn::tessel::TSL_OK;
    // Closed before the stream is tested: the last buffered bytes are written here, and a failure
    // such as a full disk shows in the state only afterwards.
    all.close();
    cvn::tamsek::CloseCRCTable(table);
    fs::remove(clip);
    if (!ok || !all) throw std::runtime_error("cannot write the recording in " + c.dir);
    tst::write_file(c.done, "ok\n");
}

const Cache& cache() {
    // Built once per process, on the first call. If make_cache throws, the static stays
    // uninitialized and a later call tries again.
    static const Cache c = [] {
        Cache k;
        if (!fs::exists(k.done)) {
            const auto t0 = Clock::now();
            make_cache(k);
            std::printf("made the 10-minute recording in %.1f s\n",
                        std::chrono::duration<double>(Clock::now() - t0).count());
        }
        return k;
    }();
    return c;
}

struct CountingBar : IProgress {
    std::int32_t v = 0, calls = 0, changes = 0;
    void Msg(const std::string&) override {}
    // Counts each call, but a value outside 0 to 100 leaves the bar alone. Starting from 0, the
    // values 0, 1, 1, 2 give four calls and two changes.
    void SetVal(std::int32_t x) override {
        ++calls;
        if (x < 0 || x > 100) return;
        changes += x != v;
        v = x;
    }
    std::int32_t value() override { return v; }
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Sorts its own copy, so the caller's order is kept. The list must not be empty; an even count
// would give the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_WatermarkCheckOfTenMinutes1080pAgainstSha256sum(benchmark::State& state) {
    const Cache& c = cache();
    const double mb = double(fs::file_size(c.payloads)) / 1e6;
    const std::uint32_t key = cvn::tamsek::GetKey(cvn::tamsek::ToAnsiPassword(kPassword).c_str());
    std::vector<double> ours, theirs;
    CountingBar bar;
    NullView view;
    bool failed = true;
    // Runs once, with the three rounds inside. The framework's own time therefore includes the
    // warming pass and both contestants; the figures to compare are the counters set below.
    for (auto _ : state) {
        // Warm the page cache for both with one untimed sha256sum.
        tst::run_command("sha256sum " + c.payloads);
        for (int round = 0; round < 3; ++round) {
            auto t0 = Clock::now();
            std::int32_t error = -1;
            auto rec = open_tessel_recording(c.dsc, &error);
            if (!rec) {
                state.SkipWithError("cannot open the recording");
                return;
            }
            // Bar and pump counts start afresh each round, so the printed ones, like the pass or
            // fail result, belong to the last round and are not sums.
            bar = CountingBar{};
            view.pumps = 0;
            failed = CheckWatermark(*rec, key, bar, view);
            // Closing the recording belongs to the measured time, as opening it does: the
            // sha256sum figure likewise covers opening its file and ending the process.
            rec.reset();
            ours.push_back(seconds_since(t0));

            t0 = Clock::now();
            const auto r = tst::run_command("sha256sum " + c.payloads);
            theirs.push_back(seconds_since(t0));
            if (r.status != 0) {
                state.SkipWithError("sha256sum failed");
                return;
            }
        }
    }
    const double a = median(ours), b = median(theirs);
    state.counters["check_s"] = a;
    state.counters["sha256sum_s"] = b;
    // The ratio of the two medians, which may come from different rounds.
    state.counters["ratio"] = a / b;
    state.counters["setval_calls"] = bar.calls;
    std::printf("watermark check of %d frames (%.0f MB of stored frames): %.3f s (%s), sha256sum of the same bytes "
                "%.3f s, ratio %.2f (goal <= 1.5); the bar was set %d times and moved %d times, %d message pumps; "
                "medians of 3\n",
                kFrames, mb, a, failed ? "FAILED" : "passed", b, a / b, bar.calls, bar.changes, view.pumps);
}

// Real time is needed because sha256sum works in a child process, whose CPU time is not counted
// for this one.
BENCHMARK(BM_WatermarkCheckOfTenMinutes1080pAgainstSha256sum)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
