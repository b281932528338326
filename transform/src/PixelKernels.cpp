/*
 * Holds the inner loops for picture work: mirroring, table look-ups, three-line smoothing,
 * histograms, YUY2 splitting and packing, bilinear scaling and remapping. Several have both a
 * portable loop and an AVX-512 form, and one process-wide flag, set from the processor's
 * abilities, picks between them at run time. Scaling and remapping work in two steps: plan or
 * build turns a geometry into positions and 7-bit weights, which are then applied to picture after
 * picture. A change to the arithmetic of one form has to be made in the other too, as both are
 * written to give the same bytes.
 */
#include "PixelKernels.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
// GCC 12 warns about the undefined pass-through operand its own permute
// intrinsics use.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
// Elsewhere the macro stays undefined, #if reads it as 0 and just the portable forms are built.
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
        // Y0 U Y1 V becomes Y1 U Y0 V: the luma bytes trade places while the chroma they share
        // stays at offsets 1 and 3.
        case Unit::Yuy2Pair: return {4, {2, 1, 0, 3}};
    }
    return {1, {0, 0, 0, 0}};
}

// Both units are copied out first, because each side is rebuilt from the other's old bytes.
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
        // Covers all units, as each step handles one unit of a and one of b: with four units, a's
        // unit 0 trades with b's unit 3, and so on.
        for (std::size_t j = first; j < units; ++j) swap_units(a + j * s.bytes, b + (units - 1 - j) * s.bytes, s);
        return;
    }
    std::size_t j = first;
    // Within one line the walk must stop at the middle, or the second half would swap everything
    // back. With 5 units, 0 and 4 then 1 and 3 trade, and j stops at 2; with 4 units j stops at 2,
    // which is no middle unit.
    for (; j + 1 < units - j; ++j) swap_units(a + j * s.bytes, a + (units - 1 - j) * s.bytes, s);
    if (j == units - 1 - j) {
        // The middle unit of an odd count mirrors onto itself.
        std::uint8_t t[4];
        std::memcpy(t, a + j * s.bytes, s.bytes);
        for (std::size_t c = 0; c < s.bytes; ++c) a[j * s.bytes + c] = t[s.inner[c]];
    }
}

// All four features are required because LUMERAL_VBMI lets the compiler use any of them in the
// functions it marks.
bool detect_vbmi() {
#if LUMERAL_X86
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512vbmi");
#else
    return false;
#endif
}

// A local static is set up on the first call, once even with several threads, so the flag is ready
// whenever it is first asked for.
std::atomic<bool>& vbmi_enabled() {
    static std::atomic<bool> on{detect_vbmi()};
    return on;
}

#if LUMERAL_X86
// Allows these instructions in the marked functions while the rest of the code is built for the
// ordinary target. Such a function may run only after detect_vbmi has succeeded.
#define LUMERAL_VBMI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))

// The byte permutation that reverses one chunk unit by unit: 64 bytes, or
// 48 for 24-bit pixels (3 does not divide 64). Its last r entries reverse a
// run of r bytes (r a whole number of units), so it is padded to be read at
// offset chunk - r.
struct Reversal {
    alignas(64) std::uint8_t idx[128] = {};
    std::size_t chunk = 64;
    std::size_t unit = 1;
};

Reversal make_reversal(Unit unit) {
    Reversal r;
    const UnitShape s = shape(unit);
    r.unit = s.bytes;
    r.chunk = s.bytes == 3 ? 48 : 64;
    const std::size_t per = r.chunk / s.bytes;
    // Entry k names the source byte for output byte k. For 24-bit pixels per is 16, so entries 0,
    // 1, 2 are 45, 46, 47: the last pixel comes first with its bytes in order. For a YUY2 pair the
    // first four are 62, 61, 60, 63, which also swaps the lumas.
    for (std::size_t k = 0; k < r.chunk; ++k)
        r.idx[k] = static_cast<std::uint8_t>((per - 1 - k / s.bytes) * s.bytes + s.inner[k % s.bytes]);
    return r;
}

// Indexed by the value of the enumerator, so the order of the tables must follow the order of
// Unit.
const Reversal& reversal(Unit unit) {
    static const Reversal tables[3] = {make_reversal(Unit::Byte), make_reversal(Unit::Pixel24),
                                       make_reversal(Unit::Yuy2Pair)};
    return tables[static_cast<int>(unit)];
}

// Shifting a 64-bit value by 64 is undefined, hence the separate case. For n = 3 the mask is
// binary 111.
LUMERAL_VBMI inline __mmask64 first_bytes(std::size_t n) {
    return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}

// A run of 3 single bytes reads from entry 61, which holds 2, 1, 0. What follows the run is
// padding, so the caller must mask it off when storing.
LUMERAL_VBMI inline __m512i reverse_perm(const Reversal& r, std::size_t bytes) {
    return _mm512_loadu_si512(r.idx + (r.chunk - bytes));
}

