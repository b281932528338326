// Row kernels the filters share: mirroring, table look-up, vertical
// smoothing, histograms. Each has a portable form and, where the processor
// has AVX-512 VBMI (one instruction permutes or looks up 64 bytes), a
// vector form chosen at run time; both give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cvn::lumeral::kernels {

// What one mirrored unit is: a byte (planar planes), a 24-bit pixel, or a
// YUY2 pixel pair, whose two luma bytes trade places so that the pair stays
// Y U Y V.
enum class Unit { Byte, Pixel24, Yuy2Pair };

// Row a becomes row b reversed unit by unit and row b becomes row a
// reversed; a == b mirrors one row in place. Both rows hold `units` units.
void mirror_rows(std::uint8_t* a, std::uint8_t* b, std::size_t units, Unit unit);
void mirror_rows_portable(std::uint8_t* a, std::uint8_t* b, std::size_t units, Unit unit);

// p[i] = table[p[i]] over n bytes; lut_even only on the bytes at even
// offsets (the luma bytes of a YUY2 line).
void lut(std::uint8_t* p, std::size_t n, const std::uint8_t table[256]);
void lut_even(std::uint8_t* p, std::size_t n, const std::uint8_t table[256]);
void lut_portable(std::uint8_t* p, std::size_t n, const std::uint8_t table[256]);
void lut_even_portable(std::uint8_t* p, std::size_t n, const std::uint8_t table[256]);

// p[3i + c] = tables[c][p[3i + c]] over `pixels` 24-bit pixels.
void lut3(std::uint8_t* p, std::size_t pixels, const std::uint8_t* const tables[3]);
void lut3_portable(std::uint8_t* p, std::size_t pixels, const std::uint8_t* const tables[3]);

// dst[i] = (above[i] + 2 * centre[i] + below[i] + 2) / 4.
void triangle(std::uint8_t* dst, const std::uint8_t* above, const std::uint8_t* centre,
              const std::uint8_t* below, std::size_t n);
void triangle_portable(std::uint8_t* dst, const std::uint8_t* above, const std::uint8_t* centre,
                       const std::uint8_t* below, std::size_t n);

// Adds to hist the counts of `samples` bytes taken every `step` bytes from
// each of `rows` lines at `pitch`.
void histogram(const std::uint8_t* base, std::size_t pitch, std::size_t samples, std::size_t step, std::size_t rows,
               std::uint32_t hist[256]);
// The same for the three bytes of `pixels` 24-bit pixels per line.
void histogram3(const std::uint8_t* base, std::size_t pitch, std::size_t pixels, std::size_t rows,
                std::uint32_t hist[3][256]);

// YUY2 lines (Y0 U Y1 V) of w pixels to Y (w x h) and U and V ((w / 2) x h)
// planes at their tight pitches, and back. A last odd pixel has only its
// luma (the byte after it is left alone).
void yuy2_split(const std::uint8_t* in, std::size_t pitch, std::size_t w, std::size_t h, std::uint8_t* y,
                std::uint8_t* u, std::uint8_t* v);
void yuy2_pack(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::size_t w, std::size_t h,
               std::uint8_t* out, std::size_t pitch);

// Whether the vector forms run on this processor; tests turn them off to
// compare both forms.
bool vector_forms();
void set_vector_forms(bool on);

}  // namespace cvn::lumeral::kernels

