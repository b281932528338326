#include "PixelConvert.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <emmintrin.h>  // SSE2: the x86-64 baseline
#include <immintrin.h>  // SSSE3 and AVX2, used after a run-time check

namespace cvn::trovik::pixels {

namespace {

using cvn::frame::Layout;

// ---------------------------------------------------------------------------
// YUV to B,G,R,X, 16 (SSE2) or 32 (AVX2) pixels at a time in 16-bit fixed
// point with 6 fraction bits:
//   R = ky (Y-y0) + rv (V-128)
//   G = ky (Y-y0) - gu (U-128) - gv (V-128)
//   B = ky (Y-y0) + bu (U-128)
// with y0 = 16 and ky = 255/219 at video range, 0 and 1 at full range, and
// the chroma factors of the matrix (BT.601 or BT.709, times 255/224 at video
// range). Products come from pmulhw/pmulhuw ((a * b) >> 16) of the samples
// shifted left by 8, so each coefficient is scaled by 64 * 256. bu (1.77 to
// 2.11) does not fit in 16 bits and is split into (U-128) << 7 plus the
// rest. Sums saturate, which clamps out-of-range results to 0 or 255 after
// the final shift.
// ---------------------------------------------------------------------------
struct Coefficients {
    short y;         // ky * 16384, unsigned multiply
    short y_offset;  // y0 * ky * 64
    short rv, gu, gv;
    short bu;        // (bu - 2) * 16384
};

constexpr short fixed14(double c) { return static_cast<short>(c * 16384 + (c < 0 ? -0.5 : 0.5)); }

constexpr Coefficients make_coefficients(cvn::frame::Colorimetry c) {
    const YuvFactors f = yuv_factors(c);
    return {fixed14(f.luma_scale), static_cast<short>(f.luma_offset * f.luma_scale * 64 + 0.5), fixed14(f.rv),
            fixed14(f.gu), fixed14(f.gv), fixed14(f.bu - 2)};
}

using cvn::frame::YuvMatrix;
constexpr Coefficients kCoefficients[2][2] = {
    {make_coefficients({YuvMatrix::BT601, false}), make_coefficients({YuvMatrix::BT601, true})},
    {make_coefficients({YuvMatrix::BT709, false}), make_coefficients({YuvMatrix::BT709, true})},
};
static_assert(kCoefficients[0][0].y == 19077 && kCoefficients[0][0].y_offset == 1192 &&
              kCoefficients[0][0].rv == 26149 && kCoefficients[0][0].gu == 6419 &&
              kCoefficients[0][0].gv == 13320 && kCoefficients[0][0].bu == 282);

const Coefficients& coefficients_of(cvn::frame::Colorimetry c) {
    return kCoefficients[c.matrix == cvn::frame::YuvMatrix::BT709 ? 1 : 0][c.full_range ? 1 : 0];
}

// The chroma part of each channel, computed once per chroma sample and
// shared by the pixels that use it; the luma part with the rounding of the
// final shift folded in.
struct Terms {
    __m128i r, g, b;  // g is subtracted
};

inline Terms chroma_terms(__m128i u16, __m128i v16, const Coefficients& k) {
    const __m128i uc = _mm_sub_epi16(u16, _mm_set1_epi16(128));
    const __m128i vc = _mm_sub_epi16(v16, _mm_set1_epi16(128));
    const __m128i us = _mm_slli_epi16(uc, 8), vs = _mm_slli_epi16(vc, 8);
    return {_mm_mulhi_epi16(vs, _mm_set1_epi16(k.rv)),
            _mm_adds_epi16(_mm_mulhi_epi16(us, _mm_set1_epi16(k.gu)), _mm_mulhi_epi16(vs, _mm_set1_epi16(k.gv))),
            _mm_adds_epi16(_mm_slli_epi16(uc, 7), _mm_mulhi_epi16(us, _mm_set1_epi16(k.bu)))};
}

inline __m128i luma_term(__m128i y_shifted, const Coefficients& k) {
    return _mm_sub_epi16(_mm_mulhi_epu16(y_shifted, _mm_set1_epi16(k.y)),
                         _mm_set1_epi16(static_cast<short>(k.y_offset - 32)));
}

inline Terms combine(__m128i yy, const Terms& c) {
    return {_mm_srai_epi16(_mm_adds_epi16(yy, c.r), 6), _mm_srai_epi16(_mm_subs_epi16(yy, c.g), 6),
            _mm_srai_epi16(_mm_adds_epi16(yy, c.b), 6)};
}

// Each chroma term twice, for the two pixels of its sample.
inline Terms twice_lo(const Terms& c) {
    return {_mm_unpacklo_epi16(c.r, c.r), _mm_unpacklo_epi16(c.g, c.g), _mm_unpacklo_epi16(c.b, c.b)};
}
inline Terms twice_hi(const Terms& c) {
    return {_mm_unpackhi_epi16(c.r, c.r), _mm_unpackhi_epi16(c.g, c.g), _mm_unpackhi_epi16(c.b, c.b)};
}

inline void store16(std::uint32_t* d, const Terms& lo, const Terms& hi) {
    const __m128i r = _mm_packus_epi16(lo.r, hi.r);
    const __m128i g = _mm_packus_epi16(lo.g, hi.g);
    const __m128i b = _mm_packus_epi16(lo.b, hi.b);
    const __m128i x = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i bg_lo = _mm_unpacklo_epi8(b, g), bg_hi = _mm_unpackhi_epi8(b, g);
    const __m128i rx_lo = _mm_unpacklo_epi8(r, x), rx_hi = _mm_unpackhi_epi8(r, x);
    auto* out = reinterpret_cast<__m128i*>(d);
    _mm_storeu_si128(out + 0, _mm_unpacklo_epi16(bg_lo, rx_lo));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(bg_lo, rx_lo));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(bg_hi, rx_hi));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(bg_hi, rx_hi));
}

