// Decoding one 1080p H.264 clip through the decoder library and through the
// libavcodec API directly, side by side in one run. Both decoders are set up
// alike (low delay, slice threads) and both end with the picture in the
// caller's buffer: YV12 by plane copies, BGR24 through libswscale. The
// direct path feeds ready-padded packets, so the library's own copy of each
// frame counts against it. Runs alternate between the two so that a change
// of machine load hits both; the ratio of the medians is printed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <cvnkit/frameformat.h>
#include <kalvor.h>

#include "clips.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace cvn::kalvor;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 50;
constexpr int kRounds = 9;

cvn::testing::DecodedClip* g_clip = nullptr;

// The library: Decode every frame of the clip into one output buffer.
void decode_with_library(benchmark::State& state, KalvorColorEnum color) {
    CVN_Kalvor* d = CreateKalvor(KLR_FORMAT_H264);
    const auto& config = g_clip->config;
    if (d->Initialize(reinterpret_cast<const unsigned char*>(config.data()), static_cast<int>(config.size()), color,
                      0, 0) != KLR_SUCCESS) {
        state.SkipWithError("Initialize failed");
        DeleteDecoder(d);
        return;
    }
    std::vector<std::uint8_t> out(cvn::frame::frame_bytes(color, kWidth, kHeight));
    for (auto _ : state) {
        for (const auto& f : g_clip->frames) {
            d->SetOutputBuffer(out.data(), static_cast<int>(out.size()));
            d->SetPitch(0);
            if (d->Decode(reinterpret_cast<const unsigned char*>(f.data()), static_cast<int>(f.size())) != KLR_SUCCESS)
                state.SkipWithError("Decode failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(g_clip->frames.size()));
    DeleteDecoder(d);
}

// libavcodec directly, as an application that wants the same pictures would
// write it.
void decode_directly(benchmark::State& state, KalvorColorEnum color) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_UNALIGNED;
    ctx->thread_type = FF_THREAD_SLICE;
    ctx->thread_count = 0;
    const auto& config = g_clip->config;
    ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, config.data(), config.size());
    ctx->extradata_size = static_cast<int>(config.size());
    avcodec_open2(ctx, codec, nullptr);

    std::vector<AVPacket*> packets;
    for (const auto& f : g_clip->frames) {
        AVPacket* p = av_packet_alloc();
        av_new_packet(p, static_cast<int>(f.size()));
        std::memcpy(p->data, f.data(), f.size());
        packets.push_back(p);
    }
    AVFrame* frame = av_frame_alloc();
    const auto layout = *cvn::frame::layout(color, kWidth, kHeight);
    std::vector<std::uint8_t> out(layout.frame_bytes);
    SwsContext* sws = nullptr;
    if (color != KLR_COLOR_YV12)
        sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight, AV_PIX_FMT_BGR24, SWS_BILINEAR,
                             nullptr, nullptr, nullptr);
    for (auto _ : state) {
        for (AVPacket* p : packets) {
            if (avcodec_send_packet(ctx, p) < 0) state.SkipWithError("send failed");
            while (avcodec_receive_frame(ctx, frame) == 0) {
                if (color == KLR_COLOR_YV12) {
                    std::uint8_t* dst = out.data();
                    av_image_copy_plane(dst, kWidth, frame->data[0], frame->linesize[0], kWidth, kHeight);
                    av_image_copy_plane(dst + layout.v_offset, kWidth / 2, frame->data[2], frame->linesize[2],
                                        kWidth / 2, kHeight / 2);
                    av_image_copy_plane(dst + layout.u_offset, kWidth / 2, frame->data[1], frame->linesize[1],
                                        kWidth / 2, kHeight / 2);
                } else {
                    std::uint8_t* dst[4] = {out.data()};
                    int stride[4] = {static_cast<int>(layout.pitch)};
                    sws_scale(sws, frame->data, frame->linesize, 0, kHeight, dst, stride);
                }
                av_frame_unref(frame);
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(packets.size()));
    sws_freeContext(sws);
    av_frame_free(&frame);
    for (AVPacket*& p : packets) av_packet_free(&p);
    avcodec_free_context(&ctx);
}

// Real and CPU time per benchmark name, one entry per round. CPU time is
// the steadier measure on a busy machine.
class Recorder : public benchmark::ConsoleReporter {
public:
    Recorder() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    std::map<std::string, std::vector<double>> real, cpu;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            const std::string name = r.benchmark_name();
            const std::string key = name.substr(0, name.find("/round"));
            real[key].push_back(r.GetAdjustedRealTime());
            cpu[key].push_back(r.GetAdjustedCPUTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    cvn::testing::TempDir dir;
    cvn::testing::ClipRecipe recipe;
    recipe.codec = cvn::testing::ClipCodec::H264;
    recipe.width = kWidth;
    recipe.height = kHeight;
    recipe.frames = kFrames;
    recipe.extra = "-preset veryfast -g 25";  // a key frame every second, as cameras send
    cvn::testing::ClipCache cache;
    g_clip = const_cast<cvn::testing::DecodedClip*>(&cache.get(recipe));
    std::printf("clip: %zu frames of %dx%d H.264, %zu bytes\n", g_clip->frames.size(), kWidth, kHeight,
                cvn::testing::read_file(g_clip->path).size());

    for (int round = 0; round < kRounds; ++round) {
        const std::string r = "/round" + std::to_string(round);
        benchmark::RegisterBenchmark(("yv12/kalvor" + r).c_str(), decode_with_library, KLR_COLOR_YV12)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("yv12/libavcodec" + r).c_str(), decode_directly, KLR_COLOR_YV12)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("bgr24/kalvor" + r).c_str(), decode_with_library, KLR_COLOR_BGR)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("bgr24/libavcodec" + r).c_str(), decode_directly, KLR_COLOR_BGR)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    for (const char* output : {"yv12", "bgr24"}) {
        const std::string ours = std::string(output) + "/kalvor";
        const std::string direct = std::string(output) + "/libavcodec";
        const double real_ours = median(recorder.real[ours]), real_direct = median(recorder.real[direct]);
        const double cpu_ours = median(recorder.cpu[ours]), cpu_direct = median(recorder.cpu[direct]);
        if (real_direct > 0 && cpu_direct > 0)
            std::printf("%s: Kalvor %.1f ms, libavcodec %.1f ms real per clip (ratio %.3f); CPU %.1f / %.1f ms "
                        "(ratio %.3f); goal <= 1.02\n",
                        output, real_ours, real_direct, real_ours / real_direct, cpu_ours, cpu_direct,
                        cpu_ours / cpu_direct);
    }
    return 0;
}