// Whole chunks move with plain loads and stores: byte-masked stores are
// slow on some processors, so a 48-byte chunk is stored as 32 + 16 bytes.
LUMERAL_VBMI inline __m512i load_chunk(const std::uint8_t* p, std::size_t chunk) {
    // The masked load leaves the 16 bytes after a 48-byte chunk untouched, as they may lie beyond
    // the line.
    return chunk == 64 ? _mm512_loadu_si512(p) : _mm512_maskz_loadu_epi8(first_bytes(chunk), p);
}

LUMERAL_VBMI inline void store_chunk(std::uint8_t* p, __m512i v, std::size_t chunk) {
    if (chunk == 64) return _mm512_storeu_si512(p, v);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_castsi512_si256(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32), _mm512_extracti32x4_epi32(v, 2));
}

// Works inwards, with i the bytes finished so far. The lines must be the same one or not overlap
// at all: chunks are written before later ones are read, so a partial overlap would pick up bytes
// already mirrored.
LUMERAL_VBMI void mirror_rows_vbmi(std::uint8_t* a, std::uint8_t* b, std::size_t units, Unit unit) {
    const Reversal& r = reversal(unit);
    const std::size_t c = r.chunk;
    const __m512i perm = reverse_perm(r, c);
    const std::size_t n = units * r.unit;
    std::size_t i = 0;
    if (a != b) {
        for (; i + c <= n; i += c) {
            const __m512i va = load_chunk(a + i, c), vb = load_chunk(b + n - i - c, c);
            store_chunk(a + i, _mm512_permutexvar_epi8(perm, vb), c);
            store_chunk(b + n - i - c, _mm512_permutexvar_epi8(perm, va), c);
        }
        // The last units of a against the first of b.
        if (const std::size_t rest = n - i) {
            // The rest is a whole number of units, since a chunk is. With 200 single bytes, three
            // chunks cover 192 and a's bytes 192 to 199 trade with b's bytes 0 to 7.
            const __m512i p = reverse_perm(r, rest);
            const __mmask64 m = first_bytes(rest);
            const __m512i va = _mm512_maskz_loadu_epi8(m, a + i), vb = _mm512_maskz_loadu_epi8(m, b);
            _mm512_mask_storeu_epi8(a + i, m, _mm512_permutexvar_epi8(p, vb));
            _mm512_mask_storeu_epi8(b, m, _mm512_permutexvar_epi8(p, va));
        }
        return;
    }
    if (c == 48 && n >= 128) {
        // 24-bit pixels: plain 64-byte loads, the back one reaching 16 bytes
        // further in instead of past the end of the line, read through a
        // permutation shifted by 16.
        const __m512i back = _mm512_add_epi8(perm, _mm512_set1_epi8(16));
        for (; 2 * (i + c) <= n && i + 64 <= n - i - c; i += c) {
            const __m512i va = _mm512_loadu_si512(a + i), vb = _mm512_loadu_si512(a + n - i - 64);
            store_chunk(a + i, _mm512_permutexvar_epi8(back, vb), c);
            store_chunk(a + n - i - c, _mm512_permutexvar_epi8(perm, va), c);
        }
    }
    // Handles the other units, and for 24-bit pixels what the loop above left. It goes on while
    // two whole chunks fit between the finished ends.
    for (; 2 * (i + c) <= n; i += c) {
        const __m512i va = load_chunk(a + i, c), vb = load_chunk(a + n - i - c, c);
        store_chunk(a + i, _mm512_permutexvar_epi8(perm, vb), c);
        store_chunk(a + n - i - c, _mm512_permutexvar_epi8(perm, va), c);
    }
    // Less than two chunks remain, again in whole units. For a line of 100 single bytes the chunks
    // are 0 to 63 and 36 to 99, and bytes 36 to 63 are written twice with the same values.
    const std::size_t middle = n - 2 * i;
    if (middle > c) {
        // Two overlapping chunks, both read before either is written: the
        // bytes they share get the same value from both stores.
        const __m512i va = load_chunk(a + i, c), vb = load_chunk(a + n - i - c, c);
        store_chunk(a + i, _mm512_permutexvar_epi8(perm, vb), c);
        store_chunk(a + n - i - c, _mm512_permutexvar_epi8(perm, va), c);
    } else if (middle) {
        const __mmask64 m = first_bytes(middle);
        const __m512i v = _mm512_maskz_loadu_epi8(m, a + i);
        _mm512_mask_storeu_epi8(a + i, m, _mm512_permutexvar_epi8(reverse_perm(r, middle), v));
    }
}

// A 256-entry table spread over four registers of 64 bytes each, so that look-ups need no memory
// access.
struct Table {
    __m512i q[4];
};

LUMERAL_VBMI inline Table load_table(const std::uint8_t* t) {
    return {{_mm512_loadu_si512(t), _mm512_loadu_si512(t + 64), _mm512_loadu_si512(t + 128),
             _mm512_loadu_si512(t + 192)}};
}

