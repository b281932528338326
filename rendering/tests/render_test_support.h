// Known pictures for the renderers and what the window must show of them.
//
// The picture is colour bars (eight 75% bars; the bottom quarter in reverse
// order, so a picture upside down is seen) with a small luma ramp that
// changes every pixel, so a column or row shifted by one is seen as well.
// It is written into a renderer's memory in any pixel code; the expected
// colour of every source pixel is decoded back from the written bytes with
// a float BT.601 reference, so the checks measure the renderer, not the
// writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <cvnkit/platform/x11window.h>
#include <cvnkit/trovik.h>

#include "xvfb.h"

namespace cvn::trovik::testing {

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// The bar colour of (x, y) in a w x h picture, before any encoding.
Rgb bar_colour(int x, int y, int w, int h);
// True when (x, y) lies within `margin` pixels of a bar edge or of the row
// where the bottom bars start.
bool near_bar_edge(int x, int y, int w, int h, int margin);

// Writes the bars into picture memory of `code` at `pitch` (the frame-format
// layout; code 6 as their grey levels).
void write_bars(std::uint32_t code, int w, int h, std::uint8_t* memory, std::size_t pitch);

// What a picture in memory should look like: the float reference decoding
// of every pixel, chroma samples repeated as the frame-format layout places
// them.
class Expected {
public:
    Expected(std::uint32_t code, int w, int h, const std::uint8_t* memory, std::size_t pitch);
    int width() const { return w_; }
    int height() const { return h_; }
    Rgb at(int x, int y) const { return px_[static_cast<std::size_t>(y) * w_ + x]; }

private:
    int w_, h_;
    std::vector<Rgb> px_;
};

// Pixels read back from a window with XGetImage.
class Image {
public:
    int width = 0, height = 0;
    std::vector<Rgb> px;
    Rgb at(int x, int y) const { return px[static_cast<std::size_t>(y) * width + x]; }
};
// Null display name: $DISPLAY.
Image read_window(const std::string& display, unsigned long window);

enum class Sampling {
    Nearest,    // each window pixel is the source pixel under its centre
    Filtered,   // each window pixel lies within the colours of its footprint
};

struct PixelCheck {
    Sampling sampling = Sampling::Nearest;
    int tolerance = 0;   // per channel
    int edge_margin = 0; // source pixels this close to a bar edge are not checked
};

// Compares the window area (wx, wy, ww, wh) of `got` with the source region
// (sx, sy, sw, sh) of `want` stretched onto it. Returns the number of wrong
// pixels; the first few are described in `report`.
int compare(const Image& got, int wx, int wy, int ww, int wh, const Expected& want, int sx,
            int sy, int sw, int sh, const PixelCheck& check, std::string& report);

// Writes the bars through the renderer's interface (GetPTR, GetPitch,
// ReleasePTR) and returns what it should show. False when GetPTR gave none.
bool present_bars(CVN_Trovik& r, std::uint32_t code, int w, int h,
                  std::unique_ptr<Expected>& expected);

// A visible top-level window on `display` (empty: $DISPLAY) with the given
// background, its first events taken.
std::unique_ptr<cvn::platform::X11Window> make_window(const std::string& display, int x, int y,
                                                      int w, int h,
                                                      unsigned long background = 0);

using cvn::testing::OwnServer;
std::unique_ptr<OwnServer> own_server(int width, int height);

// Names the step the constructing thread is in. When one step lasts longer
// than `limit` (set far beyond what it takes on a loaded machine), writes
// the step and that thread's stack to stderr and aborts: a wait without an
// end then says where it waits, instead of running silently into ctest's
// time-out.
class StepWatch {
public:
    explicit StepWatch(std::chrono::seconds limit);
    ~StepWatch();
    StepWatch(const StepWatch&) = delete;
    StepWatch& operator=(const StepWatch&) = delete;
    void step(std::string name);

private:
    void watch();

    const std::chrono::seconds limit_;
    const pthread_t watched_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string step_;
    std::chrono::steady_clock::time_point since_;
    bool done_ = false;
    std::thread watcher_;
};

// Saves the image as a PNG file (screenshots for the documentation).
bool save_png(const Image& img, const std::string& path);

}  // namespace cvn::trovik::testing
