// Cutting a 1080p multipart JPEG stream (ffmpeg's mpjpeg muxer) into
// pictures: a bare memchr scan of the same bytes for the boundary's first
// byte (the floor); the cutter alone (its delivery stopped, so every cut
// picture is copied into the same frame and handed to nobody), which is the
// work libavformat's mpjpeg demuxer does too; the cutter with its delivery
// thread (each picture handed over to another thread, as in the live view);
// and libavformat's demuxer reading the same bytes from memory. Ratios are
// printed after the runs (goals for the cutter alone: at most 1.5x memchr,
// below 1x libavformat).
#include "MJPGSnedra.h"
#include "rtp_feed.h"

#include <testsupport.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

constexpr int kBlock = 8192;  // what the multipart streamer receives at most

const std::string& stream() {
    static const std::string s = [] {
        cvn::testing::TempDir dir;
        const std::string path = dir.file("hd.mpjpeg");
        cvn::testing::run_command("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 "
                                  "-frames:v 30 -c:v mjpeg -q:v 3 -f mpjpeg " + path);
        return cvn::testing::read_file(path);
    }();
    return s;
}

std::atomic<int> g_frames{0};
void count(void*, void*, int, int) { g_frames.fetch_add(1, std::memory_order_relaxed); }

void BM_Memchr(benchmark::State& state) {
    const std::string& s = stream();
    std::size_t hits = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < s.size(); at += kBlock) {
            const char* p = s.data() + at;
            const char* end = s.data() + std::min(s.size(), at + kBlock);
            while ((p = static_cast<const char*>(std::memchr(p, '-', static_cast<std::size_t>(end - p))))) {
                ++hits;
                ++p;
            }
        }
        benchmark::DoNotOptimize(hits);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

// One pass of the stream through a multipart cutter in blocks as the
// streamer receives them. Without delivery the parser's thread is stopped
// before the run, so the frame buffer refuses every push and the cutter
// keeps reusing its frame: the parser's own work. With delivery every
// picture is handed to the delivery thread and the user's callback.
void run_cutter(benchmark::State& state, bool delivered) {
    const std::string& s = stream();
    cvn::parsertest::FakeStreamer streamer(cvn::tarnel::TSK_BITSTREAM, cvn::tarnel::TC_JPEG, 0, 0);
    cvn::snedra::CVN_Snedra* parser = cvn::snedra::CreateSnedra(&streamer, 0);
    if (delivered) parser->SetOnNewSampleCallBack(&count, nullptr);
    else parser->Stop();
    char type[] = "multipart/x-mixed-replace;boundary=ffmpeg";
    std::string copy = s;
    const int before = g_frames.load();
    for (auto _ : state) {
        for (std::size_t at = 0; at < copy.size(); at += kBlock) {
            const int n = static_cast<int>(std::min<std::size_t>(kBlock, copy.size() - at));
            parser->ReceiveSample(type, copy.data() + at, n);
        }
    }
    parser->Stop();
    if (delivered) state.counters["frames"] = (g_frames.load() - before) / static_cast<double>(state.iterations());
    cvn::snedra::DeleteSnedra(parser);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void BM_Cutter(benchmark::State& state) { run_cutter(state, false); }
void BM_CutterDelivered(benchmark::State& state) { run_cutter(state, true); }

struct Memory {
    const std::string* s;
    std::size_t at = 0;
};
int read_memory(void* opaque, std::uint8_t* buf, int size) {
    auto* m = static_cast<Memory*>(opaque);
    if (m->at >= m->s->size()) return AVERROR_EOF;
    const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(size), m->s->size() - m->at));
    std::memcpy(buf, m->s->data() + m->at, static_cast<std::size_t>(n));
    m->at += static_cast<std::size_t>(n);
    return n;
}

void BM_Libavformat(benchmark::State& state) {
    const std::string& s = stream();
    const AVInputFormat* fmt = av_find_input_format("mpjpeg");
    if (!fmt) {
        state.SkipWithError("no mpjpeg demuxer");
        return;
    }
    int packets = 0;
    for (auto _ : state) {
        Memory m{&s};
        auto* buf = static_cast<std::uint8_t*>(av_malloc(kBlock));
        AVIOContext* io = avio_alloc_context(buf, kBlock, 0, &m, &read_memory, nullptr, nullptr);
        AVFormatContext* ctx = avformat_alloc_context();
        ctx->pb = io;
        if (avformat_open_input(&ctx, nullptr, fmt, nullptr) == 0) {
            AVPacket* pkt = av_packet_alloc();
            while (av_read_frame(ctx, pkt) >= 0) {
                ++packets;
                av_packet_unref(pkt);
            }
            av_packet_free(&pkt);
            avformat_close_input(&ctx);
        }
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
    state.counters["packets"] = packets / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

BENCHMARK(BM_Memchr)->MinTime(0.5);
BENCHMARK(BM_Cutter)->MinTime(0.5);
BENCHMARK(BM_CutterDelivered)->MinTime(0.5);
BENCHMARK(BM_Libavformat)->MinTime(0.5);

class Ratios : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration) times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (!times_.count("BM_Memchr") || !times_.count("BM_Cutter")) return;
        std::printf("\nper pass over %zu bytes of 1080p multipart JPEG:\n  cutter %.2fx memchr", stream().size(),
                    times_["BM_Cutter"] / times_["BM_Memchr"]);
        if (times_.count("BM_Libavformat")) std::printf(", %.2fx libavformat", times_["BM_Cutter"] / times_["BM_Libavformat"]);
        if (times_.count("BM_CutterDelivered"))
            std::printf("\n  cutter with delivery %.2fx memchr", times_["BM_CutterDelivered"] / times_["BM_Memchr"]);
        std::printf("\n");
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Ratios reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