// 16 pixels; Half: chroma sample i / 2 for pixel i (8 samples read), else
// one sample per pixel (16 read).
template <bool Half>
inline void block16(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                    std::uint32_t* d, const Coefficients& k) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    const __m128i yy_lo = luma_term(_mm_unpacklo_epi8(zero, yv), k);
    const __m128i yy_hi = luma_term(_mm_unpackhi_epi8(zero, yv), k);
    Terms c_lo, c_hi;
    if constexpr (Half) {
        const Terms c = chroma_terms(
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u)), zero),
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)), zero), k);
        c_lo = twice_lo(c);
        c_hi = twice_hi(c);
    } else {
        const __m128i uv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u));
        const __m128i vv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
        c_lo = chroma_terms(_mm_unpacklo_epi8(uv, zero), _mm_unpacklo_epi8(vv, zero), k);
        c_hi = chroma_terms(_mm_unpackhi_epi8(uv, zero), _mm_unpackhi_epi8(vv, zero), k);
    }
    store16(d, combine(yy_lo, c_lo), combine(yy_hi, c_hi));
}

// One row of n pixels. The tail goes through the same block on copies, so
// every pixel gets the same arithmetic.
template <bool Half>
void row_yuv_sse2(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                  std::uint32_t* d, int n, const Coefficients& k) {
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        if constexpr (Half) block16<true>(y + i, u + i / 2, v + i / 2, d + i, k);
        else block16<false>(y + i, u + i, v + i, d + i, k);
    }
    if (i == n) return;
    const int rest = n - i;
    alignas(16) std::uint8_t ty[16] = {}, tu[16] = {}, tv[16] = {};
    alignas(16) std::uint32_t td[16];
    std::memcpy(ty, y + i, static_cast<std::size_t>(rest));
    const int crest = Half ? (rest + 1) / 2 : rest;
    std::memcpy(tu, u + (Half ? i / 2 : i), static_cast<std::size_t>(crest));
    std::memcpy(tv, v + (Half ? i / 2 : i), static_cast<std::size_t>(crest));
    block16<Half>(ty, tu, tv, td, k);
    std::memcpy(d + i, td, static_cast<std::size_t>(rest) * 4);
}

