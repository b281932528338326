// What the player reads that it did not make: a decoded picture's bitmap
// header and pixels (the decoder component's array), a zone's POSIX rule and
// a TZif file. The first byte picks the reader; the rest is its input.
#include "dib.h"
#include "timezones.h"

#include <cstdint>
#include <string_view>
#include <vector>

using namespace cvn::halvin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t kind = data[0] % 3;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    if (kind == 0) {
        CCVNM4Dib dib;
        if (dib.CreateDIB(rest)) {
            // Scale into a small window bitmap, as the player paints it.
            CCVNM4Dib window;
            window.CreateBlank(37, 23, window_stride(37));
            scale_nearest(dib.ImagePtr(), dib.Width(), dib.Height(), dib.stride(), window.ImagePtr(), window.Width(),
                          window.Height(), window.stride());
            // And into the window's 32-bit image.
            std::vector<std::uint32_t> image(37 * 23);
            scale_nearest_rgb32(dib.ImagePtr(), dib.Width(), dib.Height(), dib.stride(), image.data(), 37, 23, 37 * 4);
        }
    } else if (kind == 1) {
        if (const auto z = zone_from_posix_rule(text)) {
            for (int year : {1970, 2024, 2100}) {
                const DateValue d = make_date(year, 6, 1);
                (void)UTCToLocal(*z, d);
                (void)LocalToUTC(*z, d);
            }
        }
    } else {
        if (const auto footer = tzif_footer(text)) (void)zone_from_posix_rule(*footer);
    }
    return 0;
}
