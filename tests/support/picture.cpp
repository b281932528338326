/*
 * Builds raw test pictures, runs filters on them in place, and works out expected results
 * separately, through the ffmpeg command line or plain loops. The plane list from planes() drives
 * visible(), set_visible(), fill_smooth() and the reference functions, so its order is also the
 * order of the tight buffers they exchange. Buffers bound for ffmpeg pass through
 * swap_yv12_chroma() on the way out and again on the way back. psnr() then gives one number for
 * how close two such buffers are.
 */
#include "picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include <testsupport.h>

namespace lumeral_test {

std::vector<Plane> planes(const cvn::frame::Layout& l) {
    const auto h = static_cast<std::size_t>(l.height);
    if (l.code != cvn::kalvor::KLR_COLOR_YV12) return {{0, l.row_bytes, h, l.pitch}};
    return {{0, l.row_bytes, h, l.pitch},
            {l.v_offset, l.chroma_width, l.chroma_height, l.chroma_pitch},
            {l.u_offset, l.chroma_width, l.chroma_height, l.chroma_pitch}};
}

// bytes is sized from layout, so layout has to stay the member declared first. The code, size and
// pitch must be ones for which layout() yields a value, as the result is dereferenced at once.
Picture::Picture(std::uint32_t code, int width, int height, std::size_t pitch)
    : layout(*cvn::frame::layout(code, width, height, pitch)), bytes(layout.frame_bytes) {}

BITMAPINFO Picture::info() const {
    return cvn::frame::make_info(layout.code, layout.width, layout.height);
}

std::vector<std::uint8_t> Picture::visible() const {
    std::vector<std::uint8_t> out;
    for (const Plane& p : planes(layout))
        for (std::size_t r = 0; r < p.rows; ++r) {
            const std::uint8_t* line = bytes.data() + p.offset + r * p.pitch;
            out.insert(out.end(), line, line + p.width_bytes);
        }
    return out;
}

void Picture::set_visible(const std::vector<std::uint8_t>& tight) {
    std::size_t at = 0;
    // Rows go to their place at the picture's own pitch, and padding keeps its old content. A row
    // is copied only when tight still holds all of it, so a short buffer is not read past its end.
    for (const Plane& p : planes(layout))
        for (std::size_t r = 0; r < p.rows && at + p.width_bytes <= tight.size(); ++r, at += p.width_bytes)
            std::memcpy(bytes.data() + p.offset + r * p.pitch, tight.data() + at, p.width_bytes);
}

int apply(cvn::lumeral::IVideoFilter& f, Picture& p) {
    BITMAPINFO bi = p.info();
    if (f.Initialize(&bi) != 0) return -1;
    f.SetDestination(p.data());
    // The BITMAPINFO is made from code, width and height alone, so a padded picture's pitch has to
    // be given separately, before Transform().
    f.SetPitch(static_cast<int>(p.layout.pitch));
    return f.Transform();
}

void fill_noise(Picture& p, std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto& b : p.bytes) b = static_cast<std::uint8_t>(rng());
}

void fill_smooth(Picture& pic) {
    int index = 0;
    for (const Plane& p : planes(pic.layout)) {
        for (std::size_t r = 0; r < p.rows; ++r)
            for (std::size_t x = 0; x < p.width_bytes; ++x) {
                const double fx = static_cast<double>(x) / std::max<std::size_t>(p.width_bytes, 1);
                const double fy = static_cast<double>(r) / std::max<std::size_t>(p.rows, 1);
                // With at most three planes the value stays between 128 - 60 - 40 = 28 and 128 +
                // 60 + 40 + 20 = 248, so the waves are not flattened by the clamp. The index
                // shifts the wave from plane to plane and lifts every fourth byte by 10 in the
                // second plane and 20 in the third, which gives those planes some fine detail.
                const double v = 128 + 60 * std::sin(6.0 * fx + 2.0 * index) * std::cos(4.0 * fy) +
                                 40 * (fx - fy) + 10 * (x % 4 == 1 ? 1 : 0) * index;
                pic.bytes[p.offset + r * p.pitch + x] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
            }
        ++index;
    }
}

std::string ffmpeg_format(std::uint32_t code) {
    switch (code) {
        case 0: case 1: return "bgr24";
        case 4: return "yuyv422";
        case 5: return "yuv420p";
        default: return "";
    }
}

std::vector<std::uint8_t> swap_yv12_chroma(std::uint32_t code, int width, int height,
                                            const std::vector<std::uint8_t>& tight) {
    if (code != cvn::kalvor::KLR_COLOR_YV12) return tight;
    // For 4x4, y is 16 and c is 4: bytes 16 to 19 and 20 to 23 change places. Doing it twice
    // restores the input, so one function serves both directions. A buffer too short for three
    // planes comes back unchanged.
    const std::size_t y = static_cast<std::size_t>(width) * height;
    const std::size_t c = static_cast<std::size_t>(width / 2) * (height / 2);
    std::vector<std::uint8_t> out(tight);
    if (tight.size() < y + 2 * c) return out;
    std::memcpy(out.data() + y, tight.data() + y + c, c);
    std::memcpy(out.data() + y + c, tight.data() + y, c);
    return out;
}