// The same arithmetic on 32 pixels with AVX2. Its unpacks work within each
// 128-bit half, so the halves hold pixels 0-7 | 16-23 and 8-15 | 24-31 until
// the final permutes put the rows back in order.
#define CVN_AVX2 __attribute__((target("avx2")))

struct Terms2 {
    __m256i r, g, b;
};

CVN_AVX2 inline Terms2 chroma_terms(__m256i u16, __m256i v16, const Coefficients& k) {
    const __m256i uc = _mm256_sub_epi16(u16, _mm256_set1_epi16(128));
    const __m256i vc = _mm256_sub_epi16(v16, _mm256_set1_epi16(128));
    const __m256i us = _mm256_slli_epi16(uc, 8), vs = _mm256_slli_epi16(vc, 8);
    return {_mm256_mulhi_epi16(vs, _mm256_set1_epi16(k.rv)),
            _mm256_adds_epi16(_mm256_mulhi_epi16(us, _mm256_set1_epi16(k.gu)),
                              _mm256_mulhi_epi16(vs, _mm256_set1_epi16(k.gv))),
            _mm256_adds_epi16(_mm256_slli_epi16(uc, 7), _mm256_mulhi_epi16(us, _mm256_set1_epi16(k.bu)))};
}

CVN_AVX2 inline __m256i luma_term(__m256i y_shifted, const Coefficients& k) {
    return _mm256_sub_epi16(_mm256_mulhi_epu16(y_shifted, _mm256_set1_epi16(k.y)),
                            _mm256_set1_epi16(static_cast<short>(k.y_offset - 32)));
}

CVN_AVX2 inline Terms2 combine(__m256i yy, const Terms2& c) {
    return {_mm256_srai_epi16(_mm256_adds_epi16(yy, c.r), 6), _mm256_srai_epi16(_mm256_subs_epi16(yy, c.g), 6),
            _mm256_srai_epi16(_mm256_adds_epi16(yy, c.b), 6)};
}

template <bool Half>
CVN_AVX2 inline void block32(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                             std::uint32_t* d, const Coefficients& k) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i yv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
    const __m256i yy_lo = luma_term(_mm256_unpacklo_epi8(zero, yv), k);
    const __m256i yy_hi = luma_term(_mm256_unpackhi_epi8(zero, yv), k);
    Terms2 c_lo, c_hi;
    if constexpr (Half) {
        // Samples 0-7 | 8-15 in the halves: doubled, they line up with the
        // luma halves 0-7 | 16-23 and 8-15 | 24-31.
        const Terms2 c = chroma_terms(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u))),
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v))), k);
        c_lo = {_mm256_unpacklo_epi16(c.r, c.r), _mm256_unpacklo_epi16(c.g, c.g), _mm256_unpacklo_epi16(c.b, c.b)};
        c_hi = {_mm256_unpackhi_epi16(c.r, c.r), _mm256_unpackhi_epi16(c.g, c.g), _mm256_unpackhi_epi16(c.b, c.b)};
    } else {
        const __m256i uv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u));
        const __m256i vv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
        c_lo = chroma_terms(_mm256_unpacklo_epi8(uv, zero), _mm256_unpacklo_epi8(vv, zero), k);
        c_hi = chroma_terms(_mm256_unpackhi_epi8(uv, zero), _mm256_unpackhi_epi8(vv, zero), k);
    }
    const Terms2 lo = combine(yy_lo, c_lo), hi = combine(yy_hi, c_hi);
    const __m256i r = _mm256_packus_epi16(lo.r, hi.r);
    const __m256i g = _mm256_packus_epi16(lo.g, hi.g);
    const __m256i b = _mm256_packus_epi16(lo.b, hi.b);
    const __m256i x = _mm256_set1_epi8(static_cast<char>(0xFF));
    const __m256i bg_lo = _mm256_unpacklo_epi8(b, g), bg_hi = _mm256_unpackhi_epi8(b, g);
    const __m256i rx_lo = _mm256_unpacklo_epi8(r, x), rx_hi = _mm256_unpackhi_epi8(r, x);
    const __m256i p0 = _mm256_unpacklo_epi16(bg_lo, rx_lo);  // 0-3 | 16-19
    const __m256i p1 = _mm256_unpackhi_epi16(bg_lo, rx_lo);  // 4-7 | 20-23
    const __m256i p2 = _mm256_unpacklo_epi16(bg_hi, rx_hi);  // 8-11 | 24-27
    const __m256i p3 = _mm256_unpackhi_epi16(bg_hi, rx_hi);  // 12-15 | 28-31
    auto* out = reinterpret_cast<__m256i*>(d);
    _mm256_storeu_si256(out + 0, _mm256_permute2x128_si256(p0, p1, 0x20));
    _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
    _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
    _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
}

