/*
 * Paints a known bar picture into renderer memory, works out what each source pixel should look
 * like, reads a window back and counts the pixels that differ. The expected colours are decoded
 * from the bytes just written, so rounding and chroma loss in the writer are not charged to the
 * renderer. In a test, present_bars fills the picture, the test has it drawn, read_window fetches
 * the result and compare maps window pixels back to source pixels. StepWatch stands apart: a
 * second thread, sharing the step name and its start time under a mutex, ends the process when a
 * step overruns.
 */
#include "render_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <csignal>
#include <execinfo.h>
#include <unistd.h>

#include <cairo.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cvnkit/platform/x11window.h>

namespace cvn::trovik::testing {

namespace {

// Every channel leaves room for the ramp of up to 7 that bar_colour adds: 191 becomes at most 198,
// so no sum leaves the 8-bit range.
constexpr Rgb kBars[8] = {
    {191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
    {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {16, 16, 16},
};

// Scaling before dividing spreads the eight bars over widths that are no multiple of 8. With w =
// 10, x = 0 and 1 give bar 0 and x = 9 gives 72 / 10 = 7. For x below w the result stays within 0
// to 7, as indexing kBars requires.
int bar_index(int x, int w) { return static_cast<int>(static_cast<long>(x) * 8 / w); }
int split_row(int h) { return h * 3 / 4; }

int clamp255(double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0))); }

struct Yuv {
    int y, u, v;
};

// Full-range RGB to limited-range BT.601: luma spans 16 to 235. The chroma weights of each row sum
// to zero, so greys land on 128: 191,191,191 becomes Y 180, U 128, V 128.
Yuv to_yuv(Rgb c) {
    const double y = 16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255.0;
    const double u = 128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255.0;
    const double v = 128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255.0;
    return {clamp255(y), clamp255(u), clamp255(v)};
}

// The inverse of to_yuv, with 1.16438 as 255 / 219. Y 180 with neutral chroma gives 1.16438 * 164,
// which rounds to 191 again. Clamping matters because rounded or shared chroma can push a channel
// outside 0 to 255.
Rgb from_yuv(int y, int u, int v) {
    const double yy = 1.16438 * (y - 16);
    return {clamp255(yy + 1.59603 * (v - 128)),
            clamp255(yy - 0.39176 * (u - 128) - 0.81297 * (v - 128)),
            clamp255(yy + 2.01723 * (u - 128))};
}

}  // namespace

// For w = 64 and h = 48, pixel (9, 1) is in bar 1 with ramp 11 % 8 = 3, giving 194,194,3. At (9,
// 40), below row 36, bar 7 - 1 = 6 and ramp 1 give 1,1,192.
Rgb bar_colour(int x, int y, int w, int h) {
    int i = bar_index(x, w);
    if (y >= split_row(h)) i = 7 - i;
    Rgb c = kBars[i];
    const int ramp = (x + 2 * y) % 8;
    c.r += ramp;
    c.g += ramp;
    c.b += ramp;
    return c;
}

// Tests a cross of pixels around (x, y), which suffices because the edges are straight vertical
// and horizontal lines. Clamping keeps the picture's own border from counting as an edge. With w =
// 64 and margin 1, x = 7 is near an edge because 8 is in the next bar, while x = 6 is not.
bool near_bar_edge(int x, int y, int w, int h, int margin) {
    for (int d = -margin; d <= margin; ++d) {
        const int xx = std::clamp(x + d, 0, w - 1);
        if (bar_index(xx, w) != bar_index(x, w)) return true;
        const int yy = std::clamp(y + d, 0, h - 1);
        if ((yy >= split_row(h)) != (y >= split_row(h))) return true;
    }
    return false;
}