LUMERAL_VBMI inline __m512i lookup64(__m512i x, const Table& t) {
    // Bit 6 picks the table half inside each permute, bit 7 the permute.
    const __m512i lo = _mm512_permutex2var_epi8(t.q[0], x, t.q[1]);
    // The permute ignores bit 7 of the index, so both halves are looked up and the blend chooses.
    // Value 200 has bit 7 set and 72 in its low bits, which is entry 8 of q[3], or 192 + 8 in the
    // whole table.
    const __m512i hi = _mm512_permutex2var_epi8(t.q[2], x, t.q[3]);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), lo, hi);
}

// keep: the bytes of every 64 that take the table's value.
LUMERAL_VBMI void lut_vbmi(std::uint8_t* p, std::size_t n, const std::uint8_t* table, __mmask64 keep) {
    const Table t = load_table(table);
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i x = _mm512_loadu_si512(p + i);
        // Bytes outside keep are written back as they were read. Steps of 64 leave the pattern in
        // place, so an even offset in the block is an even offset in the line.
        _mm512_storeu_si512(p + i, _mm512_mask_blend_epi8(keep, x, lookup64(x, t)));
    }
    if (i < n) {
        const __mmask64 tail = first_bytes(n - i);
        const __m512i x = _mm512_maskz_loadu_epi8(tail, p + i);
        // Bytes past n are neither read nor written, and those outside keep are not stored at all.
        _mm512_mask_storeu_epi8(p + i, tail & keep, lookup64(x, t));
    }
}

// Three tables for the three bytes of each pixel; 192 bytes (64 pixels)
// at a time so that every 64-byte part starts at a known channel.
LUMERAL_VBMI std::size_t lut3_vbmi(std::uint8_t* p, std::size_t pixels, const std::uint8_t* const tables[3]) {
    const Table t0 = load_table(tables[0]), t1 = load_table(tables[1]), t2 = load_table(tables[2]);
    __mmask64 ch0[3] = {}, ch1[3] = {};
    for (int part = 0; part < 3; ++part)
        for (int k = 0; k < 64; ++k) {
            // Part 1 starts at byte 64, which is channel 1, and part 2 at byte 128, which is
            // channel 2. After 192 bytes the pattern starts over, so these masks serve the whole
            // line.
            const int channel = (64 * part + k) % 3;
            if (channel == 0) ch0[part] |= __mmask64{1} << k;
            if (channel == 1) ch1[part] |= __mmask64{1} << k;
        }
    const std::size_t n = pixels * 3;
    std::size_t i = 0;
    for (; i + 192 <= n; i += 192)
        for (int part = 0; part < 3; ++part) {
            std::uint8_t* q = p + i + 64 * part;
            const __m512i x = _mm512_loadu_si512(q);
            // Channel 2 serves as the base and the masks lay the other two over it; that is why it
            // needs no mask of its own.
            __m512i v = lookup64(x, t2);
            v = _mm512_mask_blend_epi8(ch0[part], v, lookup64(x, t0));
            v = _mm512_mask_blend_epi8(ch1[part], v, lookup64(x, t1));
            _mm512_storeu_si512(q, v);
        }
    // Returns the pixels done, a multiple of 64; the caller has to finish the remaining ones.
    return i / 3;
}

// (a + 2b + c + 2) / 4 exactly as two rounded halvings: the first rounds
// down (the rounding-up average less the lost bit), the second up.
LUMERAL_VBMI inline __m512i triangle64(__m512i a, __m512i b, __m512i c) {
    // The lost bit is set when a + c is odd. For a = 0, b = 0, c = 1 the exact result is 0; the
    // plain average of a and c would be 1 and lead to 1, while taking off the bit gives 0.
    const __m512i low = _mm512_and_si512(_mm512_xor_si512(a, c), _mm512_set1_epi8(1));
    return _mm512_avg_epu8(b, _mm512_sub_epi8(_mm512_avg_epu8(a, c), low));
}

LUMERAL_VBMI void triangle_vbmi(std::uint8_t* dst, const std::uint8_t* above, const std::uint8_t* centre,
                                const std::uint8_t* below, std::size_t n) {
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64)
        _mm512_storeu_si512(dst + i, triangle64(_mm512_loadu_si512(above + i), _mm512_loadu_si512(centre + i),
                                                _mm512_loadu_si512(below + i)));
    if (i < n) {
        const __mmask64 m = first_bytes(n - i);
        _mm512_mask_storeu_epi8(dst + i, m,
                                triangle64(_mm512_maskz_loadu_epi8(m, above + i), _mm512_maskz_loadu_epi8(m, centre + i),
                                           _mm512_maskz_loadu_epi8(m, below + i)));
    }
}
#endif

}  // namespace

// Relaxed order is enough, as the flag guards no other data and either form may serve a call.
bool vector_forms() { return vbmi_enabled().load(std::memory_order_relaxed); }

// Asking for the vector forms has no effect on a processor without them, so a test can switch them
// off and on again freely.
void set_vector_forms(bool on) { vbmi_enabled().store(on && detect_vbmi(), std::memory_order_relaxed); }

