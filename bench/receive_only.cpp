// The live view's receive path without decoding: the RTSP streamer (RTP
// interleaved on TCP, or over UDP) and its parser, which cuts whole frames
// and hands them to a callback that only counts them. What ffmpeg's
// `-c copy -f null` does with the same stream.
//
//   receive_only tcp|udp rtsp://host:port/path
//
// Prints "READY" once the stream plays, then for each line read on standard
// input "FRAMES <frames so far>". Ends at the end of its input.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include <cvnkit/snedra.h>
#include <cvnkit/tarnel.h>

namespace {

std::atomic<unsigned long long> g_frames{0};

void on_sample(void*, void*, int, int) { g_frames.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "tcp") != 0 && std::strcmp(argv[1], "udp") != 0)) {
        std::fprintf(stderr, "usage: receive_only tcp|udp URL\n");
        return 2;
    }
    const int transport = std::strcmp(argv[1], "tcp") == 0 ? cvn::tarnel::TT_RTSP_TCP : cvn::tarnel::TT_UDP_UNICAST;
    auto* streamer = cvn::tarnel::CreateTarnel(cvn::tarnel::TB_AXIS, transport);
    if (!streamer) return 1;
    streamer->SetStreamControl(nullptr, nullptr);
    streamer->SetHTTPProxy(nullptr);
    if (!streamer->Connect(argv[2], "", "", "", cvn::tarnel::TF_VIDEO, 10000)) {
        std::fprintf(stderr, "receive_only: cannot connect to %s\n", argv[2]);
        return 1;
    }
    auto* parser = cvn::snedra::CreateSnedra(streamer, 0);
    if (!parser) return 1;
    parser->SetOnNewSampleCallBack(&on_sample, nullptr);
    streamer->Start();
    std::printf("READY\n");
    std::fflush(stdout);
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        std::printf("FRAMES %llu\n", g_frames.load());
        std::fflush(stdout);
    }
    parser->Stop();
    streamer->Disconnect();
    cvn::snedra::DeleteSnedra(parser);
    cvn::tarnel::DeleteTarnel(streamer);
    return 0;
}
