// Response reader on a 200-byte RTSP reply and SDP reading, side by side
// with a plain memchr scan that does the least the same job needs, and with
// GStreamer's SDP parser when its library is installed. Ratios are printed
// at the end.
#include <cstring>
#include <map>
#include <string>

#include <dlfcn.h>

#include <benchmark/benchmark.h>
#include <testsupport.h>
#include <cvnkit/wirrel.h>

#include "../tests/scriptedclient.h"

namespace {

// The reply has no Content-Length, so both response benchmarks also time a lookup that finds
// nothing. The empty line at its end is what the baseline's header-end scan stops at.
const std::string kReply =
    "RTSP/1.0 200 OK\r\n"
    "CSeq: 3\r\n"
    "Session: 6B8B4567;timeout=60\r\n"
    "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=1A2B3C4D;mode=\"PLAY\"\r\n"
    "Server: GStreamer RTSP server\r\n"
    "Date: Tue, 15 Dec 2026 19:47:31 GMT\r\n"
    "\r\n";

std::string sdp_text() {
    // An empty result for the first path leads to a second try below the directory compiled in as
    // CVN_BENCH_SOURCE_DIR.
    std::string s = cvn::testing::read_file(cvn::testing::source_dir() + "/network/tests/data/gst-rtsp-server.sdp");
    if (s.empty()) s = cvn::testing::read_file(std::string(CVN_BENCH_SOURCE_DIR) + "/network/tests/data/gst-rtsp-server.sdp");
    return s;
}

// One client and one response object serve all iterations. The client holds the reply as a single
// piece and has to be rewound before each read, so that every iteration meets the same bytes; that
// rewind is part of the measured time.
void BM_ResponseReader(benchmark::State& state) {
    cvn::nettest::ScriptedClient client({kReply});
    cvn::net::CVN_HTTPResponse resp;
    for (auto _ : state) {
        client.rewind();
        resp.ReceiveResponse(&client);
        benchmark::DoNotOptimize(resp.GetStatus());
        benchmark::DoNotOptimize(resp.GetResponseHeader("CSeq"));
        benchmark::DoNotOptimize(resp.GetResponseHeader("Session"));
        benchmark::DoNotOptimize(resp.GetResponseHeaderInt("Content-Length"));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReply.size()));
}
BENCHMARK(BM_ResponseReader);

// The least a reader must do: find the header end, read the status, find
// three header lines. No copies, no hand-back, no client.
const char* find_line(const char* b, const char* end, const char* name, size_t len) {
    // The search moves to the byte after a line feed before it compares, so the status line is
    // never matched. A hit needs at least one byte after the name: the result points there, just
    // past the colon when the name includes it.
    for (const char* p = b; p < end;) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!lf) return nullptr;
        p = lf + 1;
        if (static_cast<size_t>(end - p) > len && strncasecmp(p, name, len) == 0) return p + len;
    }
    return nullptr;
}

void BM_ResponseMemchrBaseline(benchmark::State& state) {
    for (auto _ : state) {
        const char* b = kReply.data();
        const char* end = b + kReply.size();
        const char* hend = nullptr;
        for (const char* p = b; p < end;) {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!lf) break;
            // The bounds check comes first because lf[1] and lf[2] are read next. The end lies
            // three bytes past this line feed, so the empty line counts as part of the header.
            if (lf + 2 < end && lf[1] == '\r' && lf[2] == '\n') {
                hend = lf + 3;
                break;
            }
            p = lf + 1;
        }
        benchmark::DoNotOptimize(hend);
        // "RTSP/1.0 " is 9 characters long, so the number starts at b + 9; strtol reads 200 and
        // stops at the carriage return.
        benchmark::DoNotOptimize(std::strtol(b + 9, nullptr, 10));
        benchmark::DoNotOptimize(find_line(b, hend, "CSeq:", 5));
        benchmark::DoNotOptimize(find_line(b, hend, "Session:", 8));
        benchmark::DoNotOptimize(find_line(b, hend, "Content-Length:", 15));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReply.size()));
}
BENCHMARK(BM_ResponseMemchrBaseline);

void BM_SdpReader(benchmark::State& state) {
    // Read before the loop, so file access stays out of the timing. The one SDP object is loaded
    // again in each iteration.
    const std::string text = sdp_text();
    cvn::net::SDP sdp;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sdp.LoadSDP(text.data(), static_cast<int>(text.size())));
        benchmark::DoNotOptimize(sdp.GetVideoControl());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SdpReader);