void mirror_rows_portable(std::uint8_t* a, std::uint8_t* b, std::size_t units, Unit unit) {
    mirror_tail(a, b, units, 0, shape(unit));
}

// With a equal to b one line is mirrored in place; with two lines each receives the mirror image
// of the other, so that pairing lines from top and bottom turns a picture by 180 degrees.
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
    // The mask has each even bit set, matching the step of 2 in the portable form.
    if (vector_forms()) return lut_vbmi(p, n, table, __mmask64{0x5555555555555555ull});
#endif
    lut_even_portable(p, n, table);
}

// An output depends just on the inputs at its own position, so dst may be the same line as one of
// them. The largest sum, 4 * 255 + 2, shifts down to 255 and cannot wrap.
void triangle_portable(std::uint8_t* dst, const std::uint8_t* above, const std::uint8_t* centre,
                       const std::uint8_t* below, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        dst[i] = static_cast<std::uint8_t>(
            (unsigned{above[i]} + 2u * unsigned{centre[i]} + unsigned{below[i]} + 2u) >> 2);
}

void triangle(std::uint8_t* dst, const std::uint8_t* above, const std::uint8_t* centre, const std::uint8_t* below,
              std::size_t n) {
#if LUMERAL_X86
    if (vector_forms()) return triangle_vbmi(dst, above, centre, below, n);
#endif
    triangle_portable(dst, above, centre, below, n);
}

void lut3_portable(std::uint8_t* p, std::size_t pixels, const std::uint8_t* const tables[3]) {
    for (std::size_t i = 0; i < pixels; ++i, p += 3) {
        p[0] = tables[0][p[0]];
        p[1] = tables[1][p[1]];
        p[2] = tables[2][p[2]];
    }
}

void lut3(std::uint8_t* p, std::size_t pixels, const std::uint8_t* const tables[3]) {
    std::size_t done = 0;
#if LUMERAL_X86
    if (vector_forms()) done = lut3_vbmi(p, pixels, tables);
#endif
    // Finishes the pixels the vector form left, or does them all when done is still 0.
    lut3_portable(p + 3 * done, pixels - done, tables);
}

// Counts are added to hist, so the caller clears it first and can gather several planes into one.
// step is the distance in bytes between samples, 2 for YUY2 luma, and must not be 0 or the loop
// would stand still.
void histogram(const std::uint8_t* base, std::size_t pitch, std::size_t samples, std::size_t step, std::size_t rows,
               std::uint32_t hist[256]) {
    // Four partial histograms keep runs of equal values from stalling on one
    // counter.
    std::uint32_t part[4][256] = {};
    const std::size_t end = samples * step;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* p = base + r * pitch;
        std::size_t i = 0;
        for (; i + 4 * step <= end; i += 4 * step) {
            ++part[0][p[i]];
            ++part[1][p[i + step]];
            ++part[2][p[i + 2 * step]];
            ++part[3][p[i + 3 * step]];
        }
        // With 10 samples at step 2 the loop above takes 8, and offsets 16 and 18 are counted
        // here.
        for (; i < end; i += step) ++part[0][p[i]];
    }
    for (int v = 0; v < 256; ++v) hist[v] += part[0][v] + part[1][v] + part[2][v] + part[3][v];
}

// Like histogram, this adds to hist. Pixels alternate between two sets of counters for the same
// reason, and an odd last pixel goes to the first set.
void histogram3(const std::uint8_t* base, std::size_t pitch, std::size_t pixels, std::size_t rows,
                std::uint32_t hist[3][256]) {
    std::uint32_t part[2][3][256] = {};
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* p = base + r * pitch;
        std::size_t i = 0;
        for (; i + 2 <= pixels; i += 2, p += 6) {
            ++part[0][0][p[0]];
            ++part[0][1][p[1]];
            ++part[0][2][p[2]];
            ++part[1][0][p[3]];
            ++part[1][1][p[4]];
            ++part[1][2][p[5]];
        }
        if (i < pixels) {
            ++part[0][0][p[0]];
            ++part[0][1][p[1]];
            ++part[0][2][p[2]];
        }
    }
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) hist[c][v] += part[0][c][v] + part[1][c][v];
}

// The planes are written without padding: w bytes a line for luma and w / 2 for each chroma, so
// they need w * h and w / 2 * h bytes.
void yuy2_split(const std::uint8_t* in, std::size_t pitch, std::size_t w, std::size_t h, std::uint8_t* y,
                std::uint8_t* u, std::uint8_t* v) {
    const std::size_t half = w / 2;
    for (std::size_t j = 0; j < h; ++j) {
        const std::uint8_t* line = in + j * pitch;
        std::uint8_t *yl = y + j * w, *ul = u + j * half, *vl = v + j * half;
        for (std::size_t i = 0; i < half; ++i) {
            const std::uint8_t* pair = line + 4 * i;
            yl[2 * i] = pair[0];
            ul[i] = pair[1];
            yl[2 * i + 1] = pair[2];
            vl[i] = pair[3];
        }
        // An odd last pixel has just its luma saved; its chroma has no place in the half-width
        // planes.
        if (w % 2) yl[w - 1] = line[2 * (w - 1)];
    }
}

