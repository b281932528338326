// Row kernels the filters share: mirroring, table look-up, vertical
// smoothing, histograms. Each has a portable form and, where the processor
// has AVX-512 VBMI (one instruction permutes or looks up 64 bytes), a
// vector form chosen at run time; both give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Whether the vector forms run on this processor; tests turn them off to
// compare both forms.
bool vector_forms();
void set_vector_forms(bool on);

}  // namespace cvn::lumeral::kernels
