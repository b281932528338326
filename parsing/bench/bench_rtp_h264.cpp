// Depacketising the 1080p H.264 capture: this parser, a plain memcpy of the
// same payload bytes (the floor: what assembling the frames costs at least)
// and libavformat's RTP H.264 depacketiser on the same packets. Ratios are
// printed after the runs (goals: at most 1.5x memcpy, below 1x libavformat).
#include "RTPH264Snedra.h"
#include "rtp_feed.h"

#include <testsupport.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>

#if CVN_BENCH_LIBAVFORMAT
extern "C" {
#include <libavformat/avformat.h>

// libavformat's RTP demuxing core (libavformat/rtpdec.h), not part of its
// public headers: only the static archive provides it.
struct RTPDemuxContext;
struct PayloadContext;
struct RTPDynamicProtocolHandler;
RTPDemuxContext* ff_rtp_parse_open(AVFormatContext* s1, AVStream* st, int payload_type, int queue_size);
void ff_rtp_parse_set_dynamic_protocol(RTPDemuxContext* s, PayloadContext* ctx, const RTPDynamicProtocolHandler* handler);
int ff_rtp_parse_packet(RTPDemuxContext* s, AVPacket* pkt, uint8_t** buf, int len);
void ff_rtp_parse_close(RTPDemuxContext* s);
const RTPDynamicProtocolHandler* ff_rtp_handler_find_by_name(const char* name, enum AVMediaType codec_type);
}
#endif

namespace {

using cvn::parsertest::Bytes;

struct Capture {
    std::vector<Bytes> packets;
    Bytes block;
    std::size_t payloadBytes = 0;
};

const Capture& capture() {
    static const Capture c = [] {
        Capture c;
        const std::string dir = cvn::testing::source_dir() + "/parsing/tests/captures";
        c.packets = cvn::parsertest::read_packets(dir + "/h264/h264_ffmpeg_1080p.rtp");
        c.block = cvn::parsertest::parameter_set_block(cvn::parsertest::read_sdp(dir + "/meta/h264_ffmpeg_1080p.sdp"));
        for (const auto& p : c.packets) c.payloadBytes += p.size() - cvn::parsertest::rtp_header_length(p);
        return c;
    }();
    return c;
}

// Every pass over the capture continues the sequence numbers, so that no
// depacketiser sees a loss or a repeat (timed in every variant alike).
void renumber(std::vector<Bytes>& packets, std::uint16_t& next) {
    for (auto& p : packets) cvn::parsertest::set_rtp_seq(p, next++);
}

void report(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * capture().payloadBytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * capture().packets.size()));
}