template <bool Half>
CVN_AVX2 void row_yuv_avx2(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                           std::uint32_t* d, int n, const Coefficients& k) {
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        if constexpr (Half) block32<true>(y + i, u + i / 2, v + i / 2, d + i, k);
        else block32<false>(y + i, u + i, v + i, d + i, k);
    }
    if (i < n) row_yuv_sse2<Half>(y + i, u + (Half ? i / 2 : i), v + (Half ? i / 2 : i), d + i, n - i, k);
}

bool g_avx2 = __builtin_cpu_supports("avx2");

template <bool Half>
void row_yuv(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
             std::uint32_t* d, int n, const Coefficients& k) {
    if (g_avx2) row_yuv_avx2<Half>(y, u, v, d, n, k);
    else row_yuv_sse2<Half>(y, u, v, d, n, k);
}

// ---------------------------------------------------------------------------
// 24-bit rows
// ---------------------------------------------------------------------------
inline std::uint32_t load_bgr(const std::uint8_t* s) {
    return static_cast<std::uint32_t>(s[0]) | static_cast<std::uint32_t>(s[1]) << 8 |
           static_cast<std::uint32_t>(s[2]) << 16 | 0xFF000000u;
}

// A 4-byte load where the byte behind the pixel is known to be readable.
inline std::uint32_t load_bgr_wide(const std::uint8_t* s) {
    std::uint32_t p;
    std::memcpy(&p, s, 4);
    return p | 0xFF000000u;
}

__attribute__((target("ssse3"))) int row_bgr24_ssse3(const std::uint8_t* s, std::uint32_t* d,
                                                     int n) {
    const __m128i shuffle =
        _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    int i = 0;
    // Each 16-pixel step reads 52 bytes from 3 * i: stop while 4 readable
    // bytes follow the last pixel.
    for (; i + 18 <= n; i += 16) {
        const std::uint8_t* p = s + 3 * i;
        auto* o = reinterpret_cast<__m128i*>(d + i);
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12 * k));
            _mm_storeu_si128(o + k, _mm_or_si128(_mm_shuffle_epi8(v, shuffle), alpha));
        }
    }
    return i;
}

const bool g_has_ssse3 = __builtin_cpu_supports("ssse3");

void row_bgr24(const std::uint8_t* s, std::uint32_t* d, int n) {
    int i = g_has_ssse3 ? row_bgr24_ssse3(s, d, n) : 0;
    for (; i + 1 < n; ++i) d[i] = load_bgr_wide(s + 3 * i);
    if (i < n) d[i] = load_bgr(s + 3 * i);
}

