// JPEG marker segments, ITU-T T.81 B.1 and B.2.2.
#include "jpeg_sof_reader.h"

namespace cvn::kalvor {
namespace {

constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kEoi = 0xD9;
constexpr std::uint8_t kSos = 0xDA;
constexpr std::uint8_t kTem = 0x01;
constexpr std::uint8_t kSof55 = 0xF7;  // JPEG-LS frame (T.87)

bool is_sof(std::uint8_t m) {
    // C4 (DHT), C8 (JPG) and CC (DAC) share the range but are no frames.
    return (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) || m == kSof55;
}

bool is_standalone(std::uint8_t m) { return m == kTem || (m >= 0xD0 && m <= 0xD7); }

unsigned be16(const std::uint8_t* p) { return (unsigned{p[0]} << 8) | p[1]; }

}  // namespace

std::optional<StreamHeader> read_jpeg_sof(const std::uint8_t* data, std::size_t size) {
    if (!data) return std::nullopt;
    // Cameras sometimes put bytes before the picture; start at the first SOI.
    std::size_t i = 0;
    while (i + 1 < size && !(data[i] == 0xFF && data[i + 1] == kSoi)) ++i;
    if (i + 1 >= size) return std::nullopt;
    i += 2;
    while (i + 1 < size) {
        if (data[i] != 0xFF) return std::nullopt;
        // Any number of 0xFF fill bytes may precede a marker (B.1.1.2).
        while (i + 1 < size && data[i + 1] == 0xFF) ++i;
        if (i + 1 >= size) break;
        const std::uint8_t marker = data[i + 1];
        i += 2;
        if (is_standalone(marker)) continue;
        if (marker == kSoi || marker == kEoi || marker == kSos || i + 2 > size)
            return std::nullopt;
        const unsigned length = be16(data + i);
        if (length < 2 || i + length > size) return std::nullopt;
        if (is_sof(marker)) {
            // Lf, P, Y, X, Nf: the size fields follow the 8-bit precision.
            if (length < 8) return std::nullopt;
            const unsigned height = be16(data + i + 3);
            const unsigned width = be16(data + i + 5);
            // Height 0 defers it to a DNL segment after the first scan, which
            // is of no use before decoding.
            // JFIF pictures are BT.601 at full range (ITU-T T.871 section 7),
            // and so is what cameras send without a JFIF segment.
            auto header = sized_header(width, height, marker);
            if (header) {
                header->matrix = 5;
                header->full_range = 1;
            }
            return header;
        }
        i += length;
    }
    return std::nullopt;
}

}  // namespace cvn::kalvor
