/*
 * Measures motion as the largest mean difference between a reduced grey picture and a slowly
 * adapting background, and reports it through an FE_METADATA event; the picture is only read.
 * Initialize sets the working size, the sampling tables and, through convert_areas, the boxes and
 * mask for the watched areas. Transform then samples with prepare, blends the sample into the
 * background and compares the two block by block. Elapsed time comes from SetTimeStamp when the
 * stamp is not 0, otherwise from the millisecond clock.
 */
#include <cvnkit/lumeral.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "FilterSupport.h"

namespace cvn::lumeral {

std::uint32_t CVN_FIMotDetection::tick_count() {
    using namespace std::chrono;
    // The count wraps at 32 bits; Transform subtracts unsigned values, so an interval across the
    // wrap still comes out right.
    return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

CVN_FIMotDetection::CVN_FIMotDetection(TickClock clock) : m_clock(clock ? clock : tick_count) {
    m_record.type = MDT_MOTION_LEVEL;
    m_record.length = 4;
}

int CVN_FIMotDetection::SetFilterProps(void* record, int size) {
    // With no areas, convert_areas watches the whole frame. Rate and interval keep their values
    // here.
    if (!record || size <= 0) {
        m_count = 0;
    } else {
        const auto* b = static_cast<const std::uint8_t*>(record);
        const int n = b[0];
        // A short record changes only the header bytes it holds. A rate of 0 becomes 2, which
        // keeps the division defined and gives 500 ms.
        if (size > 1) m_spare = b[1];
        if (size > 2) m_show = b[2];
        if (size > 3) {
            m_rate = b[3] ? b[3] : 2;
            m_interval = 1000 / m_rate;
        }
        // Only the areas whose 16 bytes the record holds.
        const int whole = size > 4 ? (size - 4) / 16 : 0;
        // A 40-byte record holds (40 - 4) / 16 = 2 areas, so a count byte of 5 still yields 2.
        m_count = std::min({n, kMaxAreas, whole});
        for (int i = 0; i < m_count; ++i) std::memcpy(&m_areas[i], b + 4 + 16 * i, sizeof(RECT));
    }
    // Before Initialize there is no working size to convert to; Initialize does the conversion
    // itself.
    if (m_initialized) convert_areas();
    return 0;
}

// Only stores the areas; they become boxes at the next Initialize.
void CVN_FIMotDetection::SetAreas(const RECT* areas, int count) {
    m_count = areas ? std::clamp(count, 0, kMaxAreas) : 0;
    for (int i = 0; i < m_count; ++i) m_areas[i] = areas[i];
}

void CVN_FIMotDetection::SetTimeStamp(std::uint64_t stamp) { m_stamp = stamp; }

void CVN_FIMotDetection::_reset() {
    m_started = m_initialized = false;
    m_stamp = m_prev_stamp = 0;
    m_work.clear();
    m_background.clear();
    m_mask.clear();
    m_boxes.clear();
}

int CVN_FIMotDetection::Initialize(BITMAPINFO* format) {
    if (!format) return 1;
    BaseVideoFilter::Initialize(format);
    // Comes before the format check, so that a refused format leaves m_initialized false and
    // Transform does nothing.
    _reset();
    if (!support::usable_format(format)) return 1;
    m_w = format->bmiHeader.biWidth;
    m_h = format->bmiHeader.biHeight;
    m_ww = std::min(m_w, kMaxWorkWidth);
    // At least one line, however flat the frame.
    m_wh = std::max(1, static_cast<int>(std::fabs(static_cast<float>(m_h) / static_cast<float>(m_w) * m_ww)));
    // Nearest sampling: working pixel i takes source pixel floor(i / factor).
    const double fx = static_cast<double>(static_cast<float>(m_ww) / static_cast<float>(m_w));
    const double fy = static_cast<double>(static_cast<float>(m_wh) / static_cast<float>(m_h));
    m_xs.resize(static_cast<std::size_t>(m_ww));
    m_ys.resize(static_cast<std::size_t>(m_wh));
    // At half size the factor is 0.5 and working pixel 3 takes source pixel 6. The upper limit
    // keeps a rounded factor from pointing past the last source pixel.
    for (int i = 0; i < m_ww; ++i) m_xs[i] = std::min(m_w - 1, static_cast<int>(std::floor(i / fx)));
    for (int j = 0; j < m_wh; ++j) m_ys[j] = std::min(m_h - 1, static_cast<int>(std::floor(j / fy)));
    const auto n = static_cast<std::size_t>(m_ww) * static_cast<std::size_t>(m_wh);
    m_work.assign(n, 0);
    m_background.assign(n, 0.0f);
    m_mask.assign(n, 0);
    // Needs the working size and a mask of full length, so it follows the assignments above.
    convert_areas();
    m_initialized = true;
    m_last_tick = 0;
    // Lets the first picture through whatever the clock says.
    m_evaluated = false;
    m_interval = 1000 / (m_rate ? m_rate : 2);
    return 0;
}

// Thousandths clamped to 0..1000; empty or inverted areas are left out.
void CVN_FIMotDetection::convert_areas() {
    static constexpr RECT kWhole{0, 0, 1000, 1000};
    const RECT* areas = m_count ? m_areas : &kWhole;
    const int count = m_count ? m_count : 1;
    m_boxes.clear();
    std::fill(m_mask.begin(), m_mask.end(), 0);
    const float ww = static_cast<float>(m_ww), aspect = static_cast<float>(m_h) / static_cast<float>(m_w);
    auto wx = [&](LONG v) { return std::min(m_ww, static_cast<int>(std::fabs(ww / 1000.0f * v))); };
    // The scaled height can differ slightly from m_wh, which was cut to a whole number, so the
    // limit keeps boxes inside the mask.
    auto wy = [&](LONG v) { return std::min(m_wh, static_cast<int>(std::fabs(v * aspect * ww / 1000.0f))); };
    for (int i = 0; i < count; ++i) {
        const LONG l = std::clamp<LONG>(areas[i].left, 0, 1000), t = std::clamp<LONG>(areas[i].top, 0, 1000);
        const LONG r = std::clamp<LONG>(areas[i].right, 0, 1000), b = std::clamp<LONG>(areas[i].bottom, 0, 1000);
        if (r <= l || b <= t) continue;
        const Box box{wx(l), wy(t), wx(r), wy(b)};
        // An area thinner than a working pixel vanishes: at a width of 320, thousandths 1 to 3
        // both scale to 0. If no given area survives, m_boxes stays empty and the reported level
        // is 0.
        if (box.x1 <= box.x0 || box.y1 <= box.y0) continue;
        m_boxes.push_back(box);
        // Overlapping areas share mask pixels, so the background is blended once there, while each
        // box is still measured by itself.
        for (int y = box.y0; y < box.y1; ++y)
            std::fill_n(m_mask.begin() + static_cast<std::ptrdiff_t>(y) * m_ww + box.x0, box.x1 - box.x0, 1);
    }
}

void CVN_FIMotDetection::prepare(const std::uint8_t* picture, const frame::Layout& l) {
    for (int j = 0; j < m_wh; ++j) {
        const std::uint8_t* line = picture + static_cast<std::size_t>(m_ys[j]) * l.pitch;
        std::uint8_t* out = m_work.data() + static_cast<std::size_t>(j) * m_ww;
        switch (l.code) {
            case kalvor::KLR_COLOR_YUY2:
                for (int i = 0; i < m_ww; ++i) out[i] = line[2 * m_xs[i]];
                break;
            case kalvor::KLR_COLOR_YV12:
                for (int i = 0; i < m_ww; ++i) out[i] = line[m_xs[i]];
                break;
            default:  // 24-bit, B G R in memory; BT.601 weights
                for (int i = 0; i < m_ww; ++i) {
                    const std::uint8_t* p = line + 3 * m_xs[i];
                    // The weights add up to 65536, and 32768 rounds to nearest, so white stays
                    // 255.
                    out[i] = static_cast<std::uint8_t>((p[2] * 19595 + p[1] * 38470 + p[0] * 7471 + 32768) >> 16);
                }
        }
    }
}

int CVN_FIMotDetection::Transform() {
    if (!m_initialized) return 0;
    frame::Layout l{};
    if (!destination_layout(l)) return 0;

    double elapsed;
    if (m_stamp) {
        // The difference of the low 32 bits survives a wrap; dividing by 10000 brings it to the
        // milliseconds used below. Stamped pictures skip the interval test. A repeated stamp gives
        // an elapsed time of 0, which leaves the background as it was.
        const std::uint32_t now = static_cast<std::uint32_t>(m_stamp), prev = static_cast<std::uint32_t>(m_prev_stamp);
        elapsed = static_cast<double>(static_cast<std::uint32_t>(now - prev) / 10000u);
        m_prev_stamp = m_stamp;
    } else {
        const std::uint32_t now = m_clock();
        const std::uint32_t since = now - m_last_tick;
        if (m_evaluated && since < static_cast<std::uint32_t>(m_interval)) return 0;
        elapsed = since;
        m_last_tick = now;
    }
    m_evaluated = true;
    float alpha = 1.0f;
    // The weight works out as elapsed / 1000: 40 ms gives 0.04, and the cap at 500 ms gives 0.5.
    // The first picture keeps weight 1 and becomes the background, so its level is 0.
    if (m_started)
        alpha = std::min(1.0f, static_cast<float>(std::min(elapsed, 500.0)) / 40.0f * 0.04f);
    m_started = true;

    prepare(static_cast<const std::uint8_t*>(m_destination), l);
    cv::Mat work(m_wh, m_ww, CV_8UC1, m_work.data());
    cv::Mat bg(m_wh, m_ww, CV_32FC1, m_background.data());
    cv::Mat mask(m_wh, m_ww, CV_8UC1, m_mask.data());
    // Blending comes before the comparison, so the measured difference is already reduced:
    // background 100 and pixel 200 at weight 0.5 give 150, a difference of 50.
    cv::accumulateWeighted(work, bg, alpha, mask);

    double m = 0;
    for (const Box& b : m_boxes) {
        const int w = b.x1 - b.x0, h = b.y1 - b.y0;
        // Blocks are about 12 pixels a side. A width of 100 gives 8 blocks with a step of 12.5,
        // each 12 wide; the last starts at 87 and ends before 99. A side under 12 becomes one
        // block of its full length.
        int nx = w / 12, ny = h / 12;
        const double bw = nx ? static_cast<double>(w) / nx : w;
        const double bh = ny ? static_cast<double>(h) / ny : h;
        nx = std::max(nx, 1);
        ny = std::max(ny, 1);
        const int sw = static_cast<int>(bw), sh = static_cast<int>(bh);
        for (int r = 0; r < ny; ++r)
            for (int c = 0; c < nx; ++c) {
                const int x = b.x0 + static_cast<int>(c * bw), y = b.y0 + static_cast<int>(r * bh);
                std::uint64_t sum = 0;
                for (int j = y; j < y + sh; ++j) {
                    const float* bl = m_background.data() + static_cast<std::size_t>(j) * m_ww;
                    const std::uint8_t* wl = m_work.data() + static_cast<std::size_t>(j) * m_ww;
                    for (int i = x; i < x + sw; ++i) {
                        // The background to 8 bits rounding toward zero.
                        const int v = std::clamp(static_cast<int>(bl[i]), 0, 255);
                        sum += static_cast<std::uint64_t>(std::abs(v - wl[i]));
                    }
                }
                // Taking the largest block mean lets a small moving object count fully instead of
                // being averaged away over the area.
                if (sw > 0 && sh > 0) m = std::max(m, static_cast<double>(sum) / (static_cast<double>(sw) * sh));
            }
    }
    m_record.payload.level = static_cast<float>(m);
    platform::trace("Motion: %f", m);
    send_event(FE_METADATA, &m_record, kMetaDataSizeLevel);
    return 0;
}

}  // namespace cvn::lumeral
