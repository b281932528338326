// The renderers' CPU converters against what users would pick instead, and
// the frame rates of the GL renderers. One run each; ratios at the end.
//
//   bgr24/...   24-bit to 32-bit with nearest-neighbour stretch (the 2D
//               renderer) vs pixman (PIXMAN_r8g8b8 -> x8r8g8b8, nearest) and
//               memcpy of the output (the floor: writing the result)
//   yv12/...    YV12 to 32-bit with nearest-neighbour stretch (the overlay
//               renderer's CPU path) vs pixman (PIXMAN_yv12), libswscale
//               (YUV420P -> BGR0, SWS_POINT) and memcpy of the output
//   fps/...     GetPTR, copy a YV12 frame in, ReleasePTR, UpdateView into a
//               1280x720 window (needs $DISPLAY, e.g. under xvfb-run)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pixman.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cvnkit/platform/x11window.h>
#include <cvnkit/trovik.h>

#include "PixelConvert.h"

using namespace cvn::trovik;

namespace {

struct Size {
    int w, h;
};
constexpr Size kOut{1280, 720};
constexpr Size kInputs[] = {{1280, 720}, {704, 576}, {1920, 1080}};

std::string size_name(Size s) { return std::to_string(s.w) + "x" + std::to_string(s.h); }

// The result is 64 bytes longer than n, so callers take lengths from the frame or from out, not
// from size() here: copy_src is 64 bytes longer than out. The seed is fixed, so each call yields
// the same sequence and runs stay comparable.
std::vector<std::uint8_t> noise(std::size_t n) {
    std::vector<std::uint8_t> v(n + 64);
    std::uint32_t x = 12345;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of a generator modulo 2^32 repeat after very
        // few steps; the lowest one merely alternates.
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return v;
}

// Buffers for one input size, filled before any timing starts. The benchmarks of that size share
// them: the sources are only read, while out is overwritten by each converter in turn, so two of
// them must not run at once.
struct Frames {
    Size in;
    std::vector<std::uint8_t> bgr, yv12, out, copy_src;
    std::size_t bgr_pitch, yv12_pitch, out_pitch;
    explicit Frames(Size s) : in(s) {
        bgr_pitch = cvn::frame::dib_pitch(1, s.w);
        bgr = noise(bgr_pitch * s.h);
        // pixman_convert hands this pitch to pixman, while the other YV12 benchmarks use the pitch
        // from layout(); both must describe the same buffer.
        yv12_pitch = static_cast<std::size_t>(s.w);
        yv12 = noise(cvn::frame::frame_bytes(5, s.w, s.h));
        out_pitch = static_cast<std::size_t>(kOut.w) * 4;
        out.resize(out_pitch * kOut.h);
        copy_src = noise(out.size());
    }
};

// The library may call a benchmark function several times to settle its iteration count, so the
// buffers are made once and kept until exit. The key is unique while the height stays below
// 100000: 1280x720 gives 128000720. The map has no lock, so this is for single-threaded
// benchmarks.
Frames& frames(Size s) {
    static std::map<int, std::unique_ptr<Frames>> all;
    auto& f = all[s.w * 100000 + s.h];
    if (!f) f = std::make_unique<Frames>(s);
    return *f;
}

// Counts output bytes, not input bytes. The output is 1280 * 720 * 4 = 3686400 bytes for every
// input size, so the rates of the converters and of memcpy compare directly.
void set_bytes(benchmark::State& st, const Frames& f) {
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(f.out.size()));
}

void memcpy_output(benchmark::State& st, Size s) {
    Frames& f = frames(s);
    for (auto _ : st) {
        std::memcpy(f.out.data(), f.copy_src.data(), f.out.size());
        // Makes the compiler assume the written memory is read, so it cannot drop the repeated,
        // identical writes.
        benchmark::ClobberMemory();
    }
    set_bytes(st, f);
}

void ours_bgr24(benchmark::State& st, Size s) {
    Frames& f = frames(s);
    for (auto _ : st) {
        pixels::bgr24_to_bgrx(f.bgr.data(), f.bgr_pitch, {0, 0, s.w, s.h}, f.out.data(), f.out_pitch, kOut.w, kOut.h);
        benchmark::ClobberMemory();
    }
    set_bytes(st, f);
}

void ours_yv12(benchmark::State& st, Size s) {
    Frames& f = frames(s);
    // Worked out before the loop so that only the conversion is timed. The dereference needs a
    // layout that exists for this format and size.
    auto l = *cvn::frame::layout(5, s.w, s.h);
    for (auto _ : st) {
        pixels::yuv_to_bgrx(l, f.yv12.data(), {0, 0, s.w, s.h}, f.out.data(), f.out_pitch, kOut.w, kOut.h);
        benchmark::ClobberMemory();
    }
    set_bytes(st, f);
}