void yuy2_pack(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::size_t w, std::size_t h,
               std::uint8_t* out, std::size_t pitch) {
    const std::size_t half = w / 2;
    for (std::size_t j = 0; j < h; ++j) {
        std::uint8_t* line = out + j * pitch;
        const std::uint8_t *yl = y + j * w, *ul = u + j * half, *vl = v + j * half;
        for (std::size_t i = 0; i < half; ++i) {
            std::uint8_t* pair = line + 4 * i;
            pair[0] = yl[2 * i];
            pair[1] = ul[i];
            pair[2] = yl[2 * i + 1];
            pair[3] = vl[i];
        }
        // Only the luma byte is written, so the chroma next to it keeps what out already held.
        // Packing back over the split picture thus preserves it.
        if (w % 2) line[2 * (w - 1)] = yl[w - 1];
    }
}

}  // namespace cvn::lumeral::kernels

namespace cvn::lumeral::kernels {
namespace {

// Positions and weights of the two samples for each output of a line.
template <class Tap>
std::vector<Tap> taps(std::size_t n_src, std::size_t n_dst) {
    std::vector<Tap> out(n_dst);
    for (std::size_t d = 0; d < n_dst; ++d) {
        // Lines up pixel centres rather than corners. From 4 samples to 2, output 0 falls at 0.5
        // and output 1 at 2.5, so each is the mean of two neighbours.
        double s = (static_cast<double>(d) + 0.5) * static_cast<double>(n_src) / static_cast<double>(n_dst) - 0.5;
        // When enlarging, the first outputs fall before the first centre: from 2 to 4, output 0
        // gives -0.25 and repeats sample 0.
        if (s < 0) s = 0;
        auto i = static_cast<std::size_t>(s);
        long w = std::lround((s - static_cast<double>(i)) * 128.0);
        // Keeps weights within 0 to 127. The vertical pass shifts them left by 8 into a signed
        // 16-bit lane, where 128 would not fit.
        if (w >= 128) {
            ++i;
            w = 0;
        }
        // At the last sample both taps point to it with weight 0, so nothing past the line is
        // read. n_src must be at least 1.
        if (i + 1 >= n_src) {
            i = n_src - 1;
            w = 0;
        }
        out[d].first = static_cast<std::uint32_t>(i);
        out[d].second = static_cast<std::uint32_t>(std::min(i + 1, n_src - 1));
        out[d].weight = static_cast<std::uint16_t>(w);
    }
    return out;
}

// The vertical blend of two horizontally scaled lines, as the vector form
// computes it: a rounding high multiply, then one rounding shift.
inline std::uint8_t blend(std::uint16_t h0, std::uint16_t h1, unsigned weight) {
    const std::int32_t d = static_cast<std::int32_t>(h1) - static_cast<std::int32_t>(h0);
    const std::int32_t t = h0 + ((d * static_cast<std::int32_t>(weight << 8) + 16384) >> 15);
    return static_cast<std::uint8_t>(std::clamp((t + 64) >> 7, 0, 255));
}

}  // namespace

void Bilinear::plan(std::size_t src_w, std::size_t src_h, std::size_t dst_w, std::size_t dst_h) {
    // Unchanged sizes return at once, so plan can be called before each picture at little cost.
    if (src_w == m_src_w && src_h == m_src_h && dst_w == m_dst_w && dst_h == m_dst_h) return;
    m_src_w = src_w;
    m_src_h = src_h;
    m_dst_w = dst_w;
    m_dst_h = dst_h;
    m_x = taps<Tap>(src_w, dst_w);
    m_y = taps<Tap>(src_h, dst_h);
    const std::size_t blocks = (dst_w + 63) / 64;
    m_blocks.assign(blocks, Block{});
    m_blocks_fit = true;
    for (std::size_t b = 0; b < blocks; ++b) {
        Block& blk = m_blocks[b];
        // Source positions never decrease along a line, so the first tap of a block is its lowest
        // and the offsets below cannot be negative.
        blk.base = m_x[64 * b].first;
        for (std::size_t k = 0; k < 64 && 64 * b + k < dst_w; ++k) {
            const Tap& t = m_x[64 * b + k];
            // The vector form looks up within 128 bytes from base. Halving the width just fits, as
            // output 63 of a block reaches 2 * 63 + 1 = 127; stronger shrinking does not, and one
            // block that fails sends the whole plan to the portable form.
            if (t.second - blk.base >= 128) m_blocks_fit = false;
            blk.first[k] = static_cast<std::uint8_t>(t.first - blk.base);
            blk.second[k] = static_cast<std::uint8_t>(t.second - blk.base);
            blk.w_first[k] = static_cast<std::uint16_t>(128 - t.weight);
            blk.w_second[k] = t.weight;
        }
    }
    // Rounded up to whole blocks because the vector passes write 64 and read 32 values at a time,
    // past dst_w if need be.
    for (auto& r : m_rows) r.assign(blocks * 64, 0);
    m_row_of[0] = m_row_of[1] = 0;
}

void Bilinear::horizontal_portable(const std::uint8_t* line, std::uint16_t* out) const {
    for (std::size_t d = 0; d < m_dst_w; ++d) {
        const Tap& t = m_x[d];
        // At most 255 * 128 = 32640, which fits a signed 16-bit lane as the vertical pass
        // requires.
        out[d] = static_cast<std::uint16_t>(line[t.first] * (128 - t.weight) + line[t.second] * t.weight);
    }
}

// readable is the number of bytes that may be read from the start of each source line, the last
// one included. It must cover the source width; a larger value lets more blocks use plain loads.
void Bilinear::scale(const std::uint8_t* src, std::size_t src_pitch, std::size_t readable, std::uint8_t* dst,
                     std::size_t dst_pitch) {
    run(src, src_pitch, readable, dst, dst_pitch, vector_forms() && m_blocks_fit);
}

void Bilinear::scale_portable(const std::uint8_t* src, std::size_t src_pitch, std::uint8_t* dst,
                              std::size_t dst_pitch) {
    run(src, src_pitch, m_src_w, dst, dst_pitch, false);
}

void Bilinear::run(const std::uint8_t* src, std::size_t src_pitch, std::size_t readable, std::uint8_t* dst,
                   std::size_t dst_pitch, bool vector) {
    m_row_of[0] = m_row_of[1] = 0;  // tags are source line + 1; the source may have changed
    auto line = [&](std::size_t r, std::size_t keep) -> const std::uint16_t* {
        for (int i = 0; i < 2; ++i)
            if (m_row_of[i] == r + 1) return m_rows[i].data();
        const int slot = m_row_of[0] == keep + 1 ? 1 : 0;
        std::uint16_t* out = m_rows[slot].data();
#if LUMERAL_X86
        if (vector)
            horizontal_vector(src + r * src_pitch, readable, m_blocks.data(), m_blocks.size(), out);
        else
#endif
            horizontal_portable(src + r * src_pitch, out);
        m_row_of[slot] = r + 1;
        return out;
    };
    for (std::size_t y = 0; y < m_dst_h; ++y) {
        const Tap& t = m_y[y];
        const std::uint16_t* h0 = line(t.first, t.second);
        const std::uint16_t* h1 = t.second == t.first ? h0 : line(t.second, t.first);
        std::uint8_t* out = dst + y * dst_pitch;
#if LUMERAL_X86
        if (vector) {
            vertical_vector(h0, h1, t.weight, out, m_dst_w);
            continue;
        }
#endif
        for (std::size_t x = 0; x < m_dst_w; ++x) out[x] = blend(h0[x], h1[x], t.weight);
    }
}

#if LUMERAL_X86
LUMERAL_VBMI void Bilinear::horizontal_vector(const std::uint8_t* line, std::size_t readable, const Block* blk,
                                              std::size_t blocks, std::uint16_t* out) {
    for (std::size_t b = 0; b < blocks; ++b, ++blk, out += 64) {
        const std::uint8_t* p = line + blk->base;
        // base must lie below readable, or this would wrap to a huge count. With 100 bytes left,
        // lo is filled and hi gets 36 bytes and zeros.
        const std::size_t left = readable - blk->base;
        __m512i lo, hi;
        if (left >= 128) {
            lo = _mm512_loadu_si512(p);
            hi = _mm512_loadu_si512(p + 64);
        } else {
            lo = _mm512_maskz_loadu_epi8(first_bytes(left), p);
            hi = left > 64 ? _mm512_maskz_loadu_epi8(first_bytes(left - 64), p + 64) : _mm512_setzero_si512();
        }
        const __m512i a = _mm512_permutex2var_epi8(lo, _mm512_loadu_si512(blk->first), hi);
        const __m512i c = _mm512_permutex2var_epi8(lo, _mm512_loadu_si512(blk->second), hi);
        // The products need 16 bits, so the 64 bytes are widened in two halves of 32, in order.
        for (int half = 0; half < 2; ++half) {
            const __m256i a8 = half ? _mm512_extracti64x4_epi64(a, 1) : _mm512_castsi512_si256(a);
            const __m256i c8 = half ? _mm512_extracti64x4_epi64(c, 1) : _mm512_castsi512_si256(c);
            const __m512i sum = _mm512_add_epi16(
                _mm512_mullo_epi16(_mm512_cvtepu8_epi16(a8), _mm512_loadu_si512(blk->w_first + 32 * half)),
                _mm512_mullo_epi16(_mm512_cvtepu8_epi16(c8), _mm512_loadu_si512(blk->w_second + 32 * half)));
            _mm512_storeu_si512(out + 32 * half, sum);
        }
    }
}

LUMERAL_VBMI void Bilinear::vertical_vector(const std::uint16_t* h0, const std::uint16_t* h1, unsigned weight,
                                         std::uint8_t* dst, std::size_t n) {
    const __m512i k = _mm512_set1_epi16(static_cast<short>(weight << 8));
    const __m512i round = _mm512_set1_epi16(64);
    for (std::size_t x = 0; x < n; x += 32) {
        const __m512i a = _mm512_loadu_si512(h0 + x), b = _mm512_loadu_si512(h1 + x);
        // The rounding multiply computes (d * k + 16384) >> 15, the same expression as in blend.
        const __m512i t = _mm512_add_epi16(a, _mm512_mulhrs_epi16(_mm512_sub_epi16(b, a), k));
        const __m256i bytes = _mm512_cvtepi16_epi8(_mm512_srli_epi16(_mm512_add_epi16(t, round), 7));
        if (x + 32 <= n)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), bytes);
        else
            _mm256_mask_storeu_epi8(dst + x, static_cast<__mmask32>((1u << (n - x)) - 1), bytes);
    }
}
#endif

}  // namespace cvn::lumeral::kernels

