// The player against ffmpeg's own tools on one 1080p H.264 clip:
//  - playing at normal speed: CPU seconds per second of Halvin (under a
//    private Xvfb) and of ffplay on the same clip, and their ratio;
//  - a seek to a random frame: the player core's SetFrame (key-frame walk,
//    decode, scale) against `ffmpeg -ss T` (accurate seek) to the same
//    frame, with and without ffmpeg's start-up time.
// Short: a 5 s clip, a few seconds of play each.
#include "nullview.h"
#include "player.h"
#include "tesselrecording.h"
#include "vexaldecoder.h"

#include <componenttest.h>
#include <recording.h>
#include <testsupport.h>
#include <xvfb.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace {

using namespace cvn::halvin;
namespace tst = cvn::testing;
using Clock = std::chrono::steady_clock;

// 125 frames at 25 per second make 5 s. A key frame comes at least every 50 frames, so a seek may
// have to decode up to 49 frames before its target.
const tst::ClipRecipe k1080{tst::ClipCodec::H264, 1920, 1080, 125, 25, 0, "-preset veryfast -g 50"};

// The directory is declared first, so it is there before the recording is made in it and is
// destroyed last.
struct Fixture {
    tst::TempDir dir;
    tst::ComponentRegistry registry{"Vexal"};
    tst::RecordingFixture rec;
    std::string mp4;
    Fixture() {
        rec = tst::make_recording(dir, k1080, {"--start-ms", "1765526400000"});
        mp4 = dir.file("clip.mp4");
        // The stream is copied, not encoded again, so the seeks on both sides decode the same
        // coded frames.
        const auto r = tst::run_command("ffmpeg -nostdin -v error -y -r 25 -i " + rec.clip + " -c copy " + mp4);
        if (r.status != 0) throw std::runtime_error("cannot make mp4: " + r.out);
    }
};

Fixture& fixture() {
    // Built on first use and shared by both benchmarks, so the clip is made once. If the
    // constructor throws, the next call tries again.
    static Fixture f;
    return f;
}

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last one. Skipping two characters lands on field 3.
    const auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks per second, 250 and
    // 50 ticks give 3 s.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// CPU seconds per wall second of a process from 1 s after its start for 3 s.
double cpu_rate(std::vector<std::string> argv, std::vector<std::string> env) {
    tst::Process p(std::move(argv), std::move(env), "/dev/null", "/dev/null");
    // Leaves the player's start-up work out of the measurement.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double c0 = cpu_seconds(p.pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double c1 = cpu_seconds(p.pid());
    // Divides by the measured time, as a sleep may last longer than asked: 1.5 CPU seconds over
    // 3.0 s give 0.5. Several busy threads can push the rate above 1.
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // Must be read before the kill, which would make every player look ended.
    const bool alive = p.running();
    p.kill();
    if (!alive) throw std::runtime_error("the player ended early: " + argv.at(0));
    return (c1 - c0) / wall;
}