void BM_Memcpy(benchmark::State& state) {
    auto packets = capture().packets;
    std::vector<std::uint8_t> frame(8 << 20);
    std::uint16_t seq = 1;
    for (auto _ : state) {
        renumber(packets, seq);
        std::size_t at = 0;
        for (const auto& p : packets) {
            const std::size_t h = cvn::parsertest::rtp_header_length(p);
            std::memcpy(frame.data() + at, p.data() + h, p.size() - h);
            at += p.size() - h;
            if (std::uint8_t(p[1]) & 0x80) at = 0;
        }
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    report(state);
}

// The depacketiser on the streamer's receive thread, the delivery thread
// stopped: each finished frame goes back to the pool as a push to an
// aborted buffer does.
void BM_Snedra(benchmark::State& state) {
    auto packets = capture().packets;
    const Bytes& block = capture().block;
    cvn::parsertest::FakeStreamer streamer(cvn::tarnel::TSK_RTP, cvn::tarnel::TC_H264, 96, 90000);
    cvn::snedra::CVN_Snedra* parser = cvn::snedra::CreateSnedra(&streamer, 0);
    parser->Stop();
    std::uint16_t seq = 1;
    for (auto _ : state) {
        renumber(packets, seq);
        for (auto& p : packets) {
            auto* d = reinterpret_cast<std::uint8_t*>(p.data());
            const std::size_t h = cvn::parsertest::rtp_header_length(p);
            parser->ReceiveSample(const_cast<char*>(block.data()), d, static_cast<int>(p.size() - h));
        }
    }
    report(state);
    cvn::snedra::DeleteSnedra(parser);
}

// The same with frames handed to a delivery thread that drops them: what a
// live stream costs with the thread hand-over per frame.
void BM_SnedraDelivered(benchmark::State& state) {
    auto packets = capture().packets;
    const Bytes& block = capture().block;
    cvn::parsertest::FakeStreamer streamer(cvn::tarnel::TSK_RTP, cvn::tarnel::TC_H264, 96, 90000);
    cvn::snedra::CVN_Snedra* parser = cvn::snedra::CreateSnedra(&streamer, 0);
    std::uint16_t seq = 1;
    for (auto _ : state) {
        renumber(packets, seq);
        for (const auto& p : packets) streamer.feed(cvn::parsertest::Form::kRtsp, p, &block);
    }
    report(state);
    parser->Stop();
    streamer.SetVideoRecivedCallback(nullptr, nullptr);
    cvn::snedra::DeleteSnedra(parser);
}

#if CVN_BENCH_LIBAVFORMAT
void BM_Libavformat(benchmark::State& state) {
    auto packets = capture().packets;
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* fmt = avformat_alloc_context();
    AVStream* st = avformat_new_stream(fmt, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_H264;
    st->time_base = AVRational{1, 90000};
    const RTPDynamicProtocolHandler* handler = ff_rtp_handler_find_by_name("H264", AVMEDIA_TYPE_VIDEO);
    if (!handler || std::strcmp(*reinterpret_cast<const char* const*>(handler), "H264") != 0) {
        state.SkipWithError("libavformat's H.264 handler not found");
        return;
    }
    // Zeroed and larger than the handler's context: nothing of its layout is
    // assumed.
    auto* priv = static_cast<PayloadContext*>(av_mallocz(1 << 16));
    RTPDemuxContext* rtp = ff_rtp_parse_open(fmt, st, 96, 0);
    ff_rtp_parse_set_dynamic_protocol(rtp, priv, handler);
    AVPacket* pkt = av_packet_alloc();
    std::uint16_t seq = 1;
    std::int64_t out = 0;
    for (auto _ : state) {
        renumber(packets, seq);
        for (auto& p : packets) {
            auto* buf = reinterpret_cast<std::uint8_t*>(p.data());
            int r = ff_rtp_parse_packet(rtp, pkt, &buf, static_cast<int>(p.size()));
            while (r >= 0) {
                out += pkt->size;
                av_packet_unref(pkt);
                if (r == 0) break;
                r = ff_rtp_parse_packet(rtp, pkt, nullptr, 0);
            }
        }
    }
    benchmark::DoNotOptimize(out);
    report(state);
    av_packet_free(&pkt);
    ff_rtp_parse_close(rtp);
    av_free(priv);
    avformat_free_context(fmt);
}
#endif

}  // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Snedra);
BENCHMARK(BM_SnedraDelivered);
#if CVN_BENCH_LIBAVFORMAT
BENCHMARK(BM_Libavformat);
#endif

// Prints each depacketiser's time per pass next to the memcpy floor and to
// libavformat.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            // The least disturbed repetition; the median when only
            // aggregates are reported.
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type != Run::RT_Iteration && !median) continue;
            auto& best = times_[r.run_name.function_name];
            const double t = r.GetAdjustedRealTime();
            if (best == 0 || t < best) best = t;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double memcpyNs = times_["BM_Memcpy"];
        std::printf("\nper pass over the capture (%zu packets, %zu payload bytes):\n", capture().packets.size(),
                    capture().payloadBytes);
        for (const char* name : {"BM_Snedra", "BM_SnedraDelivered", "BM_Libavformat"}) {
            if (!times_.count(name)) continue;
            std::printf("  %-20s %.2fx memcpy", name, times_[name] / memcpyNs);
            if (times_.count("BM_Libavformat") && std::strcmp(name, "BM_Libavformat") != 0)
                std::printf(", %.2fx libavformat", times_[name] / times_["BM_Libavformat"]);
            std::printf("\n");
        }
    }

private:
    std::map<std::string, double> times_;
};

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
