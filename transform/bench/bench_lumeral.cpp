// Filters on 1080p pictures (YV12, YUY2, 24-bit), each beside a memcpy of
// the picture, the matching OpenCV operation and ffmpeg's filter on the same
// frames: in-process through libavfilter (timed like ours), and as the
// command line on a raw file, whose time per frame is the run with the
// filter less the same run with -vf null.
//
// Both sides run on one thread: OpenCV's pool is limited to the calling
// thread, ffmpeg gets -threads 1 -filter_threads 1. The ffmpeg column with
// only -threads 1 (its filters may then slice across cores) is printed too.
// CVN_BENCH_NO_FFMPEG=1 skips the ffmpeg runs.
//
// The fisheye, motion detection and text overlay filters run on YV12 only,
// beside libavfilter's v360, scdet and drawtext (no command-line runs: the
// in-process graph times them alone). The fisheye filter is also set
// against one cv::remap of the whole frame, with fixed-point tables like
// its own and with float tables.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cvnkit/lumeral.h>
#include <testsupport.h>

#include "picture.h"

#if LUMERAL_BENCH_LAVFI
extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}
#endif

using namespace cvn::lumeral;
using lumeral_test::Picture;

namespace {

constexpr int kW = 1920, kH = 1080;

struct Format {
    const char* name;
    std::uint32_t code;
};
constexpr Format kFormats[] = {{"YV12", 5}, {"YUY2", 4}, {"BGR", 0}};

Picture make_frame(std::uint32_t code) {
    Picture p(code, kW, kH);
    lumeral_test::fill_smooth(p);
    for (std::size_t i = 0; i < p.bytes.size(); i += 5) p.bytes[i] = static_cast<std::uint8_t>(p.bytes[i] + i % 23);
    return p;
}

std::int64_t bench_clock() {
    static std::int64_t t = 0;
    return t += 40 * 10000;  // 25 pictures a second
}

// One filter as the benchmark runs it.
struct FilterCase {
    const char* name;
    std::function<std::unique_ptr<IVideoFilter>()> make;
    // ffmpeg's filter graph for the format, empty when it has none.
    std::function<std::string(std::uint32_t)> ffmpeg;
    // The OpenCV operation that does the same work on the picture.
    std::function<bool(Picture&)> opencv;  // false: OpenCV has none for the format
    bool yv12_only = false;
    bool command_line = true;  // also timed as an ffmpeg command line
};

bool runs_on(const FilterCase& c, std::uint32_t code) { return !c.yv12_only || code == 5; }

std::uint32_t every_picture_ticks() {
    static std::uint32_t t = 0;
    return t += 1000;  // a second a picture: every picture is evaluated
}

// The fisheye record the benchmark dewarps with: four views 45 degrees
// from the axis, 90 degrees wide.
constexpr HemisphericProps kFisheye{1, 0.0f, 45.0f, 90.0f, 0.0f, 1.0f};

// One cv::remap of a whole YV12 frame (luma and both chroma planes) through
// smooth tables that bend the picture about as a dewarp does; `fixed`
// converts them to OpenCV's fixed-point form first, as the filter does.
bool remap_frame(Picture& p, bool fixed) {
    struct Maps {
        cv::Mat x[2], y[2];  // luma, chroma
    };
    static Maps maps[2];
    static std::vector<std::uint8_t> out;
    Maps& m = maps[fixed];
    if (m.x[0].empty())
        for (int plane = 0; plane < 2; ++plane) {
            const int w = plane ? kW / 2 : kW, h = plane ? kH / 2 : kH;
            cv::Mat fx(h, w, CV_32FC1), fy(h, w, CV_32FC1);
            for (int r = 0; r < h; ++r)
                for (int c = 0; c < w; ++c) {
                    const float u = (c - w / 2.0f) / w, v = (r - h / 2.0f) / h;
                    fx.at<float>(r, c) = w / 2.0f + (u * (0.6f + 0.3f * v * v)) * w;
                    fy.at<float>(r, c) = h / 2.0f + (v * (0.6f + 0.3f * u * u)) * h;
                }
            if (fixed) cv::convertMaps(fx, fy, m.x[plane], m.y[plane], CV_16SC2);
            else m.x[plane] = fx, m.y[plane] = fy;
        }
    out.resize(p.bytes.size());
    const auto& l = p.layout;
    const std::size_t offsets[3] = {0, l.v_offset, l.u_offset};
    for (int i = 0; i < 3; ++i) {
        const int plane = i ? 1 : 0, w = plane ? kW / 2 : kW, h = plane ? kH / 2 : kH;
        const std::size_t pitch = plane ? l.chroma_pitch : l.pitch;
        cv::Mat src(h, w, CV_8UC1, p.data() + offsets[i], pitch), dst(h, w, CV_8UC1, out.data() + offsets[i], pitch);
        cv::remap(src, dst, m.x[plane], m.y[plane], cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
    }
    return true;
}

std::vector<std::uint8_t> text_record() {
    TextRegionProps r{};
    r.x = 20, r.y = 20, r.width = 600, r.height = 80;  // 1152 x 86 at the top left
    std::strncpy(r.face, "DejaVu Sans", sizeof r.face - 1);
    r.points = 28;  // 37 pixels
    r.text_color = 0xFFFFFF;
    r.background_color = -1;
    std::strncpy(r.text, "Cam 1 lobby north entrance", sizeof r.text - 1);
    std::vector<std::uint8_t> b(4 + sizeof r);
    const std::int32_t count = 1;
    std::memcpy(b.data(), &count, 4);
    std::memcpy(b.data() + 4, &r, sizeof r);
    return b;
}

std::string font_file() {
    auto r = cvn::testing::run_command("fc-match -f '%{file}' 'DejaVu Sans'");
    return r.status == 0 ? r.out : std::string();
}

cv::Mat luma(Picture& p) {
    const auto& l = p.layout;
    if (l.code == 0) return cv::Mat(kH, kW, CV_8UC3, p.data(), l.pitch);
    if (l.code == 4) return cv::Mat(kH, kW, CV_8UC2, p.data(), l.pitch);
    return cv::Mat(kH, kW, CV_8UC1, p.data(), l.pitch);
}

cv::Mat bytes_view(Picture& p) {
    const auto& l = p.layout;
    return cv::Mat(kH, static_cast<int>(l.row_bytes), CV_8UC1, p.data(), l.pitch);
}

template <class F, class P>
std::function<std::unique_ptr<IVideoFilter>()> with_props(P props) {
    return [props]() mutable {
        auto f = std::make_unique<F>();
        f->SetFilterProps(&props, sizeof props);
        return std::unique_ptr<IVideoFilter>(std::move(f));
    };
}

// The analytics filters' 28-byte record with the given display mode.
template <class F>
std::function<std::unique_ptr<IVideoFilter>()> analytics(std::int32_t display) {
    return [display] {
        std::uint8_t record[28] = {};
        const std::int32_t head[2] = {8, 20};
        const std::int16_t cd[2] = {1, 200};
        std::memcpy(record, head, 8);
        std::memcpy(record + 8, cd, 4);
        std::memcpy(record + 12, &display, 4);
        auto f = std::make_unique<F>();
        f->SetFilterProps(record, sizeof record);
        return std::unique_ptr<IVideoFilter>(std::move(f));
    };
}

bool reduce_luma(Picture& p) {
    static cv::Mat grey, small;
    cv::Mat y = luma(p);
    if (p.layout.code == 0) cv::cvtColor(y, grey, cv::COLOR_BGR2GRAY);
    else if (p.layout.code == 4) cv::extractChannel(y, grey, 0);
    else grey = y;
    cv::resize(grey, small, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
    return true;
}

const std::vector<FilterCase>& cases() {
    static const cv::Mat lut = [] {
        cv::Mat t(1, 256, CV_8UC1);
        for (int i = 0; i < 256; ++i) t.at<std::uint8_t>(i) = cv::saturate_cast<std::uint8_t>((i - 16) * 255 / 219);
        return t;
    }();
    static const std::vector<FilterCase> all = {
        {"mirror", with_props<CVN_FIMirror>(MirrorProps{1}), [](std::uint32_t) { return std::string("hflip"); },
         [](Picture& p) -> bool {
             cv::Mat m = luma(p);
             cv::flip(m, m, 1);
             if (p.layout.code == 5)
                 for (std::size_t off : {p.layout.v_offset, p.layout.u_offset}) {
                     cv::Mat c(kH / 2, kW / 2, CV_8UC1, p.data() + off, p.layout.chroma_pitch);
                     cv::flip(c, c, 1);
                 }
             return true;
         }},
        {"levels", with_props<CVN_FILevels>(LevelsProps{16, 235, 1.0, {}}),
         [](std::uint32_t code) {
             // Commas inside an expression are escaped for the graph parser.
             const std::string e = "clip((val-16)*255/219\\,0\\,255)";
             return code == 0 ? "lutrgb=r=" + e + ":g=" + e + ":b=" + e : "lutyuv=y=" + e;
         },
         [](Picture& p) -> bool {
             if (p.layout.code == 4) {
                 // No look-up on every other byte in OpenCV: split, look up, merge.
                 cv::Mat planes[2];
                 cv::split(luma(p), planes);
                 cv::LUT(planes[0], lut, planes[0]);
                 cv::Mat m = luma(p);
                 cv::merge(planes, 2, m);
                 return true;
             }
             cv::Mat m = p.layout.code == 0 ? bytes_view(p) : luma(p);
             cv::LUT(m, lut, m);
             return true;
         }},
        {"equalizer", with_props<CVN_FIEqualizer>(EqualizerProps{0.5}),
         [](std::uint32_t) { return std::string("histeq"); },
         [](Picture& p) -> bool {
             if (p.layout.code == 5) {
                 cv::Mat m = luma(p);
                 cv::equalizeHist(m, m);
                 return true;
             }
             cv::Mat planes[3];
             cv::split(luma(p), planes);
             cv::equalizeHist(planes[0], planes[0]);
             if (p.layout.code == 0) {
                 cv::equalizeHist(planes[1], planes[1]);
                 cv::equalizeHist(planes[2], planes[2]);
             }
             cv::Mat m = luma(p);
             cv::merge(planes, p.layout.code == 0 ? 3 : 2, m);
             return true;
         }},
        {"deinterlace", [] { return std::unique_ptr<IVideoFilter>(std::make_unique<CVN_FIDeinterlace>()); },
         [](std::uint32_t) { return std::string("il=l=i:c=i,pp=lb"); },
         [](Picture& p) -> bool {
             // The smoothing alone, as a vertical (1, 2, 1) / 4 filter.
             static const cv::Mat kx = (cv::Mat_<float>(1, 1) << 1.0f);
             static const cv::Mat ky = (cv::Mat_<float>(3, 1) << 0.25f, 0.5f, 0.25f);
             cv::Mat m = bytes_view(p);
             if (p.layout.code == 5) m = cv::Mat(kH, kW, CV_8UC1, p.data(), p.layout.pitch);
             cv::sepFilter2D(m, m, -1, kx, ky, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
             return true;
         }},
        {"zoom", with_props<CVN_FIDigitalZoom>(DigitalZoomProps{480, 270, 960, 540, ZI_LINEAR}),
         [](std::uint32_t) { return std::string("crop=960:540:480:270,scale=1920:1080:flags=bilinear"); },
         [](Picture& p) -> bool {
             static cv::Mat work;
             if (p.layout.code == 5) {
                 cv::Mat y = luma(p);
                 cv::resize(y(cv::Rect(480, 270, 960, 540)), work, y.size(), 0, 0, cv::INTER_LINEAR);
                 work.copyTo(y);
                 for (std::size_t off : {p.layout.v_offset, p.layout.u_offset}) {
                     cv::Mat c(kH / 2, kW / 2, CV_8UC1, p.data() + off, p.layout.chroma_pitch);
                     cv::resize(c(cv::Rect(240, 135, 480, 270)), work, c.size(), 0, 0, cv::INTER_LINEAR);
                     work.copyTo(c);
                 }
                 return true;
             }
             // Packed YUY2 has no resampler of its own; scaled as two-byte
             // pixels it would mix luma with chroma, so only 24-bit is timed.
             if (p.layout.code == 4) return false;
             cv::Mat m = luma(p);
             cv::resize(m(cv::Rect(480, 270, 960, 540)), work, m.size(), 0, 0, cv::INTER_LINEAR);
             work.copyTo(m);
             return true;
         }},
        {"mask", with_props<CVN_FIMaskZone>(MaskZoneProps{{250, 250, 750, 750}}),
         [](std::uint32_t) { return std::string("drawbox=x=480:y=270:w=960:h=540:color=black:t=fill"); },
         [](Picture& p) -> bool {
             if (p.layout.code == 5) {
                 luma(p)(cv::Rect(480, 270, 960, 540)).setTo(0);
                 for (std::size_t off : {p.layout.v_offset, p.layout.u_offset})
                     cv::Mat(kH / 2, kW / 2, CV_8UC1, p.data() + off, p.layout.chroma_pitch)(cv::Rect(240, 135, 480, 270))
                         .setTo(128);
                 return true;
             }
             if (p.layout.code == 4) {
                 luma(p)(cv::Rect(480, 270, 960, 540)).setTo(cv::Scalar(0, 128));
                 return true;
             }
             luma(p)(cv::Rect(480, 270, 960, 540)).setTo(cv::Scalar(0, 0, 0));
             return true;
         }},
        {"delay",
         [] {
             auto f = std::make_unique<CVN_FIVideoDelay>(CVN_FIVideoDelay::kDefaultQueueBytes, bench_clock);
             VideoDelayProps props{200};
             f->SetFilterProps(&props, sizeof props);
             return std::unique_ptr<IVideoFilter>(std::move(f));
         },
         [](std::uint32_t) { return std::string(); },
         [](Picture& p) -> bool {
             // A copy into the queue and one out of it.
             static std::vector<std::uint8_t> copy;
             copy.resize(p.bytes.size());
             std::memcpy(copy.data(), p.data(), p.bytes.size());
             std::memcpy(p.data(), copy.data(), p.bytes.size());
             return true;
         }},
        // Analysis only (display mode 0), and analysis with the picture drawn
        // over and shown again (display mode 1); beside OpenCV's reduction of
        // the luma to the 320 x 240 analysis size.
        {"abandoned", analytics<CVN_FIAbandonedObjs>(0), [](std::uint32_t) { return std::string(); }, reduce_luma},
        {"barrier", analytics<CVN_FIVirtualBarrier>(1), [](std::uint32_t) { return std::string(); }, reduce_luma},
        {"fisheye", with_props<CVN_FIHemispheric>(kFisheye),
         [](std::uint32_t) {
             // One flat view as large as the frame: as many pixels as the
             // four views, from the same kind of fisheye source.
             return std::string("v360=fisheye:flat:ih_fov=180:iv_fov=180:h_fov=90:v_fov=50.625:pitch=45:interp=linear:"
                                "w=1920:h=1080");
         },
         [](Picture& p) { return remap_frame(p, true); }, true, false},
        {"motion",
         [] {
             auto f = std::make_unique<CVN_FIMotDetection>(every_picture_ticks);
             f->SetFilterProps(nullptr, 0);  // one area: the whole frame
             return std::unique_ptr<IVideoFilter>(std::move(f));
         },
         [](std::uint32_t) { return std::string("scdet=threshold=10"); },
         [](Picture& p) -> bool {
             // The same steps in OpenCV: a 160 x 90 grey image by nearest
             // sampling, the running average, and the largest mean absolute
             // difference of 12 x 12 blocks.
             static cv::Mat work, background, background8, diff;
             cv::resize(luma(p), work, cv::Size(160, 90), 0, 0, cv::INTER_NEAREST);
             if (background.empty()) work.convertTo(background, CV_32F);
             cv::accumulateWeighted(work, background, 0.04);
             background.convertTo(background8, CV_8U);
             cv::absdiff(work, background8, diff);
             double level = 0;
             for (int y = 0; y + 12 <= 90; y += 12)
                 for (int x = 0; x + 12 <= 160; x += 12) level = std::max(level, cv::mean(diff(cv::Rect(x, y, 12, 12)))[0]);
             benchmark::DoNotOptimize(level);
             return true;
         },
         true, false},
        {"text",
         [] {
             auto f = std::make_unique<CVN_FITextOverlay>();
             auto rec = text_record();
             f->SetFilterProps(rec.data(), static_cast<int>(rec.size()));
             return std::unique_ptr<IVideoFilter>(std::move(f));
         },
         [](std::uint32_t) {
             static const std::string font = font_file();
             if (font.empty()) return std::string();
             return "drawtext=fontfile=" + font + ":text=Cam 1 lobby north entrance:fontsize=37:x=38:y=21:fontcolor=white";
         },
         [](Picture& p) -> bool {
             // OpenCV draws its own stroke font every picture.
             cv::putText(luma(p), "Cam 1 lobby north entrance", cv::Point(38, 55), cv::FONT_HERSHEY_SIMPLEX, 1.2,
                         cv::Scalar(235), 2);
             return true;
         },
         true, false},
    };
    return all;
}

void BM_memcpy(benchmark::State& state, std::uint32_t code) {
    Picture src = make_frame(code), dst(code, kW, kH);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.bytes.size());
        benchmark::ClobberMemory();
    }
}

void BM_filter(benchmark::State& state, std::uint32_t code, const FilterCase* c) {
    Picture frame = make_frame(code);
    auto filter = c->make();
    BITMAPINFO bi = frame.info();
    if (filter->Initialize(&bi) != 0) {
        state.SkipWithError("Initialize failed");
        return;
    }
    filter->SetDestination(frame.data());
    filter->SetPitch(static_cast<int>(frame.layout.pitch));
    if (filter->GetPTR() != frame.data()) {
        // Not in place: the decoder writes into the filter's own buffer.
        Picture in(code, kW, kH, static_cast<std::size_t>(filter->GetPitch()));
        in.set_visible(frame.visible());
        std::memcpy(filter->GetPTR(), in.data(), in.bytes.size());
    }
    // Steady state: the delay filter's queue filled, work buffers made.
    for (int i = 0; i < 10; ++i) filter->Transform();
    for (auto _ : state) {
        filter->Transform();
        benchmark::ClobberMemory();
    }
}

void BM_opencv(benchmark::State& state, std::uint32_t code, const FilterCase* c) {
    Picture frame = make_frame(code);
    if (!c->opencv(frame)) {
        state.SkipWithError("no OpenCV operation for this format");
        return;
    }
    for (auto _ : state) {
        c->opencv(frame);
        benchmark::ClobberMemory();
    }
}

#if LUMERAL_BENCH_LAVFI
// ffmpeg's filter graph in-process on one thread: the same frame pushed
// through buffer -> graph -> buffersink, as the command line runs it.
void BM_lavfi(benchmark::State& state, std::uint32_t code, const FilterCase* c) {
    const std::string graph_text = c->ffmpeg(code);
    if (graph_text.empty()) {
        state.SkipWithError("ffmpeg has no such filter");
        return;
    }
    const AVPixelFormat fmt = code == 5 ? AV_PIX_FMT_YUV420P : code == 4 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_BGR24;
    AVFilterGraph* graph = avfilter_graph_alloc();
    graph->nb_threads = 1;
    AVFilterContext *src = nullptr, *sink = nullptr;
    const std::string args = "video_size=" + std::to_string(kW) + "x" + std::to_string(kH) +
                             ":pix_fmt=" + std::to_string(fmt) + ":time_base=1/25:pixel_aspect=1/1";
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    AVFrame* frame = av_frame_alloc();
    AVFrame* out = av_frame_alloc();
    bool ok = avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr, graph) >= 0 &&
              avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph) >= 0;
    if (ok) {
        outputs->name = av_strdup("in");
        outputs->filter_ctx = src;
        inputs->name = av_strdup("out");
        inputs->filter_ctx = sink;
        ok = avfilter_graph_parse_ptr(graph, graph_text.c_str(), &inputs, &outputs, nullptr) >= 0 &&
             avfilter_graph_config(graph, nullptr) >= 0;
    }
    if (ok) {
        frame->format = fmt;
        frame->width = kW;
        frame->height = kH;
        ok = av_frame_get_buffer(frame, 64) >= 0;
    }
    if (ok) {
        // The same picture as ours, plane by plane (yuv420p is Y, U, V).
        Picture pic = make_frame(code);
        const auto v = lumeral_test::swap_yv12_chroma(code, kW, kH, pic.visible());
        const std::uint8_t* at = v.data();
        const int planes = code == 5 ? 3 : 1;
        for (int p = 0; p < planes; ++p) {
            const int rows = p ? kH / 2 : kH;
            const int bytes = p ? kW / 2 : static_cast<int>(pic.layout.row_bytes);
            av_image_copy_plane(frame->data[p], frame->linesize[p], at, bytes, bytes, rows);
            at += static_cast<std::size_t>(bytes) * rows;
        }
    }
    std::int64_t pts = 0;
    // Converters and filters set themselves up on their first frames.
    for (int i = 0; ok && i < 3; ++i) {
        frame->pts = pts++;
        ok = av_buffersrc_add_frame_flags(src, frame, AV_BUFFERSRC_FLAG_KEEP_REF) >= 0 &&
             av_buffersink_get_frame(sink, out) >= 0;
        av_frame_unref(out);
    }
    if (!ok) state.SkipWithError("ffmpeg filter graph failed");
    else
        for (auto _ : state) {
            frame->pts = pts++;
            if (av_buffersrc_add_frame_flags(src, frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0 ||
                av_buffersink_get_frame(sink, out) < 0) {
                state.SkipWithError("ffmpeg filter graph stalled");
                break;
            }
            av_frame_unref(out);
        }
    av_frame_free(&out);
    av_frame_free(&frame);
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    avfilter_graph_free(&graph);
}
#endif

// Collects real time per benchmark name for the summary table.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns;
};

