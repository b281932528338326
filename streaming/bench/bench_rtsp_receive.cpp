// Receive and hand-off of the test camera's 1080p H.264 stream, against
// ffmpeg receiving the same stream at the same time (-c copy -f null), over
// UDP and over TCP interleaved. Reported: processor time per second of
// stream of each client, and our share of ffmpeg's.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "peers.h"

// Measures the processor time two clients spend on the same live stream. Each run starts ffmpeg as
// a child process, connects the client under test inside this process, lets both settle, then
// samples the counters before and after a fixed window; the differences divided by the elapsed
// time are the results. The packet callback fills a Sink while the benchmark thread sleeps, so the
// client must be torn down before that Sink leaves scope.
extern char** environ;

using namespace cvn::tarnel;
using namespace std::chrono_literals;

namespace {

// What the parser does with each packet: copy the payload into its frame.
struct Sink {
    std::vector<std::uint8_t> frame = std::vector<std::uint8_t>(4 << 20);
    // Write offset, kept from packet to packet so that payloads land one behind the other.
    std::size_t at = 0;
    // Atomic because the benchmark thread reads both counts while packets are still being
    // delivered.
    std::atomic<std::uint64_t> packets{0}, bytes{0};
    static int Video(void* ctx, void* aux, void* data, int length) {
        auto* s = static_cast<Sink*>(ctx);
        const auto* p = static_cast<const std::uint8_t*>(data);
        // When aux points at the payload inside the packet, its distance from data is the header
        // length.
        int header = static_cast<int>(static_cast<const std::uint8_t*>(aux) - p);
        if (header < 0 || header > 64) header = 12;  // aux is the parameter-set block
        // Starts again at the front when the payload would not fit: at offset 4,194,000 a payload
        // of 1,400 bytes would end past the 4,194,304 bytes of the buffer.
        if (s->at + static_cast<std::size_t>(length) > s->frame.size()) s->at = 0;
        std::memcpy(s->frame.data() + s->at, p + header, static_cast<std::size_t>(length));
        s->at += static_cast<std::size_t>(length);
        s->packets.fetch_add(1, std::memory_order_relaxed);
        s->bytes.fetch_add(static_cast<std::uint64_t>(length), std::memory_order_relaxed);
        return 0;
    }
};

// User plus system time of the whole process, so the client's work counts whichever thread does
// it.
double self_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double proc_cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name may itself contain spaces and parentheses, so only the last ')' marks its
    // end.
    std::size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    std::vector<std::string> v;
    while (in >> field) v.push_back(field);
    // Fields 14 and 15 (utime, stime) are 12 and 13 after the command name.
    if (v.size() < 13) return 0;
    // v[0] is field 3, hence the indexes 11 and 12. Both are in clock ticks: 250 + 50 at 100 ticks
    // per second gives 3.0 s.
    return (std::stod(v[11]) + std::stod(v[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Takes argv by value: the argument pointers need writable strings that stay alive until
// posix_spawnp has returned.
pid_t spawn(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Built on the first call and then shared by both transport runs.
testpeers::RtspServer& camera() {
    static testpeers::RtspServer server({"--hd", "--fps", "25", "--bitrate", "8000", "--pattern", "snow", "--mounts", "h264v"});
    return server;
}

void BM_ReceiveAndHandOff(benchmark::State& state, int transport, const char* ffmpegTransport) {
    const auto warmup = 3s, window = 8s;
    std::string url = camera().url("h264v");
    for (auto _ : state) {
        pid_t ff = spawn({"ffmpeg", "-nostdin", "-rtsp_transport", ffmpegTransport, "-i", url, "-c", "copy", "-f",
                          "null", "-"});
        Sink sink;
        CVN_Tarnel* s = CreateTarnel(TB_AXIS, transport);
        s->SetStreamControl(nullptr, nullptr);
        s->SetVideoRecivedCallback(&Sink::Video, &sink);
        if (!s->Connect(url.c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 5000)) {
            state.SkipWithError("cannot connect to the test camera");
            kill(ff, SIGKILL);
            waitpid(ff, nullptr, 0);
            DeleteTarnel(s);
            return;
        }
        s->Start();
        std::this_thread::sleep_for(warmup);
        // Baselines are taken after the warm-up, so connection setup and ffmpeg's start are left
        // out of the result.
        double ours0 = self_cpu_seconds(), theirs0 = proc_cpu_seconds(ff);
        std::uint64_t p0 = sink.packets, b0 = sink.bytes;
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(window);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Divides by the measured time, as a sleep may overrun: 0.16 s of processor time over 8.0
        // s is 0.02, reported as 20 ms/s.
        double ours = (self_cpu_seconds() - ours0) / seconds;
        // Has to be read before ffmpeg is reaped below, because its /proc entry disappears then.
        double theirs = (proc_cpu_seconds(ff) - theirs0) / seconds;
        std::uint64_t packets = sink.packets - p0, bytes = sink.bytes - b0;
        s->Disconnect();
        s->SetVideoRecivedCallback(nullptr, nullptr);
        DeleteTarnel(s);
        kill(ff, SIGTERM);
        waitpid(ff, nullptr, 0);
        state.SetIterationTime(seconds);
        state.counters["ours_cpu_ms_per_s"] = ours * 1000;
        state.counters["ffmpeg_cpu_ms_per_s"] = theirs * 1000;
        // A ratio of 0 means that no processor time was seen for ffmpeg, not that ours was free.
        state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
        state.counters["packets_per_s"] = packets / seconds;
        state.counters["Mbit_per_s"] = bytes * 8 / seconds / 1e6;
        std::printf("%s: ours %.2f ms/s, ffmpeg %.2f ms/s of processor time, ratio %.3f (%.0f packets/s, %.1f Mbit/s)\n",
                    ffmpegTransport, ours * 1000, theirs * 1000, theirs > 0 ? ours / theirs : 0.0, packets / seconds,
                    bytes * 8 / seconds / 1e6);
    }
}

}  // namespace

// One iteration is enough, as each lasts the warm-up plus the window; manual time makes the
// library report only the window passed to SetIterationTime.
BENCHMARK_CAPTURE(BM_ReceiveAndHandOff, udp, TT_UDP_UNICAST, "udp")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ReceiveAndHandOff, tcp_interleaved, TT_RTSP_TCP, "tcp")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
