// Pictures for the filter tests and the benchmark: buffers of a given code,
// size and pitch, their visible bytes in ffmpeg's raw layout, and ffmpeg runs
// on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <cvnkit/frameformat.h>
#include <cvnkit/lumeral.h>

namespace lumeral_test {

struct Plane {
    std::size_t offset, width_bytes, rows, pitch;
};

// The planes of a layout in memory order: 24-bit and YUY2 one, YV12 Y, V, U.
std::vector<Plane> planes(const cvn::frame::Layout& l);

struct Picture {
    cvn::frame::Layout layout;
    std::vector<std::uint8_t> bytes;  // exactly layout.frame_bytes

    Picture(std::uint32_t code, int width, int height, std::size_t pitch = 0);
    std::uint8_t* data() { return bytes.data(); }
    BITMAPINFO info() const;
    // Visible bytes, plane after plane at the tight pitch (Y, V, U for YV12).
    std::vector<std::uint8_t> visible() const;
    void set_visible(const std::vector<std::uint8_t>& tight);
};

// Initialises one filter alone for the picture's format and runs it on the
// picture in place at the picture's pitch; -1 when Initialize refuses.
int apply(cvn::lumeral::IVideoFilter& f, Picture& p);

// Fills with noise (every byte, padding too).
void fill_noise(Picture& p, std::uint32_t seed);
// Fills the visible bytes with smooth gradients and slow waves, per plane.
void fill_smooth(Picture& p);

// ffmpeg's name for the code's layout (bgr24, yuyv422, yuv420p).
std::string ffmpeg_format(std::uint32_t code);
// Visible bytes (Y V U for YV12) to ffmpeg's order (Y U V for yuv420p) and back.
std::vector<std::uint8_t> swap_yv12_chroma(std::uint32_t code, int width, int height,
                                            const std::vector<std::uint8_t>& tight);

// Runs ffmpeg once on one raw picture of visible bytes in our plane order,
// with one output per filter graph (same format and size as the input), and
// returns the outputs in our plane order; empty ones on failure.
std::vector<std::vector<std::uint8_t>> ffmpeg_filters(std::uint32_t code, int width, int height,
                                                      const std::vector<std::uint8_t>& tight,
                                                      const std::vector<std::string>& filters);
std::vector<std::uint8_t> ffmpeg_filter(std::uint32_t code, int width, int height,
                                        const std::vector<std::uint8_t>& tight, const std::string& filter);
bool have_ffmpeg_filter(const std::string& name);

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

}  // namespace lumeral_test

namespace lumeral_test {

// What the deinterlace filter must make of a picture whose fields are
// stacked (visible bytes, our plane order): every plane woven, the first
// plane then smoothed (1, 2, 1) / 4 with the edge lines repeated.
std::vector<std::uint8_t> reference_weave(std::uint32_t code, int width, int height,
                                          const std::vector<std::uint8_t>& stacked);
std::vector<std::uint8_t> reference_deinterlace(std::uint32_t code, int width, int height,
                                                const std::vector<std::uint8_t>& stacked);

}  // namespace lumeral_test