// Rows of the destination that sample the same source row are copies of the
// first; `convert(sy, out)` makes a new one.
template <class Convert>
void for_each_row(Region r, std::uint8_t* dst, std::size_t dst_pitch, int dst_w, int dst_h,
                  Convert convert) {
    int prev = -1;
    std::uint8_t* prev_row = nullptr;
    for (int dy = 0; dy < dst_h; ++dy) {
        const int sy = r.y + nearest(dy, r.height, dst_h);
        std::uint8_t* out = dst + static_cast<std::size_t>(dy) * dst_pitch;
        if (sy == prev) {
            std::memcpy(out, prev_row, static_cast<std::size_t>(dst_w) * 4);
            continue;
        }
        convert(sy, reinterpret_cast<std::uint32_t*>(out));
        prev = sy;
        prev_row = out;
    }
}

// Picks the source column of every destination column from a converted
// row of 32-bit pixels. With AVX2, eight destination columns at a time come
// from one or two 8-pixel loads and a lane permute: stretching (fewer source
// than destination columns) and shrinking to no less than half take one or
// two loads; stronger shrinking falls back to picking one by one.
class ColumnPlan {
public:
    // Source columns relative to `base` for region r onto dst_w columns.
    ColumnPlan(Region r, int dst_w, int base) : n_(dst_w) {
        map_.resize(static_cast<std::size_t>(dst_w));
        for (int dx = 0; dx < dst_w; ++dx)
            map_[static_cast<std::size_t>(dx)] = r.x + nearest(dx, r.width, dst_w) - base;
        if (!g_avx2) return;
        for (int b = 0; b + 8 <= dst_w; b += 8) {
            Block blk;
            blk.base = map_[static_cast<std::size_t>(b)];
            const int span = map_[static_cast<std::size_t>(b) + 7] - blk.base;
            blk.loads = span < 8 ? 1 : span < 16 ? 2 : 0;
            for (int k = 0; k < 8; ++k) blk.index[k] = map_[static_cast<std::size_t>(b + k)] - blk.base;
            blocks_.push_back(blk);
        }
    }

    // `row` must hold 16 readable pixels past the last one mapped.
    void apply(const std::uint32_t* row, std::uint32_t* out) const {
        int dx = 0;
        if (!blocks_.empty()) dx = apply_avx2(row, out);
        for (; dx < n_; ++dx) out[dx] = row[map_[static_cast<std::size_t>(dx)]];
    }

private:
    struct Block {
        alignas(32) std::int32_t index[8];
        std::int32_t base = 0;
        int loads = 0;
    };

    CVN_AVX2 int apply_avx2(const std::uint32_t* row, std::uint32_t* out) const {
        const __m256i seven = _mm256_set1_epi32(7);
        int dx = 0;
        for (const Block& b : blocks_) {
            const __m256i idx = _mm256_load_si256(reinterpret_cast<const __m256i*>(b.index));
            const std::uint32_t* src = row + b.base;
            if (b.loads == 1) {
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + dx), _mm256_permutevar8x32_epi32(v, idx));
            } else if (b.loads == 2) {
                const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
                const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8));
                const __m256i p0 = _mm256_permutevar8x32_epi32(v0, idx);
                const __m256i p1 = _mm256_permutevar8x32_epi32(v1, idx);
                const __m256i second = _mm256_cmpgt_epi32(idx, seven);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + dx), _mm256_blendv_epi8(p0, p1, second));
            } else {
                for (int k = 0; k < 8; ++k) out[dx + k] = src[b.index[k]];
            }
            dx += 8;
        }
        return dx;
    }

    int n_;
    std::vector<std::int32_t> map_;
    std::vector<Block> blocks_;
};

bool empty(Region r, int dst_w, int dst_h) {
    return r.width <= 0 || r.height <= 0 || dst_w <= 0 || dst_h <= 0;
}