// The caller must provide memory for the whole layout of `code` at `pitch`. Padding at the end of
// the rows is left as it was.
void write_bars(std::uint32_t code, int w, int h, std::uint8_t* mem, std::size_t pitch) {
    auto l = cvn::frame::layout(code, w, h, pitch);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = mem + static_cast<std::size_t>(y) * pitch;
        for (int x = 0; x < w; ++x) {
            const Rgb c = bar_colour(x, y, w, h);
            switch (code) {
                case 0: case 1:
                    row[3 * x] = static_cast<std::uint8_t>(c.b);
                    row[3 * x + 1] = static_cast<std::uint8_t>(c.g);
                    row[3 * x + 2] = static_cast<std::uint8_t>(c.r);
                    break;
                case 2: case 3:
                    row[4 * x] = static_cast<std::uint8_t>(c.b);
                    row[4 * x + 1] = static_cast<std::uint8_t>(c.g);
                    row[4 * x + 2] = static_cast<std::uint8_t>(c.r);
                    row[4 * x + 3] = 0x5A;  // not alpha: must not show
                    break;
                case 4: {
                    row[2 * x] = static_cast<std::uint8_t>(to_yuv(c).y);
                    // The pair's chroma from its left pixel.
                    const Yuv p = to_yuv(bar_colour(x & ~1, y, w, h));
                    // Bytes run Y U Y V, so even pixels carry U and odd ones V. With an odd width
                    // the last pixel has a U but no V of its own; Expected handles that case when
                    // decoding.
                    row[2 * x + 1] = static_cast<std::uint8_t>(x % 2 ? p.v : p.u);
                    break;
                }
                case 5:
                    row[x] = static_cast<std::uint8_t>(to_yuv(c).y);
                    break;
                case 6: {
                    // 16-bit grey, little-endian; the low byte varies too
                    // and must not show.
                    const int g = (77 * c.r + 150 * c.g + 29 * c.b) >> 8;
                    // The weights sum to 256, so the shift by 8 keeps the full range: 191,191,0
                    // gives 43357 >> 8 = 169. That level goes into the high byte, the only one
                    // Expected reads.
                    row[2 * x] = static_cast<std::uint8_t>((x * 37 + y) & 0xFF);
                    row[2 * x + 1] = static_cast<std::uint8_t>(g);
                    break;
                }
            }
        }
    }
    // The chroma planes are filled after the luma rows, each sample taken from the top left pixel
    // of its 2 x 2 block rather than from an average.
    if (code == 5) {
        for (std::size_t cy = 0; cy < l->chroma_height; ++cy)
            for (std::size_t cx = 0; cx < l->chroma_width; ++cx) {
                const Yuv p = to_yuv(bar_colour(static_cast<int>(2 * cx), static_cast<int>(2 * cy), w, h));
                mem[l->v_offset + cy * l->chroma_pitch + cx] = static_cast<std::uint8_t>(p.v);
                mem[l->u_offset + cy * l->chroma_pitch + cx] = static_cast<std::uint8_t>(p.u);
            }
    }
}