namespace cvn::lumeral::kernels {

// Bilinear scaling of an 8-bit plane of src_w x src_h up to dst_w x dst_h
// (src_w <= dst_w, src_h <= dst_h), sampling at pixel centres, with 7-bit
// weights: the horizontal pass keeps 15-bit sums, the vertical one rounds
// once. Both forms give the same bytes.
class Bilinear {
public:
    // Works out the sample positions; nothing happens for the same sizes.
    void plan(std::size_t src_w, std::size_t src_h, std::size_t dst_w, std::size_t dst_h);
    // `readable`: bytes that may be read from the start of each source line
    // (at least src_w).
    void scale(const std::uint8_t* src, std::size_t src_pitch, std::size_t readable, std::uint8_t* dst,
               std::size_t dst_pitch);
    void scale_portable(const std::uint8_t* src, std::size_t src_pitch, std::uint8_t* dst, std::size_t dst_pitch);

private:
    struct Tap {
        std::uint32_t first;   // source index of the left (upper) sample
        std::uint32_t second;  // of the right (lower) one
        std::uint16_t weight;  // of the second, 0..127
    };
    void run(const std::uint8_t* src, std::size_t src_pitch, std::size_t readable, std::uint8_t* dst,
             std::size_t dst_pitch, bool vector);
    void horizontal_portable(const std::uint8_t* line, std::uint16_t* out) const;

    std::size_t m_src_w = 0, m_src_h = 0, m_dst_w = 0, m_dst_h = 0;
    std::vector<Tap> m_x, m_y;
    // Per 64 output columns: the first source byte and, from it, the two
    // samples' offsets and weights as the vector form reads them.
    struct Block {
        std::uint32_t base;
        std::uint8_t first[64], second[64];
        std::uint16_t w_first[64], w_second[64];
    };
    std::vector<Block> m_blocks;
    bool m_blocks_fit = false;  // every block's samples lie within 128 bytes
    static void horizontal_vector(const std::uint8_t* line, std::size_t readable, const Block* blocks,
                                  std::size_t count, std::uint16_t* out);
    static void vertical_vector(const std::uint16_t* h0, const std::uint16_t* h1, unsigned weight, std::uint8_t* dst,
                                std::size_t n);
    std::vector<std::uint16_t> m_rows[2];
    std::size_t m_row_of[2] = {};
};

}  // namespace cvn::lumeral::kernels

namespace cvn::lumeral::kernels {

// Bilinear look-up of an 8-bit picture (one or three bytes a pixel) through
// a table of source positions, one per output pixel: the 2 x 2 source
// pixels from (x, y) weighted by 7-bit fractions. Positions whose 2 x 2
// square is not wholly inside the source give a fixed value instead. The
// table stores whole positions and fractions, so each picture costs no
// coordinate arithmetic beyond one multiply by the source pitch.
class RemapTable {
public:
    // From float source coordinates (x and y tables of w x h) for a source
    // of source_w x source_h pixels; any coordinate that is not a number
    // inside the source is outside.
    void build(const float* xs, const float* ys, std::size_t w, std::size_t h, std::size_t source_w,
               std::size_t source_h);
    // w x h output pixels of `channels` bytes (1 or 3) into dst.
    void apply(const std::uint8_t* src, std::size_t src_pitch, int channels, std::uint8_t* dst, std::size_t dst_pitch,
               const std::uint8_t outside[3]) const;
    void apply_portable(const std::uint8_t* src, std::size_t src_pitch, int channels, std::uint8_t* dst,
                        std::size_t dst_pitch, const std::uint8_t outside[3]) const;
    std::size_t width() const { return m_w; }
    std::size_t height() const { return m_h; }

private:
    static constexpr std::uint16_t kOutside = 0x8000;
    static constexpr std::uint16_t kEdge = 0x4000;  // within 4 bytes of a line's end
    template <int Channels>
    void apply_n(const std::uint8_t* src, std::size_t src_pitch, std::uint8_t* dst, std::size_t dst_pitch,
                 const std::uint8_t outside[3], std::size_t from, std::size_t to) const;
    void apply_vector(const std::uint8_t* src, std::size_t src_pitch, std::uint8_t* dst, std::size_t dst_pitch,
                      std::uint8_t outside) const;

    // Per output pixel: x | y << 16 of the upper left source pixel, and the
    // fractions fx | fy << 7 (0..127 each) with the flags above.
    std::vector<std::uint32_t> m_xy;
    std::vector<std::uint16_t> m_weights;
    std::size_t m_w = 0, m_h = 0;
};

}  // namespace cvn::lumeral::kernels