// ---------------------------------------------------------------------------
// YUV rows: Y, U and V samples of columns [x0, x1) of one source row, x0
// even, with chroma sample k for pixel x0 + 2k and x0 + 2k + 1 (half) or one
// per pixel (full).
// ---------------------------------------------------------------------------
class YuvRows {
public:
    // The row buffers are made only for rows that need them (YUY2, an odd
    // width, no chroma): the common YV12 picture is read in place, with no
    // allocation per picture.
    YuvRows(const Layout& l, const std::uint8_t* src) : l_(l), src_(src) {}

    struct Row {
        const std::uint8_t* y;
        const std::uint8_t* u;
        const std::uint8_t* v;
    };

    // Half-width chroma for columns [x0, x1) of row sy (nearest chroma row).
    Row half(int sy, int x0, int x1) {
        const int cw = static_cast<int>(l_.chroma_width);
        const std::size_t sy_off = static_cast<std::size_t>(sy) * l_.pitch;
        if (l_.code == cvn::kalvor::KLR_COLOR_YUY2) return yuy2(src_ + sy_off, x0, x1);
        const std::uint8_t* y = src_ + sy_off + x0;
        const int ch = static_cast<int>(l_.chroma_height);
        const int c0 = x0 / 2, cn = (x1 - x0 + 1) / 2;
        if (ch == 0 || cw == 0) {
            buffers();
            return {y, neutral(cn), neutral(cn)};
        }
        const std::size_t crow = static_cast<std::size_t>(std::min(sy / 2, ch - 1)) * l_.chroma_pitch;
        const std::uint8_t* v = src_ + l_.v_offset + crow;
        const std::uint8_t* u = src_ + l_.u_offset + crow;
        if (c0 + cn <= cw) return {y, u + c0, v + c0};
        // An odd width: the last column has no sample of its own.
        buffers();
        return {y, padded(ubuf_, u, c0, cn, cw), padded(vbuf_, v, c0, cn, cw)};
    }

private:
    void buffers() {
        if (!ybuf_.empty()) return;
        const std::size_t w = static_cast<std::size_t>(l_.width) + 32;
        ybuf_.resize(w);
        ubuf_.resize(w);
        vbuf_.resize(w);
    }

    const std::uint8_t* neutral(int n) {
        std::memset(ubuf_.data(), 128, static_cast<std::size_t>(n));
        return ubuf_.data();
    }

    static const std::uint8_t* padded(std::vector<std::uint8_t>& buf, const std::uint8_t* plane,
                                      int c0, int cn, int cw) {
        for (int k = 0; k < cn; ++k) buf[static_cast<std::size_t>(k)] = plane[std::min(c0 + k, cw - 1)];
        return buf.data();
    }

    // Y0 U Y1 V pairs; an odd width ends with Y U and takes the V of the
    // pair before (neutral when there is none).
    Row yuy2(const std::uint8_t* row, int x0, int x1) {
        buffers();
        const int w = l_.width;
        const int n = x1 - x0;
        for (int i = 0; i < n; ++i) ybuf_[static_cast<std::size_t>(i)] = row[2 * (x0 + i)];
        const int pairs = (n + 1) / 2;
        for (int k = 0; k < pairs; ++k) {
            const int p = x0 / 2 + k;
            ubuf_[static_cast<std::size_t>(k)] = row[4 * p + 1];
            if (2 * p + 1 < w) vbuf_[static_cast<std::size_t>(k)] = row[4 * p + 3];
            else vbuf_[static_cast<std::size_t>(k)] = p > 0 ? row[4 * p - 1] : 128;
        }
        return {ybuf_.data(), ubuf_.data(), vbuf_.data()};
    }

    const Layout& l_;
    const std::uint8_t* src_;
    std::vector<std::uint8_t> ybuf_, ubuf_, vbuf_;
};

}  // namespace