namespace cvn::lumeral::kernels {

// xs and ys give a source position for each output pixel, line by line. Entries start as outside,
// and just those with a full 2 x 2 neighbourhood in the source are filled in.
void RemapTable::build(const float* xs, const float* ys, std::size_t w, std::size_t h, std::size_t source_w,
                       std::size_t source_h) {
    m_w = w;
    m_h = h;
    m_xy.assign(w * h, 0);
    m_weights.assign(w * h, kOutside);
    // Whole position and 7-bit fraction; a fraction that rounds up to a
    // whole pixel moves to the next one.
    auto split = [](float v, std::size_t side, std::uint32_t& whole, std::uint32_t& frac) {
        // Written as negated comparisons so that NaN fails too. The limit is side - 1 because the
        // next sample is read as well.
        if (!(v >= 0.0f) || !(v < static_cast<float>(side) - 1.0f)) return false;
        auto i = static_cast<std::uint32_t>(v);
        std::uint32_t f = static_cast<std::uint32_t>((v - static_cast<float>(i)) * 128.0f + 0.5f);
        if (f == 128) ++i, f = 0;
        // Rounding up may have reached the last sample: with side 10, 8.999 becomes 9 with
        // fraction 0 and has no neighbour, so it counts as outside.
        if (static_cast<std::size_t>(i) + 1 >= side) return false;
        whole = i;
        frac = f;
        return true;
    };
    for (std::size_t i = 0; i < w * h; ++i) {
        std::uint32_t x, y, fx, fy;
        if (!split(xs[i], source_w, x, fx) || !split(ys[i], source_h, y, fy)) continue;
        // Each coordinate has 16 bits, so source positions must stay below 65536.
        m_xy[i] = x | y << 16;
        // fx takes bits 0 to 6 and fy bits 7 to 13; the flags must lie above them. The edge flag
        // marks pixels where reading four bytes would leave the line: with a width of 10, x = 6
        // still reads up to byte 9, while x = 7 is flagged.
        m_weights[i] = static_cast<std::uint16_t>(fx | fy << 7 | (x + 4 > source_w ? kEdge : 0));
    }
}

namespace {

// step is the distance to the same channel of the next pixel. The two weights multiply to 128 *
// 128 = 16384, hence the shift by 14 with 8192 as its half.
inline std::uint8_t bilinear(const std::uint8_t* p, std::size_t step, std::size_t pitch, int fx, int fy) {
    const int top = p[0] * 128 + (p[step] - p[0]) * fx;
    const int bottom = p[pitch] * 128 + (p[pitch + step] - p[pitch]) * fx;
    return static_cast<std::uint8_t>((top * 128 + (bottom - top) * fy + 8192) >> 14);
}

}  // namespace

template <int Channels>
void RemapTable::apply_n(const std::uint8_t* src, std::size_t src_pitch, std::uint8_t* dst, std::size_t dst_pitch,
                         const std::uint8_t outside[3], std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i < to; ++i) {
        // i counts output pixels across all lines, so a range can be a whole line or, for the
        // vector form, one pixel. The output must not overlap the source, whose neighbours are
        // still to be read.
        std::uint8_t* d = dst + (i / m_w) * dst_pitch + (i % m_w) * Channels;
        const std::uint16_t w = m_weights[i];
        if (w & kOutside) {
            for (int k = 0; k < Channels; ++k) d[k] = outside[k];
            continue;
        }
        const std::uint32_t xy = m_xy[i];
        const std::uint8_t* p = src + static_cast<std::size_t>(xy >> 16) * src_pitch + (xy & 0xFFFF) * Channels;
        for (int k = 0; k < Channels; ++k) d[k] = bilinear(p + k, Channels, src_pitch, w & 0x7F, (w >> 7) & 0x7F);
    }
}

