// ISO/IEC 13818-2 6.2.2.1 (sequence header) and 6.2.2.3 (sequence extension).
#include "mpeg2_sequence_reader.h"

#include "bit_reader.h"
#include "start_codes.h"

namespace cvn::kalvor {
namespace {

constexpr std::uint8_t kSequenceHeader = 0xB3;
constexpr std::uint8_t kExtension = 0xB5;
constexpr std::uint32_t kSequenceExtensionId = 1;

}  // namespace

std::optional<StreamHeader> read_mpeg2_sequence(const std::uint8_t* data, std::size_t size) {
    StartCodeUnits units(data, size);
    StartCodeUnit u;
    while (units.next(u)) {
        if (u.size < 1 || u.data[0] != kSequenceHeader) continue;
        BitReader r(u.data + 1, u.size - 1);
        std::uint32_t width = r.bits(12);
        std::uint32_t height = r.bits(12);
        r.skip(4 + 4 + 18 + 1 + 10 + 1);  // aspect, frame rate, bit rate, marker, vbv, constrained
        if (r.flag()) r.skip(64 * 8);     // intra quantiser matrix
        if (r.flag()) r.skip(64 * 8);     // non-intra quantiser matrix
        if (!r.ok()) return std::nullopt;
        int profile = -1;
        // In MPEG-2 the sequence extension is the very next unit; without a
        // next unit the input ends too early to tell MPEG-1 from MPEG-2.
        StartCodeUnit ext;
        if (!units.next(ext) || ext.size == 0) return std::nullopt;
        if (ext.data[0] == kExtension) {
            BitReader e(ext.data + 1, ext.size - 1);
            const std::uint32_t id = e.bits(4);
            if (!e.ok()) return std::nullopt;
            if (id == kSequenceExtensionId) {
                e.skip(1);  // profile_and_level escape bit
                const int p = static_cast<int>(e.bits(3));
                e.skip(4 + 1 + 2);  // level, progressive_sequence, chroma_format
                const std::uint32_t width_ext = e.bits(2);
                const std::uint32_t height_ext = e.bits(2);
                if (!e.ok()) return std::nullopt;
                width |= width_ext << 12;
                height |= height_ext << 12;
                profile = p;
            }
        }
        return sized_header(width, height, profile);
    }
    return std::nullopt;
}

}  // namespace cvn::kalvor