void BM_PlayAtNormalSpeedCpuAgainstFfplay(benchmark::State& state) {
    Fixture& f = fixture();
    tst::XvfbServer x(1920, 1080);
    if (!x.ok()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    double halvin = 0, ffplay = 0;
    for (auto _ : state) {
        // The two players run one after the other on the same display, so neither takes CPU time
        // from the other.
        halvin = cpu_rate({tst::binary_dir() + "/bin/Halvin", "--play", f.rec.dsc},
                          {"DISPLAY=" + x.display(), f.registry.env(), "QT_QPA_PLATFORM=xcb", "CVN_LOG_LEVEL=error"});
        ffplay = cpu_rate({"ffplay", "-v", "quiet", "-an", "-loop", "0", "-framerate", "25", f.rec.clip},
                          {"DISPLAY=" + x.display(), "SDL_AUDIODRIVER=dummy"});
    }
    state.counters["halvin_cpu"] = halvin;
    state.counters["ffplay_cpu"] = ffplay;
    state.counters["ratio"] = ffplay > 0 ? halvin / ffplay : 0;
    std::printf("play 1080p at 1x: Halvin %.3f CPU s/s, ffplay %.3f CPU s/s, ratio %.2f (goal <= 0.8)\n", halvin,
                ffplay, ffplay > 0 ? halvin / ffplay : 0.0);
}

// Drops messages, so no dialog can hold up the benchmark.
struct NullPrompt : IPrompt {
    void message(const std::string&, const std::string&, Icon) override {}
};
// Ignores its settings and never ticks; the benchmark moves the core through SetFrame alone.
struct NullTimer : IPlayTimer {
    void set_interval(std::int32_t) override {}
    void enable(bool) override {}
    std::int32_t elapsed_count() override { return 1; }
};
struct SteadyClock : ISystemClock {
    // With a steady clock that counts nanoseconds this gives 100 ns units: 1,000,000 ns become
    // 10,000. The starting point is arbitrary, so only differences mean anything.
    FileTime now() override { return Clock::now().time_since_epoch().count() / 100; }
};

// Times the whole command, process start included; the caller measures the start-up share
// separately.
double ffmpeg_seconds(const std::string& mp4, double at) {
    const auto t0 = Clock::now();
    char ss[32];
    std::snprintf(ss, sizeof ss, "%.3f", at);
    // With -ss before -i, ffmpeg jumps to a key frame at or before the time and decodes on to it.
    // One frame is then output to the null muxer, so no file writing is timed.
    const auto r = tst::run_command("ffmpeg -nostdin -v error -ss " + std::string(ss) + " -i " + mp4 +
                                    " -frames:v 1 -f null -");
    if (r.status != 0) throw std::runtime_error("ffmpeg seek failed: " + r.out);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_SeekToARandomFrameAgainstFfmpegAccurateSeek(benchmark::State& state) {
    Fixture& f = fixture();
    NullView view;
    NullPrompt prompt;
    NullTimer timer;
    SteadyClock clock;
    LanguageTexts texts;
    TimeZones zones;
    // The parts are declared before the core, so they outlive it.
    PlayerCore core(PlayerCore::Parts{view, prompt, timer, clock, texts, open_tessel_recording,
                                      [] { return std::unique_ptr<IDecoder>(VexalDecoder::create()); }, nullptr,
                                      zones});
    if (!core.LoadRecording(f.rec.dsc)) {
        state.SkipWithError("cannot open the recording");
        return;
    }
    // A fixed seed gives the same targets on each run, so results can be compared.
    std::mt19937 random(7);
    // Starts at 2 because frame 1 is where each seek sets out from.
    std::uniform_int_distribution<int> frame(2, k1080.frames);
    std::vector<int> targets(10);
    for (int& t : targets) t = frame(random);
    double ours = 0, theirs = 0, startup = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int t : targets) {
            // Going back to frame 1 gives each seek the same starting point whatever the previous
            // target was. This step is part of the measured time.
            core.SetFrame(1, false, false, false);
            core.SetFrame(t, false, false, false);
        }
        ours = std::chrono::duration<double>(Clock::now() - t0).count() / double(targets.size());
        double sum = 0, base = 0;
        // Frames count from 1, so frame 51 is sought at 50 / 25 = 2.000 s.
        for (int t : targets) sum += ffmpeg_seconds(f.mp4, (t - 1) / 25.0);
        // Fetching the very first frame needs no real seek, so the mean of three such runs stands
        // for ffmpeg's start-up cost.
        for (int i = 0; i < 3; ++i) base += ffmpeg_seconds(f.mp4, 0);
        theirs = sum / double(targets.size());
        startup = base / 3;
    }
    state.counters["halvin_ms"] = ours * 1e3;
    state.counters["ffmpeg_ms"] = theirs * 1e3;
    state.counters["ffmpeg_first_frame_ms"] = startup * 1e3;
    state.counters["ratio"] = ours / theirs;
    // The last ratio takes start-up off ffmpeg's time: 60 ms against 200 ms with 150 ms of
    // start-up gives 60 / 50 = 1.20. It prints 0 when nothing is left after the subtraction.
    std::printf("seek to a random frame of 1080p: Halvin %.1f ms (frame 1 then the target), ffmpeg -ss %.1f ms "
                "(%.1f ms of it to open and show frame 1), ratio %.2f, against the seek part alone %.2f (goal <= 1.0)\n",
                ours * 1e3, theirs * 1e3, startup * 1e3, ours / theirs,
                theirs > startup ? ours / (theirs - startup) : 0.0);
}

// One iteration is enough because the body does its own timed measuring. Real time is used since
// the players run as child processes, whose CPU time the library's own timer does not count.
BENCHMARK(BM_PlayAtNormalSpeedCpuAgainstFfplay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SeekToARandomFrameAgainstFfmpegAccurateSeek)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