// Decodes the whole picture at once and keeps no pointer to `mem`, so the memory may be reused or
// overwritten afterwards.
Expected::Expected(std::uint32_t code, int w, int h, const std::uint8_t* mem, std::size_t pitch)
    : w_(w), h_(h), px_(static_cast<std::size_t>(w) * h) {
    auto l = cvn::frame::layout(code, w, h, pitch);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = mem + static_cast<std::size_t>(y) * pitch;
        for (int x = 0; x < w; ++x) {
            Rgb& o = px_[static_cast<std::size_t>(y) * w + x];
            switch (code) {
                case 0: case 1: o = {row[3 * x + 2], row[3 * x + 1], row[3 * x]}; break;
                case 2: case 3: o = {row[4 * x + 2], row[4 * x + 1], row[4 * x]}; break;
                case 6: o = {row[2 * x + 1], row[2 * x + 1], row[2 * x + 1]}; break;
                case 4: {
                    const int p = x / 2;
                    const int u = row[4 * p + 1];
                    // An unpaired last pixel borrows the V of the pair before it. With w = 5 and x
                    // = 4, p is 2 and row[7] is the V of pair 1. A picture one pixel wide has no
                    // such pair and takes the neutral 128.
                    const int v = 2 * p + 1 < w ? row[4 * p + 3] : p > 0 ? row[4 * p - 1] : 128;
                    o = from_yuv(row[x * 2], u, v);
                    break;
                }
                case 5: {
                    int u = 128, v = 128;
                    // A layout without chroma samples decodes as grey. Otherwise the index is held
                    // at the last sample, so an odd last column or row repeats its neighbour's
                    // chroma if the plane has none for it.
                    if (l->chroma_width && l->chroma_height) {
                        const std::size_t cx = std::min<std::size_t>(x / 2, l->chroma_width - 1);
                        const std::size_t cy = std::min<std::size_t>(y / 2, l->chroma_height - 1);
                        v = mem[l->v_offset + cy * l->chroma_pitch + cx];
                        u = mem[l->u_offset + cy * l->chroma_pitch + cx];
                    }
                    o = from_yuv(row[x], u, v);
                    break;
                }
            }
        }
    }
}

// Reads over a connection of its own, separate from the renderer's. Failure gives an image of size
// 0 x 0, which compare then reports as too small. The window must be viewable and within the
// screen, as XGetImage demands.
Image read_window(const std::string& display, unsigned long window) {
    Image img;
    Display* d = cvn::platform::x11_open_display(display.empty() ? nullptr : display.c_str());
    if (!d) return img;
    XWindowAttributes a;
    if (XGetWindowAttributes(d, window, &a)) {
        XImage* x = XGetImage(d, window, 0, 0, static_cast<unsigned>(a.width),
                              static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
        if (x) {
            img.width = a.width;
            img.height = a.height;
            img.px.resize(static_cast<std::size_t>(a.width) * a.height);
            for (int y = 0; y < a.height; ++y)
                for (int xx = 0; xx < a.width; ++xx) {
                    // The shifts expect a visual with red in bits 16 to 23, green in 8 to 15 and
                    // blue in 0 to 7.
                    const unsigned long p = XGetPixel(x, xx, y);
                    img.px[static_cast<std::size_t>(y) * a.width + xx] = {
                        static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF),
                        static_cast<int>(p & 0xFF)};
                }
            XDestroyImage(x);
        }
    }
    cvn::platform::x11_close_display(d);
    return img;
}

namespace {

// Source index under the centre of destination pixel d, in integers to avoid rounding doubts. For
// 64 onto 40, d = 1 gives 3 * 64 / 80 = 2 and d = 39 gives 63, so the result stays below src.
int nearest(int d, int src, int dst) {
    return static_cast<int>((2 * static_cast<long>(d) + 1) * src / (2 * static_cast<long>(dst)));
}

std::string describe(Rgb c) {
    char b[32];
    std::snprintf(b, sizeof b, "%d,%d,%d", c.r, c.g, c.b);
    return b;
}

}  // namespace

