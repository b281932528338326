#include "PixelKernels.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#if defined(__x86_64__)
// GCC 12 warns about the undefined pass-through operand its own permute
// intrinsics use.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#define LUMERAL_X86 1
#endif

namespace cvn::lumeral::kernels {
namespace {

struct UnitShape {
    std::size_t bytes;
    std::array<std::uint8_t, 4> inner;  // byte c of a mirrored unit comes from byte inner[c]
};

constexpr UnitShape shape(Unit unit) {
    switch (unit) {
        case Unit::Byte: return {1, {0, 0, 0, 0}};
        case Unit::Pixel24: return {3, {0, 1, 2, 0}};
        case Unit::Yuy2Pair: return {4, {2, 1, 0, 3}};
    }
    return {1, {0, 0, 0, 0}};
}

inline void swap_units(std::uint8_t* p, std::uint8_t* q, const UnitShape& s) {
    std::uint8_t tp[4], tq[4];
    std::memcpy(tp, p, s.bytes);
    std::memcpy(tq, q, s.bytes);
    for (std::size_t c = 0; c < s.bytes; ++c) {
        p[c] = tq[s.inner[c]];
        q[c] = tp[s.inner[c]];
    }
}

// Units [first, units) of a against their partners in b.
void mirror_tail(std::uint8_t* a, std::uint8_t* b, std::size_t units, std::size_t first,
                 const UnitShape& s) {
    if (a != b) {
        for (std::size_t j = first; j < units; ++j) swap_units(a + j * s.bytes, b + (units - 1 - j) * s.bytes, s);
        return;
    }
    std::size_t j = first;
    for (; j + 1 < units - j; ++j) swap_units(a + j * s.bytes, a + (units - 1 - j) * s.bytes, s);
    if (j == units - 1 - j) {
        // The middle unit of an odd count mirrors onto itself.
        std::uint8_t t[4];
        std::memcpy(t, a + j * s.bytes, s.bytes);
        for (std::size_t c = 0; c < s.bytes; ++c) a[j * s.bytes + c] = t[s.inner[c]];
    }
}

bool detect_vbmi() {
#if LUMERAL_X86
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi");
#else
    return false;
#endif
}

std::atomic<bool>& vbmi_enabled() {
    static std::atomic<bool> on{detect_vbmi()};
    return on;
}

#if LUMERAL_X86
#define LUMERAL_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Chunks of 64 bytes (48 for 24-bit pixels, which do not divide 64), each
// reversed unit by unit with one byte permutation.
LUMERAL_VBMI void mirror_rows_vbmi(std::uint8_t* a, std::uint8_t* b, std::size_t units, Unit unit) {
    const UnitShape s = shape(unit);
    const std::size_t chunk = s.bytes == 3 ? 48 : 64;
    const std::size_t per = chunk / s.bytes;
    alignas(64) std::uint8_t idx[64] = {};
    for (std::size_t k = 0; k < chunk; ++k)
        idx[k] = static_cast<std::uint8_t>((per - 1 - k / s.bytes) * s.bytes + s.inner[k % s.bytes]);
    const __m512i perm = _mm512_load_si512(idx);
    const __mmask64 m = chunk == 64 ? ~__mmask64{0} : ((__mmask64{1} << chunk) - 1);
    const std::size_t n = units * s.bytes;
    std::size_t i = 0;
    if (a != b) {
        for (; i + chunk <= n; i += chunk) {
            __m512i va = _mm512_maskz_loadu_epi8(m, a + i);
            __m512i vb = _mm512_maskz_loadu_epi8(m, b + n - i - chunk);
            _mm512_mask_storeu_epi8(a + i, m, _mm512_permutexvar_epi8(perm, vb));
            _mm512_mask_storeu_epi8(b + n - i - chunk, m, _mm512_permutexvar_epi8(perm, va));
        }
    } else {
        for (; 2 * (i + chunk) <= n; i += chunk) {
            __m512i va = _mm512_maskz_loadu_epi8(m, a + i);
            __m512i vb = _mm512_maskz_loadu_epi8(m, a + n - i - chunk);
            _mm512_mask_storeu_epi8(a + i, m, _mm512_permutexvar_epi8(perm, vb));
            _mm512_mask_storeu_epi8(a + n - i - chunk, m, _mm512_permutexvar_epi8(perm, va));
        }
    }
    mirror_tail(a, b, units, i / s.bytes, s);
}

LUMERAL_VBMI inline __m512i lookup64(__m512i x, __m512i t0, __m512i t1, __m512i t2, __m512i t3) {
    // Bit 6 picks the table half inside each permute, bit 7 the permute.
    __m512i lo = _mm512_permutex2var_epi8(t0, x, t1);
    __m512i hi = _mm512_permutex2var_epi8(t2, x, t3);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), lo, hi);
}