// Splits the lines with memchr and notes where the m=, control, rtpmap and
// fmtp lines are: the scan every SDP reader has to make.
void BM_SdpMemchrBaseline(benchmark::State& state) {
    const std::string text = sdp_text();
    for (auto _ : state) {
        const char* p = text.data();
        const char* end = p + text.size();
        const char* seen[4] = {};
        while (p < end) {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* le = lf ? lf : end;
            // Shorter lines cannot hold a type, an equals sign and a value. The longer prefix
            // compares below may look past the line, but they stop at the first difference, at the
            // latest on the string's terminating null.
            if (le - p > 2) {
                if (p[0] == 'm' && p[1] == '=') seen[0] = p;
                else if (p[0] == 'a' && p[1] == '=') {
                    if (std::strncmp(p + 2, "control:", 8) == 0) seen[1] = p;
                    else if (std::strncmp(p + 2, "rtpmap:", 7) == 0) seen[2] = p;
                    else if (std::strncmp(p + 2, "fmtp:", 5) == 0) seen[3] = p;
                }
            }
            // Without a last line feed, le equals end and p lands one past it, which ends the
            // loop.
            p = le + 1;
        }
        benchmark::DoNotOptimize(seen);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SdpMemchrBaseline);

// GStreamer's SDP parser (libgstsdp), loaded at run time so the build needs
// no GStreamer headers.
struct GstSdp {
    using New = int (*)(void**);
    using Parse = int (*)(const unsigned char*, unsigned, void*);
    using Free = int (*)(void*);
    // Must stay the first member: initialisers run in declaration order and the three lookups use
    // this handle. If the library does not load, all three pointers stay null and ok() is false.
    void* lib = dlopen("libgstsdp-1.0.so.0", RTLD_NOW);
    New make = lib ? reinterpret_cast<New>(dlsym(lib, "gst_sdp_message_new")) : nullptr;
    Parse parse = lib ? reinterpret_cast<Parse>(dlsym(lib, "gst_sdp_message_parse_buffer")) : nullptr;
    Free release = lib ? reinterpret_cast<Free>(dlsym(lib, "gst_sdp_message_free")) : nullptr;
    bool ok() const { return make && parse && release; }
};

void BM_SdpGStreamer(benchmark::State& state) {
    // Static, because the benchmark library may call this function several times while it settles
    // the iteration count; the library is then loaded once, outside the timed loop.
    static GstSdp gst;
    if (!gst.ok()) {
        state.SkipWithError("libgstsdp-1.0.so.0 not found");
        return;
    }
    const std::string text = sdp_text();
    for (auto _ : state) {
        // Each iteration makes and frees its own message, so the time covers that as well as the
        // parse.
        void* msg = nullptr;
        gst.make(&msg);
        gst.parse(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()), msg);
        gst.release(msg);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SdpGStreamer);

// Prints the usual console table and also keeps each time by benchmark name, so that ratios can be
// worked out after the runs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // A skipped benchmark arrives with its error flag set and leaves no entry. A later run of
        // the same name replaces the earlier time.
        for (const auto& r : runs)
            if (!r.error_occurred) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void ratio(const char* what, const char* a, const char* b) {
        // Prints nothing if either benchmark was skipped or filtered out. The counts are checked
        // first because operator[] would insert a missing name. Times of 300 and 100 give 3.00x:
        // the first takes three times as long.
        if (ns_.count(a) && ns_.count(b) && ns_[b] > 0)
            std::printf("%-44s %6.2fx  (%s / %s)\n", what, ns_[a] / ns_[b], a, b);
    }

private:
    std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // Returns after the benchmarks have run and been reported, so the ratios must come after it.
    // The names passed below have to match the registered function names exactly, or their line is
    // silently left out.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\ntime ratios (lower is faster for the first):\n");
    reporter.ratio("response reader vs memchr scan", "BM_ResponseReader", "BM_ResponseMemchrBaseline");
    reporter.ratio("SDP reader vs memchr scan", "BM_SdpReader", "BM_SdpMemchrBaseline");
    reporter.ratio("SDP reader vs GStreamer gst_sdp_message", "BM_SdpReader", "BM_SdpGStreamer");
    benchmark::Shutdown();
    return 0;
}
