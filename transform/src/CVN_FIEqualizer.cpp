#include <cvnkit/lumeral.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "FilterSupport.h"
#include "PixelKernels.h"

namespace cvn::lumeral {
namespace {

// Truncates toward zero into a level; the tables index themselves, so an
// entry outside 0..255 would read outside its table.
int level(double v) {
    if (!(v >= 0.0)) return 0;
    if (v >= 255.0) return 255;
    return static_cast<int>(v);
}

// One channel's mapping: the running sum of the histogram scaled to 0..255,
// mixed with the identity up to strength 0.5 and with a second pass of
// itself above it.
struct Mapping {
    std::uint32_t hist[256] = {};
    int map[256] = {};
    double sum = 0;

    void first(int v, double s, double a) {
        sum += hist[v];
        map[v] = a <= 0.5 ? level(sum * s * 2 * a + (1 - 2 * a) * v) : level(sum * s);
    }
    void second(int v, double a) {
        const double k = 2 * (a - 0.5);
        map[v] = level(k * map[map[v]] + (1 - k) * map[v]);
    }
};

void equalize_luma(double s, double a, std::uint8_t* picture, const frame::Layout& l, bool even) {
    const auto h = static_cast<std::size_t>(l.height);
    const auto w = static_cast<std::size_t>(l.width);
    Mapping m;
    kernels::histogram(picture, l.pitch, w, even ? 2 : 1, h, m.hist);
    for (int v = 0; v < 256; ++v) m.first(v, s, a);
    if (a > 0.5)
        for (int v = 0; v < 256; ++v) m.second(v, a);
    std::uint8_t table[256];
    for (int v = 0; v < 256; ++v) table[v] = static_cast<std::uint8_t>(m.map[v]);
    support::lut_plane(picture, l.pitch, l.row_bytes, h, table, even);
}

}  // namespace

CVN_FIEqualizer::CVN_FIEqualizer() = default;

int CVN_FIEqualizer::Initialize(BITMAPINFO* format) {
    BaseVideoFilter::Initialize(format);
    m_worker = support::select_worker<Worker>(format, _RGBT, _YUY2T, _YV12T);
    if (!m_worker) return 1;
    const float samples = static_cast<float>(format->bmiHeader.biWidth) * static_cast<float>(format->bmiHeader.biHeight);
    m_scale = 255.0f / samples;
    return 0;
}

int CVN_FIEqualizer::Transform() {
    return run_in_place(this, m_worker, "equalizer");
}

int CVN_FIEqualizer::SetFilterProps(void* record, int size) {
    double a = kDefaultStrength;
    if (record && size >= static_cast<int>(sizeof(EqualizerProps))) a = support::field<double>(record, 0);
    // Outside 0..1 the mixing weights go negative or above one and the
    // tables leave the range of levels.
    m_strength = std::isnan(a) ? kDefaultStrength : std::clamp(a, 0.0, 1.0);
    return 0;
}

void CVN_FIEqualizer::_YV12T(CVN_FIEqualizer* self, std::uint8_t* picture, const frame::Layout& l) {
    equalize_luma(self->m_scale, self->m_strength, picture, l, false);
}

void CVN_FIEqualizer::_YUY2T(CVN_FIEqualizer* self, std::uint8_t* picture, const frame::Layout& l) {
    equalize_luma(self->m_scale, self->m_strength, picture, l, true);
}

void CVN_FIEqualizer::_RGBT(CVN_FIEqualizer* self, std::uint8_t* picture, const frame::Layout& l) {
    const double s = self->m_scale, a = self->m_strength;
    const auto h = static_cast<std::size_t>(l.height);
    const auto w = static_cast<std::size_t>(l.width);
    Mapping m[3];
    std::uint32_t hist[3][256] = {};
    kernels::histogram3(picture, l.pitch, w, h, hist);
    for (int c = 0; c < 3; ++c) std::memcpy(m[c].hist, hist[c], sizeof hist[c]);
    for (int v = 0; v < 256; ++v)
        for (auto& channel : m) channel.first(v, s, a);
    // The first byte of every pixel takes the mean of the three tables; the
    // other two keep their own.
    for (int v = 0; v < 256; ++v) {
        if (a > 0.5)
            for (auto& channel : m) channel.second(v, a);
        m[0].map[v] = level(m[1].map[v] * 0.33333 + m[0].map[v] * 0.33333 + m[2].map[v] * 0.33333);
    }
    std::uint8_t tables[3][256];
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) tables[c][v] = static_cast<std::uint8_t>(m[c].map[v]);
    const std::uint8_t* const t[3] = {tables[0], tables[1], tables[2]};
    for (std::size_t r = 0; r < h; ++r) kernels::lut3(picture + r * l.pitch, w, t);
}

}  // namespace cvn::lumeral
