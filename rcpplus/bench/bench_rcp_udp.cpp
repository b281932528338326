// RTP over UDP through the RCP+ media streamer against the RTSP streamer's
// UDP path, on the same packets (the 1080p H.264 capture) sent by this
// process to each streamer's port. Reported: processor time of the receive
// thread per packet (CLOCK_THREAD_CPUTIME_ID, first to last packet) for
// each, and the ratio RCP+ / RTSP.
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rtp_feed.h"
#include "rcp_device.h"
#include "peers.h"

using namespace std::chrono_literals;

namespace {

// The capture is replayed from its start as often as needed to reach this count. At 16 packets per
// 100 µs pause that makes 1250 pauses, so one sending run lasts at least 125 ms.
constexpr int kPackets = 20000;

// The clock counts only the calling thread's processor time, so it must be read on the receive
// thread: time blocked in a receive and the sender's work stay out of the figure.
std::int64_t thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// What a parser does with a packet: copy the payload into its frame.
struct Sink {
    std::vector<std::uint8_t> frame = std::vector<std::uint8_t>(4 << 20);
    std::size_t at = 0;
    std::atomic<int> packets{0};
    std::int64_t first = 0, last = 0;
    // The clock is read before the copy, so the interval from first to last holds the copies of
    // all packets but the last one.
    void take(const std::uint8_t* p, int length) {
        const auto now = thread_cpu_ns();
        if (packets.load(std::memory_order_relaxed) == 0) first = now;
        last = now;
        // Starts again at the front when the packet would run past the 4 MiB; the old content is
        // simply overwritten.
        if (at + static_cast<std::size_t>(length) > frame.size()) at = 0;
        std::memcpy(frame.data() + at, p, static_cast<std::size_t>(length));
        at += static_cast<std::size_t>(length);
        // The release increment comes last, so a reader that sees the new count also sees the
        // times written before it.
        packets.fetch_add(1, std::memory_order_release);
    }
    // n packets span n - 1 gaps: first 1000, last 5000 and 5 packets give 1000 ns. Fewer than two
    // packets give 0, which main takes as not measured.
    double ns_per_packet() const {
        const int n = packets.load();
        return n > 1 ? double(last - first) / (n - 1) : 0;
    }
    static int Tarnel(void* ctx, void* aux, void* data, int length) {
        static_cast<Sink*>(ctx)->take(static_cast<const std::uint8_t*>(data) + 12, length);
        return 0;
    }
    // The streamer hands over H.264 packets whole, header included, so the 12 header bytes are cut
    // here. A null packet is the end status of the media thread, with the status in length, and
    // must not be copied.
    static void Rcp(void* user, unsigned char* packet, unsigned char* payload, int length, int media) {
        if (packet && length > 12) static_cast<Sink*>(user)->take(payload + 12, length - 12);
    }
};

void send_packets(int port) {
    const auto packets = cvn::parsertest::read_packets(cvn::testing::source_dir() +
                                                       "/parsing/tests/captures/h264/h264_ffmpeg_1080p.rtp");
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    for (int i = 0; i < kPackets; ++i) {
        const auto& p = packets[static_cast<std::size_t>(i) % packets.size()];
        ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // UDP drops what the receive buffer cannot hold, so the sender pauses after each 16th
        // packet.
        if (i % 16 == 15) std::this_thread::sleep_for(100us);
    }
    ::close(fd);
}

// Reads the number behind the first occurrence of the key; atoi stops at the first non-digit, so
// "client_port=5000-5001" gives 5000.
int port_after(const std::string& log, const std::string& key) {
    const auto at = log.find(key);
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + key.size());
}

double g_rtsp = 0, g_rcp = 0;

void BM_RtspUdp(benchmark::State& state) {
    for (auto _ : state) {
        cvn::tarnel::testpeers::RtspStub stub("{}");
        cvn::tarnel::testpeers::Session s(cvn::tarnel::TB_AXIS, cvn::tarnel::TT_UDP_UNICAST, false);
        Sink sink;
        if (!s->Connect(stub.url().c_str(), nullptr, nullptr, nullptr, cvn::tarnel::TF_VIDEO, 3000)) {
            state.SkipWithError("RTSP connect failed");
            return;
        }
        s->SetVideoRecivedCallback(&Sink::Tarnel, &sink);
        s->Start();
        std::this_thread::sleep_for(200ms);
        send_packets(port_after(stub.log(), "client_port="));
        // Lets the receive thread take what the socket still holds before the connection is
        // closed.
        std::this_thread::sleep_for(300ms);
        s->Disconnect();
        g_rtsp = sink.ns_per_packet();
        state.counters["packets"] = sink.packets.load();
        state.counters["cpu_ns_per_packet"] = g_rtsp;
    }
}

void BM_RcpUdp(benchmark::State& state) {
    for (auto _ : state) {
        rcptest::RcpDevice dev(R"({"no_media": true})");
        rcpplus::CVN_RCPRTPStreamer s;
        Sink sink;
        s.SetRTPCallback(&Sink::Rcp, &sink);
        // Transport 1 asks for UDP unicast and flags 0 for no audio, so the one good result is 1
        // (video alone).
        if (s.ConnectVideo("http://127.0.0.1/h264?coder=1", dev.port(), "u", "p", 3000, 1, 0) != 1) {
            state.SkipWithError("RCP+ connect failed");
            return;
        }
        send_packets(port_after(dev.log(), R"("medium": 1, "transport": 1, "flag": 2, "port": )"));
        std::this_thread::sleep_for(300ms);
        // Joins the media threads, so the sink is read below with no thread writing to it.
        s.DisconnectVideo();
        g_rcp = sink.ns_per_packet();
        state.counters["packets"] = sink.packets.load();
        state.counters["cpu_ns_per_packet"] = g_rcp;
    }
}

// One iteration is one whole replay of the packets; the globals keep the figure of the latest one.
BENCHMARK(BM_RtspUdp)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RcpUdp)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A benchmark that was filtered out or failed leaves its figure at 0, and then no ratio is
    // printed.
    if (g_rtsp > 0 && g_rcp > 0)
        std::printf("receive thread CPU per packet: RCP+ %.0f ns, RTSP %.0f ns, ratio %.2f (goal <= 1.0)\n", g_rcp,
                    g_rtsp, g_rcp / g_rtsp);
    return 0;
}