// Gives each window pixel an allowed range per channel, lo to hi, and widens it by the tolerance.
// Messages are appended to `report`, so pass it in empty; pixels skipped near edges count as
// right.
int compare(const Image& got, int wx, int wy, int ww, int wh, const Expected& want, int sx,
            int sy, int sw, int sh, const PixelCheck& check, std::string& report) {
    int wrong = 0;
    if (got.width < wx + ww || got.height < wy + wh) {
        report = "window image too small";
        // An image that is too small counts as wrong in every pixel, so a failed read cannot pass
        // as a match.
        return ww * wh;
    }
    const double fx = static_cast<double>(sw) / ww, fy = static_cast<double>(sh) / wh;
    for (int y = 0; y < wh; ++y) {
        for (int x = 0; x < ww; ++x) {
            const Rgb g = got.at(wx + x, wy + y);
            int lo[3], hi[3];
            int cx, cy;
            if (check.sampling == Sampling::Nearest) {
                cx = sx + nearest(x, sw, ww);
                cy = sy + nearest(y, sh, wh);
                const Rgb e = want.at(cx, cy);
                lo[0] = hi[0] = e.r;
                lo[1] = hi[1] = e.g;
                lo[2] = hi[2] = e.b;
            } else {
                // The source pixels a filter may have mixed into this one.
                const double cxf = sx + (x + 0.5) * fx - 0.5, cyf = sy + (y + 0.5) * fy - 0.5;
                // Half the footprint plus half a pixel, and never under one source pixel when
                // enlarging. For 64 onto 40, fx is 1.6 and rx 1.3; window pixel 0 has its centre
                // at 0.3 and may draw on source columns 0 to 2. The limits below keep the
                // footprint inside the source region.
                const double rx = std::max(1.0, fx) / 2 + 0.5, ry = std::max(1.0, fy) / 2 + 0.5;
                const int x0 = std::max(sx, static_cast<int>(std::floor(cxf - rx)));
                const int x1 = std::min(sx + sw - 1, static_cast<int>(std::ceil(cxf + rx)));
                const int y0 = std::max(sy, static_cast<int>(std::floor(cyf - ry)));
                const int y1 = std::min(sy + sh - 1, static_cast<int>(std::ceil(cyf + ry)));
                cx = std::clamp(static_cast<int>(std::lround(cxf)), sx, sx + sw - 1);
                cy = std::clamp(static_cast<int>(std::lround(cyf)), sy, sy + sh - 1);
                // Starts as an inverted range, so the first source pixel sets both ends.
                lo[0] = lo[1] = lo[2] = 255;
                hi[0] = hi[1] = hi[2] = 0;
                for (int yy = y0; yy <= y1; ++yy)
                    for (int xx = x0; xx <= x1; ++xx) {
                        const Rgb e = want.at(xx, yy);
                        const int c[3] = {e.r, e.g, e.b};
                        for (int k = 0; k < 3; ++k) {
                            lo[k] = std::min(lo[k], c[k]);
                            hi[k] = std::max(hi[k], c[k]);
                        }
                    }
            }
            // The margin is in source pixels and grows with the reduction, since one window pixel
            // then covers several of them: margin 1 at fx = 1.6 becomes 1 + 2 = 3. Edges are
            // sought in the whole picture, not the region, because the bars span the whole
            // picture. A margin of 0 turns the skipping off.
            if (check.edge_margin > 0 &&
                near_bar_edge(cx, cy, want.width(), want.height(),
                              check.edge_margin + static_cast<int>(std::ceil(std::max(fx, fy)))))
                continue;
            const int gc[3] = {g.r, g.g, g.b};
            bool ok = true;
            for (int k = 0; k < 3; ++k)
                ok = ok && gc[k] >= lo[k] - check.tolerance && gc[k] <= hi[k] + check.tolerance;
            // The count rises for each wrong pixel, but only the first six are described.
            if (!ok && wrong++ < 6) {
                report += "window " + std::to_string(wx + x) + "," + std::to_string(wy + y) + " source " +
                          std::to_string(cx) + "," + std::to_string(cy) + ": got " + describe(g) +
                          " want " + describe({lo[0], lo[1], lo[2]});
                if (lo[0] != hi[0] || lo[1] != hi[1] || lo[2] != hi[2])
                    report += ".." + describe({hi[0], hi[1], hi[2]});
                report += "\n";
            }
        }
    }
    return wrong;
}

bool present_bars(CVN_Trovik& r, std::uint32_t code, int w, int h,
                  std::unique_ptr<Expected>& expected) {
    auto* p = static_cast<std::uint8_t*>(r.GetPTR());
    if (!p) return false;
    const std::size_t pitch = static_cast<std::size_t>(r.GetPitch());
    write_bars(code, w, h, p, pitch);
    // Decoded before ReleasePTR, while the memory is still held and another thread's picture
    // cannot replace the bars.
    expected = std::make_unique<Expected>(code, w, h, p, pitch);
    r.ReleasePTR();
    return true;
}