double seconds_of(const std::string& cmd) {
    double best = 1e30;
    for (int i = 0; i < 4; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (cvn::testing::run_command(cmd).status != 0) return -1;
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// ns per frame of ffmpeg's filter graph (the run with the graph less the run
// with -vf null), or -1 when it does not run.
struct FfmpegTimes {
    double single = -1, sliced = -1;
};

// The input file is read kLoops times over and every run is the best of
// four, so that the difference of two runs means something; for filters far
// cheaper than reading a frame it stays rough (a tenth of a millisecond).
constexpr int kLoops = 10;

std::string ffmpeg_command(const std::string& raw, std::uint32_t code, bool one_filter_thread, const std::string& graph) {
    return "ffmpeg -nostdin -v error -threads 1" + std::string(one_filter_thread ? " -filter_threads 1" : "") +
           " -f rawvideo -pix_fmt " + lumeral_test::ffmpeg_format(code) + " -s " + std::to_string(kW) + "x" +
           std::to_string(kH) + " -stream_loop " + std::to_string(kLoops - 1) + " -i '" + raw + "' -vf '" + graph +
           "' -f null -";
}

FfmpegTimes ffmpeg_ns(const std::string& raw, std::uint32_t code, int frames, const std::string& graph,
                      const double null_seconds[2]) {
    FfmpegTimes out;
    if (graph.empty()) return out;
    for (int variant = 0; variant < 2; ++variant) {
        const double with = seconds_of(ffmpeg_command(raw, code, variant == 0, graph));
        if (with < 0 || null_seconds[variant] < 0) continue;
        (variant == 0 ? out.single : out.sliced) =
            std::max(0.0, (with - null_seconds[variant]) / (frames * kLoops) * 1e9);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(1);
    for (const Format& f : kFormats) {
        benchmark::RegisterBenchmark((std::string(f.name) + "/memcpy").c_str(), BM_memcpy, f.code);
        for (const FilterCase& c : cases()) {
            if (!runs_on(c, f.code)) continue;
            benchmark::RegisterBenchmark((std::string(f.name) + "/" + c.name).c_str(), BM_filter, f.code, &c);
            benchmark::RegisterBenchmark((std::string(f.name) + "/" + c.name + "/opencv").c_str(), BM_opencv, f.code,
                                         &c);
#if LUMERAL_BENCH_LAVFI
            benchmark::RegisterBenchmark((std::string(f.name) + "/" + c.name + "/lavfi").c_str(), BM_lavfi, f.code, &c);
#endif
        }
    }
    benchmark::RegisterBenchmark("YV12/fisheye/remap-float", [](benchmark::State& state) {
        Picture frame = make_frame(5);
        for (auto _ : state) {
            remap_frame(frame, false);
            benchmark::ClobberMemory();
        }
    });
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    const bool run_ffmpeg = !std::getenv("CVN_BENCH_NO_FFMPEG") &&
                            cvn::testing::run_command("ffmpeg -version").status == 0;
    cvn::testing::TempDir dir;
    constexpr int kFrames = 40;
    std::printf("\n%-6s %-12s %9s %9s %9s %9s %9s %9s %8s %8s %8s %8s\n", "format", "filter", "ours ns", "memcpy",
                "opencv", "lavfi", "ffmpeg1", "ffmpegN", "/memcpy", "/opencv", "/lavfi", "/ffmpeg1");
    for (const Format& f : kFormats) {
        std::string raw;
        if (run_ffmpeg) {
            Picture frame = make_frame(f.code);
            const auto v = lumeral_test::swap_yv12_chroma(f.code, kW, kH, frame.visible());
            std::string all;
            for (int i = 0; i < kFrames; ++i) all.append(v.begin(), v.end());
            raw = dir.file(std::string(f.name) + ".raw");
            cvn::testing::write_file(raw, all);
        }
        double null_seconds[2] = {-1, -1};
        if (run_ffmpeg)
            for (int variant = 0; variant < 2; ++variant)
                null_seconds[variant] = seconds_of(ffmpeg_command(raw, f.code, variant == 0, "null"));
        const double copy = collector.ns[std::string(f.name) + "/memcpy"];
        for (const FilterCase& c : cases()) {
            if (!runs_on(c, f.code)) continue;
            const std::string key = std::string(f.name) + "/" + c.name;
            const double ours = collector.ns.count(key) ? collector.ns[key] : -1;
            const double cv = collector.ns.count(key + "/opencv") ? collector.ns[key + "/opencv"] : -1;
            const double lavfi = collector.ns.count(key + "/lavfi") ? collector.ns[key + "/lavfi"] : -1;
            const FfmpegTimes ff = run_ffmpeg && c.command_line
                                       ? ffmpeg_ns(raw, f.code, kFrames, c.ffmpeg(f.code), null_seconds)
                                       : FfmpegTimes{};
            auto ratio = [&](double other) { return other > 0 && ours > 0 ? ours / other : 0.0; };
            std::printf("%-6s %-12s %9.0f %9.0f %9.0f %9.0f %9.0f %9.0f %8.2f %8.2f %8.2f %8.2f\n", f.name, c.name, ours,
                        copy, cv, lavfi, ff.single, ff.sliced, ratio(copy), ratio(cv), ratio(lavfi), ratio(ff.single));
        }
    }
    {
        auto ns = [&](const std::string& k) { return collector.ns.count(k) ? collector.ns[k] : -1.0; };
        const double ours = ns("YV12/fisheye"), fixed = ns("YV12/fisheye/opencv"), flt = ns("YV12/fisheye/remap-float");
        const double v360 = ns("YV12/fisheye/lavfi");
        auto ratio = [&](double other) { return other > 0 && ours > 0 ? ours / other : 0.0; };
        std::printf("\nfisheye 1080p YV12: %.0f ns; one whole-frame cv::remap %.0f ns with fixed-point tables (%.2fx, "
                    "goal <= 1.2x), %.0f ns with float tables (%.2fx); v360 in-process %.0f ns (%.2fx, goal < 1)\n",
                    ours, fixed, ratio(fixed), flt, ratio(flt), v360, ratio(v360));
        const double motion = ns("YV12/motion"), scdet = ns("YV12/motion/lavfi");
        const double text = ns("YV12/text"), drawtext = ns("YV12/text/lavfi");
        std::printf("motion detection per evaluation: %.0f ns, scdet %.0f ns (%.2fx); text overlay %.0f ns, drawtext "
                    "%.0f ns (%.2fx)\n",
                    motion, scdet, scdet > 0 ? motion / scdet : 0.0, text, drawtext, drawtext > 0 ? text / drawtext : 0.0);
    }
    std::printf("(ratios: ours / other, below 1 is faster. lavfi: ffmpeg's filter graph in-process on one thread;"
                " ffmpeg1 / ffmpegN: the command line with -threads 1 and one or all filter threads, less the -vf null"
                " run; -1: not measured)\n");
    benchmark::Shutdown();
    return 0;
}