LUMERAL_VBMI void lut_vbmi(std::uint8_t* p, std::size_t n, const std::uint8_t* table, __mmask64 keep) {
    const __m512i t0 = _mm512_loadu_si512(table);
    const __m512i t1 = _mm512_loadu_si512(table + 64);
    const __m512i t2 = _mm512_loadu_si512(table + 128);
    const __m512i t3 = _mm512_loadu_si512(table + 192);
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m512i x = _mm512_loadu_si512(p + i);
        _mm512_mask_storeu_epi8(p + i, keep, lookup64(x, t0, t1, t2, t3));
    }
    if (i < n) {
        const __mmask64 tail = (__mmask64{1} << (n - i)) - 1;
        __m512i x = _mm512_maskz_loadu_epi8(tail, p + i);
        _mm512_mask_storeu_epi8(p + i, tail & keep, lookup64(x, t0, t1, t2, t3));
    }
}
#endif

}  // namespace

bool vector_forms() { return vbmi_enabled().load(std::memory_order_relaxed); }

void set_vector_forms(bool on) { vbmi_enabled().store(on && detect_vbmi(), std::memory_order_relaxed); }

void mirror_rows_portable(std::uint8_t* a, std::uint8_t* b, std::size_t units, Unit unit) {
    mirror_tail(a, b, units, 0, shape(unit));
}

void mirror_rows(std::uint8_t* a, std::uint8_t* b, std::size_t units, Unit unit) {
#if LUMERAL_X86
    if (vector_forms()) return mirror_rows_vbmi(a, b, units, unit);
#endif
    mirror_rows_portable(a, b, units, unit);
}

void lut_portable(std::uint8_t* p, std::size_t n, const std::uint8_t table[256]) {
    for (std::size_t i = 0; i < n; ++i) p[i] = table[p[i]];
}

void lut_even_portable(std::uint8_t* p, std::size_t n, const std::uint8_t table[256]) {
    for (std::size_t i = 0; i < n; i += 2) p[i] = table[p[i]];
}

void lut(std::uint8_t* p, std::size_t n, const std::uint8_t table[256]) {
#if LUMERAL_X86
    if (vector_forms()) return lut_vbmi(p, n, table, ~__mmask64{0});
#endif
    lut_portable(p, n, table);
}

void lut_even(std::uint8_t* p, std::size_t n, const std::uint8_t table[256]) {
#if LUMERAL_X86
    if (vector_forms()) return lut_vbmi(p, n, table, __mmask64{0x5555555555555555ull});
#endif
    lut_even_portable(p, n, table);
}

void triangle(std::uint8_t* dst, const std::uint8_t* above, const std::uint8_t* centre,
              const std::uint8_t* below, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        dst[i] = static_cast<std::uint8_t>(
            (unsigned{above[i]} + 2u * unsigned{centre[i]} + unsigned{below[i]} + 2u) >> 2);
}

void histogram(const std::uint8_t* p, std::size_t n, std::size_t step, std::uint32_t hist[256]) {
    // Four partial histograms keep runs of equal values from stalling on one
    // counter.
    std::uint32_t part[4][256] = {};
    std::size_t i = 0;
    const std::size_t end = n * step;
    for (; i + 4 * step <= end; i += 4 * step) {
        ++part[0][p[i]];
        ++part[1][p[i + step]];
        ++part[2][p[i + 2 * step]];
        ++part[3][p[i + 3 * step]];
    }
    for (; i < end; i += step) ++part[0][p[i]];
    for (int v = 0; v < 256; ++v) hist[v] += part[0][v] + part[1][v] + part[2][v] + part[3][v];
}

}  // namespace cvn::lumeral::kernels