void RemapTable::apply_portable(const std::uint8_t* src, std::size_t src_pitch, int channels, std::uint8_t* dst,
                                std::size_t dst_pitch, const std::uint8_t outside[3]) const {
    for (std::size_t r = 0; r < m_h; ++r) {
        // Any channel count other than 3 is handled as a single channel.
        if (channels == 3) apply_n<3>(src, src_pitch, dst, dst_pitch, outside, r * m_w, (r + 1) * m_w);
        else apply_n<1>(src, src_pitch, dst, dst_pitch, outside, r * m_w, (r + 1) * m_w);
    }
}

void RemapTable::apply(const std::uint8_t* src, std::size_t src_pitch, int channels, std::uint8_t* dst,
                       std::size_t dst_pitch, const std::uint8_t outside[3]) const {
#if LUMERAL_X86
    // The gather takes signed 32-bit offsets. With lines and columns below 65536 and a pitch below
    // 32768, line * pitch + column stays under 2^31.
    if (channels == 1 && vector_forms() && src_pitch < (std::size_t{1} << 31) / 65536)
        return apply_vector(src, src_pitch, dst, dst_pitch, outside[0]);
#endif
    apply_portable(src, src_pitch, channels, dst, dst_pitch, outside);
}

#if LUMERAL_X86
// Sixteen pixels at a time: the two source lines' byte pairs gathered as
// 32-bit words (lanes near a line's end, where the word would reach past
// it, are left to the portable form), weighted in 32-bit lanes.
LUMERAL_VBMI void RemapTable::apply_vector(const std::uint8_t* src, std::size_t src_pitch, std::uint8_t* dst,
                                           std::size_t dst_pitch, std::uint8_t outside) const {
    const __m512i pitch = _mm512_set1_epi32(static_cast<int>(src_pitch));
    const __m512i low16 = _mm512_set1_epi32(0xFFFF), byte = _mm512_set1_epi32(0xFF);
    const __m512i frac = _mm512_set1_epi32(0x7F), round = _mm512_set1_epi32(8192);
    const __m512i flags = _mm512_set1_epi32(kOutside | kEdge), out = _mm512_set1_epi32(outside);
    const std::uint8_t outside3[3] = {outside, outside, outside};
    for (std::size_t r = 0; r < m_h; ++r) {
        std::uint8_t* d = dst + r * dst_pitch;
        const std::size_t row = r * m_w;
        for (std::size_t c = 0; c < m_w; c += 16) {
            const std::size_t n = std::min<std::size_t>(16, m_w - c);
            const __mmask16 lanes = static_cast<__mmask16>((1u << n) - 1);
            const __m512i xy = _mm512_maskz_loadu_epi32(lanes, m_xy.data() + row + c);
            const __m512i w = _mm512_cvtepu16_epi32(
                _mm256_maskz_loadu_epi16(lanes, m_weights.data() + row + c));
            // Lanes with neither flag set; these alone may gather four bytes.
            const __mmask16 plain = _mm512_mask_testn_epi32_mask(lanes, w, flags);
            const __m512i off = _mm512_add_epi32(_mm512_mullo_epi32(_mm512_srli_epi32(xy, 16), pitch),
                                                 _mm512_and_si512(xy, low16));
            // Lanes outside the mask read no memory and yield 0, so positions of flagged pixels do
            // no harm here.
            const __m512i g0 = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), plain, off, src, 1);
            const __m512i g1 = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), plain, off, src + src_pitch, 1);
            const __m512i fx = _mm512_and_si512(w, frac), fy = _mm512_and_si512(_mm512_srli_epi32(w, 7), frac);
            // Words are little-endian: the low byte is the pixel, the next its right neighbour,
            // and the upper two are ignored.
            const __m512i a = _mm512_and_si512(g0, byte), b = _mm512_and_si512(_mm512_srli_epi32(g0, 8), byte);
            const __m512i cc = _mm512_and_si512(g1, byte), dd = _mm512_and_si512(_mm512_srli_epi32(g1, 8), byte);
            const __m512i top = _mm512_add_epi32(_mm512_slli_epi32(a, 7), _mm512_mullo_epi32(_mm512_sub_epi32(b, a), fx));
            const __m512i bottom =
                _mm512_add_epi32(_mm512_slli_epi32(cc, 7), _mm512_mullo_epi32(_mm512_sub_epi32(dd, cc), fx));
            __m512i v = _mm512_add_epi32(_mm512_slli_epi32(top, 7), _mm512_mullo_epi32(_mm512_sub_epi32(bottom, top), fy));
            v = _mm512_srli_epi32(_mm512_add_epi32(v, round), 14);
            // Flagged lanes all take the outside colour for now; those that are merely near a
            // line's end are overwritten below, so this store has to come first.
            v = _mm512_mask_blend_epi32(plain, out, v);
            _mm_mask_storeu_epi8(d + c, lanes, _mm512_cvtepi32_epi8(v));
            // Lanes near a line's end.
            for (unsigned rest = lanes & ~plain; rest; rest &= rest - 1) {
                // Takes the lowest lane still set; the loop step then clears that bit.
                const std::size_t i = row + c + static_cast<std::size_t>(__builtin_ctz(rest));
                if (!(m_weights[i] & kOutside)) apply_n<1>(src, src_pitch, dst, dst_pitch, outside3, i, i + 1);
            }
        }
    }
}
#endif

}  // namespace cvn::lumeral::kernels