// Any format other than PIXMAN_yv12 reads the 24-bit buffer, so a further format needs a source of
// its own here.
void pixman_convert(benchmark::State& st, Size s, pixman_format_code_t format) {
    Frames& f = frames(s);
    const bool yv12 = format == PIXMAN_yv12;
    // pixman wraps the buffers without copying them. It takes one pointer and one stride in bytes,
    // which must be a multiple of 4, and finds the chroma planes from stride and height. The
    // widths in kInputs satisfy this; a new one must too.
    pixman_image_t* src = pixman_image_create_bits(
        format, s.w, s.h, reinterpret_cast<std::uint32_t*>(yv12 ? f.yv12.data() : f.bgr.data()),
        static_cast<int>(yv12 ? f.yv12_pitch : f.bgr_pitch));
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, kOut.w, kOut.h,
                                                   reinterpret_cast<std::uint32_t*>(f.out.data()),
                                                   static_cast<int>(f.out_pitch));
    pixman_transform_t t;
    // The transform maps destination to source, so the factors are input over output: 704x576
    // gives 0.55 and 0.8, 1920x1080 gives 1.5 for both. Swapping them would sample the wrong area.
    pixman_transform_init_scale(&t, pixman_double_to_fixed(static_cast<double>(s.w) / kOut.w),
                                pixman_double_to_fixed(static_cast<double>(s.h) / kOut.h));
    pixman_image_set_transform(src, &t);
    pixman_image_set_filter(src, PIXMAN_FILTER_NEAREST, nullptr, 0);
    for (auto _ : st) {
        pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, kOut.w, kOut.h);
        benchmark::ClobberMemory();
    }
    // Frees the image wrappers only; the pixels belong to Frames.
    pixman_image_unref(src);
    pixman_image_unref(dst);
    set_bytes(st, f);
}

void swscale_yv12(benchmark::State& st, Size s) {
    Frames& f = frames(s);
    SwsContext* c = sws_getContext(s.w, s.h, AV_PIX_FMT_YUV420P, kOut.w, kOut.h, AV_PIX_FMT_BGR0,
                                   SWS_POINT, nullptr, nullptr, nullptr);
    auto l = *cvn::frame::layout(5, s.w, s.h);
    // YUV420P expects the planes in the order Y, U, V, while YV12 stores V before U. Hence the
    // offsets are picked by name; taking the planes in memory order would swap the colours.
    const std::uint8_t* planes[3] = {f.yv12.data(), f.yv12.data() + l.u_offset, f.yv12.data() + l.v_offset};
    const int strides[3] = {static_cast<int>(l.pitch), static_cast<int>(l.chroma_pitch),
                            static_cast<int>(l.chroma_pitch)};
    std::uint8_t* out[1] = {f.out.data()};
    const int out_stride[1] = {static_cast<int>(f.out_pitch)};
    for (auto _ : st) {
        sws_scale(c, planes, strides, 0, s.h, out, out_stride);
        benchmark::ClobberMemory();
    }
    sws_freeContext(c);
    set_bytes(st, f);
}

// Frames per second of a renderer presenting YV12 frames into a 1280 x 720
// window.
void renderer_fps(benchmark::State& st, int type, Size s) {
    auto win = cvn::platform::X11Window::create([] {
        cvn::platform::X11WindowOptions o;
        o.width = kOut.w;
        o.height = kOut.h;
        o.visible = true;
        return o;
    }());
    if (!win) {
        // A skipped run counts as an error, so Recorder keeps no time for it.
        st.SkipWithError("no X display (run under xvfb-run)");
        return;
    }
    win->dispatch_pending();
    // The renderer draws into the window, so it is deleted on each path before win goes out of
    // scope.
    CVN_Trovik* r = CreateRender(type, win->id());
    BITMAPINFO bi = cvn::frame::make_info(5, s.w, s.h);
    if (r->Initialize(&bi, 1) != 0) {
        DeleteRender(r);
        st.SkipWithError("renderer set-up failed");
        return;
    }
    Frames& f = frames(s);
    // The first presentation makes what some renderers make lazily.
    r->UpdateView();
    for (auto _ : st) {
        // Pointer and pitch are fetched anew for each frame and not used after ReleasePTR.
        auto* p = static_cast<std::uint8_t*>(r->GetPTR());
        const auto pitch = static_cast<std::size_t>(r->GetPitch());
        // The renderer's rows may be longer than ours, so each side has its own layout: l for the
        // target, t for the source. With a target pitch of 768 for a width of 704, row 1 starts at
        // byte 768 there but at 704 here. One memcpy of the whole frame would shear the picture.
        auto l = *cvn::frame::layout(5, s.w, s.h, pitch);
        auto t = *cvn::frame::layout(5, s.w, s.h);
        for (int y = 0; y < s.h; ++y) std::memcpy(p + y * l.pitch, f.yv12.data() + y * t.pitch, t.row_bytes);
        for (std::size_t y = 0; y < t.chroma_height; ++y) {
            std::memcpy(p + l.v_offset + y * l.chroma_pitch, f.yv12.data() + t.v_offset + y * t.chroma_pitch, t.chroma_width);
            std::memcpy(p + l.u_offset + y * l.chroma_pitch, f.yv12.data() + t.u_offset + y * t.chroma_pitch, t.chroma_width);
        }
        r->ReleasePTR();
        r->UpdateView();
        // Events are handled within the timed loop so that they don't pile up over a long run;
        // their cost is part of the frame rate.
        win->dispatch_pending();
    }
    st.counters["fps"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
    DeleteRender(r);
}

// Keeps the time per iteration of every run for the ratios.
class Recorder : public benchmark::ConsoleReporter {
public:
    // Prints through the base class first, then stores nanoseconds: 250 in microseconds becomes
    // 250000. The key is the full benchmark name, to which options such as MinTime and UseRealTime
    // add a suffix. The converters are registered without them, so main finds them by their plain
    // names.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (!r.error_occurred) ns_[r.benchmark_name()] = r.GetAdjustedRealTime() * to_ns(r.time_unit);
    }
    // Gives 0 for a name without a result, which ratio() takes as missing.
    double ns(const std::string& name) const {
        auto it = ns_.find(name);
        return it == ns_.end() ? 0 : it->second;
    }

private:
    static double to_ns(benchmark::TimeUnit u) {
        switch (u) {
            case benchmark::kSecond: return 1e9;
            case benchmark::kMillisecond: return 1e6;
            case benchmark::kMicrosecond: return 1e3;
            default: return 1;
        }
    }
    std::map<std::string, double> ns_;
};

