// Live audio against what users would run instead, on the same test camera:
//
//   CPU per second of G.711: the control's audio chain (RTSP streamer,
//     audio parser, decoder, transform chain, renderer on SDL's disk driver)
//     in a process of its own against `ffmpeg -i rtsp://... -f s16le
//     /dev/null` receiving and decoding the same audio track, for the same
//     wall time (goal: ratio at most 1.0).
//   Audio lag behind its video at the output: the camera turns its picture
//     white and its tone on at the same moment (and both off again), the
//     control plays both; the lag is the time from the first white picture
//     the control shows (OnNewImage) to the renderer handing its device the
//     first buffer of the tone (goal: median at most 100 ms).
//
// Run: build/bin/bench_audio (a few seconds per part; the camera and the
// two viewers run one at a time).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dunmar.h>
#include <rodane.h>
#include <selvik.h>
#include <cvnkit/tarnel.h>
#include <wendal.h>

#include "harness.h"
#include <cvnkit/sorbin.h>
#include "testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSeconds = 6;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Runs argv (with extra NAME=value entries) to its end; its CPU seconds.
double run_measured(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    const pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "%s ended with %d\n", argv[0].c_str(), status);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ---------------------------------------------------------------- chain mode

struct Chain {
    cvn::selvik::CVN_Selvik* decoder = nullptr;
    cvn::wendal::CVN_Wendal transform;
    cvn::rodane::CVN_Rodane* renderer = nullptr;
    long long samples = 0;

    static void on_sample(void* user, void* data, int size, int) {
        auto* c = static_cast<Chain*>(user);
        ++c->samples;
        if (c->decoder->Decode(data, size) != 0) return;
        c->transform.Transform(c->decoder->GetPCM(), *c->decoder->GetPCMSZ());
        c->renderer->Render(c->transform.GetPCM(), *c->transform.GetPCMSZ());
    }
};

// The control's audio objects over an RTSP streamer that sets up only the
// audio track, for `seconds`.
int chain_main(const char* url, int seconds) {
    cvn::tarnel::CVN_Tarnel* streamer = cvn::tarnel::CreateTarnel(cvn::tarnel::TB_GENERIC, cvn::tarnel::TT_RTSP_TCP);
    if (!streamer || !streamer->Connect(url, "", "", "", cvn::tarnel::TF_AUDIO, 10000)) return 2;
    Chain chain;
    cvn::dunmar::CVN_Dunmar* parser = cvn::dunmar::CreateDunmar(streamer, 0);
    chain.decoder = cvn::selvik::CreateSelvik(parser->GetSampleFormat());
    chain.renderer = cvn::rodane::CreateRodane();
    const cvn::AUDIOINFO info{8000, 1, 16};
    chain.transform.Initialize(info);
    if (!chain.decoder || chain.renderer->Initialize(0, info) != 0) return 3;
    parser->SetOnNewSampleCallBack(&Chain::on_sample, &chain);
    streamer->Start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    streamer->Disconnect();
    streamer->SetAudioRecivedCallback(nullptr, nullptr);
    cvn::dunmar::DeleteDunmar(parser);
    cvn::rodane::DeleteRodane(chain.renderer);
    cvn::selvik::DeleteSelvik(chain.decoder);
    cvn::tarnel::DeleteTarnel(streamer);
    std::fprintf(stderr, "chain: %lld samples\n", chain.samples);
    return chain.samples > 0 ? 0 : 4;
}

// ---------------------------------------------------------------- parts

void cpu_per_second(const std::string& self) {
    using cvn::sorbin::test::Camera;
    Camera camera({"--ptime", "20", "--mounts", "h264", "--no-shared"});
    const std::string url = camera.url("h264");
    const double ours = run_measured({self, "--chain", url, std::to_string(kSeconds)},
                                     {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=/dev/null", "CVN_LOG_LEVEL=error"});
    const double theirs = run_measured({"ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
                                        "-allowed_media_types", "audio", "-i", url, "-t", std::to_string(kSeconds),
                                        "-f", "s16le", "-y", "/dev/null"},
                                       {});
    std::printf("G.711 receive+decode+queue, CPU ms per second of audio: control %.2f, ffmpeg %.2f, ratio %.2f "
                "(goal <= 1.0)\n",
                ours * 1000 / kSeconds, theirs * 1000 / kSeconds, theirs > 0 ? ours / theirs : 0.0);
}

void lag_behind_video() {
    using namespace cvn::sorbin::test;
    Environment::get();
    Camera camera({"--flips", "--flip-every", "1000", "--ptime", "20", "--fps", "30", "--mounts", "h264", "--no-shared"});
    cvn::testing::TempDir dir;
    setenv("SDL_DISKAUDIOFILE", dir.file("out.raw").c_str(), 1);
    Host host;
    host.set("Audio", cvn::com::Variant(true));
    host.play(camera.url("h264"));
    if (!host.wait_more("OnNewImage", 10, 15000)) {
        std::printf("no picture\n");
        return;
    }
    std::vector<std::int64_t> whites, onsets;
    bool white = false;
    std::size_t seen = host.count("OnNewImage");
    std::int64_t lastOnset = cvn::rodane::LastOnsetMs();
    const std::int64_t end = now_ms() + 1000 * kSeconds * 2;
    while (now_ms() < end) {
        host.pump(1);
        if (const std::int64_t o = cvn::rodane::LastOnsetMs(); o != lastOnset) {
            lastOnset = o;
            onsets.push_back(o);
        }
        if (host.count("OnNewImage") == seen) continue;
        seen = host.count("OnNewImage");
        const std::int64_t at = now_ms();
        const Host::Pixels p = host.current_image();
        if (p.width == 0) continue;
        const bool w = (p.at(p.width / 2, p.height / 2) & 0xFF) > 128;
        if (w && !white) whites.push_back(at);
        white = w;
    }
    host.sorbin()->Stop();
    std::vector<double> lags;
    for (std::int64_t w : whites) {
        // The tone's onset that belongs to this picture: the nearest one.
        auto best = std::min_element(onsets.begin(), onsets.end(),
                                     [w](std::int64_t a, std::int64_t b) { return std::llabs(a - w) < std::llabs(b - w); });
        if (best != onsets.end() && std::llabs(*best - w) < 600) lags.push_back(static_cast<double>(*best - w));
    }
    std::sort(lags.begin(), lags.end());
    std::printf("audio lag behind video at the output, ms over %zu flips:", lags.size());
    for (double l : lags) std::printf(" %.0f", l);
    if (!lags.empty()) std::printf("; median %.0f (goal <= 100)", lags[lags.size() / 2]);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3 && std::strcmp(argv[1], "--chain") == 0) return chain_main(argv[2], std::atoi(argv[3]));
    setenv("CVN_BINARY_DIR", CVN_BENCH_BINARY_DIR, 0);
    setenv("CVN_SOURCE_DIR", CVN_BENCH_SOURCE_DIR, 0);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    cpu_per_second(self);
    lag_behind_video();
    return 0;
}