void bgr24_to_bgrx(const std::uint8_t* src, std::size_t pitch, Region r, std::uint8_t* dst,
                   std::size_t dst_pitch, int dst_w, int dst_h) {
    if (empty(r, dst_w, dst_h)) return;
    if (r.width == dst_w) {
        for_each_row(r, dst, dst_pitch, dst_w, dst_h, [&](int sy, std::uint32_t* out) {
            row_bgr24(src + static_cast<std::size_t>(sy) * pitch + 3 * static_cast<std::size_t>(r.x),
                      out, dst_w);
        });
        return;
    }
    // Widen the source span once per source row, then pick columns.
    std::vector<std::uint32_t> span(static_cast<std::size_t>(r.width) + 16);
    const ColumnPlan plan(r, dst_w, r.x);
    for_each_row(r, dst, dst_pitch, dst_w, dst_h, [&](int sy, std::uint32_t* out) {
        row_bgr24(src + static_cast<std::size_t>(sy) * pitch + 3 * static_cast<std::size_t>(r.x),
                  span.data(), r.width);
        plan.apply(span.data(), out);
    });
}

void yuv_to_bgrx(const Layout& l, const std::uint8_t* src, Region r, std::uint8_t* dst,
                 std::size_t dst_pitch, int dst_w, int dst_h, cvn::frame::Colorimetry c) {
    if (empty(r, dst_w, dst_h)) return;
    const Coefficients& k = coefficients_of(c);
    YuvRows rows(l, src);
    const int x0 = r.x & ~1;
    const int x1 = r.x + r.width;
    if (r.width == dst_w && x0 == r.x) {
        for_each_row(r, dst, dst_pitch, dst_w, dst_h, [&](int sy, std::uint32_t* out) {
            auto row = rows.half(sy, x0, x1);
            row_yuv<true>(row.y, row.u, row.v, out, dst_w, k);
        });
        return;
    }
    // Convert the source span once per source row, then pick columns.
    std::vector<std::uint32_t> span(static_cast<std::size_t>(x1 - x0) + 16);
    const ColumnPlan plan(r, dst_w, x0);
    for_each_row(r, dst, dst_pitch, dst_w, dst_h, [&](int sy, std::uint32_t* out) {
        auto row = rows.half(sy, x0, x1);
        row_yuv<true>(row.y, row.u, row.v, span.data(), x1 - x0, k);
        plan.apply(span.data(), out);
    });
}