std::unique_ptr<cvn::platform::X11Window> make_window(const std::string& display, int x, int y,
                                                      int w, int h, unsigned long background) {
    cvn::platform::X11WindowOptions o;
    o.x = x;
    o.y = y;
    o.width = w;
    o.height = h;
    o.visible = true;
    o.background = background;
    auto win = cvn::platform::X11Window::create(o, display);
    if (!win) return win;
    // A round trip: the window is mapped before a renderer of another
    // connection looks at it.
    win->client_size();
    win->dispatch_pending();
    return win;
}

std::unique_ptr<OwnServer> own_server(int width, int height) {
    return std::make_unique<OwnServer>(width, height);
}

namespace {

// The signal that has the watched thread write its own stack.
int stack_signal() { return SIGRTMIN + 5; }

// Runs on the thread that the signal was sent to, so the stack is that thread's.
// backtrace_symbols_fd writes straight to the descriptor without calling malloc, whose lock the
// interrupted code might hold.
void write_stack(int) {
    void* frames[64];
    const int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

}  // namespace

// Must run on the thread to be watched, as pthread_self is taken here. The clock starts now, so
// time before the first step() counts too. The watcher starts last, once the handler and the
// fields it uses are ready.
StepWatch::StepWatch(std::chrono::seconds limit)
    : limit_(limit), watched_(pthread_self()), since_(std::chrono::steady_clock::now()) {
    // backtrace() loads its unwinder on first use, which is no work for a
    // signal handler.
    void* frame[1];
    backtrace(frame, 1);
    struct sigaction sa {};
    sa.sa_handler = write_stack;
    sigemptyset(&sa.sa_mask);
    sigaction(stack_signal(), &sa, nullptr);
    watcher_ = std::thread([this] { watch(); });
}

// Setting done_ under the mutex keeps the watcher from missing the wake-up between its check and
// its wait. The join comes before the members it uses are destroyed.
StepWatch::~StepWatch() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
    watcher_.join();
}

void StepWatch::step(std::string name) {
    {
        std::lock_guard lock(mutex_);
        step_ = std::move(name);
        since_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
}

void StepWatch::watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto since = since_;
        // False means the deadline passed with neither a new step nor the end; a new step restarts
        // the wait with its own deadline.
        if (changed_.wait_until(lock, since + limit_, [&] { return done_ || since_ != since; })) {
            if (done_) return;
            continue;
        }
        std::fprintf(stderr, "StepWatch: step \"%s\" still running after %lld s; its stack:\n", step_.c_str(),
                     static_cast<long long>(limit_.count()));
        // Puts the heading out before the handler writes to the same descriptor, bypassing stdio.
        std::fflush(stderr);
        pthread_kill(watched_, stack_signal());
        // pthread_kill does not wait for the handler, so the pause gives it time to write the
        // stack before abort. Unlocking first keeps a step() call in that second from blocking.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::abort();
    }
}

bool save_png(const Image& img, const std::string& path) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, img.width, img.height);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const Rgb c = img.at(x, y);
            // RGB24 holds each pixel in a native-endian 32-bit word with the top byte unused, so
            // 191,0,0 is stored as 0x00BF0000. Rows are found by cairo's stride, which need not
            // equal width * 4.
            auto* p = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride) + x;
            *p = static_cast<std::uint32_t>(c.r) << 16 | static_cast<std::uint32_t>(c.g) << 8 |
                 static_cast<std::uint32_t>(c.b);
        }
    // Cairo must be told of pixels written behind its back before it uses the surface again.
    cairo_surface_mark_dirty(s);
    const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
}

}  // namespace cvn::trovik::testing