void ratio(const Recorder& rec, const std::string& ours, const std::string& other, const char* what) {
    const double a = rec.ns(ours), b = rec.ns(other);
    // Prints nothing if either run is missing, for example when a filter left it out. With ours at
    // 500 ns and the other at 1000 ns it prints 2.00.
    if (a > 0 && b > 0) std::printf("  %-40s %6.2f  (%s)\n", (other + " / " + ours).c_str(), b / a, what);
}

}  // namespace

int main(int argc, char** argv) {
    for (Size s : kInputs) {
        // The ratio loop below builds the same names again; a change to one must be made in the
        // other, or the ratios vanish without an error.
        const std::string n = size_name(s) + "_to_" + size_name(kOut);
        benchmark::RegisterBenchmark(("memcpy/" + n).c_str(), memcpy_output, s)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("bgr24/ours/" + n).c_str(), ours_bgr24, s)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("bgr24/pixman/" + n).c_str(), pixman_convert, s, PIXMAN_r8g8b8)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("yv12/ours/" + n).c_str(), ours_yv12, s)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("yv12/pixman/" + n).c_str(), pixman_convert, s, PIXMAN_yv12)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("yv12/swscale/" + n).c_str(), swscale_yv12, s)->Unit(benchmark::kMicrosecond);
    }
    for (Size s : {Size{704, 576}, Size{1920, 1080}})
        for (int type : {int{RT_DIRECT3D}, int{RT_DIRECT2D}, int{RT_DIRECTDRAW}}) {
            std::string name = "fps/";
            // Takes the label from the renderer table; a type not listed there would leave the
            // name at "fps/".
            for (const RendererInfo& i : kRenderers)
                if (i.type == type) name += i.name;
            benchmark::RegisterBenchmark((name + "/" + size_name(s) + "_to_" + size_name(kOut)).c_str(),
                                         renderer_fps, type, s)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()  // the X server and Mesa's threads do much of the work
                ->MinTime(1.0);
        }
    // A server started without -noreset resets when its last client leaves,
    // and connections made meanwhile fail: hold one for the whole run.
    auto keep = cvn::platform::X11Connection::open();
    benchmark::Initialize(&argc, argv);
    Recorder rec;
    // Passing rec replaces the default console reporter, so the times are still at hand for the
    // ratios once the runs are over.
    benchmark::RunSpecifiedBenchmarks(&rec);

    std::printf("\nRatios (above 1: ours is faster; memcpy / ours is the share of the bandwidth floor):\n");
    for (Size s : kInputs) {
        const std::string n = size_name(s) + "_to_" + size_name(kOut);
        std::printf("%s\n", n.c_str());
        ratio(rec, "bgr24/ours/" + n, "memcpy/" + n, "2D path vs memcpy of the output");
        ratio(rec, "bgr24/ours/" + n, "bgr24/pixman/" + n, "2D path vs pixman");
        ratio(rec, "yv12/ours/" + n, "memcpy/" + n, "YV12 converter vs memcpy of the output");
        ratio(rec, "yv12/ours/" + n, "yv12/pixman/" + n, "YV12 converter vs pixman");
        ratio(rec, "yv12/ours/" + n, "yv12/swscale/" + n, "YV12 converter vs libswscale");
    }
    benchmark::Shutdown();
    return 0;
}