void yuv_to_bgrx_filtered(const Layout& l, const std::uint8_t* src, std::uint8_t* dst,
                          std::size_t dst_pitch, cvn::frame::Colorimetry c) {
    const Coefficients& k = coefficients_of(c);
    const int w = l.width, h = l.height;
    const bool yv12 = l.code == cvn::kalvor::KLR_COLOR_YV12;
    const int cw = yv12 ? static_cast<int>(l.chroma_width) : (w + 1) / 2;
    const int ch = static_cast<int>(l.chroma_height);
    if (yv12 && (cw == 0 || ch == 0)) {
        // No chroma samples: nothing to interpolate.
        yuv_to_bgrx(l, src, Region{0, 0, w, h}, dst, dst_pitch, w, h, c);
        return;
    }
    YuvRows rows(l, src);
    // Weighted chroma rows: 4 * (3 near + 1 far) / 16 after both passes.
    std::vector<std::uint16_t> tu(static_cast<std::size_t>(cw)), tv(static_cast<std::size_t>(cw));
    std::vector<std::uint8_t> yrow(static_cast<std::size_t>(w)), u444(static_cast<std::size_t>(w) + 16),
        v444(static_cast<std::size_t>(w) + 16);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* yp;
        if (yv12) {
            // Chroma row m sits between luma rows 2m and 2m + 1.
            // Past the last sample (an odd height) only that sample counts.
            const int m = std::min(y / 2, ch - 1);
            const int far = std::clamp(y % 2 ? y / 2 + 1 : y / 2 - 1, 0, ch - 1);
            const std::uint8_t* un = src + l.u_offset + static_cast<std::size_t>(m) * l.chroma_pitch;
            const std::uint8_t* vn = src + l.v_offset + static_cast<std::size_t>(m) * l.chroma_pitch;
            const std::uint8_t* uf = src + l.u_offset + static_cast<std::size_t>(far) * l.chroma_pitch;
            const std::uint8_t* vf = src + l.v_offset + static_cast<std::size_t>(far) * l.chroma_pitch;
            for (int k = 0; k < cw; ++k) {
                tu[static_cast<std::size_t>(k)] = static_cast<std::uint16_t>(3 * un[k] + uf[k]);
                tv[static_cast<std::size_t>(k)] = static_cast<std::uint16_t>(3 * vn[k] + vf[k]);
            }
            yp = src + static_cast<std::size_t>(y) * l.pitch;
        } else {
            auto row = rows.half(y, 0, w);
            for (int k = 0; k < cw; ++k) {
                tu[static_cast<std::size_t>(k)] = static_cast<std::uint16_t>(4 * row.u[k]);
                tv[static_cast<std::size_t>(k)] = static_cast<std::uint16_t>(4 * row.v[k]);
            }
            std::memcpy(yrow.data(), row.y, static_cast<std::size_t>(w));
            yp = yrow.data();
        }
        // Pixel x lies a quarter sample from chroma sample x / 2, towards
        // the previous sample for even x and the next for odd x.
        for (int x = 0; x < w; ++x) {
            const int k = std::min(x / 2, cw - 1);
            const int f = std::clamp(x % 2 ? x / 2 + 1 : x / 2 - 1, 0, cw - 1);
            u444[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(
                (3 * tu[static_cast<std::size_t>(k)] + tu[static_cast<std::size_t>(f)] + 8) >> 4);
            v444[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(
                (3 * tv[static_cast<std::size_t>(k)] + tv[static_cast<std::size_t>(f)] + 8) >> 4);
        }
        row_yuv<false>(yp, u444.data(), v444.data(),
                       reinterpret_cast<std::uint32_t*>(dst + static_cast<std::size_t>(y) * dst_pitch), w, k);
    }
}

void gray16_to_bgrx(const std::uint8_t* src, std::size_t pitch, int width, int height,
                    std::uint8_t* dst, std::size_t dst_pitch) {
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = src + static_cast<std::size_t>(y) * pitch;
        std::uint8_t* out = dst + static_cast<std::size_t>(y) * dst_pitch;
        for (int x = 0; x < width; ++x) {
            const std::uint8_t v = in[2 * x + 1];
            out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = v;
            out[4 * x + 3] = 0xFF;
        }
    }
}

void fill_black(const Layout& l, std::uint8_t* dst, cvn::frame::Colorimetry c) {
    const std::size_t h = static_cast<std::size_t>(l.height);
    const std::uint8_t y0 = c.full_range ? 0 : 16;
    switch (l.code) {
        case cvn::kalvor::KLR_COLOR_YV12:
            std::memset(dst, y0, h * l.pitch);
            std::memset(dst + l.v_offset, 128, l.frame_bytes - l.v_offset);
            break;
        case cvn::kalvor::KLR_COLOR_YUY2:
            for (std::size_t y = 0; y < h; ++y) {
                std::uint8_t* row = dst + y * l.pitch;
                for (std::size_t i = 0; i < l.row_bytes; i += 2) {
                    row[i] = y0;
                    if (i + 1 < l.row_bytes) row[i + 1] = 128;
                }
            }
            break;
        default:
            std::memset(dst, 0, l.frame_bytes);
            break;
    }
}

bool use_vector_extensions(bool on) {
    const bool was = g_avx2;
    g_avx2 = on && __builtin_cpu_supports("avx2");
    return was;
}

}  // namespace cvn::trovik::pixels
