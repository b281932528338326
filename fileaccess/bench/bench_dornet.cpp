// Lazy writing through the file access object against what a host would
// do instead: plain write() of the same chunks to the same kind of file.
// Each iteration writes one whole file of kFileBytes in chunks of one size
// and closes it (the lazy close includes the writer's last piece). The
// ratio lazy / write() is printed per chunk size.
#include "dornet_host.h"

#include <componenttest.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace cvn::dornet;
using namespace cvn::dornet::testing;

namespace {

// 8 MiB, which each size in kChunks divides evenly, so the write loops stop exactly at this count.
// A chunk size that did not divide it would write more bytes than record() counts.
constexpr std::size_t kFileBytes = 8u << 20;
const std::vector<std::int64_t> kChunks = {16, 64, 256, 1024, 4096, 65536};

// The outer key is the label passed to record(). ReportRuns and main spell the same three labels,
// and a label that differs in one place would read as a rate of 0.
std::map<std::string, std::map<int, double>> g_rate;  // bytes per second by method and chunk

cvn::testing::TempDir& scratch() {
    static cvn::testing::TempDir d;
    return d;
}

// Call it after the timing loop, when state.iterations() is final. Each iteration stands for one
// whole file.
void record(const char* method, benchmark::State& state, int chunk) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
    // kIsRate divides the total by the elapsed time, which is wall time here because the
    // benchmarks are registered with UseRealTime.
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kFileBytes) / 1e6,
                                                benchmark::Counter::kIsRate);
    g_rate[method][chunk] = 0;  // filled from the counter after the run
}

// The baseline. Opening, truncating and closing are inside the timed loop, as they are in
// lazy_file, so both sides pay for the same steps.
void BM_PlainWrite(benchmark::State& state) {
    const int chunk = static_cast<int>(state.range(0));
    const std::vector<char> data(chunk, 'w');
    const std::string path = scratch().file("plain.bin");
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (std::size_t done = 0; done < kFileBytes; done += chunk)
            if (::write(fd, data.data(), chunk) != chunk) state.SkipWithError("write failed");
        ::close(fd);
    }
    record("write()", state, chunk);
}

// The host, the name string and the member id are made before the loop, so only the file calls
// themselves are timed.
void lazy_file(benchmark::State& state, bool by_name) {
    const int chunk = static_cast<int>(state.range(0));
    const std::vector<char> data(chunk, 'l');
    const std::string path = scratch().file("lazy.bin");
    DornetHost h;
    ICDornet* f = h.early();
    cvn::com::Bstr name(path);
    const DISPID write_id = h.id("CVNWriteFile");
    for (auto _ : state) {
        LONG handle = -1, r = 0, written = 0;
        f->CVNCreateFile(name, static_cast<LONG>(GENERIC_WRITE), 0, CREATE_ALWAYS, static_cast<LONG>(FILE_FLAG_OVERLAPPED),
                         &handle);
        for (std::size_t done = 0; done < kFileBytes; done += chunk) {
            if (by_name) {
                cvn::com::Variant result;
                cvn::com::invoke(h.disp(), write_id, DISPATCH_METHOD,
                                 {DornetHost::address(data.data()), cvn::com::Variant(LONG(chunk)),
                                  cvn::com::Variant::ref(&written)},
                                 &result);
                r = result.lVal;
            } else {
                f->CVNWriteFile(reinterpret_cast<std::uintptr_t>(data.data()), chunk, &written, &r);
            }
            // In lazy mode the return value is the number of bytes taken, so it is compared with
            // the chunk size and not just with 0.
            if (r != chunk) state.SkipWithError("lazy write failed");
        }
        f->CVNCloseHandle(&r);
    }
    record(by_name ? "Dornet by name" : "Dornet", state, chunk);
}

void BM_DornetLazy(benchmark::State& state) { lazy_file(state, false); }
void BM_DornetLazyByName(benchmark::State& state) { lazy_file(state, true); }

// Collects each run's rate for the ratio table.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            // The longer name is tested before the fallback because "BM_DornetLazy" is also the
            // start of "BM_DornetLazyByName".
            const std::string method = name.rfind("BM_PlainWrite", 0) == 0         ? "write()"
                                       : name.rfind("BM_DornetLazyByName", 0) == 0 ? "Dornet by name"
                                                                                   : "Dornet";
            // For "BM_DornetLazy/64/real_time" the text after the first slash is "64/real_time",
            // and atoi stops at the next slash with 64.
            const int chunk = std::atoi(name.substr(name.find('/') + 1).c_str());
            auto it = run.counters.find("MB/s");
            if (it != run.counters.end()) g_rate[method][chunk] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

// Real time matters for the lazy runs: part of their work happens on the writer thread, which the
// CPU time of the benchmark's own thread would leave out.
BENCHMARK(BM_PlainWrite)->ArgsProduct({kChunks})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DornetLazy)->ArgsProduct({kChunks})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DornetLazyByName)->ArgsProduct({kChunks})->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    if (!std::getenv("CVN_BINARY_DIR")) {
        // Run straight from the build tree: <build>/bin/bench_dornet.
        const auto exe = std::filesystem::read_symlink("/proc/self/exe");
        ::setenv("CVN_BINARY_DIR", exe.parent_path().parent_path().c_str(), 1);
    }
    // Set up before the benchmarks run, since lazy_file creates the object by its ProgID.
    static cvn::testing::ComponentRegistry registry{"Dornet"};
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nthroughput ratio against plain write() of the same chunks (goal >= 1.0 for small chunks)\n");
    std::printf("%8s %14s %14s %14s %10s %10s\n", "chunk", "write() MB/s", "Dornet MB/s", "by name MB/s", "ratio",
                "by name");
    for (std::int64_t c : kChunks) {
        const int chunk = static_cast<int>(c);
        const double plain = g_rate["write()"][chunk], lazy = g_rate["Dornet"][chunk],
                     named = g_rate["Dornet by name"][chunk];
        // A chunk whose baseline was filtered out on the command line reads as 0 from the map. Its
        // row is skipped, as there is nothing to divide by.
        if (plain <= 0) continue;
        std::printf("%8d %14.1f %14.1f %14.1f %10.2f %10.2f\n", chunk, plain, lazy, named, lazy / plain, named / plain);
    }
    benchmark::Shutdown();
    return 0;
}