std::vector<std::vector<std::uint8_t>> ffmpeg_filters(std::uint32_t code, int width, int height,
                                                      const std::vector<std::uint8_t>& tight,
                                                      const std::vector<std::string>& filters) {
    cvn::testing::TempDir dir;
    const std::vector<std::uint8_t> in = swap_yv12_chroma(code, width, height, tight);
    cvn::testing::write_file(dir.file("in.raw"), std::string(in.begin(), in.end()));
    const std::string fmt = ffmpeg_format(code);
    std::string cmd = "ffmpeg -nostdin -v error -f rawvideo -pix_fmt " + fmt + " -s " + std::to_string(width) + "x" +
                      std::to_string(height) + " -i '" + dir.file("in.raw") + "'";
    // Each filter adds one more output to the same command, so ffmpeg starts and reads the input
    // just once. The graphs stand in single quotes for the shell and must not contain one
    // themselves.
    for (std::size_t i = 0; i < filters.size(); ++i)
        cmd += " -vf '" + filters[i] + "' -frames:v 1 -f rawvideo -pix_fmt " + fmt + " -y '" +
               dir.file("out" + std::to_string(i) + ".raw") + "'";
    // Sized before the run, so a failure still returns one empty buffer per filter and
    // ffmpeg_filter() can take element 0.
    std::vector<std::vector<std::uint8_t>> outputs(filters.size());
    if (cvn::testing::run_command(cmd).status != 0) return outputs;
    for (std::size_t i = 0; i < filters.size(); ++i) {
        const std::string out = cvn::testing::read_file(dir.file("out" + std::to_string(i) + ".raw"));
        outputs[i] = swap_yv12_chroma(code, width, height, std::vector<std::uint8_t>(out.begin(), out.end()));
    }
    return outputs;
}

std::vector<std::uint8_t> ffmpeg_filter(std::uint32_t code, int width, int height,
                                        const std::vector<std::uint8_t>& tight, const std::string& filter) {
    return ffmpeg_filters(code, width, height, tight, {filter})[0];
}

bool have_ffmpeg_filter(const std::string& name) {
    auto r = cvn::testing::run_command("ffmpeg -hide_banner -filters 2>/dev/null");
    // The spaces on both sides keep a name from matching as part of a longer one.
    return r.status == 0 && r.out.find(" " + name + " ") != std::string::npos;
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    // An empty buffer, which is what a failed ffmpeg run gives, scores 0 and so cannot pass for a
    // good match.
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    // Equal buffers would divide by zero below, so 99 stands for them. For comparison, a
    // difference of 1 in every byte gives about 48.1.
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (se / a.size()));
}

}  // namespace lumeral_test

namespace lumeral_test {
namespace {

std::vector<Plane> tight_planes(std::uint32_t code, int width, int height) {
    auto l = *cvn::frame::layout(code, width, height);
    std::vector<Plane> out;
    std::size_t at = 0;
    // Offsets are renumbered as if no row had padding. A 4x4 YV12 picture with 2x2 chroma planes
    // gets offsets 0, 16 and 20.
    for (Plane p : planes(l)) {
        p.offset = at;
        p.pitch = p.width_bytes;
        at += p.width_bytes * p.rows;
        out.push_back(p);
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> reference_weave(std::uint32_t code, int width, int height,
                                          const std::vector<std::uint8_t>& stacked) {
    std::vector<std::uint8_t> out(stacked.size());
    for (const Plane& p : tight_planes(code, width, height)) {
        const std::size_t upper = (p.rows + 1) / 2;
        for (std::size_t i = 0; i < p.rows; ++i) {
            // Even output lines come from the upper half and odd ones from the lower, which starts
            // after the extra line when rows is odd. With 5 rows, upper is 3 and the lines are
            // taken in the order 0, 3, 1, 4, 2.
            const std::size_t from = i % 2 == 0 ? i / 2 : upper + i / 2;
            std::memcpy(out.data() + p.offset + i * p.pitch, stacked.data() + p.offset + from * p.pitch, p.width_bytes);
        }
    }
    return out;
}

std::vector<std::uint8_t> reference_deinterlace(std::uint32_t code, int width, int height,
                                                const std::vector<std::uint8_t>& stacked) {
    std::vector<std::uint8_t> woven = reference_weave(code, width, height, stacked);
    std::vector<std::uint8_t> out = woven;
    const Plane p = tight_planes(code, width, height)[0];
    for (std::size_t i = 0; i < p.rows; ++i) {
        // Neighbours are read from woven, not out, so a smoothed line never feeds the next. At the
        // top, a is the line itself: 10 above 20 gives (10 + 20 + 20 + 2) / 4 = 13.
        const std::size_t a = i ? i - 1 : 0, c = std::min(i + 1, p.rows - 1);
        for (std::size_t x = 0; x < p.width_bytes; ++x)
            out[i * p.pitch + x] = static_cast<std::uint8_t>(
                (woven[a * p.pitch + x] + 2 * woven[i * p.pitch + x] + woven[c * p.pitch + x] + 2) / 4);
    }
    return out;
}

}  // namespace lumeral_test
